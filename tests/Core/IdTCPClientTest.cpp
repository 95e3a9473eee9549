/*
 * Runs a TCP client against small local servers with scripted behaviour, and checks what the
 * client reports and keeps afterwards. ClientTest holds one client whose status texts, their
 * senders and the number of disconnects are collected by handlers; a test starts a server, points
 * the client at its port and then opens the connection. The client works through an I/O handler,
 * either one it makes and owns or one assigned from outside, and much of the code checks how
 * settings, intercepts and lifetime pass between the two. The last part covers numbered replies,
 * over a connection and as plain parsing.
 */
#include "Core/IdTCPClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdIntercept.h"
#include "Core/IdReplyRFC.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

TestServer::Handler Idle() {
  return [](TestConnection& connection) {
    while (connection.Pause(20)) {
    }
  };
}

// Records the removal notices it is sent.
class RemovalSpy : public TComponent {
 public:
  std::vector<TComponent*> removed;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    if (AOperation == opRemove) removed.push_back(AComponent);
  }
};

// A client with a status log.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    // Bound before a test opens anything, so the statuses of connecting are caught too. Text and
    // sender are pushed together and share an index: senders[i] reported statuses[i].
    client.OnStatus = [this](TObject* sender, TIdStatus, const std::string& text) {
      statuses.push_back(text);
      senders.push_back(sender);
    };
    client.OnDisconnected = [this](TObject*) { ++disconnected; };
  }

  // The port is asked of the running server, so the server has to be built before this call.
  // Passing a host name instead of the address adds the resolving step.
  void Target(const TestServer& server, const std::string& host = "127.0.0.1") {
    client.SetHost(host);
    client.SetPort(server.Port());
  }

  TIdTCPClient client;
  std::vector<std::string> statuses;
  std::vector<TObject*> senders;
  int disconnected = 0;
};

TEST_F(ClientTest, OpenConnectionMakesAnOwnedStackHandlerAndReportsInOrder) {
  TestServer server(Idle());
  Target(server, "localhost");
  int connected = 0;
  client.OnConnected = [&](TObject* sender) {
    EXPECT_EQ(sender, &client);
    ++connected;
  };
  client.OpenConnection();
  EXPECT_EQ(statuses, std::vector<std::string>({"Resolving hostname localhost.",
                                                "Connecting to 127.0.0.1.", "Connected."}));
  ASSERT_EQ(senders.size(), 3U);
  EXPECT_EQ(senders[0], client.IOHandler()) << "the handler reports through the copied OnStatus";
  EXPECT_EQ(senders[2], &client);
  EXPECT_EQ(connected, 1);

  // No handler was assigned, so OpenConnection made this one. The client is both its owner, which
  // frees it, and its work owner, which raises the progress events for its reads.
  auto* handler = dynamic_cast<TIdIOHandlerStack*>(client.IOHandler());
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(client.OwnsHandler());
  EXPECT_EQ(client.SocketHandler(), handler);
  EXPECT_EQ(handler->Owner(), &client);
  EXPECT_EQ(handler->WorkOwner(), &client);
  EXPECT_TRUE(client.IsConnected());
}

TEST_F(ClientTest, OpenConnectionFailures) {
  struct Case {
    const char* name;
    std::string host;
    int32_t port;
    const char* expectedClass;
  };
  const quill::test::RefusingPort refused;
  const uint16_t refusedPort = refused.Port();
  const Case cases[] = {
      {.name = "no host", .host = "", .port = 80, .expectedClass = "EIdHostRequired"},
      {.name = "no port", .host = "127.0.0.1", .port = 0, .expectedClass = "EIdPortRequired"},
      {.name = "negative port", .host = "127.0.0.1", .port = -1,
       .expectedClass = "EIdPortRequired"},
      {.name = "refused", .host = "127.0.0.1", .port = refusedPort,
       .expectedClass = "EIdConnectionRefused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdTCPClient fresh;
    fresh.SetHost(c.host);
    fresh.SetPort(c.port);
    try {
      fresh.OpenConnection();
      FAIL() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.ClassName(), c.expectedClass);
    }
    EXPECT_EQ(fresh.IOHandler(), nullptr) << "no handler is made, or the owned one is gone";
    EXPECT_FALSE(fresh.OwnsHandler());
    // A handler made for the attempt was a component owned by the client, so a zero count shows
    // that it was freed and not just unlinked.
    EXPECT_EQ(fresh.ComponentCount(), 0);
  }
}

