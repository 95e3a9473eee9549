/*
 * Runs a TIdIOHandlerStack against real loopback sockets and checks the bytes, status texts, work
 * counts and exceptions that come out. A typical test starts a server whose lambda plays the peer,
 * sets host, port and time-outs on the handler, opens it, then reads or writes while hooks record
 * what passes. The first fixture keeps a recording intercept attached; the body and file-sending
 * fixtures start without one, so that the direct stream and file transfers are exercised. Many
 * tests reuse one handler over several cases, so recorded state has to be cleared and the
 * connection closed or reopened between rounds.
 */
#include "Core/IdIOHandlerStack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/IdAntiFreezeBase.h"
#include "Core/IdIntercept.h"
#include "Core/IdSocks.h"
#include "System/IdException.h"
#include "System/IdStack.h"
#include "System/IdStackLinux.h"
#include "System/IdStreams.h"
#include "tests/support/FullBacklogListener.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::FullBacklogListener;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts fractions of a millisecond off, so a wait of 299.9 ms reads as 299. The lower
// bounds in the timing tests therefore sit a few milliseconds under the configured limit.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A handler that keeps the connection open until the server stops, sending nothing.
TestServer::Handler Idle() {
  // Pause doubles as the stop signal: the loop runs as long as it returns true, and returning from
  // the lambda ends the handler's work on this connection.
  return [](TestConnection& connection) {
    while (connection.Pause(20)) {
    }
  };
}

// Numbered lines make a lost, repeated or swapped piece show up in a comparison. The text is cut
// to the exact size and its last byte is forced to a line end, so ReadLine can consume it to the
// end: size 10 gives "line-0", a line end, "li" and a line end. The size must be at least 1,
// because back() on an empty string is undefined.
std::string Payload(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) text += "line-" + std::to_string(i) + "\n";
  text.resize(size);
  text.back() = '\n';
  return text;
}

// A stack handler with a recording intercept and status log.
class StackHandlerTest : public ::testing::Test {
 protected:
  // Installs the hooks before a test opens anything, so the first status text and the first
  // received block are already recorded. A test that assigns its own OnReceive replaces the
  // recording one, and seen, blocks and orderViolations then stop changing.
  StackHandlerTest() {
    intercept.OnReceive = [this](TIdConnectionIntercept*, TBytes& block) {
      // The block is seen before it enters InputBuffer: everything intercepted earlier is either
      // buffered or was taken by a reader (counted as read work while a bracket is open).
      const int32_t buffered = handler->InputBuffer()->ByteCount();
      // At this point seen does not yet hold the current block, so it must equal what readers took
      // plus what is still buffered. With 700 bytes seen and 300 read, 400 must be in the buffer;
      // 401 would mean that a byte was buffered before the hook saw it. Outside a read bracket
      // nothing counts the bytes taken, so the check is skipped.
      if (handler->WorkLevel(wmRead) > 0 &&
          static_cast<int64_t>(seen.size()) != handler->WorkCount(wmRead) + buffered) {
        orderViolations++;
      }
      blocks.push_back(block.size());
      seen.append(block.begin(), block.end());
    };
    handler->SetIntercept(&intercept);
    handler->OnStatus = [this](TObject*, TIdStatus, const std::string& text) {
      statuses.push_back(text);
    };
  }

  // Sets no time-out, so a test that depends on one sets it itself: the connect time-out before
  // this call, the read time-out on either side of it.
  void Open(const TestServer& server, const std::string& host = "127.0.0.1") {
    handler->SetHost(host);
    handler->SetPort(server.Port());
    handler->OpenHandler();
  }

  // Waits for exactly ACount bytes and lets the handler's exceptions through, which the time-out,
  // reset and close tests rely on.
  std::string Read(int32_t ACount) {
    TBytes bytes;
    handler->ReadBlock(bytes, ACount, false);
    return std::string(bytes.begin(), bytes.end());
  }

  // Declared before the handler, so it is destroyed after it and the pointer given to SetIntercept
  // stays valid through the handler's destructor.
  TIdConnectionIntercept intercept;
  std::unique_ptr<TIdIOHandlerStack> handler = std::make_unique<TIdIOHandlerStack>();
  // Grows across connections until a test clears it. A test that opens a work bracket for a new
  // connection must clear it first, or the order check compares old bytes with a new count.
  std::string seen;
  std::vector<std::size_t> blocks;
  int orderViolations = 0;
  std::vector<std::string> statuses;
};

// Sends 40000 bytes through receive sizes that are far below, just below and above typical line
// and block lengths, so that block borders fall inside lines as well as between them.
TEST_F(StackHandlerTest, EveryReceivedBlockPassesTheInterceptOnceInOrderBeforeBuffering) {
  struct Case {
    const char* name;
    int32_t recvBufferSize;
    std::size_t serverBlock;
  };
  const Case cases[] = {
      {.name = "one byte per receive", .recvBufferSize = 1, .serverBlock = 700},
      {.name = "small receives, odd server blocks", .recvBufferSize = 7, .serverBlock = 333},
      {.name = "default receives, large server blocks", .recvBufferSize = 32768,
       .serverBlock = 50000},
  };
  const std::string payload = Payload(40000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](TestConnection& connection) {
      connection.Send(payload, c.serverBlock, 1);
      connection.WaitForPeerClose(5000);
    });
    // The fixture lives through all the cases, so the record of the previous connection is dropped
    // before the next one starts. orderViolations is left to accumulate, since the expected total
    // is 0 after each case anyway.
    seen.clear();
    blocks.clear();
    handler->SetRecvBufferSize(c.recvBufferSize);
    Open(server);
    // The open read bracket is what turns the order check in OnReceive on; without it
    // orderViolations would stay 0 whatever happened.
    handler->StartWork(wmRead, 0);

    // Half by lines, the rest into a stream: both reads take what the intercept let through.
    std::string read;
    // ReadLine drops the line end, so it is added back to keep read.size() equal to the bytes
    // consumed. The loop stops at the first line border at or past 20000, and the remaining count
    // is computed from that, which makes both reads together cover exactly 40000 bytes.
    while (read.size() < payload.size() / 2) {
      read += handler->ReadLine() + "\n";
    }
    TStringStream rest;
    const auto remaining = static_cast<int64_t>(payload.size() - read.size());
    handler->ReadToStream(&rest, remaining, false);
    read += rest.DataString();
    handler->FinishWork(wmRead);

    EXPECT_EQ(read, payload);
    EXPECT_EQ(seen, payload) << "every byte passes the intercept exactly once, in order";
    EXPECT_EQ(orderViolations, 0);
    for (std::size_t size : blocks) {
      // An empty block would mean that the hook ran without data, and a longer one that a receive
      // took more than RecvBufferSize allows. ASSERT is used because one bad size is enough;
      // thousands of blocks could otherwise each report a failure.
      ASSERT_GE(size, 1U);
      ASSERT_LE(size, static_cast<std::size_t>(c.recvBufferSize));
    }
    handler->CloseHandler();
  }
}

