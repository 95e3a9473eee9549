// The HTTP client against the in-process scripted server: exact request bytes, connection reuse,
// response framing, redirects, authorization, cookies, proxies and the refusals that protect the
// connection and the user's credentials.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/IdIOHandlerStack.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdCompressorZLib.h"
#include "Protocols/IdCookieManager.h"
#include "System/IdStreams.h"
#include "tests/Protocols/HttpTestSupport.h"
#include "tests/support/AppendOnlyStream.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::Answer;
using quill::test::BodyOf;
using quill::test::Bound;
using quill::test::HeaderOf;
using quill::test::Ok;
using quill::test::RequestLine;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

constexpr char kUserAgent[] = "Mozilla/3.0 (compatible; Quill Library)";
// "quill:secret" in Base64.
constexpr char kQuillSecret[] = "Basic cXVpbGw6c2VjcmV0";

// ---------------------------------------------------------------------------------------------
// Request writing

TEST(HttpRequestWriting, DefaultGetHeadIsExact) {
  TestServer server(TestServer::Replies({Ok("ok")}));
  TIdHTTP http;
  Bound(http);
  TStringStream body;
  http.RequestGet(server.Url("/dir/file.zip?x=1#frag"), &body);
  EXPECT_EQ(body.DataString(), "ok");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /dir/file.zip?x=1 HTTP/1.1\r\n"
                                  "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"
                                  "Accept: text/html, */*\r\n"
                                  "Accept-Encoding: identity\r\n"
                                  "User-Agent: " + std::string(kUserAgent) + "\r\n"
                                  "\r\n");
}

TEST(HttpRequestWriting, PostSendsItsBodyAfterTheHead) {
  TestServer server(TestServer::Replies({Ok("done")}));
  TIdHTTP http;
  Bound(http);
  http.Request().SetContentType("text/plain");
  TStringStream source("name=value");
  source.SetPosition(5);  // the whole stream goes, whatever its position
  TStringStream target;
  http.RunRequest("POST", server.Url("/form"), &source, &target);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "POST /form HTTP/1.1\r\n"
                                  "Content-Type: text/plain\r\n"
                                  "Content-Length: 10\r\n"
                                  "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"
                                  "Accept: text/html, */*\r\n"
                                  "Accept-Encoding: identity\r\n"
                                  "User-Agent: " + std::string(kUserAgent) + "\r\n"
                                  "\r\n"
                                  "name=value");
  EXPECT_EQ(target.DataString(), "done");
}

TEST(HttpRequestWriting, AnyMethodWithABodySourceSendsTheBodyItAnnounces) {
  TestServer server(TestServer::Replies({Ok("a"), Ok("b")}));
  TIdHTTP http;
  Bound(http);
  TStringStream patch("{\"a\":1}");
  TStringStream target;
  http.RunRequest("PATCH", server.Url("/item"), &patch, &target);
  // The second request on the same connection proves that no byte of the first was missing.
  TStringStream second;
  http.RequestGet(server.Url("/next"), &second);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(HeaderOf(server.Requests()[0], "Content-Length"), "7");
  EXPECT_EQ(BodyOf(server.Requests()[0]), "{\"a\":1}");
  EXPECT_EQ(second.DataString(), "b");
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpRequestWriting, OptionsAsteriskAndHttp11OnlyMethods) {
  TestServer server(TestServer::Replies({Ok("")}));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  http.RunRequest("OPTIONS", server.Url("/*"), nullptr, &target);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(RequestLine(server.Requests()[0]), "OPTIONS * HTTP/1.1");

  for (const char* method : {"TRACE", "PUT", "OPTIONS", "DELETE"}) {
    SCOPED_TRACE(method);
    TIdHTTP old;
    Bound(old);
    old.SetProtocolVersion(pv1_0);
    try {
      old.RunRequest(method, server.Url("/x"), nullptr, &target);
      FAIL() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), "Request method requires HTTP version 1.1");
    }
  }
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpRequestWriting, UrlsThatCannotBeSent) {
  TestServer server(TestServer::Replies({}));
  TStringStream target;
  {
    TIdHTTP http;
    Bound(http);
    EXPECT_THROW(http.RequestGet("page.html", &target), EIdUnknownProtocol);
  }
  for (const std::string& url : {"https://127.0.0.1:" + std::to_string(server.Port()) + "/",
                                "HTTPS://127.0.0.1:" + std::to_string(server.Port()) + "/"}) {
    SCOPED_TRACE(url);
    // A plain handler the caller assigned cannot carry https (a client left without one makes
    // its own TLS handler: IdHTTPTlsTest).
    TIdIOHandlerStack plain;
    TIdHTTP http;
    http.SetIOHandler(&plain);
    Bound(http);
    try {
      http.RequestGet(url, &target);
      FAIL() << "no exception";
    } catch (const EIdIOHandlerPropInvalid& e) {
      EXPECT_EQ(e.Message(), "IOHandler value is not valid");
    }
  }
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST(HttpRequestWriting, RequestGetRequiresATarget) {
  TIdHTTP http;
  try {
    http.RequestGet("http://127.0.0.1:1/", nullptr);
    FAIL() << "no exception";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit(), "Lib\\Protocols\\IdHTTP");
  }
}

TEST(HttpRequestWriting, Http10AsksForKeepAlive) {
  TestServer server(TestServer::Replies({Ok("a", {"Connection: keep-alive"}), Ok("b")}));
  TIdHTTP http;
  Bound(http);
  http.SetProtocolVersion(pv1_0);
  TStringStream a;
  TStringStream b;
  http.RequestGet(server.Url("/a"), &a);
  http.RequestGet(server.Url("/b"), &b);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0], "GET /a HTTP/1.0\r\n"
                                  "Connection: keep-alive\r\n"
                                  "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"
                                  "Accept: text/html, */*\r\n"
                                  "Accept-Encoding: identity\r\n"
                                  "User-Agent: " + std::string(kUserAgent) + "\r\n"
                                  "\r\n");
  EXPECT_EQ(b.DataString(), "b");
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpRequestWriting, AcceptEncodingAddsIdentityAsAListItem) {
  struct Case {
    const char* name{};
    const char* given{};
    const char* sent{};
  } cases[] = {
      {.name = "empty", .given = "", .sent = "identity"},
      {.name = "one coding", .given = "br", .sent = "br, identity"},
      {.name = "trailing comma", .given = "br,", .sent = "br, identity"},
      {.name = "already there", .given = "gzip, identity", .sent = "gzip, identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Replies({Ok("")}));
    TIdHTTP http;
    Bound(http);
    http.Request().SetAcceptEncoding(c.given);
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(HeaderOf(server.Requests()[0], "Accept-Encoding"), c.sent);
  }
}

TEST(HttpRequestWriting, LongValuesGoOutOnOneLine) {
  TestServer server(TestServer::Replies({Ok("")}));
  TIdHTTP http;
  Bound(http);
  const std::string referer = "http://example.com/" + std::string(1500, 'a') + ", b c";
  http.Request().SetReferer(referer);
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(server.Requests()[0], "Referer"), referer);
}

