/*
 * Turns the proxy options and the environment into one optional proxy, then configures a client
 * with it. ChooseProxy settles the proxy text first, checks the host against the exclusion list
 * next and parses last, so an unusable proxy URL is no error for an excluded host. ApplyProxy
 * takes the parsed result and sets either the client's proxy parameters or the handler's
 * transparent proxy.
 */
#include "cli/ProxySettings.h"

#include "Core/IdIOHandlerSocket.h"
#include "Core/IdSocks.h"
#include "Protocols/IdHTTP.h"
#include "System/IdSys.h"

namespace quill::cli {

bool ChooseProxy(const TOptions& options, std::string_view scheme, std::string_view host,
                 const TEnvironment& environment, std::optional<TProxyChoice>& choice, std::string& error) {
  // Cleared first, so each early return of true below leaves it empty, which means a direct
  // connection.
  choice.reset();
  if (options.hasProxy && !options.socks5.empty()) {
    error = "--proxy and --socks5 cannot be used together";
    return false;
  }
  std::string text;
  if (options.hasProxy) {
    // A blank --proxy ends the search here, so the environment's proxy is not consulted.
    if (Trim(options.proxy).empty()) return true;
    text = options.proxy;
  } else if (!options.socks5.empty()) {
    text = "socks5://" + options.socks5;
  } else {
    const char* value = EnvironmentProxyText(scheme, environment);
    if (value == nullptr) return true;
    text = value;
  }
  // --noproxy replaces the environment's list; it also applies to a proxy given by option, as
  // with curl.
  std::string given;
  // Tests the flag and not the text: an empty --noproxy still hides the environment's list, and
  // then no host is excluded.
  if (options.hasNoProxy) {
    given = options.noProxy;
  } else if (const char* list = EnvironmentNoProxy(environment); list != nullptr) {
    given = list;
  }
  if (!given.empty() && NoProxyMatches(given, host)) return true;
  auto parsed = ParseProxyUrl(text, error);
  if (!parsed) return false;
  choice = std::move(parsed);
  return true;
}

void ApplyProxy(const TProxyChoice& choice, TIdHTTP& http, TIdIOHandlerSocket& handler) {
  if (choice.Kind == pkHttp) {
    TIdProxyConnectionInfo& proxy = http.ProxyParams();
    proxy.SetProxyServer(choice.Host);
    proxy.SetProxyPort(choice.Port);
    if (choice.HasCredentials) {
      proxy.SetProxyUsername(choice.Username);
      proxy.SetProxyPassword(choice.Password);
      proxy.SetBasicAuthentication(true);
    }
    return;
  }
  // Without an owner the handler keeps a copy of the settings.
  TIdSocksInfo socks;
  socks.SetHost(choice.Host);
  socks.SetPort(choice.Port);
  socks.SetVersion(choice.Kind == pkSocks5    ? svSocks5
                   : choice.Kind == pkSocks4A ? svSocks4A
                                                           : svSocks4);
  if (choice.HasCredentials) {
    socks.SetUsername(choice.Username);
    socks.SetPassword(choice.Password);
    socks.SetAuthentication(saUsernamePassword);
  }
  handler.SetTransparentProxy(&socks);
}

}  // namespace quill::cli