// A failed connect says where it went, by type and in what(), with the fixed text unchanged in
// Message(), both on the calling thread (connect time-out 0) and on a connect thread.
TEST_F(ClientTest, ConnectFailuresNameTheirPeerTheirErrnoAndTheirClass) {
  const quill::test::RefusingPort refused;
  const int32_t port = refused.Port();
  // A label longer than 63 characters cannot be put in a DNS query: the resolver fails the name
  // without asking anyone.
  const std::string unknown = std::string(70, 'q') + ".invalid";
  struct Case {
    const char* name;
    std::string host;
    int32_t port;
    int32_t code;
    int32_t systemErrno;
    std::string message;
  };
  const Case cases[] = {
      {.name = "refused", .host = "127.0.0.1", .port = port, .code = 10061, .systemErrno = ECONNREFUSED,
       .message = "Socket Error # 10061\r\nConnection refused."},
      {.name = "unknown host", .host = unknown, .port = 8080, .code = 11001,
       .systemErrno = 0, .message = "Socket Error # 11001\r\nHost not found."},
  };
  for (const Case& c : cases) {
    for (const int32_t connectTimeout : {0, 5000}) {
      SCOPED_TRACE(testing::Message() << c.name << ", connect time-out " << connectTimeout);
      TIdTCPClient fresh;
      fresh.SetHost(c.host);
      fresh.SetPort(c.port);
      fresh.SetConnectTimeout(connectTimeout);
      // Message() ends before this suffix and what() has it appended, so code that compares the
      // fixed text has to use Message().
      const std::string where = " (host " + c.host + ", port " + std::to_string(c.port) + ")";
      // Handlers are tried in order, so the two expected classes stand before the general socket
      // error, which only reports what came instead. The code check in each of the first two
      // branches catches a right class raised for the wrong row.
      try {
        fresh.OpenConnection();
        ADD_FAILURE() << "no exception";
      } catch (const EIdConnectionRefused& e) {
        EXPECT_EQ(c.code, 10061);
        EXPECT_EQ(e.SystemErrno(), c.systemErrno);
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_EQ(std::string(e.what()), c.message + where);
        EXPECT_EQ(e.Host(), c.host);
        EXPECT_EQ(e.Port(), c.port);
      } catch (const EIdHostNotFound& e) {
        EXPECT_EQ(c.code, 11001);
        EXPECT_EQ(e.ErrorCode(), 11001);
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_EQ(std::string(e.what()), c.message + where);
        EXPECT_EQ(e.Host(), c.host);
      } catch (const EIdSocketError& e) {
        ADD_FAILURE() << e.ClassName() << ": " << e.what();
      }
    }
  }
}

TEST_F(ClientTest, FailedOpenLeavesAnAssignedHandlerSetAndClosed) {
  // An assigned handler is only referenced, so the failed open may close this one but must not
  // free or forget it, unlike a handler the client made itself. It is destroyed before the
  // fixture's client, which then drops its pointer.
  TIdIOHandlerStack handler;
  client.SetIOHandler(&handler);
  client.SetHost("127.0.0.1");
  const quill::test::RefusingPort refused;
  client.SetPort(refused.Port());
  EXPECT_THROW(client.OpenConnection(), EIdSocketError);
  EXPECT_EQ(client.IOHandler(), &handler);
  EXPECT_FALSE(handler.IsOpen());
  EXPECT_FALSE(handler.SocketHandle()->HasSocket()) << "no half-open socket stays";
}

TEST_F(ClientTest, OpenWhileConnectedRaisesAndChangesNothing) {
  TestServer server(Idle());
  Target(server);
  client.OpenConnection();
  // Taken before the second attempt: an equal number afterwards is the sign that the live socket
  // was kept and not replaced.
  const TIdStackSocketHandle socket = client.SocketHandler()->SocketHandle()->SocketNumber();
  try {
    client.OpenConnection();
    FAIL() << "no exception";
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_EQ(e.Message(), "Already connected.");
  }
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.SocketHandler()->SocketHandle()->SocketNumber(), socket);
}