TEST_F(StackHandlerTest, WhatTheInterceptLeavesIsReadWhateverSizeItMakesTheBlock) {
  // The receive array is reused from block to block; an intercept that lengthens or shortens the
  // block must still have exactly its own bytes read, and a block grown past RecvBufferSize is not
  // received into again.
  struct Case {
    // The hook and the expected text are two forms of the same change: one works on a block in
    // place, the other on the whole payload. Both changes act on single bytes, so the result
    // cannot depend on where the blocks were split.
    const char* name;
    std::function<void(TBytes&)> change;
    std::function<std::string(const std::string&)> expected;
  };
  const Case cases[] = {
      {.name = "every byte doubled",
       .change =
           [](TBytes& block) {
             TBytes doubled;
             for (uint8_t b : block) doubled.insert(doubled.end(), 2, b);
             block.swap(doubled);
           },
       .expected =
           [](const std::string& text) {
             std::string doubled;
             for (char c : text) doubled.append(2, c);
             return doubled;
           }},
      {.name = "every line end dropped",
       .change = [](TBytes& block) { std::erase(block, uint8_t{'\n'}); },
       .expected =
           [](const std::string& text) {
             std::string kept = text;
             std::erase(kept, '\n');
             return kept;
           }},
  };
  const std::string payload = Payload(300000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](TestConnection& connection) {
      connection.Send(payload, 10000, 1);
      // The close is what ends the read below, which is given no byte count.
      connection.Close();
    });
    // Takes the place of the fixture's recording hook, so this test judges only the bytes that the
    // reader gets.
    intercept.OnReceive = [&](TIdConnectionIntercept*, TBytes& block) { c.change(block); };
    // A full receive of 4096 bytes becomes 8192 after doubling, which is larger than the receive
    // size. Dropping line ends goes the other way and leaves a block shorter than what was
    // received.
    handler->SetRecvBufferSize(4096);
    Open(server);
    handler->SetReadTimeout(5000);
    TStringStream read;
    // With a count of -1 and the last argument true the read runs until the peer closes, so the
    // test need not know the changed length: 600000 bytes when doubled, fewer than 300000 without
    // line ends.
    handler->ReadToStream(&read, -1, true);
    EXPECT_EQ(read.DataString(), c.expected(payload));
    handler->CloseHandler();
  }
}

