#pragma once

// Which proxy a download goes through, from the options and the environment, read as curl reads
// them (the environment's rules and the no_proxy matching are the library's, in
// Protocols/IdProxyEnvironment.h, which TIdHTTP's ProxyFromEnvironment shares):
//   --proxy URL     always wins; an empty URL means no proxy at all;
//   --socks5 H:P    a SOCKS 5 proxy (the host name is resolved by the proxy);
//   otherwise the environment: "http_proxy" (lower case only, as curl: a CGI program gets
//   HTTP_PROXY from a request's "Proxy:" header) for http URLs, "https_proxy" or "HTTPS_PROXY"
//   for https URLs, then "all_proxy" or "ALL_PROXY";
//   --noproxy LIST, or else "no_proxy" / "NO_PROXY", names hosts reached directly (names, names
//   below them, addresses and address ranges such as 127.0.0.0/8).
// A proxy URL is [SCHEME://][USER[:PASSWORD]@]HOST[:PORT]; SCHEME is http (the default), socks5,
// socks5h, socks4 or socks4a; the port defaults to 1080 as with curl. User and password are
// percent-decoded; they are sent to the proxy only and never printed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Protocols/IdProxyEnvironment.h"
#include "cli/Options.h"

namespace quill {
class TIdHTTP;
class TIdIOHandlerSocket;
}  // namespace quill

namespace quill::cli {

// Looks an environment variable up; null when it is not set.
using TEnvironment = TIdEnvironmentLookup;

// A proxy URL taken apart (Protocols/IdProxyEnvironment.h parses it, with the library's rules).
using TProxyChoice = TIdProxyAddress;

// The proxy for a URL of `scheme` ("http", "https") and `host`; nothing means a direct
// connection. False with `error` set when a proxy setting cannot be used.
bool ChooseProxy(const TOptions& options, std::string_view scheme, std::string_view host,
                 const TEnvironment& environment, std::optional<TProxyChoice>& choice, std::string& error);

// Makes `http` (and its socket handler `handler`) go through `choice`: an http proxy through the
// client's proxy settings (Basic credentials sent to the proxy without waiting for a challenge,
// as curl does), a SOCKS proxy as the handler's transparent proxy.
void ApplyProxy(const TProxyChoice& choice, TIdHTTP& http, TIdIOHandlerSocket& handler);

}  // namespace quill::cli
