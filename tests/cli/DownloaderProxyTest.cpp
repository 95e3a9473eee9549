// Downloads through real proxies: tinyproxy for HTTP (from --proxy and from the environment, with
// credentials) and dante for SOCKS 5.

#include <gtest/gtest.h>

#include <string>

#include "cli/Downloader.h"
#include "tests/cli/DownloadFixture.h"
#include "tests/cli/ProxyDaemon.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"

namespace quill::cli {
namespace {

using quill::test::NginxServer;
using namespace quill::cli::test;

TEST_F(DownloadTest, ThroughAnHttpProxyFromTheOptionsAndTheEnvironment) {
  if (!ProxyDaemon::Available(ProxyDaemon::Kind::kHttp)) GTEST_SKIP() << "tinyproxy is not installed";
  NginxServer nginx;
  const uint64_t digest = nginx.WriteLargeFile("via.bin", 700000);
  ProxyDaemon proxy(ProxyDaemon::Kind::kHttp, "alice", "s3cret");

  TOptions options;
  options.url = nginx.Url("/via.bin");
  options.tries = 1;
  options.hasProxy = true;
  options.proxy = "http://alice:s3cret@" + proxy.Address();
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "via.bin").string()), digest);
  // The request reached nginx from the proxy, in absolute form.
  EXPECT_NE(proxy.Log().find("GET " + nginx.Url("/via.bin")), std::string::npos) << proxy.Log();

  // Wrong credentials: the proxy refuses, and the password is never printed.
  options.proxy = "http://alice:wrong-one@" + proxy.Address();
  EXPECT_EQ(Run(options), kExitHttp) << messages_;
  EXPECT_EQ(messages_.find("wrong-one"), std::string::npos) << messages_;

  // The same from http_proxy; no_proxy sends the host past it.
  fs::remove(dir_ / "via.bin");
  TOptions plain;
  plain.url = nginx.Url("/via.bin");
  plain.tries = 1;
  environment_["http_proxy"] = "http://alice:s3cret@" + proxy.Address();
  const std::size_t logged = proxy.Log().size();
  ASSERT_EQ(Run(plain), kExitOk) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "via.bin").string()), digest);
  EXPECT_NE(proxy.Log().find("via.bin", logged), std::string::npos) << proxy.Log();

  fs::remove(dir_ / "via.bin");
  environment_["no_proxy"] = "localhost,127.0.0.1";
  const std::size_t before = proxy.Log().size();
  ASSERT_EQ(Run(plain), kExitOk) << messages_;
  EXPECT_EQ(proxy.Log().find("via.bin", before), std::string::npos) << proxy.Log();

  // --noproxy replaces no_proxy; --proxy '' turns the proxy off.
  fs::remove(dir_ / "via.bin");
  plain.hasNoProxy = true;
  plain.noProxy = "elsewhere.lan";
  ASSERT_EQ(Run(plain), kExitOk) << messages_;
  EXPECT_NE(proxy.Log().find("via.bin", before), std::string::npos) << proxy.Log();
  const std::size_t last = proxy.Log().size();
  fs::remove(dir_ / "via.bin");
  plain.hasProxy = true;
  plain.proxy = "";
  ASSERT_EQ(Run(plain), kExitOk) << messages_;
  EXPECT_EQ(proxy.Log().find("via.bin", last), std::string::npos) << proxy.Log();
}

TEST_F(DownloadTest, HttpsThroughAnHttpProxyTunnel) {
  if (!ProxyDaemon::Available(ProxyDaemon::Kind::kHttp)) GTEST_SKIP() << "tinyproxy is not installed";
  quill::test::TestCertificates certs;
  const quill::test::TestCertificates::Issued cert = certs.Issue("localhost");
  NginxServer secure({.tlsCertFile = cert.certFile, .tlsKeyFile = cert.keyFile});
  const uint64_t digest = secure.WriteLargeFile("tunnel.bin", 400000);
  ProxyDaemon proxy(ProxyDaemon::Kind::kHttp);

  // https_proxy (not http_proxy) is the proxy of an https URL; the proxy sees a CONNECT only.
  environment_["http_proxy"] = "http://127.0.0.1:1";
  environment_["HTTPS_PROXY"] = "http://" + proxy.Address();
  TOptions options;
  options.url = secure.Url("/tunnel.bin");
  options.caFile = certs.CaFile();
  options.tries = 1;
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "tunnel.bin").string()), digest);
  EXPECT_NE(proxy.Log().find("CONNECT localhost:" + std::to_string(secure.Port())), std::string::npos)
      << proxy.Log();
  EXPECT_EQ(proxy.Log().find("tunnel.bin"), std::string::npos) << proxy.Log();
}

TEST_F(DownloadTest, ThroughASocks5Proxy) {
  if (!ProxyDaemon::Available(ProxyDaemon::Kind::kSocks5)) GTEST_SKIP() << "dante is not installed";
  NginxServer nginx;
  const uint64_t digest = nginx.WriteLargeFile("socks.bin", 500000);
  ProxyDaemon socks(ProxyDaemon::Kind::kSocks5);

  TOptions options;
  options.url = nginx.Url("/socks.bin");
  options.tries = 1;
  options.socks5 = socks.Address();
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "socks.bin").string()), digest);
  EXPECT_NE(socks.Log().find(std::to_string(nginx.Port())), std::string::npos) << socks.Log();

  // The same from all_proxy, with the host name resolved by the proxy.
  fs::remove(dir_ / "socks.bin");
  TOptions plain;
  plain.url = "http://localhost:" + std::to_string(nginx.Port()) + "/socks.bin";
  plain.tries = 1;
  environment_["all_proxy"] = "socks5h://" + socks.Address();
  ASSERT_EQ(Run(plain), kExitOk) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "socks.bin").string()), digest);

  // A SOCKS proxy that is not there fails as a network error.
  plain.hasProxy = true;
  plain.proxy = "socks5://127.0.0.1:1";
  EXPECT_EQ(Run(plain), kExitNetwork) << messages_;
}

// A proxy that refuses an https URL's CONNECT: the message names the proxy and its answer, not
// "the server" (which was never reached).
TEST_F(DownloadTest, AProxysRefusalOfConnectNamesTheProxy) {
  struct Case {
    const char* name;
    std::string answer;
    const char* message;
  };
  const Case cases[] = {
      {.name = "407",
       .answer = quill::test::TestServer::Response("HTTP/1.1 407 Proxy Authentication Required",
                                                   {"Proxy-Authenticate: Basic realm=\"p\""}, "login"),
       .message = "the proxy answered 'HTTP/1.1 407 Proxy Authentication Required' (proxy 127.0.0.1:"},
      {.name = "502", .answer = quill::test::TestServer::Response("HTTP/1.1 502 Bad Gateway", {}, "no"),
       .message = "the proxy answered 'HTTP/1.1 502 Bad Gateway' (proxy 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quill::test::TestServer proxy(quill::test::TestServer::Answers([&](const std::string&) { return c.answer; }));
    TOptions options;
    options.url = "https://127.0.0.1:9/x.bin";
    options.tries = 1;
    options.hasProxy = true;
    options.proxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
    EXPECT_EQ(Run(options), kExitHttp) << messages_;
    EXPECT_NE(messages_.find(c.message), std::string::npos) << messages_;
    EXPECT_EQ(messages_.find("the server answered"), std::string::npos) << messages_;
    ASSERT_FALSE(proxy.Requests().empty());
    EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT 127.0.0.1:9 ", 0), 0u) << proxy.Requests()[0];
  }
}

}  // namespace
}  // namespace quill::cli
