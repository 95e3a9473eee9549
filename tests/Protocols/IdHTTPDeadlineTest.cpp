// The HTTP client's deadline for a whole operation (OperationTimeout): a server that drips, a
// chain of redirects each within every time-out, a connect and a TLS handshake that get no answer;
// each ends with EIdOperationTimeout, while operations within the limit are left alone.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>

#include "Core/IdTlsIOHandler.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/support/FullBacklogListener.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::FullBacklogListener;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

// Every time-out of the client here is far beyond the deadlines, so only the deadline can end the
// operations that do end, and a fault fails the test after this long instead of hanging it.
constexpr int32_t kBound = 15000;

void Bound(TIdHTTP& http) {
  http.SetReadTimeout(kBound);
  http.SetConnectTimeout(0);
}

void ExpectTimedOut(const std::function<void()>& operation) {
  try {
    operation();
    ADD_FAILURE() << "the operation ended within its deadline";
  } catch (const EIdOperationTimeout& e) {
    EXPECT_EQ(e.Message(), "Operation timed out.");
  } catch (const Exception& e) {
    ADD_FAILURE() << "ended with " << typeid(e).name() << ": " << e.Message();
  }
}

TEST(IdHTTPDeadline, ADrippingBodyEndsAtTheDeadlineThoughEveryByteComesInTime) {
  // A byte every 50 ms keeps every read well within ReadTimeout; 2000 bytes would take 100 s.
  const struct {
    const char* name;
    const char* head;
  } cases[] = {
      {.name = "length", .head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n"},
      {.name = "chunked", .head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n"},
      {.name = "until the close", .head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = c.head;
    TestServer server([head](TestConnection& connection) {
      connection.ReadRequest();
      connection.Send(head);
      for (int i = 0; i < 2000; ++i) {
        if (!connection.Send("d") || !connection.Pause(50)) return;
      }
    });
    TIdHTTP http;
    Bound(http);
    http.SetReadTimeout(1000);
    http.SetOperationTimeout(400);
    TStringStream body;
    ExpectTimedOut([&] { http.RequestGet(server.Url("/drip"), &body); });
    EXPECT_FALSE(body.DataString().empty()) << "bytes came before the deadline";
    EXPECT_LT(body.DataString().size(), 2000u);
    EXPECT_FALSE(http.IsConnected()) << "the connection is closed at the deadline";
  }
}

// A body target slower than the server (1 ms for every 256 KiB), so that bytes are always waiting
// in the socket and no read of the client ever has to wait for them.
class SlowSink : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    std::this_thread::sleep_for(std::chrono::microseconds(count * 1000 / (256 * 1024)));
    received_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    return origin == soBeginning ? offset : received_;
  }
  int64_t Size() override { return received_; }
  void SetSize(int64_t) override {}

 private:
  int64_t received_ = 0;
};

TEST(IdHTTPDeadline, ABodyThatKeepsComingWithoutAWaitEndsAtTheDeadline) {
  // 128 MiB take the sink half a second; read whole, the announced terabyte would end early and
  // the body until the close as a success.
  const char* heads[] = {"HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n",
                         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"};
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    const std::string text = head;
    TestServer server([text](TestConnection& connection) {
      connection.ReadRequest();
      if (!connection.Send(text)) return;
      const std::string block(64 * 1024, 'f');
      for (int i = 0; i < 2048 && !connection.Stopping(); ++i) {
        if (!connection.Send(block)) return;
      }
    });
    TIdHTTP http;
    Bound(http);
    http.SetOperationTimeout(150);
    SlowSink sink;
    ExpectTimedOut([&] { http.RequestGet(server.Url("/fast"), &sink); });
  }
}

TEST(IdHTTPDeadline, ARedirectChainEndsAtTheDeadlineThoughEveryHopIsQuick) {
  // Each answer comes after 100 ms, a redirect to the next hop; 40 hops would take 4 s.
  std::atomic<int> hops{0};
  TestServer server([&hops](TestConnection& connection) {
    for (;;) {
      if (connection.ReadRequest().empty() || !connection.Pause(100)) return;
      const int n = ++hops;
      if (!connection.Send(TestServer::Response("HTTP/1.1 302 Found",
                                                {"Location: /hop" + std::to_string(n)}, ""))) {
        return;
      }
    }
  });
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  http.SetRedirectMaximum(40);
  http.SetOperationTimeout(550);
  TStringStream body;
  ExpectTimedOut([&] { http.RequestGet(server.Url("/start"), &body); });
  EXPECT_GT(hops.load(), 1) << "redirects were followed until the deadline";
  EXPECT_LT(hops.load(), 40);
}

TEST(IdHTTPDeadline, AConnectThatGetsNoAnswerEndsAtTheDeadlineNotAtItsOwnLimit) {
  FullBacklogListener listener;
  if (!listener.Saturated()) {
    GTEST_SKIP() << "this kernel completes loopback handshakes on a full accept queue";
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/";
  for (const int32_t connectTimeout : {0, kBound}) {
    SCOPED_TRACE(connectTimeout == 0 ? "connect without a limit of its own" : "connect with a long limit");
    TIdHTTP http;
    http.SetReadTimeout(kBound);
    http.SetConnectTimeout(connectTimeout);
    http.SetOperationTimeout(300);
    TStringStream body;
    ExpectTimedOut([&] { http.RequestGet(url, &body); });
  }
}

TEST(IdHTTPDeadline, ATlsHandshakeTheServerNeverAnswersEndsAtTheDeadline) {
  TestServer mute([](TestConnection& connection) { connection.Pause(kBound); });
  TIdTlsIOHandler tls;
  TIdHTTP http;
  Bound(http);
  http.SetIOHandler(&tls);
  http.SetOperationTimeout(300);
  TStringStream body;
  ExpectTimedOut([&] {
    http.RequestGet("https://127.0.0.1:" + std::to_string(mute.Port()) + "/", &body);
  });
}

TEST(IdHTTPDeadline, EachOperationHasADeadlineOfItsOwn) {
  // Ten answers of 100 ms each: together past the deadline, each one well within it; then one of
  // 900 ms, past it.
  std::atomic<int> answered{0};
  TestServer slow([&answered](TestConnection& connection) {
    for (;;) {
      if (connection.ReadRequest().empty()) return;
      if (!connection.Pause(answered.load() < 10 ? 100 : 900)) return;
      ++answered;
      if (!connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "in time"))) return;
    }
  });
  TIdHTTP http;
  Bound(http);
  http.SetOperationTimeout(700);
  for (int i = 0; i < 10; ++i) {
    TStringStream body;
    http.RequestGet(slow.Url("/n" + std::to_string(i)), &body);
    EXPECT_EQ(body.DataString(), "in time");
  }
  // Off (0), the slow answer is waited for as long as ReadTimeout allows.
  http.SetOperationTimeout(0);
  TStringStream body;
  http.RequestGet(slow.Url("/slow"), &body);
  EXPECT_EQ(body.DataString(), "in time");
}

}  // namespace