// Shows that IsConnected is not a passive query: it receives what is waiting and puts it into
// InputBuffer, and those bytes have to take the same way through the intercept as the bytes of a
// read.
TEST_F(StackHandlerTest, BlocksReceivedInsideIsConnectedPassTheInterceptToo) {
  const std::string payload = Payload(3000);
  TestServer server([&](TestConnection& connection) {
    connection.Send(payload, 300, 10);
    connection.WaitForPeerClose(5000);
  });
  Open(server);
  handler->StartWork(wmRead, 0);
  const auto start = Clock::now();
  // No read call is made in this loop, so seen can only grow through IsConnected. The 5 second
  // limit turns missing bytes into a failed comparison below instead of an endless loop.
  while (seen.size() < payload.size() && MsSince(start) < 5000) {
    ASSERT_TRUE(handler->IsConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(seen, payload);
  // Nothing has been taken yet, so the buffer must hold the whole 3000 bytes. This also means that
  // WorkCount stayed at 0 during the order checks.
  EXPECT_EQ(handler->InputBuffer()->ByteCount(), static_cast<int32_t>(payload.size()));
  EXPECT_EQ(orderViolations, 0);

  // Reading what IsConnected buffered passes nothing through the intercept again.
  const std::size_t blocksBefore = blocks.size();
  EXPECT_EQ(Read(static_cast<int32_t>(payload.size())), payload);
  EXPECT_EQ(blocks.size(), blocksBefore);
  handler->FinishWork(wmRead);
}

TEST_F(StackHandlerTest, AReceiveSizeOfZeroOrLessReceivesWithTheDefaultSize) {
  // A receive into no room would come back with 0 bytes and pass for the peer's close.
  for (int32_t size : {0, -1}) {
    SCOPED_TRACE(size);
    TestServer server([](TestConnection& connection) {
      connection.Send("hello\n");
      connection.WaitForPeerClose(5000);
    });
    handler->SetRecvBufferSize(size);
    Open(server);
    // Bounds the read, so a handler that never receives fails on the wrong line instead of
    // hanging.
    handler->SetReadTimeout(5000);
    EXPECT_EQ(handler->ReadLine(), "hello");
    // The line alone would not show a false close, because buffered bytes stay readable after one.
    // The two checks confirm that the connection itself is still considered open.
    EXPECT_FALSE(handler->PeerClosed());
    EXPECT_TRUE(handler->IsConnected());
    handler->CloseHandler();
  }
}

TEST_F(StackHandlerTest, OpeningAgainWithoutACloseClosesTheOldConnection) {
  // Written by the server's handler while the test's own code runs, hence atomic. It becomes true
  // only when the first connection, index 0, saw its peer close within 5 seconds.
  std::atomic<bool> firstClosed{false};
  TestServer server([&](TestConnection& connection) {
    if (connection.Index() == 0) {
      firstClosed = connection.WaitForPeerClose(5000);
    } else {
      connection.Send("second\n");
      connection.WaitForPeerClose(5000);
    }
  });
  Open(server);
  // The second open comes without CloseHandler, so the handler itself has to let go of the first
  // socket. Reading "second" proves that input now comes from the new connection.
  handler->OpenHandler();
  handler->SetReadTimeout(5000);
  EXPECT_EQ(handler->ReadLine(), "second");
  // firstClosed is stored while a server handler runs, so the wait must come before it is read;
  // otherwise the check could run before the value is there.
  ASSERT_TRUE(server.WaitForHandlers(1, 5000));
  EXPECT_TRUE(firstClosed) << "the first connection was left open";
}

// Separates the two moments of a close: the socket is released and "Disconnected." reported as
// soon as the close is noticed, while IsConnected stays true until the last buffered byte is read.
// Only then does a read raise EIdConnClosedGracefully.
TEST_F(StackHandlerTest, PeerCloseLeavesUnreadBytesReadableThenRaisesGracefully) {
  TestServer server([](TestConnection& connection) {
    connection.Send("0123456789");
    connection.Close();
  });
  Open(server);
  // Poll until the close has been noticed (the socket is then released by the handler).
  const auto start = Clock::now();
  // IsConnected both receives the ten bytes and notices the close, so it has to be called
  // repeatedly; sleeping alone would change nothing in the handler.
  while (handler->SocketHandle()->HasSocket() && MsSince(start) < 5000) {
    handler->IsConnected();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(handler->SocketHandle()->HasSocket());
  EXPECT_TRUE(handler->PeerClosed());
  EXPECT_EQ(statuses, std::vector<std::string>({"Connecting to 127.0.0.1.", "Disconnected."}))
      << "the close is reported once";

  EXPECT_TRUE(handler->IsConnected()) << "10 bytes are still unread";
  // The reads of 4 and 6 bytes use up exactly the 10 that were sent. IsConnected is asked between
  // them to show that it is the unread rest, not the socket, that keeps it true.
  EXPECT_EQ(Read(4), "0123");
  EXPECT_TRUE(handler->IsConnected());
  EXPECT_EQ(Read(6), "456789");
  EXPECT_FALSE(handler->IsConnected());
  EXPECT_THROW(Read(1), EIdConnClosedGracefully);
  try {
    // The first argument decides whether a noticed close is raised: true throws here, and false
    // returns quietly in the last check of the test, although the state is the same.
    handler->CheckForPeerClose(true, false);
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
  EXPECT_EQ(statuses.size(), 2U) << "no second Disconnected.";
  EXPECT_NO_THROW(handler->CheckForPeerClose(false, false));
}

// Opening without a destination is not an error: SocketHandle exists but holds no socket.
// FillInputBuffer then treats the handler as disconnected, returning 0 when its first argument is
// false and raising when it is true.
TEST_F(StackHandlerTest, OpenWithoutHostOrPortHasNoSocket) {
  handler->OpenHandler();
  ASSERT_NE(handler->SocketHandle(), nullptr);
  EXPECT_FALSE(handler->SocketHandle()->HasSocket());
  EXPECT_FALSE(handler->IsConnected());
  EXPECT_EQ(handler->FillInputBuffer(false, 0, false), 0);
  EXPECT_THROW(handler->FillInputBuffer(true, 0, false), EIdConnClosedGracefully);
}

TEST_F(StackHandlerTest, ReceiveAfterTheCloseWithUnreadBytesRaisesNotConnected) {
  TestServer server([](TestConnection& connection) {
    connection.Send("xy");
    connection.Close();
  });
  Open(server);
  // Takes one of the two bytes, so that "y" is still buffered when the close is noticed. That
  // unread byte is what makes the later error "Not Connected" instead of a graceful close.
  EXPECT_EQ(Read(1), "x");
  const auto start = Clock::now();
  while (handler->SocketHandle()->HasSocket() && MsSince(start) < 5000) handler->IsConnected();
  ASSERT_FALSE(handler->SocketHandle()->HasSocket());
  try {
    handler->FillInputBuffer(true, 0, false);
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully&) {
    FAIL() << "unread input remains, so the close itself is not raised";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Not Connected");
  }
  // The failed receive must not have cost the buffered byte.
  EXPECT_EQ(Read(1), "y");
}

TEST_F(StackHandlerTest, ReadTimeoutRaisesAfterTheLimitAndZeroOrMinusOneWaitWithoutLimit) {
  TestServer silent(Idle());
  Open(silent);
  handler->SetReadTimeout(300);
  const auto start = Clock::now();
  try {
    Read(1);
    FAIL() << "no exception";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ(e.Message(), "Read timed out.");
  }
  // The limit is 300 ms; the 10 ms of slack absorb rounding and timer differences.
  EXPECT_GE(MsSince(start), 290);
  // A line read that times out returns "" instead.
  EXPECT_EQ(handler->ReadLine(), "");
  EXPECT_TRUE(handler->LastLineTimedOut());
  handler->CloseHandler();

  for (int32_t timeout : {0, -1}) {
    SCOPED_TRACE(timeout);
    TestServer late([](TestConnection& connection) {
      // Longer than the 300 ms limit used above, so a case in which that limit were still in force
      // would time out before the bytes arrive.
      connection.Pause(400);
      connection.Send("late");
      connection.WaitForPeerClose(5000);
    });
    seen.clear();
    Open(late);
    // The handler still carries 300 from the first part, and closing it is not relied on to reset
    // that, so the value is set again for each connection.
    handler->SetReadTimeout(timeout);
    EXPECT_EQ(Read(4), "late");
    handler->CloseHandler();
  }
}

TEST_F(StackHandlerTest, ResetByPeerRaisesTheSocketError) {
  TestServer server([](TestConnection& connection) {
    connection.Send("ab");
    // Gives "ab" time to arrive before the reset. The read asks for 10 bytes, so it is still
    // waiting for the other 8 when the connection breaks and has to raise the socket error.
    connection.Pause(50);
    connection.Reset();
  });
  Open(server);
  handler->SetReadTimeout(5000);
  try {
    Read(10);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10054);
  }
}

// Needs a peer that leaves a connect unanswered, which the listener provides once its accept queue
// is full. The same handler is used for both limits, so the second round also shows that it can
// connect again after a time-out.
TEST_F(StackHandlerTest, ConnectTimeoutEndsAtItsLimit) {
  FullBacklogListener listener;
  if (!listener.Saturated()) {
    GTEST_SKIP() << "this kernel completes loopback handshakes on a full accept queue, so no "
                    "connect can be made to hang here";
  }
  handler->SetHost("127.0.0.1");
  handler->SetPort(listener.Port());
  for (int32_t limit : {100, 400}) {
    SCOPED_TRACE(limit);
    handler->SetConnectTimeout(limit);
    const auto start = Clock::now();
    try {
      handler->OpenHandler();
      FAIL() << "the connect did not hang";
    } catch (const EIdConnectTimeout& e) {
      EXPECT_EQ(e.Message(), "Connect timed out.");
    }
    const int64_t elapsed = MsSince(start);
    // The 100 ms case must end between 95 and 1100 ms and the 400 ms case between 395 and 1400 ms.
    // The lower bound catches a limit that is ignored or cut short.
    EXPECT_GE(elapsed, limit - 5);
    // The blocked connect is cut off at the limit; a second of slack only catches a hang.
    EXPECT_LT(elapsed, limit + 1000);
    EXPECT_FALSE(handler->SocketHandle()->HasSocket()) << "the socket is released on time-out";
  }
}

// Counts the calls of the hook.
class CountingAntiFreeze : public TIdAntiFreezeBase {
 public:
  void ProcessPendingWork() override { ++calls; }
  int calls = 0;
};

TEST_F(StackHandlerTest, AntiFreezeRunsBetweenTheConnectStepsAndShortensThem) {
  FullBacklogListener listener;
  if (!listener.Saturated()) {
    GTEST_SKIP() << "this kernel completes loopback handshakes on a full accept queue";
  }
  CountingAntiFreeze antiFreeze;
  antiFreeze.SetIdleTimeOut(50);
  // With the hook not in use the expected count of calls could not be reached, so the test is
  // skipped instead of failing.
  if (!TIdAntiFreezeBase::AntiFreezeInUse()) GTEST_SKIP() << "tests do not run on the main thread";
  handler->SetHost("127.0.0.1");
  handler->SetPort(listener.Port());
  handler->SetConnectTimeout(300);
  const auto start = Clock::now();
  EXPECT_THROW(handler->OpenHandler(), EIdConnectTimeout);
  EXPECT_GE(MsSince(start), 295);
  // Steps of 50 ms while the limit is above a step: 300 ms make five of them, then the rest.
  EXPECT_EQ(antiFreeze.calls, 5);
}

TEST_F(StackHandlerTest, RefusedConnectRaisesTheSocketErrorWithinTheLimit) {
  struct Case {
    const char* name;
    int32_t connectTimeout;
  };
  const Case cases[] = {
      {.name = "direct connect", .connectTimeout = 0},
      {.name = "connect thread with a limit", .connectTimeout = 5000},
      {.name = "connect thread without a limit", .connectTimeout = -1},
  };
  // Lives until the end of the test, so the three ways of connecting are all refused at the same
  // port.
  const quill::test::RefusingPort refused;
  const uint16_t port = refused.Port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler->SetHost("127.0.0.1");
    handler->SetPort(port);
    handler->SetConnectTimeout(c.connectTimeout);
    const auto start = Clock::now();
    try {
      handler->OpenHandler();
      FAIL() << "no exception";
    } catch (const EIdConnectTimeout&) {
      FAIL() << "a refusal is not a time-out";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 10061);
      EXPECT_NE(e.Message().find("Connection refused."), std::string::npos) << e.Message();
    }
    // Far below the 5000 ms limit of the second case, and an actual bound for the -1 case, which
    // has none: a refusal has to end the connect when it arrives, not when the limit runs out.
    EXPECT_LT(MsSince(start), 2000);
    handler->CloseHandler();
  }
}

TEST_F(StackHandlerTest, ConnectThroughTheConnectThreadSucceeds) {
  TestServer server([](TestConnection& connection) {
    connection.Send("hi");
    connection.WaitForPeerClose(5000);
  });
  // A positive limit and -1 both have to end in a usable connection. The peer's port is checked as
  // well as the data, to show that the socket handle describes the connected socket.
  for (int32_t timeout : {2000, -1}) {
    SCOPED_TRACE(timeout);
    handler->SetConnectTimeout(timeout);
    seen.clear();
    Open(server);
    EXPECT_EQ(handler->SocketHandle()->PeerPortNumber(), server.Port());
    EXPECT_EQ(Read(2), "hi");
    handler->CloseHandler();
  }
}

TEST_F(StackHandlerTest, StatusTextsOfResolutionAndConnect) {
  struct Case {
    const char* name;
    const char* host;
    TIdIPVersion ipVersion;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {.name = "IPv4 literal is not resolved",
       .host = "127.0.0.1",
       .ipVersion = Id_IPv4,
       .expected = {"Connecting to 127.0.0.1."}},
      {.name = "a name is resolved first",
       .host = "localhost",
       .ipVersion = Id_IPv4,
       .expected = {"Resolving hostname localhost.", "Connecting to 127.0.0.1."}},
  };
  TestServer server(Idle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops whatever the previous round reported, so each comparison covers one open only.
    statuses.clear();
    handler->SetIPVersion(c.ipVersion);
    Open(server, c.host);
    EXPECT_EQ(statuses, c.expected);
    handler->CloseHandler();
  }
}

TEST_F(StackHandlerTest, ConnectsOverIPv6) {
  // Created inside the try block but needed after it, hence the pointer. A failure to construct
  // the server is taken as a machine without IPv6 loopback and skips the test.
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(
        [](TestConnection& connection) {
          connection.Send("six");
          connection.WaitForPeerClose(5000);
        },
        TestServer::Family::IPv6);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  handler->SetIPVersion(Id_IPv6);
  Open(*server, "::1");
  EXPECT_EQ(statuses, std::vector<std::string>({"Connecting to ::1."}))
      << "an IPv6 literal is not resolved";
  EXPECT_EQ(Read(3), "six");
}

// With DualStack a name's addresses of both families are tried in turn ("localhost" is ::1, then
// 127.0.0.1), so a server listening on one family only is reached; without it only IPv4 is tried.
TEST_F(StackHandlerTest, DualStackReachesAServerOnEitherFamily) {
  struct Case {
    const char* name;
    TestServer::Family family;
    int32_t connectTimeout;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {.name = "IPv6 only, direct connect", .family = TestServer::Family::IPv6,
       .connectTimeout = 0,
       .statuses = {"Resolving hostname localhost.", "Connecting to ::1."}},
      {.name = "IPv6 only, with a time-out", .family = TestServer::Family::IPv6,
       .connectTimeout = 5000,
       .statuses = {"Resolving hostname localhost.", "Connecting to ::1."}},
      {.name = "IPv4 only, direct connect", .family = TestServer::Family::IPv4,
       .connectTimeout = 0,
       .statuses = {"Resolving hostname localhost.", "Connecting to ::1.",
                    "Connecting to 127.0.0.1."}},
      {.name = "IPv4 only, with a time-out", .family = TestServer::Family::IPv4,
       .connectTimeout = 5000,
       .statuses = {"Resolving hostname localhost.", "Connecting to ::1.",
                    "Connecting to 127.0.0.1."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestServer> server;
    try {
      server = std::make_unique<TestServer>(
          [](TestConnection& connection) {
            connection.Send("hi");
            connection.WaitForPeerClose(5000);
          },
          c.family);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    statuses.clear();
    // DualStack and the connect time-out have to be set before Open, since they decide which
    // addresses are tried and how. Both the direct connect and the one with a limit must move on
    // after a refusal.
    handler->SetDualStack(true);
    handler->SetConnectTimeout(c.connectTimeout);
    Open(*server, "localhost");
    EXPECT_EQ(Read(2), "hi");
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(handler->SocketHandle()->IPVersion(),
              c.family == TestServer::Family::IPv6 ? Id_IPv6 : Id_IPv4);
    // One connection at the server means that an address was not connected twice and that no extra
    // socket was left behind by the attempts in turn.
    EXPECT_EQ(server->ConnectionCount(), 1);
    handler->CloseHandler();
  }
}

TEST_F(StackHandlerTest, WithoutDualStackOnlyTheFamilyOfIPVersionIsTried) {
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(Idle(), TestServer::Family::IPv6);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  try {
    Open(*server, "localhost");
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10061);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"Resolving hostname localhost.",
                                                "Connecting to 127.0.0.1."}));
}

TEST_F(StackHandlerTest, WhenEveryAddressRefusesTheLastRefusalIsRaised) {
  const quill::test::RefusingPort refused;
  for (const int32_t connectTimeout : {0, 5000}) {
    SCOPED_TRACE(connectTimeout);
    statuses.clear();
    handler->SetDualStack(true);
    handler->SetConnectTimeout(connectTimeout);
    handler->SetHost("localhost");
    handler->SetPort(refused.Port());
    try {
      handler->OpenHandler();
      // ADD_FAILURE records the failure and goes on, so the second time-out value is still tested;
      // FAIL would return from the whole test.
      ADD_FAILURE() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 10061);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Resolving hostname localhost.",
                                                  "Connecting to ::1.", "Connecting to 127.0.0.1."}));
    handler->CloseHandler();
  }
}

