// The HTTP client's cancel: another thread ends the operation at each point where it waits (the
// connect, the TLS handshake, a request body going out, the wait for the head, a stalled and a
// flowing body), the operation ends with EIdOperationCancelled, and the client works again.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include "Core/IdTlsIOHandler.h"
#include "System/IdException.h"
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

// The bound of every wait here: a cancel that does not land fails the test with the wait's own
// time-out instead of hanging it.
constexpr int32_t kBound = 15000;

std::string Ok(std::string_view body) { return TestServer::Response("HTTP/1.1 200 OK", {}, body); }

// A request body of `size` zero bytes that exists in no memory: a peer that stops reading holds
// the client in its send.
class ZeroStream : public TStream {
 public:
  explicit ZeroStream(int64_t size) : size_(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
    std::memset(buffer, 0, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : size_;
    position_ = base + offset;
    return position_;
  }
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override { size_ = size; }

 private:
  int64_t size_;
  int64_t position_ = 0;
};

// Calls `http.Cancel()` from a thread of its own once `ready` holds (or after kBound).
class Canceller {
 public:
  Canceller(TIdCustomHTTP& http, std::function<bool()> ready)
      : thread_([&http, ready = std::move(ready)] {
          const auto until = Clock::now() + std::chrono::milliseconds(kBound);
          while (!ready() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          // A moment more, so that the operation is inside the wait the case is about.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          http.Cancel();
        }) {}
  ~Canceller() { thread_.join(); }
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

 private:
  std::thread thread_;
};

void Bound(TIdHTTP& http) {
  http.SetReadTimeout(kBound);
  http.SetConnectTimeout(0);
}

// After a cancel, the same client fetches a page (on a new connection).
void ExpectUsable(TIdHTTP& http) {
  TestServer good(TestServer::Replies({Ok("fine")}));
  TStringStream body;
  http.RequestGet(good.Url("/again"), &body);
  EXPECT_EQ(body.DataString(), "fine");
  EXPECT_EQ(good.ConnectionCount(), 1);
}

// Runs `operation` on this thread while a Canceller waits for `ready`; the operation must end with
// the cancel.
void ExpectCancelled(TIdHTTP& http, const std::function<bool()>& ready,
                     const std::function<void()>& operation) {
  Canceller canceller(http, ready);
  try {
    operation();
    ADD_FAILURE() << "the operation ended without the cancel";
  } catch (const EIdOperationCancelled& e) {
    EXPECT_EQ(e.Message(), "Operation cancelled.");
  } catch (const Exception& e) {
    ADD_FAILURE() << "ended with " << typeid(e).name() << ": " << e.Message();
  }
}

// Scripts a server whose handler sets `reached` when the client is held where the case wants it.
struct WaitCase {
  const char* name;
  // Builds the handler; it sets the flag once the client is waiting at the point of the case.
  std::function<TestServer::Handler(std::atomic<bool>& reached)> script;
  // "GET", or "PUT" with a large body.
  const char* method = "GET";
};

TEST(IdHTTPCancel, EndsTheOperationAtEachWaitingPointAndTheClientWorksAgain) {
  const WaitCase cases[] = {
      {.name = "silent server before the head",
       .script = [](std::atomic<bool>& reached) {
         return [&reached](TestConnection& c) {
           c.ReadRequest();
           reached = true;
           c.Pause(kBound);
         };
       }},
      {.name = "head cut off after its first line",
       .script = [](std::atomic<bool>& reached) {
         return [&reached](TestConnection& c) {
           c.ReadRequest();
           c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
           reached = true;
           c.Pause(kBound);
         };
       }},
      {.name = "body stalled",
       .script = [](std::atomic<bool>& reached) {
         return [&reached](TestConnection& c) {
           c.ReadRequest();
           c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes");
           reached = true;
           c.Pause(kBound);
         };
       }},
      {.name = "chunked body stalled inside a chunk",
       .script = [](std::atomic<bool>& reached) {
         return [&reached](TestConnection& c) {
           c.ReadRequest();
           c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\nabc");
           reached = true;
           c.Pause(kBound);
         };
       }},
      {.name = "body flowing, a byte every 20 ms",
       .script = [](std::atomic<bool>& reached) {
         return [&reached](TestConnection& c) {
           c.ReadRequest();
           c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
           for (int i = 0; i < 5000 && !c.Stopping(); ++i) {
             if (!c.Send("x")) return;
             if (i == 5) reached = true;
             c.Pause(20);
           }
         };
       }},
      {.name = "body until the close, flowing",
       .script = [](std::atomic<bool>& reached) {
         return [&reached](TestConnection& c) {
           c.ReadRequest();
           c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
           for (int i = 0; i < 5000 && !c.Stopping(); ++i) {
             if (!c.Send("y")) return;
             if (i == 5) reached = true;
             c.Pause(20);
           }
         };
       }},
      {.name = "request body going out to a server that stopped reading",
       .script = [](std::atomic<bool>& reached) {
         return [&reached](TestConnection& c) {
           c.ReadUntil("\r\n\r\n");
           reached = true;
           c.Pause(kBound);
         };
       },
       .method = "PUT"},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> reached{false};
    TestServer server(c.script(reached));
    TIdHTTP http;
    Bound(http);
    ZeroStream upload(int64_t{1} << 32);
    TStringStream body;
    ExpectCancelled(http, [&] { return reached.load(); }, [&] {
      if (std::string(c.method) == "PUT") {
        http.RunRequest("PUT", server.Url("/up"), &upload, &body);
      } else {
        http.RequestGet(server.Url("/down"), &body);
      }
    });
    EXPECT_FALSE(http.IsConnected()) << "the cancelled connection is closed";
    ExpectUsable(http);
  }
}

// A body that arrives faster than it is read never waits for data, so the cancel must be seen at
// each receive too: one made while a block is written ends the read before the next block.
TEST(IdHTTPCancel, EndsABodyThatNeverWaitsForData) {
  constexpr int64_t kBody = 64 << 20;
  TestServer server([&](TestConnection& c) {
    c.ReadRequest();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    const std::string block(1 << 20, 'f');
    for (int64_t sent = 0; sent < kBody && !c.Stopping(); sent += static_cast<int64_t>(block.size())) {
      if (!c.Send(block)) return;
    }
  });
  TIdHTTP http;
  Bound(http);
  // Cancels while it takes the block that brings it past 1 MiB, and counts what comes after.
  class CancellingSink : public TNullStream {
   public:
    explicit CancellingSink(TIdHTTP& http) : http_(http) {}
    int64_t Write(const void* buffer, int64_t count) override {
      if (cancelled_) ++writesAfterCancel_;
      written_ += count;
      if (!cancelled_ && written_ > (1 << 20)) {
        cancelled_ = true;
        http_.Cancel();
      }
      return TNullStream::Write(buffer, count);
    }
    int writesAfterCancel_ = 0;

   private:
    TIdHTTP& http_;
    bool cancelled_ = false;
    int64_t written_ = 0;
  } sink(http);
  EXPECT_THROW(http.RequestGet(server.Url("/fast"), &sink), EIdOperationCancelled);
  EXPECT_EQ(sink.writesAfterCancel_, 0);
  ExpectUsable(http);
}

// A server that sends 128 MiB after `head` as fast as the client takes them, then closes.
TestServer::Handler Torrent(std::string head) {
  return [head](TestConnection& c) {
    c.ReadRequest();
    if (!c.Send(head)) return;
    const std::string block(64 * 1024, 't');
    for (int i = 0; i < 2048 && !c.Stopping(); ++i) {
      if (!c.Send(block)) return;
    }
  };
}

// A body target slower than the server (1 ms for every 256 KiB), so that bytes are always waiting
// in the socket and no read of the client ever has to wait for them.
class SlowSink : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    std::this_thread::sleep_for(std::chrono::microseconds(count * 1000 / (256 * 1024)));
    received += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    return origin == soBeginning ? offset : received.load();
  }
  int64_t Size() override { return received.load(); }
  void SetSize(int64_t) override {}
  std::atomic<int64_t> received{0};
};

