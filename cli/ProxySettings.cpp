#include "cli/ProxySettings.h"

#include <cctype>

#include "Core/IdIOHandlerSocket.h"
#include "Core/IdSocks.h"
#include "Protocols/IdHTTP.h"
#include "System/IdSys.h"
#include "cli/UrlInput.h"

namespace quill::cli {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

const char* Lookup(const TEnvironment& environment, const char* name) {
  if (!environment) return nullptr;
  const char* value = environment(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::optional<TProxyChoice> ParseProxyUrl(std::string_view text, std::string& error) {
  TProxyChoice choice;
  std::string rest(Trim(text));
  std::string scheme = "http";
  if (const auto sep = rest.find("://"); sep != std::string::npos) {
    scheme = Lower(rest.substr(0, sep));
    rest.erase(0, sep + 3);
  }
  if (scheme == "http") {
    choice.kind = TProxyChoice::kHttp;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    choice.kind = TProxyChoice::kSocks5;
  } else if (scheme == "socks4") {
    choice.kind = TProxyChoice::kSocks4;
  } else if (scheme == "socks4a") {
    choice.kind = TProxyChoice::kSocks4A;
  } else {
    error = FormatEnglish("%s proxies are not supported (http, socks4, socks4a, socks5)", scheme);
    return std::nullopt;
  }
  // Only the authority counts: a path after it ("http://proxy:3128/") is ignored.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    const auto colon = userInfo.find(':');
    choice.hasCredentials = true;
    choice.username = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string::npos) choice.password = PercentDecode(userInfo.substr(colon + 1));
    rest.erase(0, at + 1);
  }
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      error = "the proxy's IPv6 address lacks its ']'";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        error = "the proxy URL has text after its host";
        return std::nullopt;
      }
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) {
    error = "the proxy URL names no host";
    return std::nullopt;
  }
  if (!port.empty()) {
    int64_t number = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || number > 65535) {
        number = -1;
        break;
      }
      number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) {
      error = FormatEnglish("the proxy's port '%s' is not a port number", port);
      return std::nullopt;
    }
    choice.port = static_cast<int32_t>(number);
  }
  choice.host = host;
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  choice.shown = FormatEnglish("%s://%s:%d", scheme, shownHost, choice.port);
  return choice;
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::string name = Lower(StripBrackets(host));
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", i), list.size());
    std::string entry = Lower(list.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = StripBrackets(entry);
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool ChooseProxy(const TOptions& options, std::string_view scheme, std::string_view host,
                 const TEnvironment& environment, std::optional<TProxyChoice>& choice, std::string& error) {
  choice.reset();
  if (options.hasProxy && !options.socks5.empty()) {
    error = "--proxy and --socks5 cannot be used together";
    return false;
  }
  std::string text;
  if (options.hasProxy) {
    if (Trim(options.proxy).empty()) return true;
    text = options.proxy;
  } else if (!options.socks5.empty()) {
    text = "socks5://" + options.socks5;
  } else {
    const char* value = nullptr;
    if (SameText(scheme, "http")) {
      value = Lookup(environment, "http_proxy");
    } else if (SameText(scheme, "https")) {
      value = Lookup(environment, "https_proxy");
      if (value == nullptr) value = Lookup(environment, "HTTPS_PROXY");
    }
    if (value == nullptr) value = Lookup(environment, "all_proxy");
    if (value == nullptr) value = Lookup(environment, "ALL_PROXY");
    if (value == nullptr) return true;
    text = value;
  }
  // --noproxy replaces the environment's list; it also applies to a proxy given by option, as
  // with curl.
  const char* list = nullptr;
  std::string given;
  if (options.hasNoProxy) {
    given = options.noProxy;
  } else {
    list = Lookup(environment, "no_proxy");
    if (list == nullptr) list = Lookup(environment, "NO_PROXY");
    if (list != nullptr) given = list;
  }
  if (!given.empty() && NoProxyMatches(given, host)) return true;
  auto parsed = ParseProxyUrl(text, error);
  if (!parsed) return false;
  choice = std::move(parsed);
  return true;
}

void ApplyProxy(const TProxyChoice& choice, TIdHTTP& http, TIdIOHandlerSocket& handler) {
  if (choice.kind == TProxyChoice::kHttp) {
    TIdProxyConnectionInfo& proxy = http.ProxyParams();
    proxy.SetProxyServer(choice.host);
    proxy.SetProxyPort(choice.port);
    if (choice.hasCredentials) {
      proxy.SetProxyUsername(choice.username);
      proxy.SetProxyPassword(choice.password);
      proxy.SetBasicAuthentication(true);
    }
    return;
  }
  // Without an owner the handler keeps a copy of the settings.
  TIdSocksInfo socks;
  socks.SetHost(choice.host);
  socks.SetPort(choice.port);
  socks.SetVersion(choice.kind == TProxyChoice::kSocks5    ? svSocks5
                   : choice.kind == TProxyChoice::kSocks4A ? svSocks4A
                                                           : svSocks4);
  if (choice.hasCredentials) {
    socks.SetUsername(choice.username);
    socks.SetPassword(choice.password);
    socks.SetAuthentication(saUsernamePassword);
  }
  handler.SetTransparentProxy(&socks);
}

}  // namespace quill::cli