TEST_F(StackHandlerTest, PortOutsideSixteenBitsIsRefusedNotTruncated) {
  handler->SetHost("127.0.0.1");
  // 65616 cut to 16 bits would be 80, so a truncating handler would quietly try a different
  // service. The test expects a socket error before that can happen.
  handler->SetPort(65536 + 80);
  try {
    handler->OpenHandler();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10049);
  }
}

// Checks the send side of the intercept. The server echoes the first line it gets, so the reply
// shows both that "swallowed" never left and that the added "> " did.
TEST_F(StackHandlerTest, SendsWhatTheInterceptLeavesAndNothingForAnEmptiedBlock) {
  TestServer server([](TestConnection& connection) {
    const std::string got = connection.ReadUntil("\n", 5000);
    connection.Send("echo:" + got);
    connection.WaitForPeerClose(5000);
  });
  Open(server);
  int sends = 0;
  intercept.OnSend = [&](TIdConnectionIntercept*, TBytes& block) {
    ++sends;
    // The first write is swallowed whole; the second is changed.
    if (sends == 1) {
      // Sending nothing must not be mistaken for a send that failed because the peer went away,
      // which is why IsConnected is checked right after this write.
      block.clear();
    } else {
      block.insert(block.begin(), {'>', ' '});
    }
  };
  handler->WriteText("swallowed");
  EXPECT_TRUE(handler->IsConnected()) << "an emptied block is not the peer's close";
  handler->WriteLine("sent");
  // The single "> " also shows that the text and its line end passed the hook as one block; split
  // in two, the line end would have got a prefix of its own.
  EXPECT_EQ(handler->ReadLine(), "echo:> sent");
}

TEST_F(StackHandlerTest, SendWorkIsReportedInsideABracket) {
  TestServer server([](TestConnection& connection) {
    connection.ReadExactly(6, 5000);
    connection.WaitForPeerClose(5000);
  });
  Open(server);
  std::vector<int64_t> counts;
  handler->OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
    if (mode == wmWrite) counts.push_back(count);
  };
  handler->StartWork(wmWrite, 6);
  handler->WriteText("abc");
  handler->WriteText("def");
  handler->FinishWork(wmWrite);
  // The counts are running totals within the bracket, not the size of each write: 3 after "abc",
  // then 3 + 3 = 6 after "def".
  EXPECT_EQ(counts, std::vector<int64_t>({3, 6}));
}

// The receive side differs from the send side: a received block that the hook empties counts as
// the end of the connection. FillInputBuffer returns 0 without raising because its first argument
// is false, and the socket is released.
TEST_F(StackHandlerTest, InterceptThatEmptiesAReceivedBlockClosesTheConnection) {
  TestServer server([](TestConnection& connection) {
    connection.Send("dropped");
    connection.WaitForPeerClose(5000);
  });
  Open(server);
  intercept.OnReceive = [](TIdConnectionIntercept*, TBytes& block) { block.clear(); };
  EXPECT_EQ(handler->FillInputBuffer(false, 2000, false), 0);
  EXPECT_FALSE(handler->SocketHandle()->HasSocket());
  EXPECT_FALSE(handler->IsConnected());
}

// Requests on a kept-alive connection must not wait for the delayed acknowledgement of the
// previous send, so connections start with the no-delay option set.
TEST_F(StackHandlerTest, ConnectionsSetNoDelayByDefault) {
  TestServer server(Idle());
  EXPECT_FALSE(handler->UseNagle());
  Open(server);
  // Asks the socket itself instead of the handler's setting. A nonzero value means that no-delay
  // is on, which is the opposite sense of UseNagle.
  EXPECT_NE(SharedStack()->ReadSocketOption(handler->SocketHandle()->SocketNumber(), Id_SOL_TCP,
                                            Id_TCP_NODELAY),
            0);
}