TEST_F(ClientTest, HandlerOwnership) {
  TestServer server(Idle());
  Target(server);

  // An owned handler is destroyed when it is replaced.
  client.OpenConnection();
  TIdIOHandler* owned = client.IOHandler();
  // The spy must be registered before the replacement, since the handler sends its removal notice
  // when it is destroyed.
  RemovalSpy spy;
  owned->FreeNotification(&spy);
  TIdIOHandlerStack assigned;
  client.SetIOHandler(&assigned);
  EXPECT_EQ(spy.removed, std::vector<TComponent*>({owned}));
  EXPECT_FALSE(client.OwnsHandler());
  EXPECT_EQ(assigned.WorkOwner(), &client);
  EXPECT_EQ(assigned.Port(), server.Port()) << "settings are copied into a new handler";

  // A referenced handler survives its replacement, without a work owner.
  client.SetIOHandler(nullptr);
  EXPECT_EQ(assigned.WorkOwner(), nullptr);

  // A referenced handler that is destroyed is forgotten.
  {
    // The client does not own this handler, so it relies on the removal notice at the end of the
    // scope to null both of its pointers.
    TIdIOHandlerStack shortLived;
    client.SetIOHandler(&shortLived);
    EXPECT_EQ(client.SocketHandler(), &shortLived);
  }
  EXPECT_EQ(client.IOHandler(), nullptr);
  EXPECT_EQ(client.SocketHandler(), nullptr);
}

