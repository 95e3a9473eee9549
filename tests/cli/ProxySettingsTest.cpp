#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/ProxySettings.h"

namespace quill::cli {
namespace {

TEST(ProxySettings, ParsesProxyUrls) {
  struct Case {
    const char* text;
    bool ok;
    TProxyChoice::TKind kind;
    std::string host;
    int32_t port;
    std::string user;
    std::string password;
    std::string shown;
  };
  const Case cases[] = {
      {"proxy.lan:3128", true, TProxyChoice::kHttp, "proxy.lan", 3128, "", "", "http://proxy.lan:3128"},
      {"http://proxy.lan", true, TProxyChoice::kHttp, "proxy.lan", 1080, "", "", "http://proxy.lan:1080"},
      {"http://a%40b:p%3Aw@proxy:8080/", true, TProxyChoice::kHttp, "proxy", 8080, "a@b", "p:w",
       "http://proxy:8080"},
      {"socks5h://[::1]:1081", true, TProxyChoice::kSocks5, "::1", 1081, "", "", "socks5h://[::1]:1081"},
      {"SOCKS4A://s:9", true, TProxyChoice::kSocks4A, "s", 9, "", "", "socks4a://s:9"},
      {"https://proxy:443", false, TProxyChoice::kHttp, "", 0, "", "", ""},
      {"http://:8080", false, TProxyChoice::kHttp, "", 0, "", "", ""},
      {"http://proxy:99999", false, TProxyChoice::kHttp, "", 0, "", "", ""},
      {"http://proxy:80x", false, TProxyChoice::kHttp, "", 0, "", "", ""},
      {"http://[::1", false, TProxyChoice::kHttp, "", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto choice = ParseProxyUrl(c.text, error);
    ASSERT_EQ(choice.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(choice->kind, c.kind);
    EXPECT_EQ(choice->host, c.host);
    EXPECT_EQ(choice->port, c.port);
    EXPECT_EQ(choice->username, c.user);
    EXPECT_EQ(choice->password, c.password);
    EXPECT_EQ(choice->hasCredentials, !c.user.empty());
    // Credentials are never part of the name shown.
    EXPECT_EQ(choice->shown, c.shown);
  }
}

TEST(ProxySettings, NoProxyListsMatchAsCurlDoes) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.com.evil", false},
      {"*", "anything.at.all", true},
      {"a.lan, b.lan", "x.b.lan", true},
      {"a.lan b.lan", "b.lan", true},
      {"EXAMPLE.com", "www.Example.COM", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"", "example.com", false},
      {"*.example.com", "www.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.list << "' for " << c.host);
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.direct);
  }
}

TEST(ProxySettings, ChoosesFromTheOptionsThenTheEnvironment) {
  std::map<std::string, std::string> variables;
  const TEnvironment environment = [&](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
  auto choose = [&](const TOptions& options, const char* scheme, const char* host) -> std::string {
    std::optional<TProxyChoice> choice;
    std::string error;
    if (!ChooseProxy(options, scheme, host, environment, choice, error)) return "error: " + error;
    return choice ? choice->shown : "direct";
  };
  TOptions none;
  EXPECT_EQ(choose(none, "http", "h"), "direct");

  // curl reads http_proxy in lower case only.
  variables["HTTP_PROXY"] = "http://upper:1";
  EXPECT_EQ(choose(none, "http", "h"), "direct");
  variables["http_proxy"] = "http://lower:2";
  EXPECT_EQ(choose(none, "http", "h"), "http://lower:2");
  // https takes either case, and all_proxy is the fallback of both.
  EXPECT_EQ(choose(none, "https", "h"), "direct");
  variables["HTTPS_PROXY"] = "http://secure:3";
  EXPECT_EQ(choose(none, "https", "h"), "http://secure:3");
  variables["https_proxy"] = "http://secure-lower:4";
  EXPECT_EQ(choose(none, "https", "h"), "http://secure-lower:4");
  variables.erase("http_proxy");
  variables["ALL_PROXY"] = "socks5://all:5";
  EXPECT_EQ(choose(none, "http", "h"), "socks5://all:5");

  // no_proxy (either case) sends listed hosts direct; --noproxy replaces it.
  variables["NO_PROXY"] = "internal.lan";
  EXPECT_EQ(choose(none, "http", "db.internal.lan"), "direct");
  EXPECT_EQ(choose(none, "http", "h"), "socks5://all:5");
  TOptions noProxy;
  noProxy.hasNoProxy = true;
  noProxy.noProxy = "h";
  EXPECT_EQ(choose(noProxy, "http", "h"), "direct");
  EXPECT_EQ(choose(noProxy, "http", "db.internal.lan"), "socks5://all:5");

  // --proxy wins over the environment; an empty one means none at all.
  TOptions given;
  given.hasProxy = true;
  given.proxy = "http://given:6";
  EXPECT_EQ(choose(given, "http", "h"), "http://given:6");
  given.proxy = "";
  EXPECT_EQ(choose(given, "http", "h"), "direct");
  TOptions socks;
  socks.socks5 = "s:1080";
  EXPECT_EQ(choose(socks, "http", "h"), "socks5://s:1080");

  // Settings that cannot be used are errors, never a silent direct connection.
  given.proxy = "ftp://odd:7";
  EXPECT_EQ(choose(given, "http", "h").rfind("error: ftp proxies", 0), 0u);
  socks.hasProxy = true;
  socks.proxy = "http://p:1";
  EXPECT_EQ(choose(socks, "http", "h").rfind("error: --proxy and --socks5", 0), 0u);
  variables["ALL_PROXY"] = "gopher://x:1";
  EXPECT_EQ(choose(none, "http", "h").rfind("error:", 0), 0u);
}

}  // namespace
}  // namespace quill::cli