TEST_F(StackHandlerTest, NagleSettingIsAppliedAfterBindAndAtOnceOnAnOpenSocket) {
  TestServer server(Idle());
  // Reads the option from the live socket, so it can be called only while one exists. OnAfterBind
  // is late enough for that.
  auto noDelay = [this] {
    return SharedStack()->ReadSocketOption(handler->SocketHandle()->SocketNumber(), Id_SOL_TCP,
                                           Id_TCP_NODELAY);
  };
  int32_t atAfterBind = -1;
  handler->OnAfterBind = [&](TObject* sender) {
    EXPECT_EQ(sender, handler.get());
    atAfterBind = noDelay();
  };
  handler->SetUseNagle(false);
  Open(server);
  EXPECT_NE(atAfterBind, 0) << "no-delay is set before OnAfterBind";
  // The option must follow each change of the setting on the open connection, in both directions,
  // without a reconnect.
  handler->SetUseNagle(true);
  EXPECT_EQ(noDelay(), 0);
  handler->SetUseNagle(false);
  EXPECT_NE(noDelay(), 0);
}

TEST_F(StackHandlerTest, BindEventsComeInOrderAndTheBoundAddressIsUsed) {
  TestServer server(Idle());
  std::vector<std::string> events;
  handler->OnBeforeBind = [&](TObject*) {
    // The text records whether a socket already exists, so an event that came after the socket's
    // creation would fail the comparison as "before:socket".
    events.push_back(handler->SocketHandle()->HasSocket() ? "before:socket" : "before");
  };
  handler->OnSocketCreated = [&](TObject*) { events.push_back("created"); };
  handler->OnAfterBind = [&](TObject*) { events.push_back("after"); };
  // Only the address is bound, not a port. The system then picks a local port, so the last check
  // can ask only that it is above 0.
  handler->SetBoundIP("127.0.0.1");
  Open(server);
  EXPECT_EQ(events, std::vector<std::string>({"before", "created", "after"}));
  EXPECT_EQ(handler->SocketHandle()->IP(), "127.0.0.1");
  EXPECT_GT(handler->SocketHandle()->Port(), 0);
}

// Covers both directions of Destination: composing it from host and port, where the port is left
// out when it is 0 or equals the default, and taking a written text apart again.
TEST(StackHandlerDestination, ComposesAndParsesHostAndPort) {
  struct Case {
    const char* name;
    const char* host;
    int32_t port;
    int32_t defaultPort;
    const char* write;  // nullptr: read only
    const char* expectedHost;
    int32_t expectedPort;
    const char* expectedDestination;
  };
  const Case cases[] = {
      {.name = "port differs from default", .host = "h", .port = 81, .defaultPort = 80,
       .write = nullptr, .expectedHost = "h", .expectedPort = 81, .expectedDestination = "h:81"},
      {.name = "port equals default", .host = "h", .port = 80, .defaultPort = 80, .write = nullptr,
       .expectedHost = "h", .expectedPort = 80, .expectedDestination = "h"},
      {.name = "port 0", .host = "h", .port = 0, .defaultPort = 80, .write = nullptr,
       .expectedHost = "h", .expectedPort = 0, .expectedDestination = "h"},
      {.name = "write host and port", .host = "", .port = 0, .defaultPort = 80,
       .write = "example.org: 8080 ", .expectedHost = "example.org", .expectedPort = 8080,
       .expectedDestination = "example.org:8080"},
      {.name = "non-numeric port gives the default", .host = "", .port = 0, .defaultPort = 80,
       .write = "example.org:http", .expectedHost = "example.org", .expectedPort = 80,
       .expectedDestination = "example.org"},
      {.name = "split at the last colon", .host = "", .port = 0, .defaultPort = 80,
       .write = "a:b:21", .expectedHost = "a:b", .expectedPort = 21,
       .expectedDestination = "a:b:21"},
      {.name = "no colon changes nothing", .host = "old", .port = 99, .defaultPort = 80,
       .write = "new", .expectedHost = "old", .expectedPort = 99,
       .expectedDestination = "old:99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdIOHandlerStack handler;
    handler.SetDefaultPort(c.defaultPort);
    handler.SetHost(c.host);
    handler.SetPort(c.port);
    // Written after host and port, so the "old" and 99 case can show that a text without a colon
    // leaves both as they were. For "a:b:21" the last colon splits, giving host "a:b" and port 21.
    if (c.write != nullptr) handler.SetDestination(c.write);
    EXPECT_EQ(handler.Host(), c.expectedHost);
    EXPECT_EQ(handler.Port(), c.expectedPort);
    EXPECT_EQ(handler.Destination(), c.expectedDestination);
  }
}

TEST(StackHandlerRegistry, DefaultHandlerIsTheStackHandler) {
  // The created handler belongs to this component and goes with it, so the test does not delete
  // the raw pointer.
  TComponent owner;
  TIdIOHandler* handler = TIdIOHandler::MakeDefaultHandler(&owner);
  ASSERT_NE(handler, nullptr);
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(handler), nullptr);
  EXPECT_EQ(handler->Owner(), &owner);
  EXPECT_EQ(handler->ReadTimeout(), -1);
  EXPECT_EQ(std::string(TIdIOHandler::DefaultHandlerClass()->Name), "TIdIOHandlerStack");
}

// ---------------------------------------------------------------------------------------------
// Transparent proxy

// A resolver that answers every name with 127.0.0.1 and then ::1.
class PairStack : public TIdStackLinux {
 public:
  // Ignores its arguments, so "pair.test" needs no name service and the order of the two addresses
  // is fixed: the one that will not answer comes first.
  std::vector<TIdHostAddress> LookupHostAddresses(const std::string&, TIdIPVersion,
                                                  bool) override {
    return {{"127.0.0.1", Id_IPv4}, {"::1", Id_IPv6}};
  }
};

// Has static lifetime because the active stack class is set by pointer and must stay valid while
// it is selected.
const TIdStackClass kPairStackClass{
    "PairStack", []() -> std::unique_ptr<TIdStack> { return std::make_unique<PairStack>(); }};

// An address whose peer never answers gets half of the connect time-out; the next address is
// then tried within the rest, as curl does.
TEST(StackHandlerDualStack, AnAddressThatNeverAnswersGivesWayToTheNext) {
  // The stack class can be changed only while nothing uses the stack, so the test depends on
  // earlier handlers having been destroyed.
  if (StackUsageCount() != 0) GTEST_SKIP() << "the stack is in use; its class cannot change";
  FullBacklogListener silent;
  if (!silent.Saturated()) GTEST_SKIP() << "the kernel answers every connect here";
  // A listener on ::1 at the silent one's port number.
  const int listening = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(silent.Port());
  // Fails when the machine has no IPv6 loopback or the port is already taken there. Neither says
  // anything about the handler, so the test is skipped.
  if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening, 4) != 0) {
    ::close(listening);
    GTEST_SKIP() << "no IPv6 loopback listener at that port";
  }
  const TIdStackClass* saved = ActiveStackClass();
  SetActiveStackClass(&kPairStackClass);
  {
    // Lives in its own block so that it is gone before the saved stack class is put back.
    TIdIOHandlerStack handler;
    std::vector<std::string> statuses;
    handler.OnStatus = [&](TObject*, TIdStatus, const std::string& text) {
      statuses.push_back(text);
    };
    handler.SetDualStack(true);
    handler.SetConnectTimeout(2000);
    handler.SetHost("pair.test");
    handler.SetPort(silent.Port());
    const Clock::time_point start = Clock::now();
    EXPECT_NO_THROW(handler.OpenHandler());
    EXPECT_LT(MsSince(start), 2000 + 1000) << "within the connect time-out";
    EXPECT_EQ(statuses, (std::vector<std::string>{"Resolving hostname pair.test.",
                                                  "Connecting to 127.0.0.1.", "Connecting to ::1."}));
    EXPECT_TRUE(handler.IsOpen());
    EXPECT_EQ(handler.SocketHandle()->IPVersion(), Id_IPv6);
    handler.CloseHandler();
  }
  SetActiveStackClass(saved);
  ::close(listening);
}