TEST_F(ClientTest, InterceptRules) {
  TIdConnectionIntercept a;
  TIdConnectionIntercept b;
  struct Case {
    const char* name;
    TIdConnectionIntercept* connection;
    TIdConnectionIntercept* handler;
    bool raises;
  };
  // Two different non-null intercepts are the one conflict. In the third row a passes into the
  // handler; in the last the handler's b is kept and the client reads b through it.
  const Case cases[] = {
      {.name = "different intercepts", .connection = &a, .handler = &b, .raises = true},
      {.name = "the same intercept", .connection = &a, .handler = &a, .raises = false},
      {.name = "handler without one", .connection = &a, .handler = nullptr, .raises = false},
      {.name = "connection without one", .connection = nullptr, .handler = &b, .raises = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdTCPClient fresh;
    fresh.SetIntercept(c.connection);
    TIdIOHandlerStack handler;
    handler.SetIntercept(c.handler);
    if (c.raises) {
      try {
        fresh.SetIOHandler(&handler);
        FAIL() << "no exception";
      } catch (const EIdException& e) {
        EXPECT_EQ(e.Message(), "The IOHandler already has a different Intercept assigned");
      }
      EXPECT_EQ(fresh.IOHandler(), nullptr);
      EXPECT_EQ(handler.Intercept(), c.handler);
    } else {
      fresh.SetIOHandler(&handler);
      EXPECT_EQ(fresh.IOHandler(), &handler);
      EXPECT_EQ(handler.Intercept(), c.connection != nullptr ? c.connection : c.handler);
      EXPECT_EQ(fresh.Intercept(), handler.Intercept()) << "read through the handler";
    }
  }

  // Writing the connection's intercept against a handler that has another one.
  TIdTCPClient fresh;
  TIdIOHandlerStack handler;
  handler.SetIntercept(&b);
  fresh.SetIOHandler(&handler);
  EXPECT_THROW(fresh.SetIntercept(&a), EIdException);
  EXPECT_EQ(handler.Intercept(), &b);
  fresh.SetIntercept(nullptr);
  EXPECT_EQ(handler.Intercept(), &b) << "nullptr equals the stored intercept: nothing changes";
}

TEST_F(ClientTest, OpenAttachesTheHandlersIntercept) {
  TestServer server(Idle());
  Target(server);
  TIdConnectionIntercept intercept;
  int connects = 0;
  int disconnects = 0;
  intercept.OnConnect = [&](TIdConnectionIntercept*) { ++connects; };
  intercept.OnDisconnect = [&](TIdConnectionIntercept*) { ++disconnects; };
  TIdIOHandlerStack handler;
  // Set on the handler alone, yet the intercept ends up attached to the client, since opening
  // passes on the connection and not the handler.
  handler.SetIntercept(&intercept);
  client.SetIOHandler(&handler);
  client.OpenConnection();
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(intercept.AttachedConnection(), &client);
  client.CloseConnection();
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(intercept.AttachedConnection(), nullptr);
}

TEST_F(ClientTest, SettingsReachTheHandler) {
  TIdIOHandlerStack handler;
  // These are written while no handler is set, so the client has to store them and hand them over
  // in SetIOHandler.
  client.SetReadTimeout(1500);
  client.SetConnectTimeout(700);
  client.SetBoundIP("127.0.0.1");
  client.SetBoundPortLow(5000);
  client.SetBoundPortHigh(5002);
  int beforeBind = 0;
  client.SetOnBeforeBind([&](TObject*) { ++beforeBind; });
  client.SetIOHandler(&handler);
  EXPECT_EQ(handler.ReadTimeout(), 1500);
  EXPECT_EQ(handler.ConnectTimeout(), 700);
  EXPECT_EQ(handler.BoundIP(), "127.0.0.1");
  EXPECT_EQ(handler.BoundPortLow(), 5000);
  EXPECT_EQ(handler.BoundPortHigh(), 5002);
  ASSERT_TRUE(static_cast<bool>(handler.OnBeforeBind));

  // Later writes go straight to the handler; the port range waits for the next open.
  client.SetReadTimeout(2500);
  EXPECT_EQ(handler.ReadTimeout(), 2500);
  handler.SetReadTimeout(3000);
  EXPECT_EQ(client.ReadTimeout(), 3000) << "read from the handler while one is set";
  client.SetHost("example.test");
  client.SetPort(8080);
  client.SetIPVersion(Id_IPv6);
  EXPECT_EQ(handler.Host(), "example.test");
  EXPECT_EQ(handler.Port(), 8080);
  EXPECT_EQ(handler.IPVersion(), Id_IPv6);
  client.SetBoundPortHigh(6000);
  EXPECT_EQ(handler.BoundPortHigh(), 5002);

  TIdTCPClient plain;
  EXPECT_EQ(plain.ReadTimeout(), -1);
  EXPECT_EQ(plain.ConnectTimeout(), 0);
  EXPECT_EQ(plain.IPVersion(), Id_IPv4);
}

TEST_F(ClientTest, CloseConnectionReportsOnceAndTheConnectionCanReopen) {
  TestServer server(Idle());
  Target(server);
  client.OpenConnection();
  // Drops the texts of connecting so that the comparison below sees the closing ones alone. The
  // second CloseConnection finds nothing open and adds neither a text nor an event.
  statuses.clear();
  client.CloseConnection();
  client.CloseConnection();
  EXPECT_EQ(statuses, std::vector<std::string>({"Disconnecting.", "Disconnected."}));
  EXPECT_EQ(disconnected, 1);
  EXPECT_FALSE(client.IsConnected());

  client.OpenConnection();
  EXPECT_TRUE(client.IsConnected());
}

TEST_F(ClientTest, CloseAfterThePeersCloseReportsNothing) {
  TestServer server([](TestConnection& connection) { connection.Close(); });
  Target(server);
  client.OpenConnection();
  client.CheckForPeerClose(false);
  // The peer's close arrives at an unknown moment, so this polls for up to 500 rounds of 2 ms,
  // about one second. IsConnected is called for its effect, not its result: it gives the handler
  // the chance to notice the close.
  for (int i = 0; i < 500 && client.IOHandler()->IsOpen(); ++i) {
    client.IsConnected();
    usleep(2000);
  }
  ASSERT_FALSE(client.IOHandler()->IsOpen()) << "the handler closed itself";
  statuses.clear();
  client.CloseConnection();
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(disconnected, 0);
  EXPECT_NO_THROW(client.CheckForPeerClose(false));
}

// The peer sent bytes nobody read and closed: the handler has closed itself, and only that input
// keeps the client "connected". Opening again replaces the dead connection, and the stale input
// is not read as the new connection's.
TEST_F(ClientTest, OpenAfterThePeersCloseWithUnreadInputOpensANewConnection) {
  TestServer server([](TestConnection& connection) {
    // The first connection leaves five unread bytes and closes; the next one gets a full line and
    // stays open, so the two can be told apart by content.
    if (connection.Index() == 0) {
      connection.Send("stale");
      connection.Close();
      return;
    }
    connection.Send("fresh\r\n");
    connection.WaitForPeerClose();
  });
  Target(server);
  client.OpenConnection();
  for (int i = 0; i < 500 && client.IOHandler()->IsOpen(); ++i) {
    client.IsConnected();
    usleep(2000);
  }
  ASSERT_FALSE(client.IOHandler()->IsOpen()) << "the handler closed itself";
  ASSERT_FALSE(client.IOHandler()->InputIsEmpty());
  ASSERT_TRUE(client.IsConnected()) << "unread input keeps the connection readable";

  // IsConnected is true here just as in OpenWhileConnectedRaisesAndChangesNothing, yet no
  // exception comes, so the refusal cannot rest on IsConnected alone. A closed handler may be
  // opened again even with input left over.
  EXPECT_NO_THROW(client.OpenConnection());
  EXPECT_TRUE(client.IOHandler()->IsOpen());
  // Had the old input stayed in the buffer, this line would read "stalefresh".
  EXPECT_EQ(client.IOHandler()->ReadLine(), "fresh");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(ClientTest, CheckForPeerCloseWithoutHandler) {
  EXPECT_NO_THROW(client.CheckForPeerClose(false));
  try {
    client.CheckForPeerClose(true);
    FAIL() << "no exception";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Not Connected");
  }
  EXPECT_THROW(client.CheckHandlerAssigned(), EIdNotConnected);
  EXPECT_THROW(client.ReadReply(), EIdNotConnected);
}

TEST_F(ClientTest, HandlerWorkIsCountedByTheConnection) {
  const std::string body(100000, 'w');
  TestServer server([&](TestConnection& connection) {
    connection.Send(body, 4096);
    connection.WaitForPeerClose(5000);
  });
  Target(server);
  std::vector<int64_t> begins;
  int64_t last = 0;
  int ends = 0;
  client.OnWorkBegin = [&](TObject* sender, TWorkMode mode, int64_t max) {
    EXPECT_EQ(sender, &client);
    if (mode == wmRead) begins.push_back(max);
  };
  // last is overwritten and not summed, so reaching 100000 means that OnWork passes a running
  // total.
  client.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
    if (mode == wmRead) last = count;
  };
  client.OnWorkEnd = [&](TObject*, TWorkMode mode) { ends += mode == wmRead ? 1 : 0; };
  client.OpenConnection();
  TStringStream stream;
  client.IOHandler()->ReadToStream(&stream, static_cast<int64_t>(body.size()), false);
  EXPECT_EQ(stream.DataString(), body);
  // One begin with the full size as its maximum: the read is a single piece of work however many
  // blocks it takes to arrive.
  EXPECT_EQ(begins, std::vector<int64_t>({static_cast<int64_t>(body.size())}));
  EXPECT_EQ(last, static_cast<int64_t>(body.size()));
  EXPECT_EQ(ends, 1);
}

TEST_F(ClientTest, FetchAllReadsUntilTheCloseAndCloses) {
  TestServer server([](TestConnection& connection) {
    connection.Send("first part,", 4, 5);
    connection.Send("second part");
    connection.Close();
  });
  Target(server);
  // Called without OpenConnection, so FetchAll opens the connection itself, joins what arrives up
  // to the peer's close, and closes. The handler stays assigned, which is why IsOpen can still be
  // asked below.
  EXPECT_EQ(client.FetchAll(), "first part,second part");
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.IOHandler()->IsOpen());
}

