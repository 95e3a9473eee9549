#include "Protocols/IdHTTP.h"

// https against real servers: nginx with certificates the test makes, trusted through the
// handler's CA file; tinyproxy for the "CONNECT" tunnel.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdTlsIOHandler.h"
#include "Protocols/IdCookieManager.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ProxyServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TlsFront.h"

using namespace quill;
using quill::test::NginxServer;
using quill::test::ProxyServer;
using quill::test::TestCertificates;
using quill::test::TestConnection;
using quill::test::TestServer;
using quill::test::TlsFront;

namespace {

// The distinct values of the first field of each line ($connection in both nginx logs).
std::vector<std::string> Connections(const std::string& log) {
  std::vector<std::string> seen;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::string id = line.substr(0, line.find(' '));
    if (!id.empty() && std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
  }
  return seen;
}

// nginx writes a log line after its answer has gone: the access log once it holds `needle` (or
// after two seconds).
std::string AccessLogWith(const NginxServer& server, const std::string& needle) {
  std::string log = server.AccessLog();
  for (int i = 0; i < 200 && log.find(needle) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = server.AccessLog();
  }
  return log;
}

std::string Text(TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest()
      : cert_(certs_.Issue("nginx", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}})),
        nginx_({.serverConfig = "location = /set-cookies { add_header Set-Cookie \"secret=1; Path=/; Secure\"; "
                                "add_header Set-Cookie \"open=2; Path=/\"; return 200 \"set\"; }\n"
                                "    location = /cookies { return 200 \"[$http_cookie]\"; }\n"
                                "    location = /go { return 302 $arg_to; }",
                .tlsCertFile = cert_.certFile,
                .tlsKeyFile = cert_.keyFile}) {
    tls_.SetCAFile(certs_.CaFile());
    tls_.SetReadTimeout(10000);
    http_.SetIOHandler(&tls_);
  }

  TestCertificates certs_;
  TestCertificates::Issued cert_;
  NginxServer nginx_;
  TIdTlsIOHandler tls_;
  TIdHTTP http_;
};

TEST_F(HttpsTest, BodiesOfEverySizeArriveWholeOverOneKeptConnection) {
  const uint64_t sizes[] = {0, 1, 16383, 16384, 16385, 100000, (1u << 20) + 7, 10u << 20};
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "/file-" + std::to_string(size) + ".bin";
    const uint64_t digest = nginx_.WriteLargeFile(name, size);
    TMemoryStream body;
    http_.RequestGet(nginx_.Url(name), &body);
    ASSERT_EQ(static_cast<uint64_t>(body.Size()), size);
    EXPECT_EQ(quill::test::Fnv1a64(body.Memory(), static_cast<size_t>(body.Size())), digest);
  }
  const std::string access = AccessLogWith(nginx_, "file-10485760.bin");
  EXPECT_EQ(Connections(access).size(), 1u) << access;
  EXPECT_EQ(tls_.NegotiatedAlpn(), "http/1.1");
  EXPECT_EQ(tls_.ProtocolName(), "TLSv1.3");
  const std::string log = nginx_.TlsLog();
  EXPECT_NE(log.find(" TLSv1.3 "), std::string::npos) << log;
}