TEST(StackHandlerProxy, ReadingCreatesADisabledSocksProxyThatLeavesTheConnectUnchanged) {
  TestServer server([](TestConnection& connection) {
    connection.Send("direct");
    connection.WaitForPeerClose(5000);
  });
  TIdIOHandlerStack handler;
  // AssignedTransparentProxy only reports, while TransparentProxy creates the object on first use.
  // This check therefore has to come before the next line.
  EXPECT_EQ(handler.AssignedTransparentProxy(), nullptr);
  auto* socks = dynamic_cast<TIdSocksInfo*>(handler.TransparentProxy());
  ASSERT_NE(socks, nullptr);
  EXPECT_FALSE(socks->Enabled());
  EXPECT_EQ(socks->Version(), svNoSocks);
  EXPECT_EQ(handler.TransparentProxy(), socks) << "created once";
  handler.SetHost("127.0.0.1");
  handler.SetPort(server.Port());
  handler.OpenHandler();
  EXPECT_EQ(handler.SocketHandle()->PeerPortNumber(), server.Port());
  TBytes bytes;
  handler.ReadBlock(bytes, 6, false);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "direct");
}

TEST(StackHandlerProxy, OwnedAndReferencedProxies) {
  TIdIOHandlerStack handler;
  {
    // A proxy with an owner is referenced, and forgotten when it goes.
    TComponent owner;
    auto* shared = owner.CreateOwned<TIdSocksInfo>();
    handler.SetTransparentProxy(shared);
    EXPECT_EQ(handler.AssignedTransparentProxy(), shared);
  }
  EXPECT_EQ(handler.AssignedTransparentProxy(), nullptr);

  // A proxy without an owner is copied into one the handler owns.
  TIdSocksInfo settings;
  settings.SetVersion(svSocks5);
  settings.SetHost("proxy.example");
  settings.SetPort(1081);
  settings.SetUsername("u");
  // Without an owner nothing ties the lifetime of settings to the handler, so the handler makes
  // its own object. The checks below compare addresses first, then the copied values one by one.
  handler.SetTransparentProxy(&settings);
  auto* copy = dynamic_cast<TIdSocksInfo*>(handler.AssignedTransparentProxy());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &settings);
  EXPECT_EQ(copy->Version(), svSocks5);
  EXPECT_EQ(copy->Host(), "proxy.example");
  EXPECT_EQ(copy->Port(), 1081);
  EXPECT_EQ(copy->Username(), "u");
  EXPECT_TRUE(handler.UsesTransparentProxy());

  // Null removes the proxy that the handler owns; afterwards it reports neither an object nor its
  // use.
  handler.SetTransparentProxy(nullptr);
  EXPECT_EQ(handler.AssignedTransparentProxy(), nullptr);
  EXPECT_FALSE(handler.UsesTransparentProxy());
}

// A SOCKS 5 server in the test: checks the greeting, the credentials and the request, then
// relays nothing but a greeting of the "target".
TEST(StackHandlerProxy, Socks5NegotiationOpensTheWayToTheTarget) {
  std::atomic<bool> requestOk{false};
  TestServer proxyServer([&](TestConnection& connection) {
    const std::string greeting = connection.ReadExactly(4, 5000);
    // The explicit length keeps the zero byte in the literal, which would otherwise end the
    // string. On a mismatch the lambda returns early, so the negotiation cannot complete and the
    // test fails.
    if (greeting != std::string("\x05\x02\x00\x02", 4)) return;
    connection.Send(std::string("\x05\x02", 2));
    // 13 bytes in all: a version byte, the length 4, "user", the length 6 and "secret".
    const std::string auth = connection.ReadExactly(1 + 1 + 4 + 1 + 6, 5000);
    if (auth != std::string("\x01\x04user\x06secret", 13)) return;
    connection.Send(std::string("\x01\x00", 2));
    // 18 bytes in all: four fixed ones, the length 11, "target.test", and two for the port. Port
    // 80 arrives as the bytes 00 and 50 in hexadecimal, high byte first.
    const std::string request = connection.ReadExactly(4 + 1 + 11 + 2, 5000);
    requestOk = request == std::string("\x05\x01\x00\x03\x0btarget.test\x00\x50", 18);
    // Success with an IPv4 bound address, then the target's first bytes.
    connection.Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10) + "hello");
    connection.WaitForPeerClose(5000);
  });
  TIdIOHandlerStack handler;
  // Reading the property creates the handler's own proxy object, which is then configured in
  // place; no SetTransparentProxy call is needed.
  auto* socks = dynamic_cast<TIdSocksInfo*>(handler.TransparentProxy());
  ASSERT_NE(socks, nullptr);
  socks->SetVersion(svSocks5);
  socks->SetAuthentication(saUsernamePassword);
  socks->SetUsername("user");
  socks->SetPassword("secret");
  socks->SetHost("127.0.0.1");
  socks->SetPort(proxyServer.Port());
  handler.SetHost("target.test");
  handler.SetPort(80);
  std::vector<std::string> statuses;
  handler.OnStatus = [&](TObject*, TIdStatus, const std::string& text) { statuses.push_back(text); };
  handler.OpenHandler();
  EXPECT_TRUE(requestOk);
  EXPECT_EQ(statuses, std::vector<std::string>({"Connecting to 127.0.0.1."}))
      << "the target's name goes to the proxy unresolved";
  TBytes bytes;
  handler.ReadBlock(bytes, 5, false);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
}

// The request carries 16 bits of port: a larger target port is refused before the proxy hears
// anything, not cut to the service on its low bits.
TEST(StackHandlerProxy, ASocksTargetPortOutsideSixteenBitsIsRefused) {
  for (const TSocksVersion version : {svSocks4, svSocks4A, svSocks5}) {
    SCOPED_TRACE(static_cast<int>(version));
    std::atomic<std::size_t> heard{0};
    TestServer proxyServer([&](TestConnection& connection) {
      // ReadExactly comes back short when nothing arrives in time or the peer closes, so a size of
      // 0 means that the proxy got no byte. One byte is enough to show that a request was begun.
      heard = connection.ReadExactly(1, 2000).size();
      connection.WaitForPeerClose(2000);
    });
    TIdIOHandlerStack handler;
    auto* socks = dynamic_cast<TIdSocksInfo*>(handler.TransparentProxy());
    ASSERT_NE(socks, nullptr);
    socks->SetVersion(version);
    socks->SetHost("127.0.0.1");
    socks->SetPort(proxyServer.Port());
    // A literal IPv4 target suits all three versions, including svSocks4, without a name lookup.
    // Only the port, 65616 with low bits equal to 80, can be the reason for the refusal.
    handler.SetHost("127.0.0.1");
    handler.SetPort(65536 + 80);
    try {
      handler.OpenHandler();
      ADD_FAILURE() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 10049);
    }
    // Closing first lets the proxy's handler finish instead of waiting out its time. Only after
    // that wait is heard compared, so a late store cannot be missed.
    handler.CloseHandler();
    ASSERT_TRUE(proxyServer.WaitForHandlers(1));
    EXPECT_EQ(heard, 0u) << "nothing was sent to the proxy";
  }
}