// ---------------------------------------------------------------------------------------------
// Numbered replies

TEST_F(ClientTest, SendCommandReadsAMultiLineReplyUpToItsEndLine) {
  TestServer server([](TestConnection& connection) {
    if (connection.ReadUntil("\r\n", 5000) != "HELP\r\n") return;
    // The leading blank line is skipped. "214-214 is not the end" has the code followed by a dash,
    // so it continues the reply and loses its first four characters, leaving "214 is not the end";
    // "  HELP QUIT" has no code and is kept whole. "214 End", code and space, finishes the reply.
    connection.Send("\r\n214-Commands:\r\n  HELP QUIT\r\n214-214 is not the end\r\n214 End\r\n");
    if (connection.ReadUntil("\r\n", 5000) != "QUIT\r\n") return;
    connection.Send("500 Unknown\r\n");
    connection.WaitForPeerClose(5000);
  });
  Target(server);
  client.OpenConnection();
  EXPECT_EQ(client.SendCommand("HELP", {214}), 214);
  EXPECT_EQ(client.LastReply()->Code(), "214");
  EXPECT_EQ(client.LastReply()->Text().Text(),
            "Commands:\r\n  HELP QUIT\r\n214 is not the end\r\nEnd\r\n");
  try {
    // The server answers 500 while only 221 is accepted, so the reply becomes an exception
    // carrying the number and the text without it.
    client.SendCommand("QUIT", {221});
    FAIL() << "no exception";
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(e.ReplyCode(), 500);
    EXPECT_EQ(e.Message(), "Unknown");
  }
}