TEST_F(HttpsTest, ANewConnectionResumesTheSessionAndHeadThenGetWork) {
  nginx_.WriteFile("/a.txt", "alpha");
  http_.RequestHead(nginx_.Url("/a.txt"));
  EXPECT_EQ(http_.CurrentResponse().ContentLength(), 5);
  http_.CloseConnection(true);
  TMemoryStream body;
  http_.RequestGet(nginx_.Url("/a.txt"), &body);
  EXPECT_EQ(Text(body), "alpha");
  EXPECT_TRUE(tls_.SessionReused());
  // "$connection $ssl_protocol $ssl_cipher $ssl_session_reused": the second line says "r". nginx
  // writes a line after its answer has gone, so the test waits for it.
  std::string log = nginx_.TlsLog();
  for (int i = 0; i < 200 && std::count(log.begin(), log.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = nginx_.TlsLog();
  }
  EXPECT_NE(log.find(" r\n"), std::string::npos) << log;
}

TEST_F(HttpsTest, AHostNameOutsideAsciiIsSecuredAndCheckedAsItsALabel) {
  // "localhost" in full-width letters: IDNA maps it to the name the certificate carries, which
  // the server name and the host check then use.
  nginx_.WriteFile("/idn.txt", "checked");
  TMemoryStream body;
  http_.RequestGet("https://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c"
                   "\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:" +
                       std::to_string(nginx_.Port()) + "/idn.txt",
                   &body);
  EXPECT_EQ(Text(body), "checked");
  EXPECT_EQ(http_.CurrentUrl().Host(), "localhost");
}

TEST_F(HttpsTest, SecureCookiesGoOnlyOverASecuredConnection) {
  NginxServer plain({.serverConfig = "location = /cookies { return 200 \"[$http_cookie]\"; }"});
  TMemoryStream set;
  http_.RequestGet(nginx_.Url("/set-cookies"), &set);
  {
    TMemoryStream echo;
    http_.RequestGet(nginx_.Url("/cookies"), &echo);
    EXPECT_NE(Text(echo).find("secret=1"), std::string::npos) << Text(echo);
    EXPECT_NE(Text(echo).find("open=2"), std::string::npos) << Text(echo);
  }
  {
    // The same host name over plain http: the Secure cookie stays at home.
    TMemoryStream echo;
    http_.RequestGet("http://localhost:" + std::to_string(plain.Port()) + "/cookies", &echo);
    EXPECT_EQ(Text(echo), "[open=2]");
  }
}

TEST_F(HttpsTest, RedirectsBetweenHttpAndHttpsAreFollowed) {
  NginxServer plain({.serverConfig = "location = /go { return 302 $arg_to; }"});
  plain.WriteFile("/plain.txt", "plain body");
  nginx_.WriteFile("/secure.txt", "secure body");
  http_.SetHandleRedirects(true);
  {
    TMemoryStream body;
    http_.RequestGet(plain.Url("/go?to=" + nginx_.Url("/secure.txt")), &body);
    EXPECT_EQ(Text(body), "secure body");
    EXPECT_TRUE(tls_.Secured());
  }
  {
    TMemoryStream body;
    http_.RequestGet(nginx_.Url("/go?to=" + plain.Url("/plain.txt")), &body);
    EXPECT_EQ(Text(body), "plain body");
    EXPECT_FALSE(tls_.Secured());
    EXPECT_TRUE(tls_.PassThrough());
  }
}

TEST_F(HttpsTest, AConnectionNeverChangesItsRouteOnTheSamePort) {
  // A plain server and then "https" to the same host and port: the kept plain connection is not
  // secured in the middle; a new connection is opened for the handshake (which a plain server
  // cannot complete).
  TestServer server([](TestConnection& c) {
    for (;;) {
      const std::string request = c.ReadRequest(3000);
      if (request.empty() || !c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "plain"))) return;
    }
  });
  TMemoryStream body;
  tls_.SetConnectTimeout(3000);
  http_.RequestGet("http://127.0.0.1:" + std::to_string(server.Port()) + "/", &body);
  EXPECT_EQ(Text(body), "plain");
  EXPECT_THROW(http_.RequestGet("https://127.0.0.1:" + std::to_string(server.Port()) + "/", &body),
               EIdTlsError);
  EXPECT_EQ(server.ConnectionCount(), 2);
  EXPECT_EQ(server.Requests().size(), 1u);

  // And a secured connection is not used in plain text: "http" to the TLS port opens its own.
  TlsFront front(server.Port(), {.certFile = cert_.certFile, .keyFile = cert_.keyFile});
  TMemoryStream secured;
  http_.RequestGet(front.Url("/"), &secured);
  EXPECT_EQ(Text(secured), "plain");
  TMemoryStream wrong;
  EXPECT_ANY_THROW(http_.RequestGet("http://localhost:" + std::to_string(front.Port()) + "/", &wrong));
  EXPECT_EQ(front.Handshakes(), 1);
  EXPECT_EQ(server.Requests().size(), 2u) << "the plain request went through the secured connection";
}