TEST(StackHandlerProxy, SocksRefusalsRaiseTheirErrors) {
  struct Case {
    const char* name;
    TSocksVersion version;
    // Built with explicit lengths because the answers contain zero bytes. The 12 bytes of the
    // refused target are two answers in a row, 2 for the method choice and 10 for the request,
    // sent ahead in one piece.
    std::string script;  // what the proxy answers after reading the request
    std::string expectedMessage;
  };
  const Case cases[] = {
      {.name = "version 4 rejects", .version = svSocks4A,
       .script = std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8),
       .expectedMessage = "Request rejected or failed."},
      {.name = "version 5 refuses every method", .version = svSocks5,
       .script = std::string("\x05\xff", 2),
       .expectedMessage = "Invalid SOCKS authentication method."},
      {.name = "version 5 target refused", .version = svSocks5,
       .script = std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12),
       .expectedMessage = "Connection refused."},
      {.name = "proxy closes", .version = svSocks5, .script = "",
       .expectedMessage = "SOCKS server did not respond."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer proxyServer([&](TestConnection& connection) {
      connection.Pause(100);  // let the whole request arrive
      connection.Send(c.script);
      // Ends only the sending direction, so the handler sees the end of input right after the
      // script while the proxy can still receive. With the empty script this is a proxy that
      // closes without an answer.
      connection.ShutdownWrite();
      connection.WaitForPeerClose(5000);
    });
    TIdIOHandlerStack handler;
    TIdSocksInfo settings;
    settings.SetVersion(c.version);
    settings.SetHost("127.0.0.1");
    settings.SetPort(proxyServer.Port());
    // The settings object has no owner, so the handler works with its own copy and each case
    // starts from fresh values.
    handler.SetTransparentProxy(&settings);
    handler.SetHost("target.test");
    handler.SetPort(80);
    handler.SetReadTimeout(5000);
    try {
      handler.OpenHandler();
      FAIL() << "no exception";
    } catch (const EIdSocksError& e) {
      EXPECT_EQ(e.Message(), c.expectedMessage);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bodies of known length read without an intercept: straight into the stream, and into a file
// through a pipe. What the reader sees must be what the buffered read gives.

namespace {

// One body transfer, used by both parameterized tests. They split the body at 1000 bytes or at
// half its size, so size must be at least 1000: substr would throw for a start beyond the end.
struct BodyCase {
  const char* name;
  bool toFile;           // a TFileStream (spliced when large enough) or a TMemoryStream
  std::size_t size;      // the body
  std::string prefix;    // already in the stream before the read, which starts after it
};

class StackHandlerBodyTest : public ::testing::TestWithParam<BodyCase> {
 protected:
  // Sets a read time-out of 3000 ms each time, so a test that wants a shorter one must set it
  // after this call.
  void Open(const TestServer& server) {
    handler.SetHost("127.0.0.1");
    handler.SetPort(server.Port());
    handler.SetReadTimeout(3000);
    handler.OpenHandler();
  }

  // The stream of the case, holding its prefix, positioned after it.
  std::unique_ptr<TStream> Target(const BodyCase& c) {
    std::unique_ptr<TStream> stream;
    if (c.toFile) {
      // The process id keeps test processes that run at the same time from using one file. Within
      // a process the name is the same for each case, so a file is used by one stream at a time.
      path = ::testing::TempDir() + "quill-stack-body-" + std::to_string(::getpid()) + ".bin";
      stream = std::make_unique<TFileStream>(path, fmCreate);
    } else {
      stream = std::make_unique<TMemoryStream>();
    }
    // Writing the prefix also moves the position behind it, which is where the body has to start.
    // A read that wrote from position 0 would overwrite "kept".
    if (!c.prefix.empty()) stream->WriteBuffer(c.prefix.data(), static_cast<int64_t>(c.prefix.size()));
    return stream;
  }

  static std::string Contents(TStream& stream) {
    std::string text(static_cast<std::size_t>(stream.Size()), '\0');
    // Reading the text back moves the position, so tests check Position before they call this.
    stream.SetPosition(0);
    if (!text.empty()) stream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    return text;
  }

  // The path stays empty for memory cases, which have no file to remove.
  ~StackHandlerBodyTest() override {
    if (!path.empty()) ::unlink(path.c_str());
  }

  TIdIOHandlerStack handler;
  std::string path;
};

const BodyCase kBodyCases[] = {
    {.name = "small into memory", .toFile = false, .size = 3000, .prefix = ""},
    {.name = "large into memory", .toFile = false, .size = 700000, .prefix = "kept"},
    {.name = "small into a file", .toFile = true, .size = 3000, .prefix = ""},
    {.name = "large into a file", .toFile = true, .size = 1500000, .prefix = ""},
    {.name = "large into a file after its prefix", .toFile = true, .size = 700000, .prefix = "kept"},
};

}  // namespace

// The body in pieces over many receives, the next message right behind it: the read takes
// exactly the count, leaves the stream at its end and reports every byte as read work.
TEST_P(StackHandlerBodyTest, TakesExactlyTheCountAndLeavesTheNextMessage) {
  const BodyCase& c = GetParam();
  const std::string body = Payload(c.size);
  TestServer server([&](TestConnection& connection) {
    // "HEAD" and the first 1000 body bytes leave together, so reading the line may already bring
    // part of the body into InputBuffer. The body read then has to combine buffered bytes with
    // bytes still to come from the socket.
    connection.Send("HEAD\r\n" + body.substr(0, 1000));
    connection.Pause(20);
    connection.Send(body.substr(1000) + "NEXT\r\n", 64 * 1024, 1);
    connection.WaitForPeerClose(3000);
  });
  Open(server);
  auto stream = Target(c);
  ASSERT_EQ(handler.ReadLine(), "HEAD");
  int64_t work = 0;
  handler.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
    // Keeps the latest running total, so after the read it should equal the body size, with
    // buffered and directly received bytes both counted.
    if (mode == wmRead) work = count;
  };
  handler.ReadToStream(stream.get(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(work, static_cast<int64_t>(body.size()));
  EXPECT_EQ(stream->Position(), static_cast<int64_t>(c.prefix.size() + body.size()));
  EXPECT_EQ(stream->Size(), stream->Position());
  // Taking one byte too many from the socket would damage this line, and one too few would put
  // body bytes in front of it.
  EXPECT_EQ(handler.ReadLine(), "NEXT");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of up to 1.5 million
  // bytes.
  EXPECT_TRUE(Contents(*stream) == c.prefix + body) << "the stream's bytes differ";
}

// A peer that closes or falls silent inside the body: the read fails as the buffered read does,
// with every byte that came written and the stream cut at them.
TEST_P(StackHandlerBodyTest, ACutOrSilentBodyFailsWithWhatArrivedWritten) {
  const BodyCase& c = GetParam();
  const std::string body = Payload(c.size);
  // Exactly half is sent: with a size of 700000 and the prefix "kept" the stream must end at 4 +
  // 350000 = 350004 bytes, not at the announced length.
  const std::string part = body.substr(0, c.size / 2);
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "closed" : "silent");
    TestServer server([&](TestConnection& connection) {
      connection.Send(part, 64 * 1024, 1);
      if (closes) {
        connection.Close();
      } else {
        while (connection.Pause(20)) {
        }
      }
    });
    // The handler is shared by both rounds, so the failed connection of the first must be gone
    // before the second opens.
    handler.CloseHandler();
    Open(server);
    // Replaces the 3000 ms set by Open, so that the silent round ends quickly. The closed round
    // should end through the close, before this limit matters.
    handler.SetReadTimeout(300);
    auto stream = Target(c);
    if (closes) {
      EXPECT_THROW(handler.ReadToStream(stream.get(), static_cast<int64_t>(body.size())), EIdConnClosedGracefully);
    } else {
      EXPECT_THROW(handler.ReadToStream(stream.get(), static_cast<int64_t>(body.size())), EIdReadTimeout);
    }
    EXPECT_EQ(stream->Size(), static_cast<int64_t>(c.prefix.size() + part.size()));
    EXPECT_TRUE(Contents(*stream) == c.prefix + part) << "the stream's bytes differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, StackHandlerBodyTest, ::testing::ValuesIn(kBodyCases),
                         [](const ::testing::TestParamInfo<BodyCase>& param) {
                           // Test names may hold only letters, digits and underscores, so "small
                           // into memory" becomes "small_into_memory". Case names must remain
                           // different from each other after this replacement.
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---------------------------------------------------------------------------------------------
// Files written without an intercept go out with sendfile(2). What the peer, the stream and the
// work events see must be what the copying write gives.

namespace {

struct FileSendCase {
  const char* name;
  std::size_t size;       // the file
  int64_t position;       // the stream's position before the write
  // Decides how position is used: 0 starts at the beginning whatever the position is, while -1 and
  // positive counts start at the position.
  int64_t count;          // WriteFromStream's count: 0 the whole file, -1 the rest, else a count
  std::string gathered;   // in the caller's write buffer before the file
  bool intercepted;       // an intercept with an OnSend hook is attached
};

class StackHandlerFileSendTest : public ::testing::Test {
 protected:
  StackHandlerFileSendTest() {
    path = ::testing::TempDir() + "quill-stack-send-" + std::to_string(::getpid()) + ".bin";
  }
  ~StackHandlerFileSendTest() override { ::unlink(path.c_str()); }

  // Writes `text` into the file and opens it for reading.
  std::unique_ptr<TFileStream> File(const std::string& text) {
    {
      // The writing stream is closed at the end of its block, so the complete text is in the file
      // before it is opened again for reading.
      TFileStream out(path, fmCreate);
      out.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    }
    return std::make_unique<TFileStream>(path, fmOpenRead);
  }

  void Open(const TestServer& server) {
    handler.SetHost("127.0.0.1");
    handler.SetPort(server.Port());
    handler.SetReadTimeout(10000);
    handler.OpenHandler();
  }

  TIdIOHandlerStack handler;
  std::string path;
};

// Sizes a few bytes over a multiple of a megabyte, and odd start positions, keep the parts from
// lining up with round step sizes. The mid-file case sends 2097163 - 1048579 = 1048584 bytes.
const FileSendCase kFileSendCases[] = {
    {.name = "whole file after gathered bytes", .size = (3u << 20) + 7, .position = 5, .count = 0,
     .gathered = "HEAD\r\n", .intercepted = false},
    {.name = "rest from mid-file", .size = (2u << 20) + 11, .position = (1 << 20) + 3, .count = -1,
     .gathered = "", .intercepted = false},
    {.name = "count from mid-file", .size = 3u << 20, .position = 777, .count = 1 << 20,
     .gathered = "", .intercepted = false},
    {.name = "small part", .size = 5000, .position = 100, .count = -1, .gathered = "",
     .intercepted = false},
    {.name = "intercepted", .size = (2u << 20) + 1, .position = 0, .count = 0, .gathered = "",
     .intercepted = true},
};

}  // namespace

TEST_F(StackHandlerFileSendTest, ThePeerGetsExactlyThePartAndTheStreamEndsAfterIt) {
  for (const FileSendCase& c : kFileSendCases) {
    SCOPED_TRACE(c.name);
    const std::string text = Payload(c.size);
    // Works out the expected part independently of the handler. The first case sets position 5
    // with count 0, so the whole file is still expected from byte 0; the third sends 1048576 bytes
    // from 777 and must end at 1049353.
    const int64_t start = c.count == 0 ? 0 : c.position;
    const int64_t count = c.count > 0 ? c.count : static_cast<int64_t>(c.size) - start;
    const std::string expected = c.gathered + text.substr(static_cast<std::size_t>(start),
                                                          static_cast<std::size_t>(count));
    // Filled on the server's side before it sends "done", so the test may compare it only after
    // that line has been read.
    std::string arrived;
    TestServer server([&](TestConnection& connection) {
      arrived = connection.ReadExactly(expected.size(), 10000);
      connection.Send("done\r\n");
      connection.WaitForPeerClose(10000);
    });
    handler.CloseHandler();
    Open(server);
    auto file = File(text);
    file->SetPosition(c.position);

    TIdConnectionIntercept intercept;
    std::string intercepted;
    if (c.intercepted) {
      intercept.OnSend = [&](TIdConnectionIntercept*, TBytes& block) {
        intercepted.append(block.begin(), block.end());
      };
      handler.SetIntercept(&intercept);
    }
    int64_t announced = -1;
    int64_t counted = 0;
    handler.OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t max) {
      // Nested brackets could announce amounts of their own; level 1 picks the outermost one,
      // whose maximum must be the size of the whole part.
      if (mode == wmWrite && handler.WorkLevel(wmWrite) == 1) announced = max;
    };
    handler.OnWork = [&](TObject*, TWorkMode mode, int64_t value) {
      if (mode == wmWrite) counted = value;
    };
    // The caller's buffer: what it holds leaves before the file; the buffer stays open after it.
    if (!c.gathered.empty()) {
      // With the write buffer open, "HEAD" is held back, so the file write has to send it first.
      // If it stayed in the buffer until CloseWriteBuffer, the peer would get it after the file.
      handler.OpenWriteBuffer();
      handler.WriteText(c.gathered);
    }
    handler.WriteFromStream(file.get(), c.count, false);
    if (!c.gathered.empty()) handler.CloseWriteBuffer();
    EXPECT_EQ(handler.ReadLine(), "done");
    // The intercept is local to this round, so it is detached before it goes out of scope, and the
    // next case starts without one.
    handler.SetIntercept(nullptr);

    EXPECT_TRUE(arrived == expected) << "the peer's bytes differ (" << arrived.size() << " of "
                                     << expected.size() << ")";
    EXPECT_EQ(file->Position(), start + count);
    // The gathered bytes belong to the earlier write, so the announced maximum and the final count
    // cover the file part alone, although the peer receives both.
    EXPECT_EQ(announced, count);
    EXPECT_EQ(counted, count);
    if (c.intercepted) {
      EXPECT_TRUE(intercepted == expected) << "the intercept missed bytes";
    }
  }
}

// A peer that resets the connection in the middle: each write raises the socket error (the reset,
// then the connection gone), and the process is not killed by SIGPIPE on the way.
TEST_F(StackHandlerFileSendTest, APeerThatGoesRaisesTheSocketErrorWithoutASignal) {
  TestServer server([](TestConnection& connection) {
    connection.ReadExactly(1000, 10000);
    connection.Reset();
  });
  Open(server);
  // 32 MiB against a peer that takes about 1000 bytes and then resets: the write is still far from
  // its end when the connection breaks.
  auto file = File(Payload(32u << 20));

  struct sigaction fatal{};
  // With the default action SIGPIPE ends the process, so an unsuppressed signal would be noticed
  // even if the test program normally ignores it. The previous action is saved and put back after
  // the writes.
  fatal.sa_handler = SIG_DFL;
  sigemptyset(&fatal.sa_mask);
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGPIPE, &fatal, &previous), 0);
  std::vector<int32_t> errors;
  for (int i = 0; i < 3; ++i) {
    try {
      // A count of 0 starts from the beginning of the file again, so each of the three attempts
      // has data to send and has to raise an error of its own.
      handler.WriteFromStream(file.get(), 0, false);
      ADD_FAILURE() << "write " << i << " raised nothing";
    } catch (const EIdSocketError& e) {
      errors.push_back(e.ErrorCode());
    }
    // A position at the end would claim that the whole file was sent, although the write failed.
    EXPECT_LT(file->Position(), file->Size());
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Checked with ASSERT because front() and back() below need a vector that is not empty.
  ASSERT_EQ(errors.size(), 3u);
  // The reset itself, or the connection already found gone when a send had taken part of a step.
  EXPECT_TRUE(errors.front() == 10054 || errors.front() == 10058) << errors.front();
  EXPECT_EQ(errors.back(), 10058) << "a later write finds the connection gone";
}