TEST_F(ClientTest, ReplyLineThatTimesOutRaises) {
  TestServer server([](TestConnection& connection) {
    // The dash promises more lines that never come, so the client waits for the next one until its
    // 300 ms read time-out.
    connection.Send("250-first\r\n");
    while (connection.Pause(20)) {
    }
  });
  Target(server);
  client.SetReadTimeout(300);
  client.OpenConnection();
  EXPECT_THROW(client.ReadReply(), EIdReadTimeout);
}

TEST(ReplyRFC, ParsesAndFormatsReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // as read, up to the end line
    const char* code;
    int16_t numeric;
    std::vector<std::string> text;
  };
  // A reply with only a code still has one text line, an empty one. Without a leading code the
  // first line is already the end line, the whole line becomes text, and the code stays empty with
  // 0 as its number.
  const Case cases[] = {
      {.name = "single line", .lines = {"220 ready"}, .code = "220", .numeric = 220,
       .text = {"ready"}},
      {.name = "code alone", .lines = {"250"}, .code = "250", .numeric = 250, .text = {""}},
      {.name = "multi-line", .lines = {"250-a", "b", "250 c"}, .code = "250", .numeric = 250,
       .text = {"a", "b", "c"}},
      {.name = "no code", .lines = {"hello"}, .code = "", .numeric = 0, .text = {"hello"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdReplyRFC reply;
    TStringList lines;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // The first line sets the code to look for, so it is passed each time. For "250-a", "b",
      // "250 c" the results are false, false, true.
      EXPECT_EQ(reply.IsEndLine(c.lines.front(), c.lines[i]), i + 1 == c.lines.size());
      lines.Add(c.lines[i]);
    }
    reply.SetReply(lines);
    EXPECT_EQ(reply.Code(), c.code);
    EXPECT_EQ(reply.NumericCode(), c.numeric);
    std::vector<std::string> text;
    for (int32_t i = 0; i < reply.Text().Count(); ++i) text.push_back(reply.Text().Strings(i));
    EXPECT_EQ(text, c.text);
  }

  TIdReplyRFC reply;
  // Formatting is the reverse of parsing: a line before the last gets a dash after the code, the
  // last a space, which is what marks the end.
  reply.SetNumericCode(250);
  reply.Text().Add("one");
  reply.Text().Add("two");
  TStringList formatted;
  reply.FormattedReply(formatted);
  EXPECT_EQ(formatted.Text(), "250-one\r\n250 two\r\n");
  // The first three characters match, but a fourth digit follows where a space or the end of the
  // line is needed.
  EXPECT_FALSE(reply.IsEndLine("250-one", "2500 no"));
  EXPECT_FALSE(reply.IsEndLine("250-one", "251 other code"));
  EXPECT_TRUE(reply.IsEndLine("250-one", "250"));
}

TEST(ReplyRFC, RefusesCodesThatAreNotThreeDigits) {
  // "-25" has three characters, so a length check alone would let it through; the characters
  // themselves have to be digits.
  for (const char* code : {"25", "2500", "25a", "-25", " 250"}) {
    SCOPED_TRACE(code);
    TIdReplyRFC reply;
    reply.SetCode("220");
    try {
      reply.SetCode(code);
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), std::string("Reply Code is not valid: ") + code);
    }
    EXPECT_EQ(reply.Code(), "220") << "a refused code changes nothing";
    EXPECT_EQ(reply.NumericCode(), 220);
  }
  TIdReplyRFC reply;
  // 42 is refused and not padded to three digits. 0 is the exception and clears the code, matching
  // the 0 that a reply without a code reports.
  EXPECT_THROW(reply.SetNumericCode(42), EIdException);
  reply.SetNumericCode(550);
  EXPECT_EQ(reply.Code(), "550");
  reply.SetNumericCode(0);
  EXPECT_EQ(reply.Code(), "");
  EXPECT_EQ(reply.NumericCode(), 0);
}

}  // namespace
