#include "cli/ClientSetup.h"

#include <limits>
#include <optional>
#include <string>

#include "Protocols/IdAuthenticationDigest.h"
#include "System/IdException.h"
#include "System/IdSys.h"
#include "cli/DownloadIOHandler.h"
#include "cli/UrlInput.h"

#ifndef QUILL_VERSION
#define QUILL_VERSION "0.0.0"
#endif

namespace quill::cli {

void ConfigureClient(TIdHTTP& http, const TOptions& options, int32_t recvBufferSize,
                     const TEnvironment& environment) {
  auto* handler = new TDownloadIOHandler(&http);  // owned by the client (component ownership)
  handler->SetRecvBufferSize(recvBufferSize);
  // A name's IPv6 and IPv4 addresses are tried in turn, so a server on one family only is reached.
  handler->SetDualStack(true);
  handler->SetCAFile(options.caFile);
  handler->SetCAPath(options.caPath);
  handler->SetVerifyPeer(!options.insecure);
  http.SetIOHandler(handler);
  http.SetHandleRedirects(true);
  // The redirect that reaches RedirectMaximum is not followed: N redirects are followed with N + 1.
  http.SetRedirectMaximum(options.maxRedirects < std::numeric_limits<int32_t>::max()
                              ? options.maxRedirects + 1
                              : options.maxRedirects);
  http.SetConnectTimeout(options.connectTimeout);
  http.SetReadTimeout(options.readTimeout);

  TIdHTTPRequest& request = http.Request();
  request.SetUserAgent(options.hasUserAgent ? options.userAgent : std::string("quill-get/") + QUILL_VERSION);
  request.SetAccept("*/*");
  for (const std::string& line : options.headers) {
    const auto colon = line.find(':');
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    // Lines the request writes itself take the value given (curl's rule); an empty one leaves the
    // line out. "Host" and "Accept-Encoding" go as the caller's own lines, which the client then
    // sends instead of its own.
    if (SameText(name, "User-Agent")) {
      request.SetUserAgent(value);
    } else if (SameText(name, "Accept")) {
      request.SetAccept(value);
    } else if (SameText(name, "Referer")) {
      request.SetReferer(value);
    } else if (!value.empty()) {
      request.CustomHeaders().Add(name + ": " + value);
    }
  }

  const TUrlCredentials fromUrl = TakeUrlCredentials(EncodeUrlBytes(options.url));
  const bool credentials = options.hasCredentials || fromUrl.present;
  if (credentials) {
    request.SetUsername(options.hasCredentials ? options.username : fromUrl.username);
    request.SetPassword(options.hasCredentials ? options.password : fromUrl.password);
  }
  if (credentials) {
    // wget's rule: the credentials answer the server's challenge, Basic or Digest, and nothing
    // goes out before it unless --auth-no-challenge (--basic) sends Basic with the first request.
    http.SetHTTPOptions(http.HTTPOptions() | TIdHTTPOptions{hoInProcessAuth});
    request.SetBasicAuthentication(options.authNoChallenge && !options.digest);
  }
  if (credentials && options.digest) {
    // Only a Digest challenge is answered: the password never travels as Basic's plain Base64.
    http.OnSelectAuthorization = [](TObject*, TIdAuthenticationClass& chosen, TIdHeaderList*) {
      if (chosen != &TIdDigestAuthentication::kClassInfo) chosen = nullptr;
    };
  }

  const TIdURI uri(fromUrl.url);
  std::optional<TProxyChoice> proxy;
  std::string error;
  if (!ChooseProxy(options, uri.Protocol(), uri.Host(), environment, proxy, error)) {
    EIdException::RaiseWith(error);
  }
  if (proxy) ApplyProxy(*proxy, http, *handler);
}

std::string RequestUrl(const std::string& url) { return TakeUrlCredentials(EncodeUrlBytes(url)).url; }

}  // namespace quill::cli
