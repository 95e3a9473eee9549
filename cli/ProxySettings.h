#pragma once

// Which proxy a download goes through, from the options and the environment, read as curl reads
// them:
//   --proxy URL     always wins; an empty URL means no proxy at all;
//   --socks5 H:P    a SOCKS 5 proxy (the host name is resolved by the proxy);
//   otherwise the environment: "http_proxy" (lower case only, as curl: a CGI program gets
//   HTTP_PROXY from a request's "Proxy:" header) for http URLs, "https_proxy" or "HTTPS_PROXY"
//   for https URLs, then "all_proxy" or "ALL_PROXY";
//   --noproxy LIST, or else "no_proxy" / "NO_PROXY", names hosts reached directly.
// A proxy URL is [SCHEME://][USER[:PASSWORD]@]HOST[:PORT]; SCHEME is http (the default), socks5,
// socks5h, socks4 or socks4a; the port defaults to 1080 as with curl. User and password are
// percent-decoded; they are sent to the proxy only and never printed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/Options.h"

namespace quill {
class TIdHTTP;
class TIdIOHandlerSocket;
}  // namespace quill

namespace quill::cli {

// Looks an environment variable up; null when it is not set.
using TEnvironment = std::function<const char*(const char*)>;

struct TProxyChoice {
  enum TKind : uint8_t { kHttp, kSocks4, kSocks4A, kSocks5 };
  TKind kind = kHttp;
  std::string host;
  int32_t port = 1080;
  bool hasCredentials = false;
  std::string username;
  std::string password;
  // How it is named in messages: "http://host:port" (credentials left out).
  std::string shown;
};

// Parses a proxy URL; nothing with `error` set when it is unusable.
std::optional<TProxyChoice> ParseProxyUrl(std::string_view text, std::string& error);

// Whether `host` is reached without proxy by the list: entries split at commas and blanks;
// "*" alone matches every host; an entry matches the host itself and every name below it (a
// leading "." is ignored); letter case is ignored; an IPv6 host may be given with or without
// brackets.
bool NoProxyMatches(std::string_view list, std::string_view host);

// The proxy for a URL of `scheme` ("http", "https") and `host`; nothing means a direct
// connection. False with `error` set when a proxy setting cannot be used.
bool ChooseProxy(const TOptions& options, std::string_view scheme, std::string_view host,
                 const TEnvironment& environment, std::optional<TProxyChoice>& choice, std::string& error);

// Makes `http` (and its socket handler `handler`) go through `choice`: an http proxy through the
// client's proxy settings (Basic credentials sent to the proxy without waiting for a challenge,
// as curl does), a SOCKS proxy as the handler's transparent proxy.
void ApplyProxy(const TProxyChoice& choice, TIdHTTP& http, TIdIOHandlerSocket& handler);

}  // namespace quill::cli