TEST(IdHTTPCancel, EndsABodyThatKeepsComingWithoutAWait) {
  // Without a look at the cancel between blocks the whole body would be read: the announced one
  // then ends early (EIdConnClosedGracefully), the one until the close as a success.
  const struct {
    const char* name;
    const char* head;
  } cases[] = {
      {.name = "length, received straight into the stream",
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"},
      {.name = "until the close, through the input buffer",
       .head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(Torrent(c.head));
    TIdHTTP http;
    Bound(http);
    SlowSink sink;
    ExpectCancelled(http, [&] { return sink.received.load() > 4 * 1024 * 1024; },
                    [&] { http.RequestGet(server.Url("/fast"), &sink); });
    EXPECT_LT(sink.received.load(), 128 * 1024 * 1024);
    ExpectUsable(http);
  }
}

TEST(IdHTTPCancel, EndsARequestBodySentFromAFile) {
  // A plain file goes out with sendfile(2), which must not block in the kernel either.
  const std::string folder = quill::test::MakeScratchFolder("quill-cancel");
  const std::string path = folder + "/upload.bin";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: a gigabyte that takes no disk.
    ASSERT_EQ(::ftruncate(fd, int64_t{1} << 30), 0);
    ::close(fd);
  }
  std::atomic<bool> reached{false};
  TestServer server([&reached](TestConnection& c) {
    c.ReadUntil("\r\n\r\n");
    reached = true;
    c.Pause(kBound);
  });
  {
    TIdHTTP http;
    Bound(http);
    TFileStream file(path, fmOpenRead);
    TStringStream body;
    ExpectCancelled(http, [&] { return reached.load(); },
                    [&] { http.RunRequest("PUT", server.Url("/up"), &file, &body); });
    ExpectUsable(http);
  }
  std::filesystem::remove_all(folder);
}

TEST(IdHTTPCancel, EndsAConnectThatGetsNoAnswer) {
  FullBacklogListener listener;
  if (!listener.Saturated()) {
    GTEST_SKIP() << "this kernel completes loopback handshakes on a full accept queue";
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/";
  for (const int32_t connectTimeout : {0, kBound}) {
    SCOPED_TRACE(connectTimeout == 0 ? "connect on the calling thread" : "connect on a connect thread");
    TIdHTTP http;
    http.SetReadTimeout(kBound);
    http.SetConnectTimeout(connectTimeout);
    TStringStream body;
    const auto start = Clock::now();
    ExpectCancelled(http, [] { return true; }, [&] { http.RequestGet(url, &body); });
    // Without the cancel the connect would wait for its limit (or for ever); well short of it, it
    // ended on the cancel.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kBound));
    ExpectUsable(http);
  }
}

TEST(IdHTTPCancel, EndsATlsHandshakeTheServerNeverAnswers) {
  // A server that accepts and says nothing: the client's ClientHello gets no ServerHello.
  TestServer mute([](TestConnection& c) { c.Pause(kBound); });
  TIdTlsIOHandler tls;
  TIdHTTP http;
  Bound(http);
  http.SetIOHandler(&tls);
  TStringStream body;
  const std::string url = "https://127.0.0.1:" + std::to_string(mute.Port()) + "/";
  ExpectCancelled(http, [&] { return mute.ConnectionCount() > 0; },
                  [&] { http.RequestGet(url, &body); });
  // The handler passes plain HTTP through for the next request.
  ExpectUsable(http);
}

TEST(IdHTTPCancel, ACancelBetweenOperationsEndsTheNextOneOnce) {
  TestServer server(TestServer::Answers([](const std::string&) { return Ok("page"); }));
  TIdHTTP http;
  Bound(http);
  http.RequestHead(server.Url("/first"));
  ASSERT_TRUE(http.IsConnected()) << "kept alive after the HEAD";

  http.Cancel();
  TStringStream body;
  EXPECT_THROW(http.RequestGet(server.Url("/second"), &body), EIdOperationCancelled);
  EXPECT_TRUE(body.DataString().empty());
  EXPECT_EQ(server.Requests().size(), 1u) << "the cancelled GET was not sent";

  // Delivered once: the next operation runs, on a new connection.
  http.RequestGet(server.Url("/third"), &body);
  EXPECT_EQ(body.DataString(), "page");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(IdHTTPCancel, ManyCancelsFromAnotherThreadLeaveTheClientWorking) {
  // Cancels that land anywhere, in and between operations: each operation either succeeds or ends
  // with the cancel, and nothing else goes wrong (ThreadSanitizer watches the rest). A cancel that
  // cut a connect on its way out once surfaced here as 10038.
  TestServer server(TestServer::Answers([](const std::string&) { return Ok(std::string(5000, 'z')); }));
  TIdHTTP http;
  Bound(http);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      http.Cancel();
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  int succeeded = 0;
  int cancelled = 0;
  int requests = 0;
  // At least 200 requests, and on until some cancels have landed (a loaded machine may start the
  // other thread late).
  for (; requests < 200 || (cancelled < 20 && requests < 20000); ++requests) {
    TStringStream body;
    try {
      http.RequestGet(server.Url("/p"), &body);
      EXPECT_EQ(body.DataString().size(), 5000u);
      ++succeeded;
    } catch (const EIdOperationCancelled&) {
      ++cancelled;
    } catch (const Exception& e) {
      ADD_FAILURE() << typeid(e).name() << ": " << e.Message();
    }
  }
  done = true;
  canceller.join();
  EXPECT_EQ(succeeded + cancelled, requests);
  EXPECT_GT(cancelled, 0);
  http.OperationControl().DiscardCancel();
  ExpectUsable(http);
}

}  // namespace
