#pragma once

// Proxies from the environment, read as libcurl reads them, for TIdHTTP's ProxyFromEnvironment
// setting and for quill-get:
//   - "http_proxy" for http URLs, in lower case only: a CGI program finds the request's "Proxy:"
//     header in HTTP_PROXY, so a server's client could choose the proxy (the "httpoxy" hole);
//   - "https_proxy" or "HTTPS_PROXY" for https URLs;
//   - then "all_proxy" or "ALL_PROXY" for either;
//   - "no_proxy" or "NO_PROXY" names the hosts reached directly (NoProxyMatches).
// An empty variable counts as unset. A proxy URL is [SCHEME://][USER[:PASSWORD]@]HOST[:PORT];
// SCHEME is http (the default), socks5, socks5h, socks4 or socks4a, and the port defaults to 1080
// as with libcurl. User and password are percent-decoded; they belong to the proxy alone and are
// never part of the name shown in messages.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "System/IdExport.h"

namespace quill {

// Looks an environment variable up: its value, or null when it is not set.
using TIdEnvironmentLookup = std::function<const char*(const char*)>;

// The process's own environment (getenv). Reading it while another thread changes it is a data
// race of the C library: programs set their variables before they start threads.
QUILL_EXPORT TIdEnvironmentLookup ProcessEnvironment();

enum TIdProxyKind : uint8_t { pkHttp, pkSocks4, pkSocks4A, pkSocks5 };

// A proxy URL taken apart.
struct QUILL_EXPORT TIdProxyAddress {
  TIdProxyKind Kind = pkHttp;
  std::string Host;  // without brackets for an IPv6 address
  int32_t Port = 1080;
  bool HasCredentials = false;
  std::string Username;
  std::string Password;
  // How messages name it: "http://host:port", credentials left out.
  std::string Shown;
};

// Parses a proxy URL; nothing, with `error` set to a sentence, when it cannot be used (another
// scheme, no host, a port that is not a number from 1 to 65535, an IPv6 address without its "]").
QUILL_EXPORT std::optional<TIdProxyAddress> ParseProxyUrl(std::string_view text, std::string& error);

// Whether `host` (a name, or an IPv4 or IPv6 address with or without brackets) is reached without
// proxy by the no_proxy `list`. Entries are split at commas and blanks, letter case is ignored:
//   "*" alone matches every host;
//   a name matches itself and every name below it ("example.com" and ".example.com" both match
//   "www.example.com" and "example.com", never "notexample.com");
//   an address matches that address, and an address with a prefix length ("127.0.0.0/8",
//   "fd00::/8") every address of that range, as libcurl 7.86 and later read them. A range never
//   matches a name: nothing is resolved to decide.
QUILL_EXPORT bool NoProxyMatches(std::string_view list, std::string_view host);

// The proxy URL the environment names for a URL of `scheme` ("http" or "https", case ignored),
// before no_proxy is consulted: the value of the first variable set, or null.
QUILL_EXPORT const char* EnvironmentProxyText(std::string_view scheme,
                                              const TIdEnvironmentLookup& environment);
// The no_proxy list of the environment, or null.
QUILL_EXPORT const char* EnvironmentNoProxy(const TIdEnvironmentLookup& environment);

// The proxy the environment chooses for a URL of `scheme` and `host`: nothing for a direct
// connection (no variable, or a host no_proxy lists). False, with `error` set, when the variable
// holds a proxy URL that cannot be used.
QUILL_EXPORT bool ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                       const TIdEnvironmentLookup& environment,
                                       std::optional<TIdProxyAddress>& choice, std::string& error);

class TIdProxyConnectionInfo;
class TIdURI;

// Messages of TakeEnvironmentProxy.
inline constexpr std::string_view kEnvironmentProxyUnusable = "The environment's proxy: %s";
inline constexpr std::string_view kEnvironmentProxyNotHttp =
    "The environment's proxy %s is not an http proxy; TIdHTTP speaks to http proxies only";

// The step behind TIdHTTP's ProxyFromEnvironment, run before each pass chooses its route: when
// `proxy` names no server, or the one this step put there last (`VTaken` names its server and port, empty at first), the
// environment decides the proxy for `url`: its server, port and credentials (sent as Basic
// without waiting for a challenge, as libcurl does), or none for a direct connection. A proxy the
// caller set in `proxy` is left alone. Raises EIdException (kEnvironmentProxyUnusable,
// kEnvironmentProxyNotHttp) before anything is sent when the variable cannot be used.
QUILL_EXPORT void TakeEnvironmentProxy(TIdProxyConnectionInfo& proxy, const TIdURI& url,
                                       const TIdEnvironmentLookup& environment, std::string& VTaken);

}  // namespace quill