// A "Connection: close" the caller sets goes out on a secured route as on a plain one, and stays
// for later requests: each request has a connection of its own.
TEST_F(HttpsTest, ACallersConnectionCloseIsSentOnEverySecuredRequest) {
  TestServer server([](TestConnection& c) {
    for (;;) {
      const std::string request = c.ReadRequest(3000);
      if (request.empty() || !c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "secured"))) return;
    }
  });
  TlsFront front(server.Port(), {.certFile = cert_.certFile, .keyFile = cert_.keyFile});
  http_.Request().SetConnection("close");
  for (int i = 0; i < 3; ++i) {
    TMemoryStream body;
    http_.RequestGet(front.Url("/" + std::to_string(i)), &body);
    EXPECT_EQ(Text(body), "secured");
  }
  EXPECT_EQ(http_.Request().Connection(), "close");
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const std::string& request : requests) {
    EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos) << request;
  }
  EXPECT_EQ(server.ConnectionCount(), 3);
  EXPECT_EQ(front.Handshakes(), 3);
}

// A tunnel kept for the next request is checked like any kept connection: when the origin has
// closed it meanwhile (its idle timer), the next request opens a new "CONNECT" instead of failing
// with "Connection Closed Gracefully.".
TEST_F(HttpsTest, AKeptTunnelThatWasClosedIsOpenedAgain) {
  TestServer origin([](TestConnection& c) {
    const std::string request = c.ReadRequest(5000);
    if (request.empty()) return;
    if (c.Index() == 0) {
      // An answer that allows reuse, then (once the client has taken it) the close of an idle
      // timer.
      c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "one"));
      c.Pause(300);
      c.Close();
      return;
    }
    c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "two"));
    c.WaitForPeerClose(5000);
  });
  TlsFront front(origin.Port(), {.certFile = cert_.certFile, .keyFile = cert_.keyFile});
  ProxyServer proxy;
  http_.ProxyParams().SetProxyServer("127.0.0.1");
  http_.ProxyParams().SetProxyPort(proxy.Port());
  TMemoryStream first;
  ASSERT_NO_THROW(http_.RequestGet(front.Url("/one"), &first));
  EXPECT_EQ(Text(first), "one");
  // The close has come through the front and the proxy once the socket is readable (or the client
  // has noticed it already).
  for (int i = 0; i < 100; ++i) {
    try {
      if (!tls_.SocketHandle()->HasSocket() || tls_.SocketHandle()->AwaitReadable(50)) break;
    } catch (const EIdException&) {
      break;
    }
  }
  TMemoryStream second;
  EXPECT_NO_THROW(http_.RequestGet(front.Url("/two"), &second));
  EXPECT_EQ(Text(second), "two");
  EXPECT_EQ(proxy.CountRequests("CONNECT"), 2) << proxy.Log();
  EXPECT_EQ(origin.ConnectionCount(), 2);
}

TEST_F(HttpsTest, ACertificateFailureRaisesAndLeavesNoConnection) {
  TestCertificates stranger;
  tls_.SetCAFile(stranger.CaFile());
  TMemoryStream body;
  try {
    http_.RequestGet(nginx_.Url("/"), &body);
    FAIL() << "an untrusted certificate was accepted";
  } catch (const EIdTlsVerifyError& e) {
    EXPECT_EQ(e.Message(),
              "TLS: certificate verify failed for localhost: unable to get local issuer certificate");
  }
  EXPECT_FALSE(http_.IsConnected());
  // The IP literal is checked against the certificate's IP name.
  tls_.SetCAFile(certs_.CaFile());
  nginx_.WriteFile("/ip.txt", "by address");
  http_.RequestGet("https://127.0.0.1:" + std::to_string(nginx_.Port()) + "/ip.txt", &body);
  EXPECT_EQ(Text(body), "by address");
}

