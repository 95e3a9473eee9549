#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/ProxySettings.h"

namespace quill::cli {
namespace {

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
    return choice ? choice->Shown : "direct";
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