TEST(HttpRequestWriting, Ipv6HostIsBracketedAndSurvivesARelativeRedirect) {
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(
        Answer([](int n, const std::string&) {
          return n == 0 ? TestServer::Response("HTTP/1.1 302 Found", {"Location: /there"}, "")
                        : Ok("six");
        }),
        TestServer::Family::IPv6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  TStringStream target;
  http.RequestGet(server->Url("/here"), &target);
  EXPECT_EQ(target.DataString(), "six");
  ASSERT_EQ(server->Requests().size(), 2u);
  const std::string host = "[::1]:" + std::to_string(server->Port());
  EXPECT_EQ(HeaderOf(server->Requests()[0], "Host"), host);
  EXPECT_EQ(RequestLine(server->Requests()[1]), "GET /there HTTP/1.1");
  EXPECT_EQ(HeaderOf(server->Requests()[1], "Host"), host);
  EXPECT_EQ(server->ConnectionCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Request splitting: outside text never adds request lines

TEST(HttpRequestSplitting, TextWithLineBreaksIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name{};
    std::string method{};
    std::string path{};
    std::function<void(TIdHTTP&)> setUp{};
    std::string_view message{};
  } cases[] = {
      {.name = "CR LF in the URL", .method = "GET", .path = "/a\r\nX-Evil: 1",
       .message = TIdCustomHTTP::kUnsafeUrl},
      {.name = "NUL in the URL", .method = "GET", .path = std::string("/a\0b", 4),
       .message = TIdCustomHTTP::kUnsafeUrl},
      {.name = "LF in the method", .method = "GET\nX-Evil: 1", .path = "/",
       .message = TIdCustomHTTP::kUnsafeMethod},
      {.name = "CR LF in a field", .method = "GET", .path = "/",
       .setUp = [](TIdHTTP& h) { h.Request().SetUserAgent("ua\r\nX-Evil: 1"); },
       .message = TIdCustomHTTP::kUnsafeHeader},
      {.name = "bare CR in a field", .method = "GET", .path = "/",
       .setUp = [](TIdHTTP& h) { h.Request().SetReferer("http://x/\rX-Evil: 1"); },
       .message = TIdCustomHTTP::kUnsafeHeader},
      {.name = "LF in a custom line", .method = "GET", .path = "/",
       .setUp = [](TIdHTTP& h) { h.Request().CustomHeaders().Add("X-A: 1\nX-Evil: 2"); },
       .message = TIdCustomHTTP::kUnsafeHeader},
      {.name = "NUL in a custom line", .method = "GET", .path = "/",
       .setUp = [](TIdHTTP& h) { h.Request().CustomHeaders().Add(std::string("X-A: 1\0", 7)); },
       .message = TIdCustomHTTP::kUnsafeHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Replies({Ok("")}));
    TIdHTTP http;
    Bound(http);
    if (c.setUp) c.setUp(http);
    TStringStream target;
    try {
      http.RunRequest(c.method, server.Url(c.path), nullptr, &target);
      FAIL() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(server.ConnectionCount(), 0);
  }
}

TEST(HttpRequestSplitting, RedirectTargetWithABareCRIsRefused) {
  // A line of the head can hold a CR that is not part of its line end.
  TestServer server(Answer([](int, const std::string&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: /a\rX-Evil: 1\r\nContent-Length: 0\r\n\r\n");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  TStringStream target;
  try {
    http.RequestGet(server.Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), TIdCustomHTTP::kUnsafeUrl);
  }
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpRequestTarget, APortThatIsNotANumberIsRefusedBeforeConnecting) {
  // Taking the default port for it would reach a service the URL does not name.
  TIdHTTP http;
  TStringStream target;
  for (const char* url : {"http://127.0.0.1:abc/", "http://127.0.0.1:80x/", "http://127.0.0.1:+/"}) {
    SCOPED_TRACE(url);
    try {
      http.RequestGet(url, &target);
      FAIL() << "no exception";
    } catch (const EIdURIException& e) {
      EXPECT_NE(e.Message().find("Invalid port in URL"), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(http.IsConnected());
  }
}

TEST(HttpRequestTarget, SchemesOtherThanHttpAreRefusedBeforeAnythingIsSent) {
  TestServer server(Answer([](int n, const std::string&) {
    return n == 0 ? Ok("first") : Ok("must not be asked");
  }));
  const std::string port = std::to_string(server.Port());
  const std::string refused[] = {
      "ftp://127.0.0.1:" + port + "/",  "file:///etc/passwd", "FILE://127.0.0.1:" + port + "/x",
      "gopher://127.0.0.1:" + port + "/", "mailto:a@example.com", "javascript:alert(1)",
  };
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  for (bool afterARequest : {false, true}) {
    if (afterARequest) http.RequestGet(server.Url("/dir/page"), &target);
    for (const std::string& url : refused) {
      SCOPED_TRACE(url + (afterARequest ? " after a request" : ""));
      try {
        http.RequestGet(url, &target);
        FAIL() << "no exception";
      } catch (const EIdUnknownProtocol& e) {
        EXPECT_EQ(e.Message(), "Unknown Protocol");
      }
    }
  }
  EXPECT_EQ(server.Requests().size(), 1u);
  // The refused URLs left the current one as it was.
  EXPECT_EQ(http.CurrentUrl().Path(), "/dir/");
  EXPECT_EQ(http.CurrentUrl().FileName(), "page");
}

TEST(HttpRequestTarget, ARedirectToAnotherSchemeIsRefused) {
  for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "data:text/plain,x"}) {
    SCOPED_TRACE(location);
    TestServer server(Answer([location](int, const std::string&) {
      return TestServer::Response("HTTP/1.1 302 Found", {std::string("Location: ") + location}, "");
    }));
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    TStringStream target;
    EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdUnknownProtocol);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpRequestTarget, BlanksControlAnd8BitBytesGoOutPercentEncoded) {
  TestServer server(Answer([](int n, const std::string&) {
    return n == 1 ? TestServer::Response("HTTP/1.1 302 Found",
                                         {"Location: /new place/\xe2\x82\xac?a b"}, "")
                  : Ok("ok");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  TStringStream target;
  http.RequestGet(server.Url("/my dir/caf\xc3\xa9 %41\x01.txt?q=a b&r=%zz\x7f#frag ment"), &target);
  http.RequestGet(server.Url("/moved"), &target);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(RequestLine(requests[0]), "GET /my%20dir/caf%C3%A9%20%41%01.txt?q=a%20b&r=%25zz%7F HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[2]), "GET /new%20place/%E2%82%AC?a%20b HTTP/1.1");

  // The absolute form sent to a proxy is encoded the same way.
  TestServer proxy(Answer([](int, const std::string&) { return Ok("p"); }));
  TIdHTTP viaProxy;
  Bound(viaProxy);
  viaProxy.ProxyParams().SetProxyServer("127.0.0.1");
  viaProxy.ProxyParams().SetProxyPort(proxy.Port());
  viaProxy.RequestGet("http://example.com/a b?c d", &target);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(RequestLine(proxy.Requests()[0]), "GET http://example.com/a%20b?c%20d HTTP/1.1");
}

// ---------------------------------------------------------------------------------------------
// Connection reuse

TEST(HttpConnectionReuse, FollowsTheProtocolVersionAndConnectionTokens) {
  struct Case {
    const char* name{};
    TIdHTTPProtocolVersion client{};
    const char* statusLine{};
    std::vector<std::string> headers{};
    int connections{};
  } cases[] = {
      {.name = "1.1 default", .client = pv1_1, .statusLine = "HTTP/1.1 200 OK", .connections = 1},
      {.name = "1.1 close", .client = pv1_1, .statusLine = "HTTP/1.1 200 OK",
       .headers = {"Connection: close"}, .connections = 2},
      {.name = "1.1 close in a list", .client = pv1_1, .statusLine = "HTTP/1.1 200 OK",
       .headers = {"Connection: TE, Close"}, .connections = 2},
      {.name = "1.1 proxy close", .client = pv1_1, .statusLine = "HTTP/1.1 200 OK",
       .headers = {"Proxy-Connection: close"}, .connections = 2},
      {.name = "1.0 server without keep-alive", .client = pv1_1, .statusLine = "HTTP/1.0 200 OK",
       .connections = 2},
      {.name = "1.0 server with keep-alive", .client = pv1_1, .statusLine = "HTTP/1.0 200 OK",
       .headers = {"Connection: Keep-Alive"}, .connections = 1},
      {.name = "1.0 client default", .client = pv1_0, .statusLine = "HTTP/1.1 200 OK",
       .connections = 2},
      {.name = "1.0 client keep-alive with blanks", .client = pv1_0,
       .statusLine = "HTTP/1.1 200 OK", .headers = {"Connection:  KEEP-alive "}, .connections = 1},
      {.name = "1.0 client proxy keep-alive", .client = pv1_0, .statusLine = "HTTP/1.1 200 OK",
       .headers = {"Proxy-Connection: keep-alive"}, .connections = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = TestServer::Response(c.statusLine, c.headers, "one");
    TestServer server(Answer([first](int n, const std::string&) { return n == 0 ? first : Ok("two"); }));
    TIdHTTP http;
    Bound(http);
    http.SetProtocolVersion(c.client);
    TStringStream one;
    TStringStream two;
    http.RequestGet(server.Url("/1"), &one);
    http.RequestGet(server.Url("/2"), &two);
    EXPECT_EQ(one.DataString(), "one");
    EXPECT_EQ(two.DataString(), "two");
    EXPECT_EQ(server.ConnectionCount(), c.connections);
  }
}

TEST(HttpConnectionReuse, AnotherHostOrAPeerCloseOpensANewConnection) {
  TestServer a(Answer([](int, const std::string&) { return Ok("a"); }));
  TestServer b(TestServer::Replies({Ok("b")}));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  http.RequestGet(a.Url("/"), &target);
  http.RequestGet(b.Url("/"), &target);  // another port: a's connection is closed
  EXPECT_TRUE(a.WaitForHandlers(1, 3000));
  // b closed after its only answer; the next request to a needs (and gets) a new connection.
  http.RequestGet(a.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "aba");
  EXPECT_EQ(a.ConnectionCount(), 2);
}

// A body source that can be read once: it refuses to go back to its start after a read.
class TReadOnceSource : public TStringStream {
 public:
  using TStringStream::TStringStream;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == soBeginning && offset == 0 && TStringStream::Seek(0, soCurrent) > 0) {
      throw EStreamError("This stream cannot go back");
    }
    return TStringStream::Seek(offset, origin);
  }
};

// A server that closes a kept-alive connection just as the next request arrives (an idle timer
// running out): a request of an idempotent method (GET, HEAD, and a PUT or DELETE whose body can
// be sent again) is sent once more on a new connection; anything else (a POST, a body that cannot
// go back), an answer already begun, or a fresh connection that fails the same way, raises.
TEST(HttpConnectionReuse, ARequestLostOnAKeptConnectionIsResentOnlyWhenThatIsSafe) {
  enum class End { kClose, kReset, kPartialAnswer };
  enum class Body { kNone, kSeekable, kReadOnce };
  struct Case {
    const char* name;
    const char* method;
    End end;
    bool newConnectionAlsoCloses = false;
    Body body = Body::kNone;
    bool resent;
  };
  const Case cases[] = {
      {.name = "GET, close", .method = "GET", .end = End::kClose, .resent = true},
      {.name = "GET, reset", .method = "GET", .end = End::kReset, .resent = true},
      {.name = "HEAD, close", .method = "HEAD", .end = End::kClose, .resent = true},
      {.name = "POST, close", .method = "POST", .end = End::kClose, .body = Body::kSeekable,
       .resent = false},
      {.name = "DELETE, reset", .method = "DELETE", .end = End::kReset, .resent = true},
      {.name = "PUT, close", .method = "PUT", .end = End::kClose, .body = Body::kSeekable,
       .resent = true},
      {.name = "PUT, reset", .method = "PUT", .end = End::kReset, .body = Body::kSeekable,
       .resent = true},
      {.name = "PUT of a body that cannot go back", .method = "PUT", .end = End::kClose,
       .body = Body::kReadOnce, .resent = false},
      {.name = "GET, a status line begun", .method = "GET", .end = End::kPartialAnswer,
       .resent = false},
      {.name = "GET, the new connection closes too", .method = "GET", .end = End::kClose,
       .newConnectionAlsoCloses = true, .resent = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](TestConnection& connection) {
      if (connection.Index() == 0) {
        if (connection.ReadRequest().empty() || !connection.Send(Ok("first"))) return;
        if (connection.ReadRequest().empty()) return;
        switch (c.end) {
          case End::kClose: connection.Close(); break;
          case End::kReset: connection.Reset(); break;
          case End::kPartialAnswer:
            connection.Send("HTTP/1.1 20");
            connection.Close();
            break;
        }
        return;
      }
      for (;;) {
        const std::string request = connection.ReadRequest();
        if (request.empty() || c.newConnectionAlsoCloses) return;
        // The answer to a HEAD is its head alone.
        const std::string answer = Ok("again");
        if (!connection.Send(request.rfind("HEAD", 0) == 0 ? answer.substr(0, answer.size() - 5) : answer)) return;
      }
    });
    TIdHTTP http;
    Bound(http);
    TStringStream first;
    http.RequestGet(server.Url("/first"), &first);
    ASSERT_EQ(first.DataString(), "first");

    const bool head = std::string(c.method) == "HEAD";
    TStringStream seekable("payload");
    TReadOnceSource readOnce("payload");
    TStream* source = c.body == Body::kSeekable ? static_cast<TStream*>(&seekable)
                      : c.body == Body::kReadOnce ? &readOnce
                                                  : nullptr;
    const bool withBody = source != nullptr;
    TStringStream body;
    bool raised = false;
    try {
      http.RunRequest(c.method, server.Url("/second"), source, head ? nullptr : &body);
    } catch (const EIdException&) {
      raised = true;
    }
    EXPECT_EQ(raised, !c.resent);
    const std::vector<std::string> requests = server.Requests();
    const int sent = c.resent || c.newConnectionAlsoCloses ? 3 : 2;
    EXPECT_EQ(static_cast<int>(requests.size()), sent);
    if (requests.empty()) continue;
    EXPECT_EQ(RequestLine(requests.back()), std::string(c.method) + " /second HTTP/1.1");
    if (withBody) {
      EXPECT_EQ(BodyOf(requests.back()), "payload");
    }
    if (c.resent) {
      EXPECT_EQ(body.DataString(), head ? "" : "again");
      EXPECT_EQ(http.CurrentResponse().StatusCode(), 200);
      // The new connection stays for the next request.
      TStringStream next;
      http.RequestGet(server.Url("/next"), &next);
      EXPECT_EQ(next.DataString(), "again");
    }
    EXPECT_EQ(server.ConnectionCount(), c.resent || c.newConnectionAlsoCloses ? 2 : 1);
  }
}

TEST(HttpConnectionReuse, SurplusBytesAfterAResponseAreNotReadAsTheNext) {
  // A server that sends more than it announced: the surplus must not become the next answer.
  TestServer server(Answer([](int n, const std::string&) {
    return n == 0 ? Ok("one") + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong" : Ok("two");
  }));
  TIdHTTP http;
  Bound(http);
  TStringStream one;
  TStringStream two;
  http.RequestGet(server.Url("/1"), &one);
  http.RequestGet(server.Url("/2"), &two);
  EXPECT_EQ(one.DataString(), "one");
  EXPECT_EQ(two.DataString(), "two");
}

// ---------------------------------------------------------------------------------------------
// Response reading

TEST(HttpResponseReading, BodyDelimiting) {
  struct Case {
    const char* name{};
    std::string response{};
    std::string body{};
    bool closesAfter{};  // the body runs until the server closes
  } cases[] = {
      {.name = "known length", .response = Ok("hello"), .body = "hello"},
      {.name = "zero length", .response = Ok(""), .body = ""},
      {.name = "chunked",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       .body = "hello"},
      {.name = "chunked, several chunks, extensions, upper and lower hex, trailer",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3;name=value\r\nabc\r\nA \r\n0123456789\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                   "0\r\nX-Checksum: 1\r\n\r\n",
       .body = "abc0123456789abcdefghijklmnopqrstuvwxyz"},
      {.name = "chunked wins over Content-Length",
       .response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\n",
       .body = "hello"},
      // Coding names ignore case, wherever the coding stands in the list.
      {.name = "Chunked with a capital C is chunked",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n\r\n"
                   "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       .body = "hello world"},
      {.name = "CHUNKED after identity, on a second line",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\n",
       .body = "hello"},
      {.name = "until close",
       .response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it",
       .body = "all of it", .closesAfter = true},
      {.name = "same length twice",
       .response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       .body = "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Replies({c.response, Ok("next")}, c.closesAfter));
    TIdHTTP http;
    Bound(http);
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    EXPECT_EQ(target.DataString(), c.body);
    TStringStream next;
    http.RequestGet(server.Url("/next"), &next);
    EXPECT_EQ(next.DataString(), "next");
    EXPECT_EQ(server.ConnectionCount(), c.closesAfter ? 2 : 1);
  }
}

// Any writable stream takes a body, one that can neither be sized nor moved included: known
// length, chunked, until the close, and after a redirect was followed.
TEST(HttpResponseReading, ABodyGoesIntoAStreamThatCanOnlyGrowAtItsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> responses;
    bool closesAfter = false;
  } cases[] = {
      {.name = "known length", .responses = {Ok("the body")}},
      {.name = "chunked",
       .responses = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nthe\r\n5\r\n body\r\n0\r\n\r\n"}},
      {.name = "until close",
       .responses = {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nthe body"}, .closesAfter = true},
      {.name = "after a redirect",
       .responses = {TestServer::Response("HTTP/1.1 302 Found", {"Location: /there"}, "moved"),
                     Ok("the body")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Replies(c.responses, c.closesAfter));
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    quill::test::TAppendOnlyStream sink;
    EXPECT_NO_THROW(http.RequestGet(server.Url("/"), &sink));
    EXPECT_EQ(sink.Data(), "the body");
  }
}

TEST(HttpResponseReading, NoBodyForHeadAnd204And304WhateverTheHeadersSay) {
  struct Case {
    const char* name{};
    const char* method{};
    std::string response{};
    std::vector<int16_t> ignored{};
  } cases[] = {
      {.name = "HEAD", .method = "HEAD",
       .response = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
      {.name = "HEAD chunked", .method = "HEAD",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {.name = "204", .method = "GET",
       .response = "HTTP/1.1 204 No Content\r\nContent-Length: 1000\r\n\r\n"},
      {.name = "304 ignored", .method = "GET",
       .response = "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n", .ignored = {304}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Replies({c.response, Ok("next")}));
    TIdHTTP http;
    Bound(http);
    TStringStream target;
    http.RunRequest(c.method, server.Url("/"), nullptr, std::string(c.method) == "HEAD" ? nullptr : &target,
                    std::span<const int16_t>(c.ignored));
    EXPECT_EQ(target.DataString(), "");
    EXPECT_EQ(http.CurrentResponse().AllHeaders().ValueOf("Content-Length").empty(),
              c.response.find("Content-Length") == std::string::npos);
    TStringStream next;
    http.RequestGet(server.Url("/next"), &next);
    EXPECT_EQ(next.DataString(), "next");
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

TEST(HttpResponseReading, HeadResponseStaysReadable) {
  TestServer server(TestServer::Replies(
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: application/zip\r\n\r\n"}));
  TIdHTTP http;
  Bound(http);
  http.RequestHead(server.Url("/file.zip"));
  TIdHTTPResponse& response = http.CurrentResponse();
  EXPECT_EQ(response.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.AllHeaders().Text(),
            "Content-Length: 1234\r\nContent-Type: application/zip\r\n");
  EXPECT_EQ(response.AllHeaders().ValueOf("Content-Length"), "1234");
  EXPECT_EQ(response.ContentLength(), 1234);
}

TEST(HttpResponseReading, StatusCodeParsing) {
  struct Case {
    const char* line{};
    int32_t code{};
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404}, {"HTTP/1.0 200", 200}, {"HTTP/1.1", -1},
      {"HTTP/1.1  301  Moved", 301},   {"HTTP/1.1 x1F Hex", -1}, {"", -1},
  };
  TIdHTTP http;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    http.CurrentResponse().SetStatusLine(c.line);
    EXPECT_EQ(http.CurrentResponse().StatusCode(), c.code);
  }
}

TEST(HttpResponseReading, InterimResponsesArePassedOverAndTheirCookiesKept) {
  TestServer server(Answer([](int n, const std::string&) {
    if (n == 0) {
      return std::string("HTTP/1.1 100 Continue\r\nSet-Cookie: a=1\r\n\r\n"
                         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n") +
             Ok("real", {"Set-Cookie: b=2"});
    }
    return Ok("again");
  }));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "real");
  EXPECT_EQ(http.CurrentResponse().StatusCode(), 200);
  ASSERT_NE(http.CookieManager(), nullptr);
  EXPECT_TRUE(http.OwnsCookieManager());
  http.RequestGet(server.Url("/"), &target);
  ASSERT_EQ(server.Requests().size(), 2u);
  const std::string cookie = HeaderOf(server.Requests()[1], "Cookie");
  EXPECT_NE(cookie.find("a=1"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("b=2"), std::string::npos) << cookie;
}

// After an interim answer, a line that is not a status line (httpbin's /status/100 sends a chunk
// size) fails at once as malformed, instead of being read as a response whose body lasts until
// the server closes; a server that goes silent instead fails with the read time-out.
TEST(HttpResponseReading, AfterAnInterimAnswerOnlyAStatusLineIsTaken) {
  struct Case {
    const char* name;
    std::string answer;
    std::string failure;
  };
  const Case cases[] = {
      {.name = "a chunk size", .answer = "HTTP/1.1 100 Continue\r\n\r\n0\r\n\r\n",
       .failure = "EIdHTTPMalformedResponse"},
      {.name = "silence", .answer = "HTTP/1.1 100 Continue\r\n\r\n", .failure = "EIdReadTimeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](TestConnection& connection) {
      if (connection.ReadRequest().empty() || !connection.Send(c.answer)) return;
      connection.WaitForPeerClose(10000);  // never closes first
    });
    TIdHTTP http;
    Bound(http);
    http.SetReadTimeout(1000);
    TStringStream target;
    std::string failure;
    try {
      http.RequestGet(server.Url("/"), &target);
    } catch (const EIdException& e) {
      failure = e.ClassName();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_FALSE(http.IsConnected());
  }
}

// A status line that is not "HTTP/d.d" and three digits, a NUL in a header line and a blank
// between a header name and its colon make the response malformed (RFC 9110 section 5.5, RFC
// 9112 sections 4 and 5.1): nothing of it is taken, and its connection goes.
TEST(HttpResponseReading, MalformedHeadsAreRefused) {
  struct Case {
    const char* name;
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {.name = "another protocol's status line", .answer = "ICY 200 OK\r\n\r\nbody",
       .message = std::string(TIdCustomHTTP::kInvalidStatusLine)},
      {.name = "a sign before the code", .answer = "HTTP/1.1 +200 OK\r\nContent-Length: 4\r\n\r\nbody",
       .message = std::string(TIdCustomHTTP::kInvalidStatusLine)},
      {.name = "a blank before the colon",
       .answer = "HTTP/1.1 200 OK\r\nContent-Length : 4\r\n\r\nbody",
       .message = std::string(TIdCustomHTTP::kInvalidHeaderLine)},
      {.name = "a NUL in a header line",
       .answer = std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 4\r\n\r\nbody", 52),
       .message = std::string(TIdCustomHTTP::kInvalidHeaderLine)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](TestConnection& connection) {
      if (connection.ReadRequest().empty() || !connection.Send(c.answer)) return;
      connection.WaitForPeerClose(10000);
    });
    TIdHTTP http;
    Bound(http);
    TStringStream target;
    try {
      http.RequestGet(server.Url("/"), &target);
      ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPMalformedResponse& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(target.DataString(), "");
    EXPECT_FALSE(http.IsConnected());
  }
}

// An unrequested "101 Switching Protocols" ends HTTP on its connection: the next request goes out
// on a new one, never into the other protocol's bytes.
TEST(HttpResponseReading, AnUnrequestedSwitchOfProtocolsClosesTheConnection) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "101 ignored" : "101 raised");
    TestServer server([](TestConnection& connection) {
      if (connection.ReadRequest().empty()) return;
      if (connection.Index() == 0) {
        connection.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
        connection.WaitForPeerClose(10000);
        return;
      }
      connection.Send(Ok("real"));
      connection.WaitForPeerClose(10000);
    });
    TIdHTTP http;
    Bound(http);
    TStringStream first;
    try {
      if (ignored) {
        http.RequestGet(server.Url("/"), &first, {101});
      } else {
        http.RequestGet(server.Url("/"), &first);
        ADD_FAILURE() << "no exception";
      }
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ReplyCode(), 101);
    }
    EXPECT_FALSE(http.IsConnected());
    TStringStream second;
    http.RequestGet(server.Url("/next"), &second);
    EXPECT_EQ(second.DataString(), "real");
    EXPECT_EQ(server.ConnectionCount(), 2);
  }
}

TEST(HttpResponseReading, ChunkStartedIsReportedOncePerBody) {
  TestServer server(TestServer::Replies(
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n"}));
  TIdHTTP http;
  Bound(http);
  int chunkStarted = 0;
  http.OnStatus = [&](TObject*, TIdStatus status, const std::string& text) {
    if (status == hsStatusText && text == "Chunk Started") ++chunkStarted;
  };
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "ab");
  EXPECT_EQ(chunkStarted, 1);
}

// ---------------------------------------------------------------------------------------------
// Responses that are cut off or badly framed raise; the bytes that came stay written

TEST(HttpResponseFraming, CutOrMalformedResponsesRaise) {
  enum class Expect { ClosedGracefully, Malformed };
  struct Case {
    const char* name{};
    std::string response{};
    Expect expect{};
    std::string written{};  // what reached the target before the failure
  } cases[] = {
      {.name = "known length cut", .response = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" +
                                               std::string(50, 'x'),
       .expect = Expect::ClosedGracefully, .written = std::string(50, 'x')},
      {.name = "chunked cut inside a chunk",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\na\r\nabc",
       .expect = Expect::ClosedGracefully, .written = "helloabc"},
      {.name = "chunked cut before the last chunk",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       .expect = Expect::ClosedGracefully, .written = "hello"},
      {.name = "head cut before its empty line",
       .response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
       .expect = Expect::ClosedGracefully},
      {.name = "garbage chunk size",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       .expect = Expect::Malformed, .written = "hello"},
      {.name = "negative chunk size",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n",
       .expect = Expect::Malformed},
      {.name = "overflowing chunk size",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n",
       .expect = Expect::Malformed},
      {.name = "empty chunk size line",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       .expect = Expect::Malformed},
      {.name = "chunk longer than its size",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
       .expect = Expect::Malformed, .written = "hel"},
      {.name = "conflicting Content-Length",
       .response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       .expect = Expect::Malformed},
      {.name = "conflicting Content-Length list",
       .response = "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!",
       .expect = Expect::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server stays on the line after its answer: only the client can end the connection.
    const std::string response = c.response;
    const bool cut = c.expect == Expect::ClosedGracefully;
    TestServer server([response, cut](TestConnection& connection) {
      if (connection.ReadRequest().empty()) return;
      connection.Send(response);
      if (cut) {
        connection.ShutdownWrite();
      }
      connection.WaitForPeerClose(5000);
    });
    TIdHTTP http;
    Bound(http);
    TStringStream target;
    if (c.expect == Expect::ClosedGracefully) {
      EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdConnClosedGracefully);
    } else {
      EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdHTTPMalformedResponse);
    }
    EXPECT_EQ(target.DataString(), c.written);
    EXPECT_FALSE(http.IsConnected());
    EXPECT_TRUE(server.WaitForHandlers(1, 3000)) << "the client kept the connection";
  }
}

TEST(HttpResponseFraming, CutHeadLeavesItsLinesVisible) {
  TestServer server(TestServer::Replies({"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"}));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdConnClosedGracefully);
  EXPECT_EQ(http.CurrentResponse().StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(http.CurrentResponse().ContentType(), "text/plain");
}

TEST(HttpResponseFraming, AnErrorAnswerWithACutBodyStillRaisesItsStatus) {
  TestServer server(TestServer::Replies(
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial"}));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  try {
    http.RequestGet(server.Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 500);
    EXPECT_EQ(e.Message(), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(e.ReplyBody(), "partial");
  }
  EXPECT_EQ(target.DataString(), "");
  EXPECT_FALSE(http.IsConnected());
}

TEST(HttpResponseFraming, HeaderLineLimit) {
  auto head = [](int lines) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 1; i < lines; ++i) text += "X-Line-" + std::to_string(i) + ": v\r\n";
    return text + "\r\nok";
  };
  {
    TestServer server(TestServer::Replies({head(255)}));
    TIdHTTP http;
    Bound(http);
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    EXPECT_EQ(target.DataString(), "ok");
    EXPECT_EQ(http.CurrentResponse().AllHeaders().Count(), 255);
  }
  struct Case {
    const char* name{};
    int32_t limit{};
    int lines{};
  } cases[] = {{"default", 255, 256}, {"settable", 10, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = head(c.lines);
    TestServer server([response](TestConnection& connection) {
      if (connection.ReadRequest().empty()) return;
      connection.Send(response);
      connection.WaitForPeerClose(5000);
    });
    TIdHTTP http;
    Bound(http);
    if (c.limit != 255) http.SetHeaderLineLimit(c.limit);
    EXPECT_EQ(http.HeaderLineLimit(), c.limit);
    TStringStream target;
    try {
      http.RequestGet(server.Url("/"), &target);
      FAIL() << "no exception";
    } catch (const EIdHTTPMalformedResponse& e) {
      EXPECT_EQ(e.Message(), "Response header has more than " + std::to_string(c.limit) + " lines");
    }
    EXPECT_TRUE(server.WaitForHandlers(1, 3000)) << "the connection was not closed";
  }
}

// A "Content-Length" that is no length fails a GET and closes the connection, its raw text still
// in the response; a HEAD has no body to frame, so its answer stands.
TEST(HttpResponseFraming, AContentLengthThatIsNoLengthFailsTheBodyAndStaysVisible) {
  TestServer server(Answer([](int n, const std::string& request) {
    if (request.rfind("HEAD", 0) == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n");
    return n == 1 ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n0123456789ab")
                  : Ok("clean");
  }));
  TIdHTTP http;
  Bound(http);
  http.RequestHead(server.Url("/head"));
  EXPECT_EQ(http.CurrentResponse().AllHeaders().ValueOf("Content-Length"), "12abc");
  TStringStream target;
  try {
    http.RequestGet(server.Url("/get"), &target);
    ADD_FAILURE() << "no exception";
  } catch (const EIdHTTPMalformedResponse& e) {
    EXPECT_EQ(e.Message(), TIdCustomHTTP::kInvalidContentLength);
  }
  EXPECT_EQ(target.DataString(), "");
  EXPECT_EQ(http.CurrentResponse().AllHeaders().ValueOf("Content-Length"), "12abc");
  EXPECT_FALSE(http.IsConnected());
  TStringStream next;
  http.RequestGet(server.Url("/next"), &next);
  EXPECT_EQ(next.DataString(), "clean");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(HttpResponseFraming, ConflictingLengthClosesAKeptAliveConnection) {
  TestServer server(Answer([](int n, const std::string&) {
    return n == 0 ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\n"
                                "abcHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nX")
                  : Ok("clean");
  }));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  EXPECT_THROW(http.RequestGet(server.Url("/1"), &target), EIdHTTPMalformedResponse);
  TStringStream next;
  http.RequestGet(server.Url("/2"), &next);
  EXPECT_EQ(next.DataString(), "clean");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

// ---------------------------------------------------------------------------------------------
// Error answers

TEST(HttpErrorAnswers, RaiseWithStatusAndBody) {
  TestServer server(TestServer::Replies(
      {TestServer::Response("HTTP/1.1 404 Not Found", {}, "no such page"),
       TestServer::Response("HTTP/1.1 500 Internal Server Error", {}, "oops"),
       TestServer::Response("HTTP/1.1 -5 Odd", {}, ""), TestServer::Response("garbage", {}, "")}));
  TIdHTTP http;
  Bound(http);
  struct Case {
    int32_t code{};
    const char* line{};
    const char* body{};
    bool malformed = false;  // not a status line: no answer at all
  } cases[] = {{404, "HTTP/1.1 404 Not Found", "no such page"},
               {500, "HTTP/1.1 500 Internal Server Error", "oops"},
               {-5, "HTTP/1.1 -5 Odd", "", true},
               {-1, "garbage", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TStringStream target;
    try {
      http.RequestGet(server.Url("/"), &target);
      FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_FALSE(c.malformed);
      EXPECT_EQ(e.ReplyCode(), c.code);
      EXPECT_EQ(e.Message(), c.line);
      EXPECT_EQ(e.ReplyBody(), c.body);
    } catch (const EIdHTTPMalformedResponse& e) {
      EXPECT_TRUE(c.malformed);
      EXPECT_EQ(e.Message(), TIdCustomHTTP::kInvalidStatusLine);
      EXPECT_FALSE(http.IsConnected());
    }
    EXPECT_EQ(target.DataString(), "");
    EXPECT_EQ(http.CurrentResponse().StatusLine(), c.line);
  }
  // Error answers read whole keep the connection; a line that is no status line costs it (the
  // last one goes out on a second connection).
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(HttpErrorAnswers, IgnoredCodesEndQuietlyWithoutTheirBody) {
  TestServer server(TestServer::Replies(
      {TestServer::Response("HTTP/1.1 404 Not Found", {}, "missing"), Ok("after")}));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  http.RequestGet(server.Url("/gone"), &target, {404, 410});
  EXPECT_EQ(target.DataString(), "");
  EXPECT_EQ(http.CurrentResponse().StatusCode(), 404);
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "after");
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpErrorAnswers, ReplyBodyKeepsItsFirst64KiB) {
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer server(TestServer::Replies(
      {TestServer::Response("HTTP/1.1 404 Not Found", {}, big), Ok("after")}));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  try {
    http.RequestGet(server.Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyBody(), big.substr(0, 65536));
  }
  // The rest of the body was not read: the connection went with it, and the next request opens
  // its own.
  EXPECT_FALSE(http.IsConnected());
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "after");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

// A body that is not kept (an error's, a redirect's) and does not end is read up to the 64 KiB of
// ReplyBody; then the connection is closed instead of waiting for the rest. The server sends up to
// 64 MiB, which the client would take all of (and then wait for the close) if it read on.
TEST(HttpErrorAnswers, ABodyThatIsNotKeptIsReadNoFurtherThan64KiB) {
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    bool redirect;
  };
  const Case cases[] = {
      {.name = "error, chunked", .head = "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n",
       .chunked = true, .redirect = false},
      {.name = "error, until the close", .head = "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n",
       .chunked = false, .redirect = false},
      {.name = "error, a length of 64 MiB",
       .head = "HTTP/1.1 403 Forbidden\r\nContent-Length: 67108864\r\n\r\n", .chunked = false,
       .redirect = false},
      {.name = "redirect, chunked",
       .head = "HTTP/1.1 302 Found\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n",
       .chunked = true, .redirect = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kBlocks = 1024;
    std::atomic<int> blocksSent{0};
    TestServer server([&](TestConnection& connection) {
      if (connection.ReadRequest().empty()) return;
      if (connection.Index() > 0) {
        connection.Send(Ok("next"));
        return;
      }
      if (!connection.Send(c.head)) return;
      const std::string data(65536, 'e');
      for (int i = 0; i < kBlocks; ++i) {
        const std::string block = c.chunked ? "10000\r\n" + data + "\r\n" : data;
        if (!connection.Send(block)) break;
        blocksSent = i + 1;
      }
      connection.Close();
    });
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(c.redirect);
    TStringStream target;
    try {
      http.RequestGet(server.Url("/"), &target);
      EXPECT_TRUE(c.redirect);
      EXPECT_EQ(target.DataString(), "next");
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_FALSE(c.redirect);
      EXPECT_EQ(e.ReplyBody(), std::string(65536, 'e'));
    }
    EXPECT_TRUE(server.WaitForHandlers(c.redirect ? 2 : 1, 10000));
    // What the socket buffers took before the close stopped the server, far from all of it.
    EXPECT_LT(blocksSent.load(), kBlocks / 4);
  }
}

TEST(HttpErrorAnswers, HostileContentLengthOnAnErrorAnswer) {
  TestServer server(TestServer::Replies(
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 2000000000\r\n\r\nnot here"}));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  try {
    http.RequestGet(server.Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 404);
    EXPECT_EQ(e.ReplyBody(), "not here");
  }
  EXPECT_EQ(target.Size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Redirects

// The chain that reaches RedirectMaximum is caught by type, still as the error answer it was,
// and says which server sent the last redirect.
TEST(HttpRedirects, TooManyRedirectsIsItsOwnClassAndNamesTheServer) {
  TestServer server(Answer([](int n, const std::string&) {
    return TestServer::Response("HTTP/1.1 302 Found", {"Location: /hop" + std::to_string(n)}, "moved");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  http.SetRedirectMaximum(4);
  TStringStream body;
  try {
    http.RequestGet(server.Url("/start"), &body);
    FAIL() << "no exception";
  } catch (const EIdTooManyRedirects& e) {
    EXPECT_EQ(e.ReplyCode(), 302);
    EXPECT_EQ(e.Message(), "HTTP/1.1 302 Found");
    EXPECT_EQ(e.RedirectCount(), 4);
    EXPECT_EQ(e.Host(), "127.0.0.1");
    EXPECT_EQ(e.Port(), server.Port());
    EXPECT_EQ(std::string(e.what()), "HTTP/1.1 302 Found (too many redirects: 4, last from host 127.0.0.1, port " +
                                         std::to_string(server.Port()) + ")");
    EXPECT_EQ(e.ReplyBody(), "moved");
  }
  EXPECT_EQ(server.Requests().size(), 4u);
  // A redirect that is not followed is no such chain: the plain error answer, as before.
  http.SetHandleRedirects(false);
  try {
    http.RequestGet(server.Url("/start"), &body);
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ClassName(), "EIdHTTPProtocolException");
  }
}

TEST(HttpRedirects, NotFollowedByDefault) {
  TestServer server(TestServer::Replies(
      {TestServer::Response("HTTP/1.1 302 Found", {"Location: /elsewhere"}, "moved")}));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  try {
    http.RequestGet(server.Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 302);
    EXPECT_EQ(e.ReplyBody(), "moved");
  }
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpRedirects, MethodAndBodyByStatus) {
  struct Case {
    const char* name{};
    const char* method{};
    const char* status{};
    const char* nextMethod{};
    bool bodyKept{};
  } cases[] = {
      {.name = "302 POST", .method = "POST", .status = "302 Found", .nextMethod = "GET"},
      {.name = "303 POST", .method = "POST", .status = "303 See Other", .nextMethod = "GET"},
      {.name = "301 POST", .method = "POST", .status = "301 Moved Permanently",
       .nextMethod = "POST", .bodyKept = true},
      {.name = "307 POST", .method = "POST", .status = "307 Temporary Redirect",
       .nextMethod = "POST", .bodyKept = true},
      {.name = "308 PUT", .method = "PUT", .status = "308 Permanent Redirect",
       .nextMethod = "PUT", .bodyKept = true},
      {.name = "302 HEAD stays HEAD", .method = "HEAD", .status = "302 Found",
       .nextMethod = "HEAD"},
      // RFC 9110 lets a 302 turn a POST into a GET, nothing else: a PUT stays a PUT with its body.
      {.name = "302 PUT", .method = "PUT", .status = "302 Found", .nextMethod = "PUT",
       .bodyKept = true},
      {.name = "302 DELETE", .method = "DELETE", .status = "302 Found", .nextMethod = "DELETE",
       .bodyKept = true},
      {.name = "303 PUT", .method = "PUT", .status = "303 See Other", .nextMethod = "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string redirect =
        TestServer::Response(std::string("HTTP/1.1 ") + c.status, {"Location: /next"}, "");
    TestServer server(Answer([redirect](int n, const std::string&) {
      return n == 0 ? redirect : Ok("new");
    }));
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    const bool head = std::string(c.method) == "HEAD";
    TStringStream source("payload");
    TStringStream target;
    http.RunRequest(c.method, server.Url("/start"), head ? nullptr : &source,
                    head ? nullptr : &target);
    ASSERT_EQ(server.Requests().size(), 2u);
    const std::string second = server.Requests()[1];
    EXPECT_EQ(RequestLine(second), std::string(c.nextMethod) + " /next HTTP/1.1");
    EXPECT_EQ(BodyOf(second), c.bodyKept ? "payload" : "");
    bool hasLength = false;
    HeaderOf(second, "Content-Length", &hasLength);
    EXPECT_EQ(hasLength, c.bodyKept);
    EXPECT_EQ(target.DataString(), head ? "" : "new");
    EXPECT_EQ(http.RedirectCounter(), 1);
    EXPECT_EQ(http.IOHandler()->ReadTimeout(), 5000) << "the drain's time-out stayed";
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

TEST(HttpRedirects, TheBodyOfEarlierPassesIsDiscarded) {
  TestServer server(Answer([](int n, const std::string&) {
    return n == 0 ? TestServer::Response("HTTP/1.1 302 Found", {"Location: /made"}, "first")
                  : Ok("second");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  TStringStream target;
  target.WriteString("keep:");
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "keep:second");
}

TEST(HttpRedirects, TheFifteenthRedirectEndsTheChain) {
  TestServer server(Answer([](int n, const std::string&) {
    return TestServer::Response("HTTP/1.1 302 Found", {"Location: /r" + std::to_string(n + 1)},
                                "hop");
  }));
  {
    // The resource asked for never came: the last redirect is the answer, and an error.
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    TStringStream target;
    try {
      http.RequestGet(server.Url("/r0"), &target);
      FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ReplyCode(), 302);
    }
    EXPECT_EQ(server.Requests().size(), 15u);
    EXPECT_EQ(http.RedirectCounter(), 15);
    EXPECT_EQ(target.DataString(), "");
  }
  {
    // Listed among the ignored codes, it ends quietly with the redirect in CurrentResponse.
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    TStringStream target;
    http.RequestGet(server.Url("/r0"), &target, {302});
    EXPECT_EQ(server.Requests().size(), 30u);
    EXPECT_EQ(http.CurrentResponse().StatusCode(), 302);
    EXPECT_EQ(http.CurrentResponse().Location(), "/r30");
    EXPECT_EQ(target.DataString(), "");
    EXPECT_EQ(server.ConnectionCount(), 2);
  }
}

TEST(HttpRedirects, OnRedirectSteersTheDecision) {
  TestServer server(Answer([](int n, const std::string&) {
    return TestServer::Response("HTTP/1.1 302 Found", {"Location: /r" + std::to_string(n + 1)}, "");
  }));
  {
    // Refusing a redirect raises it.
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    std::vector<int> seen;
    http.OnRedirect = [&](TObject* sender, std::string& dest, int32_t& count, bool& handled,
                          std::string& method) {
      EXPECT_EQ(sender, &http);
      EXPECT_EQ(method, "GET");
      EXPECT_EQ(dest, "/r" + std::to_string(count));
      seen.push_back(count);
      if (count == 3) handled = false;
    };
    TStringStream target;
    EXPECT_THROW(http.RequestGet(server.Url("/r0"), &target), EIdHTTPProtocolException);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  }
  {
    // The event may change the target and the method (which a 302 or 303 would turn into GET).
    TestServer temporary(TestServer::Replies(
        {TestServer::Response("HTTP/1.1 307 Temporary Redirect", {"Location: /r1"}, "")}));
    TestServer other(TestServer::Replies({Ok("changed")}));
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    http.OnRedirect = [&](TObject*, std::string& dest, int32_t& count, bool&, std::string& method) {
      count = 99;  // a copy: RedirectCounter does not change
      dest = other.Url("/chosen");
      method = "DELETE";
    };
    TStringStream target;
    http.RequestGet(temporary.Url("/r0"), &target);
    EXPECT_EQ(http.RedirectCounter(), 1);
    EXPECT_EQ(target.DataString(), "changed");
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_EQ(RequestLine(other.Requests()[0]), "DELETE /chosen HTTP/1.1");
  }
}

TEST(HttpRedirects, NotFollowedButAcceptedEndsQuietlyWithTheLocation) {
  // Without HandleRedirects, an event that says "handled" ends the operation without an error;
  // CurrentResponse holds the redirect with the Location the event left.
  TestServer server(TestServer::Replies(
      {TestServer::Response("HTTP/1.1 301 Moved Permanently", {"Location: /x"}, "body"), Ok("next")}));
  TIdHTTP http;
  Bound(http);
  http.OnRedirect = [](TObject*, std::string& dest, int32_t&, bool& handled, std::string&) {
    dest = "/rewritten";
    handled = true;
  };
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(http.CurrentResponse().StatusCode(), 301);
  EXPECT_EQ(http.CurrentResponse().Location(), "/rewritten");
  EXPECT_EQ(target.DataString(), "");
  // The redirect's body was drained: the connection is still in step.
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "next");
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpRedirects, ARedirectWithoutLocationIsAnError) {
  TestServer server(TestServer::Replies({TestServer::Response("HTTP/1.1 300 Multiple Choices", {}, "pick")}));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  TStringStream target;
  try {
    http.RequestGet(server.Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 300);
    EXPECT_EQ(e.ReplyBody(), "pick");
  }
}

TEST(HttpRedirects, NotModifiedWithoutLocationIsNoRedirect) {
  TestServer server(TestServer::Replies({"HTTP/1.1 304 Not Modified\r\n\r\n"}));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  TStringStream target;
  try {
    http.RequestGet(server.Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 304);
  }
  EXPECT_EQ(http.RedirectCounter(), 0);
}

TEST(HttpRedirects, AUrlInTheQueryOfARedirectStaysOnTheCurrentServer) {
  TestServer other(Answer([](int, const std::string&) { return Ok("the wrong server"); }));
  const std::string location = "/login?next=" + other.Url("/x");
  TestServer server(Answer([location](int n, const std::string&) {
    return n == 0 ? TestServer::Response("HTTP/1.1 302 Found", {"Location: " + location}, "")
                  : Ok("login page");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  TStringStream target;
  http.RequestGet(server.Url("/private"), &target);
  EXPECT_EQ(target.DataString(), "login page");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(RequestLine(server.Requests()[1]), "GET " + location + " HTTP/1.1");
  EXPECT_EQ(HeaderOf(server.Requests()[1], "Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(other.ConnectionCount(), 0);
}

TEST(HttpRedirects, TargetsResolveAsReferences) {
  struct Case {
    const char* location{};
    const char* requestLine{};
  } const cases[] = {
      {"/other/page", "GET /other/page HTTP/1.1"},
      {"sub/x", "GET /dir/sub/x HTTP/1.1"},
      {"../up?q=1", "GET /up?q=1 HTTP/1.1"},
      {"?page=2", "GET /dir/file?page=2 HTTP/1.1"},
      {"?", "GET /dir/file? HTTP/1.1"},
      {"./a/../b", "GET /dir/b HTTP/1.1"},
      {"../../../x", "GET /x HTTP/1.1"},
      {"/a/./b/../c?q=/d/../e", "GET /a/c?q=/d/../e HTTP/1.1"},
      {"sub/x#frag", "GET /dir/sub/x HTTP/1.1"},
      {"/a?b#c?d", "GET /a?b HTTP/1.1"},
      {"#only", "GET /dir/file?old=1 HTTP/1.1"},
      {"http:page", "GET /dir/page HTTP/1.1"},
      {".", "GET /dir/ HTTP/1.1"},
      {"a=b", "GET /dir/a=b HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string redirect = TestServer::Response(
        "HTTP/1.1 302 Found", {std::string("Location: ") + c.location}, "");
    TestServer server(Answer([redirect](int n, const std::string&) {
      return n == 0 ? redirect : Ok("there");
    }));
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    TStringStream target;
    http.RequestGet(server.Url("/dir/file?old=1"), &target);
    EXPECT_EQ(target.DataString(), "there");
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(RequestLine(server.Requests()[1]), c.requestLine);
    EXPECT_EQ(HeaderOf(server.Requests()[1], "Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

TEST(HttpRedirects, ANetworkPathReferenceGoesToTheHostItNames) {
  TestServer other(Answer([](int, const std::string&) { return Ok("other"); }));
  const std::string location = "//127.0.0.1:" + std::to_string(other.Port()) + "/y/./z?q#f";
  TestServer server(Answer([location](int, const std::string&) {
    return TestServer::Response("HTTP/1.1 301 Moved Permanently", {"Location: " + location}, "");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  TStringStream target;
  http.RequestGet(server.Url("/x"), &target);
  EXPECT_EQ(target.DataString(), "other");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(RequestLine(other.Requests()[0]), "GET /y/z?q HTTP/1.1");
  EXPECT_EQ(HeaderOf(other.Requests()[0], "Host"), "127.0.0.1:" + std::to_string(other.Port()));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpRedirects, TheUrlOfAnOperationIsAReferenceToo) {
  TestServer server(Answer([](int, const std::string&) { return Ok("ok"); }));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  http.RequestGet(server.Url("/dir/a?x=1"), &target);
  http.RequestGet("?page=2", &target);
  http.RequestGet("../b#top", &target);
  http.RequestGet("/c/%7Ed/./e", &target);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(RequestLine(requests[1]), "GET /dir/a?page=2 HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[2]), "GET /b HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[3]), "GET /c/%7Ed/e HTTP/1.1");
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Authorization

std::string Challenge(std::string_view body = "denied") {
  return TestServer::Response("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"q\""},
                              body);
}

TEST(HttpAuthorization, InProcessRefusedCredentialsEndAfterTwoRequests) {
  // The credentials the server refused are not sent again (the handler-driven rounds up to
  // MaxAuthRetries are in IdHTTPAuthTest).
  TestServer server(Answer([](int, const std::string&) { return Challenge(); }));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions(http.HTTPOptions() | hoInProcessAuth);
  http.Request().SetUsername("quill");
  http.Request().SetPassword("secret");
  TStringStream target;
  try {
    http.RequestGet(server.Url("/private"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 401);
    EXPECT_EQ(e.ReplyBody(), "denied");
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  bool present = true;
  HeaderOf(requests[0], "Authorization", &present);
  EXPECT_FALSE(present);
  EXPECT_EQ(HeaderOf(requests[1], "Authorization"), kQuillSecret);
  EXPECT_EQ(http.AuthAttempts(), 2);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpAuthorization, AnsweredChallengeSucceeds) {
  TestServer server(Answer([](int, const std::string& request) {
    return HeaderOf(request, "Authorization") == kQuillSecret ? Ok("welcome") : Challenge();
  }));
  struct Case {
    const char* name{};
    std::function<void(TIdHTTP&)> setUp{};
    std::string path{};
  } cases[] = {
      {.name = "request credentials",
       .setUp = [](TIdHTTP& h) {
         h.Request().SetUsername("quill");
         h.Request().SetPassword("secret");
       },
       .path = "/"},
      {.name = "credentials in the URL", .setUp = [](TIdHTTP&) {}, .path = "userinfo"},
      {.name = "OnAuthorization supplies them",
       .setUp = [](TIdHTTP& h) {
         h.OnAuthorization = [](TObject*, TIdAuthentication* scheme, bool& handled) {
           scheme->SetUsername("quill");
           scheme->SetPassword("secret");
           handled = true;
         };
       },
       .path = "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdHTTP http;
    Bound(http);
    http.SetHTTPOptions({hoInProcessAuth});
    c.setUp(http);
    const std::string url = c.path == "userinfo"
                                ? "http://quill:secret@127.0.0.1:" + std::to_string(server.Port()) + "/"
                                : server.Url(c.path);
    TStringStream target;
    http.RequestGet(url, &target);
    EXPECT_EQ(target.DataString(), "welcome");
    EXPECT_EQ(http.Request().Username(), "quill");
    EXPECT_EQ(http.AuthAttempts(), 1);
  }
}

TEST(HttpAuthorization, WithoutInProcessAuthTheNextCallSendsTheCredentials) {
  TestServer server(Answer([](int, const std::string& request) {
    return HeaderOf(request, "Authorization") == kQuillSecret ? Ok("welcome")
                                                              : Challenge("please log in");
  }));
  TIdHTTP http;
  Bound(http);
  http.Request().SetUsername("quill");
  http.Request().SetPassword("secret");
  TStringStream target;
  try {
    http.RequestGet(server.Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 401);
    EXPECT_EQ(e.ReplyBody(), "please log in");
  }
  EXPECT_EQ(target.DataString(), "");
  EXPECT_EQ(server.Requests().size(), 1u);
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "welcome");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpAuthorization, NoUsableCredentialsRaiseAtOnce) {
  struct Case {
    const char* name{};
    std::function<void(TIdHTTP&)> setUp{};
  } cases[] = {
      {.name = "nothing set", .setUp = [](TIdHTTP&) {}},
      // Basic asks for a user name it does not have; with nobody to ask, the loop must end.
      {.name = "password without user name",
       .setUp = [](TIdHTTP& h) { h.Request().SetPassword("secret"); }},
      {.name = "handler declines",
       .setUp = [](TIdHTTP& h) {
         h.OnAuthorization = [](TObject*, TIdAuthentication*, bool& handled) { handled = false; };
       }},
      {.name = "handler claims to help but gives no user name",
       .setUp = [](TIdHTTP& h) {
         h.OnAuthorization = [](TObject*, TIdAuthentication*, bool& handled) { handled = true; };
       }},
      {.name = "unknown scheme", .setUp = [](TIdHTTP& h) {
         h.Request().SetUsername("quill");
         h.Request().SetPassword("secret");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool unknown = std::string(c.name) == "unknown scheme";
    const std::string challenge =
        unknown ? TestServer::Response("HTTP/1.1 401 Unauthorized",
                                       {"WWW-Authenticate: Negotiate abc"}, "")
                : Challenge();
    TestServer server(Answer([challenge](int, const std::string&) { return challenge; }));
    TIdHTTP http;
    Bound(http);
    http.SetHTTPOptions({hoInProcessAuth});
    c.setUp(http);
    TStringStream target;
    EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdHTTPProtocolException);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpAuthorization, OnSelectAuthorizationCanRefuseTheScheme) {
  TestServer server(Answer([](int, const std::string&) { return Challenge(); }));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  http.Request().SetUsername("quill");
  http.Request().SetPassword("secret");
  std::string offered;
  http.OnSelectAuthorization = [&](TObject*, TIdAuthenticationClass& schemeClass,
                                   TIdHeaderList* info) {
    EXPECT_EQ(schemeClass, FindAuthScheme("Basic"));
    offered = info->Strings(0);
    schemeClass = nullptr;
  };
  TStringStream target;
  EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdHTTPProtocolException);
  EXPECT_EQ(offered, "Basic realm=\"q\"");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpAuthorization, RetryGoesToTheChallengedUrl) {
  // /start redirects to /login (same origin), which challenges; the retry goes to /login.
  TestServer server(Answer([](int, const std::string& request) {
    const std::string line = RequestLine(request);
    if (line.find("/start") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 302 Found", {"Location: /login"}, "");
    }
    return HeaderOf(request, "Authorization") == kQuillSecret ? Ok("in") : Challenge();
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  http.SetHTTPOptions({hoInProcessAuth});
  http.Request().SetUsername("quill");
  http.Request().SetPassword("secret");
  TStringStream target;
  http.RequestGet(server.Url("/start"), &target);
  EXPECT_EQ(target.DataString(), "in");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(RequestLine(requests[2]), "GET /login HTTP/1.1");
}

TEST(HttpAuthorization, BasicCredentialsGoOutExactlyAsGiven) {
  const std::string username = "  a, \"b\" ";
  const std::string password = std::string(200, 'p') + " , \"x\"=y ";
  const std::string expected = "Basic " + TIdEncoderMIME().EncodeText(username + ":" + password);
  for (bool preemptive : {true, false}) {
    SCOPED_TRACE(preemptive ? "sent at once" : "answering a challenge");
    TestServer server(Answer([expected](int, const std::string& request) {
      return HeaderOf(request, "Authorization") == expected ? Ok("welcome") : Challenge();
    }));
    TIdHTTP http;
    Bound(http);
    http.SetHTTPOptions({hoInProcessAuth});
    http.Request().SetUsername(username);
    http.Request().SetPassword(password);
    http.Request().SetBasicAuthentication(preemptive);
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    EXPECT_EQ(target.DataString(), "welcome");
    EXPECT_EQ(server.Requests().size(), preemptive ? 1u : 2u);
    EXPECT_EQ(HeaderOf(server.Requests().back(), "Authorization"), expected);
  }
}

TEST(HttpAuthorization, AChallengeCannotNameTheUserItIsSent) {
  // A password without a user name: the server's "username" parameter must not fill the gap.
  TestServer server(Answer([](int, const std::string&) {
    return TestServer::Response(
        "HTTP/1.1 401 Unauthorized",
        {"WWW-Authenticate: Basic realm=\"q\", username=\"mallory\", password=\"x\""}, "");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  http.Request().SetPassword("secret");
  TStringStream target;
  EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdHTTPProtocolException);
  ASSERT_EQ(server.Requests().size(), 1u);
}

TEST(HttpAuthorization, ARetryAfterARelativeUrlAsksTheChallengedUrlAsResolved) {
  // A relative URL, a redirect to another directory, a challenge there: the retry asks for the
  // challenged URL as it was resolved, not the relative text against the redirect target.
  TestServer server(Answer([](int, const std::string& request) {
    const std::string line = RequestLine(request);
    if (line == "GET /a/sub/page HTTP/1.1") {
      return TestServer::Response("HTTP/1.1 302 Found", {"Location: ../login/sub/page?x"}, "");
    }
    if (line == "GET /a/login/sub/page?x HTTP/1.1") {
      return HeaderOf(request, "Authorization") == kQuillSecret ? Ok("in") : Challenge();
    }
    return Ok("start");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  http.SetHTTPOptions({hoInProcessAuth});
  TStringStream target;
  http.RequestGet(server.Url("/a/first"), &target);
  http.Request().SetUsername("quill");
  http.Request().SetPassword("secret");
  target.SetSize(0);
  http.RequestGet("sub/page", &target);
  EXPECT_EQ(target.DataString(), "in");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(RequestLine(requests[3]), "GET /a/login/sub/page?x HTTP/1.1");
}

// ---------------------------------------------------------------------------------------------
// Credentials stay with their origin

TEST(HttpCredentials, ARedirectToAnotherOriginCarriesNone) {
  std::unique_ptr<TestServer> a;
  TestServer b(Answer([&a](int n, const std::string&) {
    if (n == 0) return Challenge();  // not answered: the credentials are not for this origin
    return TestServer::Response("HTTP/1.1 302 Found", {"Location: " + a->Url("/back")}, "");
  }));
  a = std::make_unique<TestServer>(Answer([&b](int n, const std::string&) {
    if (n <= 1) {
      return TestServer::Response("HTTP/1.1 302 Found", {"Location: " + b.Url("/elsewhere")}, "");
    }
    return Ok("home");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHandleRedirects(true);
  http.SetHTTPOptions({hoInProcessAuth});
  http.Request().SetUsername("quill");
  http.Request().SetPassword("secret");
  http.Request().SetBasicAuthentication(true);
  http.Request().CustomHeaders().Add("Authorization: Bearer token");

  TStringStream target;
  // a -> b: b challenges and is not answered.
  try {
    http.RequestGet(a->Url("/"), &target);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 401);
  }
  ASSERT_EQ(a->Requests().size(), 1u);
  ASSERT_EQ(b.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(a->Requests()[0], "Authorization"), kQuillSecret);
  bool present = true;
  HeaderOf(b.Requests()[0], "Authorization", &present);
  EXPECT_FALSE(present);

  // a -> b -> a: once the origin was left, coming back does not bring the credentials back.
  http.RequestGet(a->Url("/again"), &target);
  EXPECT_EQ(target.DataString(), "home");
  const auto fromA = a->Requests();
  ASSERT_EQ(fromA.size(), 3u);
  EXPECT_EQ(HeaderOf(fromA[1], "Authorization"), kQuillSecret);
  HeaderOf(fromA[2], "Authorization", &present);
  EXPECT_FALSE(present);
  HeaderOf(b.Requests()[1], "Authorization", &present);
  EXPECT_FALSE(present);

  // A new operation at the origin sends them again.
  http.RequestGet(a->Url("/home"), &target);
  EXPECT_EQ(HeaderOf(a->Requests().back(), "Authorization"), kQuillSecret);
}

TEST(HttpCredentials, TheyStayWithTheirOriginAcrossOperations) {
  TestServer a(Answer([](int, const std::string& request) {
    return HeaderOf(request, "Authorization") == kQuillSecret ? Ok("a") : Challenge();
  }));
  TestServer b(Answer([](int, const std::string& request) {
    return HeaderOf(request, "Authorization") == kQuillSecret ? Ok("b") : Challenge();
  }));
  const std::string withUserInfo = "http://quill:secret@127.0.0.1:" + std::to_string(a.Port()) + "/";
  struct Case {
    const char* name{};
    std::function<void(TIdHTTP&)> setUp{};
    std::string url{};
  } const cases[] = {
      {.name = "user information of the URL", .setUp = [](TIdHTTP&) {}, .url = withUserInfo},
      {.name = "request credentials",
       .setUp = [](TIdHTTP& h) {
         h.Request().SetUsername("quill");
         h.Request().SetPassword("secret");
       },
       .url = a.Url("/")},
      {.name = "request credentials sent at once",
       .setUp = [](TIdHTTP& h) {
         h.Request().SetUsername("quill");
         h.Request().SetPassword("secret");
         h.Request().SetBasicAuthentication(true);
       },
       .url = a.Url("/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t fromA = a.Requests().size();
    const size_t fromB = b.Requests().size();
    TIdHTTP http;
    Bound(http);
    http.SetHTTPOptions({hoInProcessAuth});
    c.setUp(http);
    TStringStream target;
    http.RequestGet(c.url, &target);
    EXPECT_EQ(target.DataString(), "a");

    // Another origin gets none, and its challenge is not answered with them.
    try {
      http.RequestGet(b.Url("/"), &target);
      FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ReplyCode(), 401);
    }
    ASSERT_EQ(b.Requests().size(), fromB + 1);
    bool present = true;
    HeaderOf(b.Requests().back(), "Authorization", &present);
    EXPECT_FALSE(present);

    // Their own origin still gets them.
    target.SetSize(0);
    http.RequestGet(a.Url("/again"), &target);
    EXPECT_EQ(target.DataString(), "a");
    EXPECT_EQ(HeaderOf(a.Requests().back(), "Authorization"), kQuillSecret);

    // Set again (to the same values), they are given for the next origin.
    http.Request().SetUsername("quill");
    http.Request().SetPassword("secret");
    target.SetSize(0);
    http.RequestGet(b.Url("/"), &target);
    EXPECT_EQ(target.DataString(), "b");
    EXPECT_GT(a.Requests().size(), fromA);
  }
}

TEST(HttpCredentials, AtAnotherOriginOnlyOnAuthorizationAnswersWithCredentialsOfItsOwn) {
  TestServer a(Answer([](int, const std::string& request) {
    return HeaderOf(request, "Authorization") == kQuillSecret ? Ok("a") : Challenge();
  }));
  TestServer b(Answer([](int, const std::string& request) {
    return HeaderOf(request, "Authorization") == "Basic YmVlOmhpdmU=" ? Ok("b") : Challenge();
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  http.Request().SetUsername("quill");
  http.Request().SetPassword("secret");
  std::vector<std::string> offered;
  http.OnAuthorization = [&](TObject*, TIdAuthentication* scheme, bool& handled) {
    offered.push_back(scheme->Username() + ":" + scheme->Password());
    scheme->SetUsername("bee");
    scheme->SetPassword("hive");
    handled = true;
  };
  TStringStream target;
  http.RequestGet(a.Url("/"), &target);
  EXPECT_TRUE(offered.empty()) << "the request's credentials answered at their origin";
  http.RequestGet(b.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "ab");
  // The handler was shown none of the credentials of the other origin.
  EXPECT_EQ(offered, (std::vector<std::string>{":"}));
  const auto fromB = b.Requests();
  ASSERT_EQ(fromB.size(), 2u);
  bool present = true;
  HeaderOf(fromB[0], "Authorization", &present);
  EXPECT_FALSE(present);
  EXPECT_EQ(HeaderOf(fromB[1], "Authorization"), "Basic YmVlOmhpdmU=");
}

// ---------------------------------------------------------------------------------------------
// Proxies

TEST(HttpProxy, AbsoluteTargetsAndProxyConnection) {
  TestServer proxy(Answer([](int, const std::string&) { return Ok("via proxy", {"Connection: keep-alive"}); }));
  TIdHTTP http;
  Bound(http);
  http.ProxyParams().SetProxyServer("127.0.0.1");
  http.ProxyParams().SetProxyPort(proxy.Port());
  http.ProxyParams().SetProxyUsername("p");
  http.ProxyParams().SetProxyPassword("q");
  http.ProxyParams().SetBasicAuthentication(true);
  TStringStream target;
  http.RequestGet("http://example.com/dir/file?x=1#frag", &target);
  http.RequestGet("http://example.com:8080/", &target);
  http.SetProtocolVersion(pv1_0);
  http.RequestGet("http://example.com/old", &target);
  EXPECT_EQ(target.DataString(), "via proxyvia proxyvia proxy");
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET http://example.com/dir/file?x=1 HTTP/1.1\r\n"
                         "Host: example.com\r\n"
                         "Accept: text/html, */*\r\n"
                         "Accept-Encoding: identity\r\n"
                         "User-Agent: " + std::string(kUserAgent) + "\r\n"
                         "Proxy-Authorization: Basic cDpx\r\n"
                         "\r\n");
  EXPECT_EQ(RequestLine(requests[1]), "GET http://example.com:8080/ HTTP/1.1");
  EXPECT_EQ(HeaderOf(requests[1], "Host"), "example.com:8080");
  EXPECT_EQ(RequestLine(requests[2]), "GET http://example.com/old HTTP/1.0");
  EXPECT_EQ(HeaderOf(requests[2], "Proxy-Connection"), "keep-alive");
  bool present = true;
  HeaderOf(requests[2], "Connection", &present);
  EXPECT_FALSE(present);
  EXPECT_EQ(proxy.ConnectionCount(), 1);
}

TEST(HttpProxy, ADirectRequestAfterwardsClosesTheProxyConnectionAndSendsNoProxyCredentials) {
  TestServer proxy(Answer([](int, const std::string&) { return Ok("p"); }));
  TestServer origin(TestServer::Replies({Ok("o")}));
  TIdHTTP http;
  Bound(http);
  http.ProxyParams().SetProxyServer("127.0.0.1");
  http.ProxyParams().SetProxyPort(proxy.Port());
  http.ProxyParams().SetProxyUsername("p");
  http.ProxyParams().SetProxyPassword("q");
  http.ProxyParams().SetBasicAuthentication(true);
  TStringStream target;
  http.RequestGet("http://example.com/", &target);
  http.ProxyParams().SetProxyServer("");
  http.RequestGet(origin.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "po");
  EXPECT_TRUE(proxy.WaitForHandlers(1, 3000)) << "the proxy connection stayed open";
  ASSERT_EQ(origin.Requests().size(), 1u);
  bool present = true;
  HeaderOf(origin.Requests()[0], "Proxy-Authorization", &present);
  EXPECT_FALSE(present);
}

TEST(HttpProxy, AnOriginServerAskingForProxyCredentialsGetsNone) {
  TestServer server(Answer([](int, const std::string&) {
    return TestServer::Response("HTTP/1.1 407 Proxy Authentication Required",
                                {"Proxy-Authenticate: Basic realm=\"p\""}, "");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  http.ProxyParams().SetProxyUsername("p");
  http.ProxyParams().SetProxyPassword("q");
  http.OnProxyAuthorization = [](TObject*, TIdAuthentication*, bool& handled) { handled = true; };
  TStringStream target;
  EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdHTTPProtocolException);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpProxy, ProxyChallengeIsAnsweredThroughOnProxyAuthorization) {
  TestServer proxy(Answer([](int, const std::string& request) {
    return HeaderOf(request, "Proxy-Authorization") == "Basic cDpx"
               ? Ok("through")
               : TestServer::Response("HTTP/1.1 407 Proxy Authentication Required",
                                      {"Proxy-Authenticate: Basic realm=\"p\""}, "");
  }));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  http.ProxyParams().SetProxyServer("127.0.0.1");
  http.ProxyParams().SetProxyPort(proxy.Port());
  int asked = 0;
  http.OnProxyAuthorization = [&](TObject*, TIdAuthentication* scheme, bool& handled) {
    ++asked;
    scheme->SetUsername("p");
    scheme->SetPassword("q");
    handled = true;
  };
  TStringStream target;
  http.RequestGet("http://example.com/", &target);
  EXPECT_EQ(target.DataString(), "through");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(http.ProxyParams().ProxyUsername(), "p");
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST(HttpProxy, ProxyChallengeIsAnsweredFromProxyUsernameAndPassword) {
  TestServer proxy(Answer([](int, const std::string& request) {
    return HeaderOf(request, "Proxy-Authorization") == "Basic cDpx"
               ? Ok("through")
               : TestServer::Response("HTTP/1.1 407 Proxy Authentication Required",
                                      {"Proxy-Authenticate: Basic realm=\"p\""}, "");
  }));
  for (bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "hoInProcessAuth" : "next call");
    const size_t before = proxy.Requests().size();
    TIdHTTP http;
    Bound(http);
    if (inProcess) http.SetHTTPOptions({hoInProcessAuth});
    http.ProxyParams().SetProxyServer("127.0.0.1");
    http.ProxyParams().SetProxyPort(proxy.Port());
    http.ProxyParams().SetProxyUsername("p");
    http.ProxyParams().SetProxyPassword("q");
    TStringStream target;
    if (!inProcess) {
      // As with a "401": the refusal raises, and the next call sends the credentials.
      try {
        http.RequestGet("http://example.com/", &target);
        FAIL() << "no exception";
      } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ReplyCode(), 407);
      }
    }
    http.RequestGet("http://example.com/", &target);
    EXPECT_EQ(target.DataString(), "through");
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    bool present = true;
    HeaderOf(requests[before], "Proxy-Authorization", &present);
    EXPECT_FALSE(present);
    EXPECT_EQ(HeaderOf(requests[before + 1], "Proxy-Authorization"), "Basic cDpx");
  }
}

// A secure handler for tests: plain TCP that records what the client tells it.
class TFakeSecureHandler : public TIdSSLIOHandlerSocketBase {
 public:
  std::vector<bool> passThroughSeen;
  void SetPassThrough(bool AValue) override {
    passThroughSeen.push_back(AValue);
    TIdSSLIOHandlerSocketBase::SetPassThrough(AValue);
  }
};

TEST(HttpProxy, TunnelIsOpenedWithConnectAndBounded) {
  TestServer proxy([](TestConnection& connection) {
    const std::string connect = connection.ReadRequest();
    if (connect.empty()) return;
    connection.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    if (connection.ReadRequest().empty()) return;
    connection.Send(Ok("secret page"));
    connection.WaitForPeerClose(5000);
  });
  {
    TFakeSecureHandler handler;
    TIdHTTP http;
    Bound(http);
    http.SetIOHandler(&handler);
    http.ProxyParams().SetProxyServer("127.0.0.1");
    http.ProxyParams().SetProxyPort(proxy.Port());
    TStringStream target;
    http.RequestGet("https://bank.example:8443/account", &target);
    EXPECT_EQ(target.DataString(), "secret page");
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(RequestLine(requests[0]), "CONNECT bank.example:8443 HTTP/1.1");
    EXPECT_EQ(HeaderOf(requests[0], "Proxy-Connection"), "keep-alive");
    EXPECT_EQ(HeaderOf(requests[0], "Pragma"), "no-cache");
    EXPECT_EQ(RequestLine(requests[1]), "GET /account HTTP/1.1");
    EXPECT_EQ(HeaderOf(requests[1], "Host"), "bank.example:8443");
    // Plain for the CONNECT, secure once the proxy said 200.
    ASSERT_FALSE(handler.passThroughSeen.empty());
    EXPECT_TRUE(handler.passThroughSeen.front());
    EXPECT_FALSE(handler.PassThrough());
    EXPECT_EQ(handler.URIToCheck(), "https://bank.example:8443/account");
  }
  {
    // A 407 to the CONNECT is answered, and the CONNECT sent again, also without
    // hoInProcessAuth; a proxy that keeps refusing ends the set-up.
    TestServer guarded(Answer([](int, const std::string& request) {
      if (RequestLine(request).rfind("CONNECT ", 0) == 0 &&
          HeaderOf(request, "Proxy-Authorization") == "Basic cDpx") {
        return std::string("HTTP/1.1 200 OK\r\n\r\n");
      }
      if (RequestLine(request).rfind("GET ", 0) == 0) return Ok("inside");
      return TestServer::Response("HTTP/1.1 407 Proxy Authentication Required",
                                  {"Proxy-Authenticate: Basic realm=\"p\""}, "no");
    }));
    TFakeSecureHandler handler;
    TIdHTTP http;
    Bound(http);
    http.SetIOHandler(&handler);
    http.ProxyParams().SetProxyServer("127.0.0.1");
    http.ProxyParams().SetProxyPort(guarded.Port());
    http.OnProxyAuthorization = [](TObject*, TIdAuthentication* scheme, bool& handled) {
      scheme->SetUsername("p");
      scheme->SetPassword("q");
      handled = true;
    };
    TStringStream target;
    http.RequestGet("https://bank.example/", &target);
    EXPECT_EQ(target.DataString(), "inside");
    ASSERT_EQ(guarded.Requests().size(), 3u);
    // The request inside the tunnel goes to the origin: no proxy credentials in it.
    bool present = true;
    HeaderOf(guarded.Requests()[2], "Proxy-Authorization", &present);
    EXPECT_FALSE(present);
  }
  {
    // A proxy that keeps redirecting the CONNECT does not make the client repeat without end.
    TestServer redirecting(Answer([](int, const std::string&) {
      return TestServer::Response("HTTP/1.1 302 Found", {"Location: /again"}, "");
    }));
    TFakeSecureHandler handler;
    TIdHTTP http;
    Bound(http);
    http.SetIOHandler(&handler);
    http.SetHandleRedirects(true);
    http.ProxyParams().SetProxyServer("127.0.0.1");
    http.ProxyParams().SetProxyPort(redirecting.Port());
    TStringStream target;
    EXPECT_THROW(http.RequestGet("https://bank.example/", &target), EIdHTTPProtocolException);
    EXPECT_EQ(redirecting.Requests().size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Events, cookies and components

TEST(HttpEvents, OnHeadersAvailableCanStopTheExchange) {
  TestServer server(TestServer::Replies({Ok("hello"), Ok("unused")}));
  TIdHTTP http;
  Bound(http);
  std::string seen;
  http.OnHeadersAvailable = [&](TObject*, TIdHeaderList* headers, bool& goOn) {
    seen = headers->ValueOf("Content-Length");
    goOn = false;
  };
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(seen, "5");
  EXPECT_EQ(target.DataString(), "");
  EXPECT_FALSE(http.IsConnected());
  EXPECT_TRUE(server.WaitForHandlers(1, 3000));
}

TEST(HttpCookies, StoredCookiesGoBackToTheirServer) {
  TestServer server(Answer([](int n, const std::string&) {
    return n == 0 ? Ok("", {"Set-Cookie: session=abc; Path=/", "Set-Cookie2: v2=x; Version=1"})
                  : Ok("");
  }));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  http.RequestGet(server.Url("/page"), &target);
  ASSERT_EQ(server.Requests().size(), 2u);
  bool present = true;
  HeaderOf(server.Requests()[0], "Cookie", &present);
  EXPECT_FALSE(present);
  EXPECT_NE(HeaderOf(server.Requests()[1], "Cookie").find("session=abc"), std::string::npos);
}

// The jar starts empty and most answers set nothing; the first cookie of either kind, under a name
// in any case and after answers that set none, still goes back with the next request.
TEST(HttpCookies, TheFirstCookieAfterAnEmptyJarGoesBack) {
  struct Case {
    const char* name;
    const char* line;
    const char* sent;
  };
  const Case cases[] = {
      {.name = "Set-Cookie", .line = "Set-Cookie: one=1", .sent = "one=1"},
      {.name = "Set-Cookie2 alone", .line = "Set-Cookie2: two=2; Version=1", .sent = "two=2"},
      {.name = "lower case", .line = "set-cookie: three=3", .sent = "three=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = c.line;
    // Two answers without a cookie, then the one that sets it, then plain answers again.
    TestServer server(Answer([line](int n, const std::string&) {
      return n == 2 ? Ok("", {line}) : Ok("");
    }));
    TIdHTTP http;
    Bound(http);
    TStringStream target;
    for (int i = 0; i < 4; ++i) http.RequestGet(server.Url("/"), &target);
    ASSERT_EQ(server.Requests().size(), 4u);
    for (int i = 0; i < 3; ++i) {
      bool present = true;
      HeaderOf(server.Requests()[i], "Cookie", &present);
      EXPECT_FALSE(present) << "request " << i;
    }
    EXPECT_EQ(HeaderOf(server.Requests()[3], "Cookie"), c.sent);
  }
}

TEST(HttpCookies, ASecureCookieIsTakenOnlyFromASecuredAnswer) {
  TestServer server(Answer([](int, const std::string&) {
    return Ok("", {"Set-Cookie: planted=1; Secure", "Set-Cookie: plain=2"});
  }));
  const std::string https = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  {
    // Over plain http anyone on the path could plant it, for requests that go over https.
    TIdHTTP http;
    Bound(http);
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    ASSERT_NE(http.CookieManager(), nullptr);
    EXPECT_EQ(http.CookieManager()->CookieHeaderFor(TIdURI(https), true), "plain=2");
  }
  {
    TFakeSecureHandler handler;
    TIdHTTP http;
    Bound(http);
    http.SetIOHandler(&handler);
    TStringStream target;
    http.RequestGet(https, &target);
    ASSERT_NE(http.CookieManager(), nullptr);
    EXPECT_EQ(http.CookieManager()->CookieHeaderFor(TIdURI(https), true), "planted=1; plain=2");
  }
}

TEST(HttpCookies, NoManagerWithoutAllowCookiesAndAProgramManagerIsUsedAnyway) {
  TestServer server(Answer([](int, const std::string&) { return Ok("", {"Set-Cookie: k=v"}); }));
  {
    TIdHTTP http;
    Bound(http);
    http.SetAllowCookies(false);
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    EXPECT_EQ(http.CookieManager(), nullptr);
  }
  {
    TIdCookieManager manager;
    TIdHTTP http;
    Bound(http);
    http.SetAllowCookies(false);
    http.SetCookieManager(&manager);
    EXPECT_FALSE(http.OwnsCookieManager());
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    EXPECT_EQ(manager.CookieHeaderFor(TIdURI(server.Url("/")), false), "k=v");
  }
}

TEST(HttpComponents, AttachedComponentsAreForgottenWhenDestroyed) {
  TIdHTTP http;
  {
    auto manager = std::make_unique<TIdCookieManager>();
    http.SetCookieManager(manager.get());
    EXPECT_EQ(http.CookieManager(), manager.get());
  }
  EXPECT_EQ(http.CookieManager(), nullptr);

  // A manager the client made itself is released when another is attached.
  TestServer server(TestServer::Replies({Ok("")}));
  Bound(http);
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  ASSERT_NE(http.CookieManager(), nullptr);
  EXPECT_TRUE(http.OwnsCookieManager());
  EXPECT_EQ(http.ComponentCount() > 0, true);
  const int32_t owned = http.ComponentCount();
  TIdCookieManager mine;
  http.SetCookieManager(&mine);
  EXPECT_FALSE(http.OwnsCookieManager());
  EXPECT_EQ(http.ComponentCount(), owned - 1);
}

std::string Compressed(const std::string& data, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(HttpCompressor, DecodesWhatItAnnounces) {
  const std::string text(5000, 'w');
  const std::string gzip = Compressed(text, 16 + MAX_WBITS);
  const std::string deflate = Compressed(text, MAX_WBITS);
  TestServer server(Answer([&](int n, const std::string&) {
    switch (n) {
      case 0: return Ok(gzip, {"Content-Encoding: gzip"});
      case 1: return Ok(deflate, {"Content-Encoding: deflate"});
      // Coding names ignore case; "x-gzip" and "x-deflate" are the same codings.
      case 2: return Ok(gzip, {"Content-Encoding: GZIP"});
      case 3: return Ok(gzip, {"Content-Encoding: x-gzip"});
      case 4: return Ok(deflate, {"Content-Encoding: X-Deflate"});
      case 5: return Ok("as sent", {"Content-Encoding: compress"});
      default: return Ok("plain");
    }
  }));
  TIdHTTP http;
  Bound(http);
  auto compressor = std::make_unique<TIdCompressorZLib>();
  http.SetCompressor(compressor.get());
  for (const std::string& expected : {text, text, text, text, text}) {
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    EXPECT_EQ(target.DataString(), expected);
  }
  EXPECT_EQ(HeaderOf(server.Requests()[0], "Accept-Encoding"), "zstd, br, deflate, gzip, identity");
  // A coding the compressor cannot undo is an error, not the coded bytes passed off as the body.
  {
    TStringStream target;
    try {
      http.RequestGet(server.Url("/"), &target);
      ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPUnsupportedCoding& e) {
      EXPECT_EQ(e.Message(), "Response body has a content coding that cannot be undone: compress");
    }
    EXPECT_EQ(target.DataString(), "");
    EXPECT_FALSE(http.IsConnected());
  }
  compressor.reset();
  EXPECT_EQ(http.Compressor(), nullptr);
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "plain");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(HttpComponents, ACloseReleasesAServerSchemeThatRanAllItsSteps) {
  // The client closes (the server stays on the line), so the after-close hook runs.
  TestServer server(Answer([](int, const std::string&) { return Ok("", {"Connection: close"}); }));
  TIdHTTP http;
  Bound(http);
  auto scheme = std::make_unique<TIdBasicAuthentication>();
  scheme->SetStepIndex(scheme->StepCount());
  http.Request().SetAuthenticator(std::move(scheme));
  auto proxyScheme = std::make_unique<TIdBasicAuthentication>();
  proxyScheme->SetStepIndex(proxyScheme->StepCount());
  TIdAuthentication* proxyKept = proxyScheme.get();
  http.ProxyParams().SetAuthenticator(std::move(proxyScheme));
  int disconnected = 0;
  http.OnDisconnected = [&](TObject*) { ++disconnected; };
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(http.Request().Authenticator(), nullptr);
  ASSERT_EQ(http.ProxyParams().Authenticator(), proxyKept);
  EXPECT_EQ(proxyKept->StepIndex(), 0);
}

TEST(HttpComponents, Defaults) {
  TIdHTTP http;
  EXPECT_EQ(http.ClassName(), "TIdHTTP");
  EXPECT_EQ(http.AuthAttempts(), 0);
  EXPECT_EQ(http.ProxyAuthAttempts(), 0);
  EXPECT_EQ(http.CookieManager(), nullptr);
  EXPECT_EQ(http.Compressor(), nullptr);
  EXPECT_FALSE(http.OwnsCookieManager());
  EXPECT_EQ(http.MaxAuthRetries(), 3);
  EXPECT_EQ(http.HeaderLineLimit(), 255);
  EXPECT_TRUE(http.AllowCookies());
  EXPECT_EQ(http.ProtocolVersion(), pv1_1);
  EXPECT_EQ(http.RedirectCounter(), 0);
  EXPECT_EQ(http.RedirectMaximum(), 15);
  EXPECT_FALSE(http.HandleRedirects());
  EXPECT_EQ(http.HTTPOptions(), TIdHTTPOptions(hoForceEncodeParams));
  EXPECT_EQ(http.ProxyParams().ProxyServer(), "");
  EXPECT_EQ(http.ProxyParams().ProxyPort(), 0);
  EXPECT_EQ(http.Request().RouteKind(), hrDirect);
  EXPECT_EQ(http.CurrentResponse().ServerVersion(), pv1_0);
  EXPECT_EQ(http.Request().OwnerClient(), &http);
  EXPECT_EQ(http.CurrentResponse().OwnerClient(), &http);
  EXPECT_EQ(http.Exchange().OwnerClient(), &http);

  TIdHTTPRequest other(nullptr);
  other.SetUserAgent("agent/1");
  other.SetUsername("u");
  http.SetRequest(other);
  EXPECT_EQ(http.Request().UserAgent(), "agent/1");
  EXPECT_EQ(http.Request().Username(), "u");
}

// A handler with DualStack reaches "localhost" served on ::1 alone, and the connection it made
// carries the next request to that name although its family is not the URL's.
TEST(HttpDualStack, LocalhostOnIPv6AloneIsReachedAndKeptAlive) {
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(
        TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, "one"),
                             TestServer::Response("HTTP/1.1 200 OK", {}, "two")}),
        TestServer::Family::IPv6);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  TIdHTTP http;
  auto* handler = new TIdIOHandlerStack(&http);  // owned by the client
  handler->SetDualStack(true);
  http.SetIOHandler(handler);
  http.SetReadTimeout(5000);
  const std::string base = "http://localhost:" + std::to_string(server->Port());
  TStringStream first;
  http.RequestGet(base + "/one", &first);
  EXPECT_EQ(first.DataString(), "one");
  TStringStream second;
  http.RequestGet(base + "/two", &second);
  EXPECT_EQ(second.DataString(), "two");
  EXPECT_EQ(server->ConnectionCount(), 1);
}

}  // namespace