TEST_F(HttpsTest, HttpsThroughAForwardProxyUsesOneTunnelPerOrigin) {
  ProxyServer proxy;
  nginx_.WriteFile("/one.txt", "first");
  nginx_.WriteFile("/two.txt", "second");
  http_.ProxyParams().SetProxyServer("127.0.0.1");
  http_.ProxyParams().SetProxyPort(proxy.Port());
  {
    TMemoryStream a;
    TMemoryStream b;
    http_.RequestGet(nginx_.Url("/one.txt"), &a);
    http_.RequestGet(nginx_.Url("/two.txt"), &b);
    EXPECT_EQ(Text(a), "first");
    EXPECT_EQ(Text(b), "second");
    EXPECT_EQ(proxy.CountRequests("CONNECT"), 1) << proxy.Log();
    EXPECT_EQ(Connections(nginx_.AccessLog()).size(), 1u);
    // The request inside the tunnel names the path only, as to the origin itself.
    EXPECT_NE(AccessLogWith(nginx_, "\"GET /two.txt HTTP/1.1\"").find("\"GET /two.txt HTTP/1.1\""),
              std::string::npos);
  }
  {
    // Another origin (the same server by its address) gets a tunnel of its own.
    TMemoryStream c;
    http_.RequestGet("https://127.0.0.1:" + std::to_string(nginx_.Port()) + "/one.txt", &c);
    EXPECT_EQ(Text(c), "first");
    EXPECT_EQ(proxy.CountRequests("CONNECT"), 2) << proxy.Log();
  }
  {
    // A plain URL through the same proxy: the tunnel is closed, the proxy gets the request itself.
    NginxServer plain;
    plain.WriteFile("/p.txt", "plain via proxy");
    TMemoryStream d;
    http_.RequestGet(plain.Url("/p.txt"), &d);
    EXPECT_EQ(Text(d), "plain via proxy");
    EXPECT_EQ(proxy.CountRequests("GET"), 1) << proxy.Log();
    EXPECT_FALSE(tls_.Secured());
  }
}

TEST_F(HttpsTest, ABodyReadUntilTheCloseFailsWhenTheStreamIsCutWithoutCloseNotify) {
  struct Case {
    const char* name;
    std::string response;
    bool closeNotify;
    std::string failure;  // the class raised; empty: none
  };
  const Case cases[] = {
      {"until the close, cut", "HTTP/1.1 200 OK\r\n\r\nall of it?", false, "EIdTlsTruncated"},
      {"until the close, with close_notify", "HTTP/1.1 200 OK\r\n\r\nall of it?", true, ""},
      // A body of known length that came whole is whole, however the stream ends after it.
      {"known length, cut after it", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nall of it?", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](TestConnection& connection) {
      connection.ReadRequest();
      connection.Send(c.response);
      connection.Close();
    });
    TlsFront front(server.Port(), {.certFile = cert_.certFile, .keyFile = cert_.keyFile, .closeNotify = c.closeNotify});
    TMemoryStream body;
    std::string failure;
    try {
      http_.RequestGet(front.Url("/"), &body);
    } catch (const EIdException& e) {
      failure = e.ClassName();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(Text(body), "all of it?");
    EXPECT_FALSE(http_.IsConnected());
  }
}

