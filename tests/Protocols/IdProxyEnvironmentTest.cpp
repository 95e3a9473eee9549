// Tests of the proxy rules of the environment and TIdHTTP's ProxyFromEnvironment.

#include "Protocols/IdProxyEnvironment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"
#include "tests/support/TestServer.h"

namespace quill {
namespace {

using quill::test::TestServer;

TEST(IdProxyEnvironment, ParsesProxyUrls) {
  struct Case {
    const char* text;
    bool ok;
    TIdProxyKind kind;
    std::string host;
    int32_t port;
    std::string user;
    std::string password;
    std::string shown;
  };
  const Case cases[] = {
      {"proxy.lan:3128", true, pkHttp, "proxy.lan", 3128, "", "", "http://proxy.lan:3128"},
      {"http://proxy.lan", true, pkHttp, "proxy.lan", 1080, "", "", "http://proxy.lan:1080"},
      {"http://a%40b:p%3Aw@proxy:8080/", true, pkHttp, "proxy", 8080, "a@b", "p:w",
       "http://proxy:8080"},
      {"socks5h://[::1]:1081", true, pkSocks5, "::1", 1081, "", "", "socks5h://[::1]:1081"},
      {"SOCKS4A://s:9", true, pkSocks4A, "s", 9, "", "", "socks4a://s:9"},
      {"https://proxy:443", false, pkHttp, "", 0, "", "", ""},
      {"http://:8080", false, pkHttp, "", 0, "", "", ""},
      {"http://proxy:99999", false, pkHttp, "", 0, "", "", ""},
      {"http://proxy:80x", false, pkHttp, "", 0, "", "", ""},
      {"http://[::1", false, pkHttp, "", 0, "", "", ""},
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
    EXPECT_EQ(choice->Kind, c.kind);
    EXPECT_EQ(choice->Host, c.host);
    EXPECT_EQ(choice->Port, c.port);
    EXPECT_EQ(choice->Username, c.user);
    EXPECT_EQ(choice->Password, c.password);
    EXPECT_EQ(choice->HasCredentials, !c.user.empty());
    // Credentials are never part of the name shown.
    EXPECT_EQ(choice->Shown, c.shown);
  }
}

TEST(IdProxyEnvironment, NoProxyListsMatchAsCurlDoes) {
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
      // Address ranges, as libcurl 7.86 reads them.
      {"127.0.0.0/8", "127.1.2.3", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.0.0.0/8, 192.168.0.0/16", "192.168.44.7", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4/33", "1.2.3.4", false},
      {"1.2.3.4/x", "1.2.3.4", false},
      {"127.0.0.0/8", "localhost", false},
      {"127.0.0.0/8", "::1", false},
      {"::1/128", "[::1]", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"[2001:db8::]/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"0::1", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.list << "' for " << c.host);
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.direct);
  }
}

using TVariables = std::map<std::string, std::string>;

TIdEnvironmentLookup LookupIn(const TVariables& variables) {
  return [&variables](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

TEST(IdProxyEnvironment, ReadsTheVariablesAsLibcurlDoes) {
  struct Case {
    const char* name;
    TVariables variables;
    const char* scheme;
    const char* host;
    std::string expected;  // the proxy shown, "direct" or "error"
  };
  const Case cases[] = {
      {.name = "nothing set", .variables = {}, .scheme = "http", .host = "h", .expected = "direct"},
      {.name = "HTTP_PROXY is not read (httpoxy)", .variables = {{"HTTP_PROXY", "http://upper:1"}},
       .scheme = "http", .host = "h", .expected = "direct"},
      {.name = "http_proxy", .variables = {{"http_proxy", "lower:2"}}, .scheme = "HTTP", .host = "h",
       .expected = "http://lower:2"},
      {.name = "http_proxy is not for https", .variables = {{"http_proxy", "lower:2"}},
       .scheme = "https", .host = "h", .expected = "direct"},
      {.name = "HTTPS_PROXY", .variables = {{"HTTPS_PROXY", "http://s:3"}}, .scheme = "https",
       .host = "h", .expected = "http://s:3"},
      {.name = "https_proxy first",
       .variables = {{"HTTPS_PROXY", "http://s:3"}, {"https_proxy", "http://t:4"}},
       .scheme = "https", .host = "h", .expected = "http://t:4"},
      {.name = "all_proxy as the fall-back", .variables = {{"ALL_PROXY", "socks5://a:5"}},
       .scheme = "http", .host = "h", .expected = "socks5://a:5"},
      {.name = "empty counts as unset", .variables = {{"http_proxy", ""}, {"all_proxy", "b:6"}},
       .scheme = "http", .host = "h", .expected = "http://b:6"},
      {.name = "no_proxy", .variables = {{"http_proxy", "p:7"}, {"no_proxy", "internal.lan"}},
       .scheme = "http", .host = "db.internal.lan", .expected = "direct"},
      {.name = "NO_PROXY with a range", .variables = {{"http_proxy", "p:7"}, {"NO_PROXY", "10.0.0.0/8"}},
       .scheme = "http", .host = "10.9.8.7", .expected = "direct"},
      {.name = "no_proxy names another host", .variables = {{"http_proxy", "p:7"}, {"no_proxy", "x"}},
       .scheme = "http", .host = "h", .expected = "http://p:7"},
      {.name = "an unusable proxy is an error", .variables = {{"http_proxy", "gopher://g:8"}},
       .scheme = "http", .host = "h", .expected = "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TIdProxyAddress> choice;
    std::string error;
    const bool ok = ProxyFromEnvironment(c.scheme, c.host, LookupIn(c.variables), choice, error);
    EXPECT_EQ(!ok ? "error" : choice ? choice->Shown : "direct", c.expected) << error;
  }
}

// A scripted forward proxy that answers itself with the request line it was given.
TestServer::Handler AnsweringProxy() {
  return TestServer::Answers([](const std::string& request) {
    return TestServer::Response("HTTP/1.1 200 OK", {},
                                "proxied: " + request.substr(0, request.find("\r\n")));
  });
}

TEST(IdProxyEnvironment, TheClientTakesTheProxyOnlyWhenAskedAndHonoursNoProxy) {
  TestServer proxy(AnsweringProxy());
  TestServer origin(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 200 OK", {}, "direct");
  }));
  TVariables variables{{"http_proxy", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port())}};
  const std::string url = origin.Url("/page");

  TIdHTTP http;
  http.SetProxyEnvironment(LookupIn(variables));
  auto get = [&](const std::string& target) {
    TStringStream body;
    http.RequestGet(target, &body);
    return body.DataString();
  };
  // Off by default: the variables are not read.
  EXPECT_EQ(get(url), "direct");
  http.SetProxyFromEnvironment(true);
  EXPECT_EQ(get(url), "proxied: GET " + url + " HTTP/1.1");
  const std::vector<std::string> seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // Credentials of the proxy URL go to the proxy as Basic at once ("user:p@ss").
  EXPECT_NE(seen[0].find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << seen[0];

  // A range in no_proxy sends the loopback origin direct, and the proxy's credentials stay home.
  variables["no_proxy"] = "127.0.0.0/8";
  EXPECT_EQ(get(url), "direct");
  EXPECT_EQ(origin.Requests().back().find("Proxy-Authorization"), std::string::npos);
  variables.erase("no_proxy");
  EXPECT_EQ(get(url), "proxied: GET " + url + " HTTP/1.1");

  // A proxy the caller sets wins over the environment.
  TestServer own(AnsweringProxy());
  http.ProxyParams().SetProxyServer("127.0.0.1");
  http.ProxyParams().SetProxyPort(own.Port());
  get(url);
  EXPECT_EQ(own.Requests().size(), 1u);
}

TEST(IdProxyEnvironment, AVariableTheClientCannotUseFailsBeforeAnythingIsSent) {
  TestServer origin(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 200 OK", {}, "direct");
  }));
  struct Case {
    const char* name;
    const char* proxy;
    const char* message;
  };
  const Case cases[] = {
      {.name = "a scheme no one speaks", .proxy = "gopher://g:70",
       .message = "The environment's proxy: gopher proxies are not supported"},
      {.name = "a SOCKS proxy", .proxy = "socks5://127.0.0.1:1080",
       .message = "The environment's proxy socks5://127.0.0.1:1080 is not an http proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVariables variables{{"http_proxy", c.proxy}};
    TIdHTTP http;
    http.SetProxyFromEnvironment(true);
    http.SetProxyEnvironment(LookupIn(variables));
    TStringStream body;
    try {
      http.RequestGet(origin.Url("/"), &body);
      ADD_FAILURE() << "no error";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << e.Message();
    }
    EXPECT_TRUE(origin.Requests().empty());
  }
}

}  // namespace
}  // namespace quill