// A client left at its defaults speaks https: it makes and owns a TLS handler that checks the
// chain against the system's store (here the test's authority, through SSL_CERT_FILE, which
// OpenSSL reads for that store) and the host against the certificate.
TEST(HttpsDefaultsTest, AClientWithoutAHandlerMakesAVerifyingTlsHandlerForItsFirstHttpsUrl) {
  TestCertificates certs;
  const TestCertificates::Issued cert = certs.Issue("nginx");  // names localhost only
  NginxServer nginx({.tlsCertFile = cert.certFile, .tlsKeyFile = cert.keyFile});
  NginxServer plain;
  nginx.WriteFile("/a.txt", "secure");
  plain.WriteFile("/p.txt", "plain");
  ::setenv("SSL_CERT_FILE", certs.CaFile().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("SSL_CERT_FILE"); }
  } unset;
  struct Case {
    const char* name;
    bool plainFirst;  // an "http" URL first: the client has made its own plain handler
  };
  for (const Case& c : {Case{"no handler yet", false}, Case{"after an http URL", true}}) {
    SCOPED_TRACE(c.name);
    TIdHTTP http;
    http.SetReadTimeout(10000);
    if (c.plainFirst) {
      TMemoryStream body;
      http.RequestGet(plain.Url("/p.txt"), &body);
      EXPECT_EQ(Text(body), "plain");
      EXPECT_EQ(dynamic_cast<TIdTlsIOHandler*>(http.IOHandler()), nullptr);
    }
    TMemoryStream body;
    http.RequestGet(nginx.Url("/a.txt"), &body);
    EXPECT_EQ(Text(body), "secure");
    auto* tls = dynamic_cast<TIdTlsIOHandler*>(http.IOHandler());
    ASSERT_NE(tls, nullptr);
    EXPECT_TRUE(http.OwnsHandler());
    EXPECT_TRUE(tls->VerifyPeer());
    EXPECT_TRUE(tls->Secured());
    // The host is checked: the certificate does not name 127.0.0.1.
    TMemoryStream refused;
    try {
      http.RequestGet("https://127.0.0.1:" + std::to_string(nginx.Port()) + "/a.txt", &refused);
      ADD_FAILURE() << "a certificate for another host was accepted";
    } catch (const EIdTlsVerifyError& e) {
      EXPECT_EQ(e.Message(), "TLS: certificate verify failed for 127.0.0.1: IP address mismatch");
    }
    // The client goes on with http and https alike (a failed open gives its own handler up: the
    // next https URL makes another).
    TMemoryStream again;
    http.RequestGet(plain.Url("/p.txt"), &again);
    EXPECT_EQ(Text(again), "plain");
    TMemoryStream secureAgain;
    http.RequestGet(nginx.Url("/a.txt"), &secureAgain);
    EXPECT_EQ(Text(secureAgain), "secure");
  }
  {
    SCOPED_TRACE("a plain handler of the caller's");
    TIdIOHandlerStack stack;
    TIdHTTP http;
    http.SetIOHandler(&stack);
    TMemoryStream body;
    EXPECT_THROW(http.RequestGet(nginx.Url("/a.txt"), &body), EIdIOHandlerPropInvalid);
    EXPECT_EQ(http.IOHandler(), &stack);
  }
}

// One port on 127.0.0.1 and [::1] whose certificate names localhost and 127.0.0.1 but not ::1.
// However the client gets from one address to the other (a redirect, or one client asked for
// both in turn) and whatever its route, the session made with 127.0.0.1 never lets [::1] past
// the check that fails.
TEST(HttpsSessionTest, ASessionMadeForOneHostNeverCarriesAnotherPastItsCheck) {
  TestCertificates certs;
  const TestCertificates::Issued cert =
      certs.Issue("v4", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  NginxServer nginx({.serverConfig = "location = /r { return 302 https://[::1]:$server_port/file; }",
                     .tlsCertFile = cert.certFile,
                     .tlsKeyFile = cert.keyFile,
                     .alsoIPv6 = true});
  nginx.WriteFile("/file", "the file");
  ProxyServer proxy;
  const std::string v4 = "https://127.0.0.1:" + std::to_string(nginx.Port());
  const std::string v6 = "https://[::1]:" + std::to_string(nginx.Port());
  struct Case {
    const char* name;
    bool proxy;
    bool redirect;  // false: one client asks for the two URLs in turn
  };
  const Case cases[] = {
      {.name = "a redirect, direct", .proxy = false, .redirect = true},
      {.name = "in turn, direct", .proxy = false, .redirect = false},
      {.name = "a redirect, through CONNECT", .proxy = true, .redirect = true},
      {.name = "in turn, through CONNECT", .proxy = true, .redirect = false},
  };
  int fetched = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdTlsIOHandler tls;
    tls.SetCAFile(certs.CaFile());
    tls.SetReadTimeout(10000);
    // Without DualStack: the proxy at 127.0.0.1 is reached over IPv4 while the URL's host is an
    // IPv6 literal.
    TIdHTTP http;
    http.SetIOHandler(&tls);
    http.SetHandleRedirects(true);
    if (c.proxy) {
      http.ProxyParams().SetProxyServer("127.0.0.1");
      http.ProxyParams().SetProxyPort(proxy.Port());
    }
    TMemoryStream body;
    if (!c.redirect) {
      http.RequestGet(v4 + "/file", &body);
      EXPECT_EQ(Text(body), "the file");
      ++fetched;
    }
    try {
      http.RequestGet(c.redirect ? v4 + "/r" : v6 + "/file", &body);
      ADD_FAILURE() << "[::1] was taken for a host the certificate names";
    } catch (const EIdTlsVerifyError& e) {
      EXPECT_EQ(e.Message(), "TLS: certificate verify failed for ::1: IP address mismatch");
    } catch (const EIdException& e) {
      ADD_FAILURE() << e.ClassName() << ": " << e.Message();
    }
    EXPECT_FALSE(http.IsConnected());
  }
  // Only the requests to 127.0.0.1 were answered (nginx writes each line after its answer).
  auto count = [](const std::string& log, const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  std::string log = nginx.AccessLog();
  for (int i = 0; i < 200 && count(log, "\n") < static_cast<size_t>(fetched + 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = nginx.AccessLog();
  }
  EXPECT_EQ(count(log, "\"GET /file "), static_cast<size_t>(fetched)) << log;
  EXPECT_EQ(count(log, "\"GET /r "), 2u) << log;
  EXPECT_EQ(proxy.CountRequests("CONNECT"), 4) << proxy.Log();
}

TEST(HttpsSessionTest, ARedirectToAnotherAddressOfTheInProcessServerIsChecked) {
  TestCertificates certs;
  const TestCertificates::Issued cert =
      certs.Issue("v4", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  std::atomic<uint16_t> frontPort{0};
  TestServer server([&frontPort](TestConnection& c) {
    for (;;) {
      const std::string request = c.ReadRequest(3000);
      if (request.empty()) return;
      const std::string answer =
          request.rfind("GET /r ", 0) == 0
              ? TestServer::Response("HTTP/1.1 302 Found",
                                     {"Location: https://[::1]:" + std::to_string(frontPort.load()) + "/file"}, "")
              : TestServer::Response("HTTP/1.1 200 OK", {}, "the file");
      if (!c.Send(answer)) return;
    }
  });
  TlsFront front(server.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile, .alsoIPv6 = true});
  frontPort = front.Port();
  TIdTlsIOHandler tls;
  tls.SetCAFile(certs.CaFile());
  tls.SetReadTimeout(10000);
  TIdHTTP http;
  http.SetIOHandler(&tls);
  http.SetHandleRedirects(true);
  TMemoryStream body;
  // Twice: the second time the client holds a session for 127.0.0.1 from the start.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    try {
      http.RequestGet(front.Url("/r", "127.0.0.1"), &body);
      ADD_FAILURE() << "[::1] was taken for a host the certificate names";
    } catch (const EIdTlsVerifyError& e) {
      EXPECT_EQ(e.Message(), "TLS: certificate verify failed for ::1: IP address mismatch");
    }
  }
  EXPECT_EQ(front.Handshakes(), 2) << "only the handshakes with 127.0.0.1 complete";
  EXPECT_EQ(front.Resumed(), 1);
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A server that closes every connection after its answer (nginx with keepalive_timeout 0) ends
// each with close_notify: every connection after the first resumes the session.
TEST(HttpsSessionTest, SessionsResumeAcrossConnectionsThatTheServerClosesInOrder) {
  TestCertificates certs;
  const TestCertificates::Issued cert = certs.Issue("nginx");
  NginxServer nginx({.serverConfig = "keepalive_timeout 0;", .tlsCertFile = cert.certFile, .tlsKeyFile = cert.keyFile});
  nginx.WriteFile("/a.txt", "alpha");
  TIdTlsIOHandler tls;
  tls.SetCAFile(certs.CaFile());
  tls.SetReadTimeout(10000);
  TIdHTTP http;
  http.SetIOHandler(&tls);
  constexpr int kConnections = 40;
  for (int i = 0; i < kConnections; ++i) {
    TMemoryStream body;
    http.RequestGet(nginx.Url("/a.txt"), &body);
    ASSERT_EQ(Text(body), "alpha");
  }
  // "$connection $ssl_protocol $ssl_cipher $ssl_session_reused", written after each answer.
  std::string log = nginx.TlsLog();
  for (int i = 0; i < 200 && std::count(log.begin(), log.end(), '\n') < kConnections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = nginx.TlsLog();
  }
  EXPECT_EQ(Connections(log).size(), static_cast<size_t>(kConnections));
  size_t resumed = 0;
  for (size_t at = log.find(" r\n"); at != std::string::npos; at = log.find(" r\n", at + 1)) ++resumed;
  EXPECT_EQ(resumed, static_cast<size_t>(kConnections - 1)) << log;
}

}  // namespace

