#include "Protocols/IdHTTPAuthRounds.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "Protocols/IdHTTPRouter.h"
#include "Protocols/IdHeaderList.h"
#include "System/IdGlobal.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// Deletes every line named `name` (and its continuation lines).
void DeleteHeaderLines(TIdHeaderList& headers, std::string_view name) {
  for (int32_t i = headers.Count() - 1; i >= 0; --i) {
    if (TextEquals(headers.NameAt(i), name)) {
      headers.DeleteContinuationLines(i);
      headers.Delete(i);
    }
  }
}

}  // namespace

TIdHTTPAuthRounds::TIdHTTPAuthRounds(TIdCustomHTTP& AClient) : client_(AClient) {}

void TIdHTTPAuthRounds::StartOperation() {
  operationOrigin_.clear();
  leftOperationOrigin_ = false;
}

void TIdHTTPAuthRounds::TrackCredentialOrigin() {
  passOrigin_ = TIdHTTPRouter::OriginOf(client_.CurrentUrl());
  if (operationOrigin_.empty()) {
    operationOrigin_ = passOrigin_;
  } else if (passOrigin_ != operationOrigin_) {
    leftOperationOrigin_ = true;
  }
  // Credentials set since they were last placed (by the caller, or with the user information of
  // the URL just prepared) are given for the origin of this pass.
  if (client_.Request().CredentialsStamp() != credentialsStamp_) {
    credentialOrigin_ = passOrigin_;
    credentialsStamp_ = client_.Request().CredentialsStamp();
  }
  serverCredentialsAllowed_ = !leftOperationOrigin_ && passOrigin_ == credentialOrigin_;
}

void TIdHTTPAuthRounds::SettleCredentials(bool answered) {
  // What the client itself changed while answering a challenge is not a caller's new setting:
  // credentials it prepared at this origin belong here, and anything else stays where it was.
  if (answered) {
    credentialOrigin_ = passOrigin_;
    serverCredentialsAllowed_ = true;
  }
  credentialsStamp_ = client_.Request().CredentialsStamp();
}

void TIdHTTPAuthRounds::ApplyCredentialRules(TIdHTTPRequest& request, TIdHeaderList& headers,
                                             bool tunnel) {
  if (!tunnel && !serverCredentialsAllowed_) {
    DeleteHeaderLines(headers, "Authorization");
    // The caller's own "Authorization" lines (CustomHeaders) are part of the operation it asked
    // for, like a header given to curl: they go to the origin the operation started at, never
    // after a redirect has left it.
    if (!leftOperationOrigin_) {
      const TIdHeaderList& custom = request.CustomHeaders();
      for (int32_t i = 0; i < custom.Count(); ++i) {
        if (TextEquals(custom.NameAt(i), "Authorization")) headers.Add(custom.Strings(i));
      }
    }
  }
  // The scheme learns that its credentials went out: challenged again with the same ones, it
  // takes them as refused and does not send them again (Basic asks the application instead).
  if (!tunnel && serverCredentialsAllowed_ && request.Authenticator() != nullptr &&
      headers.IndexOfHeader("Authorization") >= 0) {
    request.Authenticator()->NoteCredentialsSent();
  }
  // Proxy credentials are for the proxy alone: they go on requests that travel to it, never on
  // a request to an origin server (directly or inside a tunnel).
  if (tunnel || request.RouteKind() == hrProxy) {
    client_.ProxyParams().ApplyHeaders(headers);
  } else {
    DeleteHeaderLines(headers, "Proxy-Authorization");
  }
}

bool TIdHTTPAuthRounds::AnswerServerChallenge(TIdHTTPProtocol& exchange) {
  TIdCustomHTTP& client = client_;
  TIdHTTPRequest& request = exchange.Request();
  // Once a redirect has left the origin the operation started at, no challenge is answered.
  const bool answered = !leftOperationOrigin_ && client.AuthAttempts() < client.MaxAuthRetries() &&
                        client.AuthorizeServer(request, exchange.Response());
  if (!exchange.IsTunnel()) SettleCredentials(answered);
  if (answered) {
    // Without hoInProcessAuth the credentials are prepared for the caller's next call, but this
    // answer is still a refusal: reading its body into the caller's stream as a success would
    // hand over the error page as the resource. The scheme object is kept (not restarted), so a
    // second call sends the credentials.
    return client.HTTPOptions().Contains(hoInProcessAuth);
  }
  if (request.Authenticator() != nullptr) request.Authenticator()->Restart();
  return false;
}

bool TIdHTTPAuthRounds::AnswerProxyChallenge(TIdHTTPProtocol& exchange) {
  TIdCustomHTTP& client = client_;
  TIdHTTPRequest& request = exchange.Request();
  // Only a proxy asks for proxy credentials; an origin server that answers 407 gets none.
  const bool viaProxy = exchange.IsTunnel() || request.RouteKind() == hrProxy ||
                        request.RouteKind() == hrSecureProxy;
  if (viaProxy && client.ProxyAuthAttempts() < client.MaxAuthRetries() &&
      client.AuthorizeProxy(request, exchange.Response())) {
    // A tunnel's CONNECT is always sent again with the credentials: nothing else can use the
    // proxy's refusal. Otherwise, as for a 401, a refusal is not a success.
    return exchange.IsTunnel() || client.HTTPOptions().Contains(hoInProcessAuth);
  }
  if (client.ProxyParams().Authenticator() != nullptr) {
    client.ProxyParams().Authenticator()->Restart();
  }
  return false;
}

bool TIdHTTPAuthRounds::AuthorizeServer(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  TIdCustomHTTP& client = client_;
  client.SetAuthAttempts(client.AuthAttempts() + 1);
  // The request's credentials belong to another origin: they answer no challenge here. Only
  // OnAuthorization can answer, starting from none, with a scheme object of its own that takes
  // the place of the request's only once the handler has supplied credentials.
  const bool foreign = !serverCredentialsAllowed_;
  if (foreign && !client.OnAuthorization) return false;

  // A scheme object made for this challenge becomes the request's only when the round ends in a
  // retry: one left behind without credentials would send "Authorization" (Basic of ":") on
  // every later request.
  TIdAuthentication* kept = foreign ? nullptr : request.Authenticator();
  std::unique_ptr<TIdAuthentication> fresh;
  if (kept == nullptr) {
    // The strongest scheme offered that the client knows and that can answer (Digest before
    // Basic).
    TIdAuthenticationClass schemeClass = ChooseAuthScheme(response.WWWAuthenticate());
    if (schemeClass == nullptr) return false;
    if (client.OnSelectAuthorization) {
      client.OnSelectAuthorization(&client, schemeClass, &response.WWWAuthenticate());
    }
    if (schemeClass == nullptr) return false;
    fresh = schemeClass->Create();
  }
  TIdAuthentication* scheme = kept != nullptr ? kept : fresh.get();

  // The credentials: the request's, or those a program put into a scheme object of its own (a
  // login restored from TIdAuthStore) while the request has none.
  const bool requestHasCredentials =
      !foreign && (!request.Username().empty() || !request.Password().empty());
  const bool schemeHasCredentials = kept != nullptr && !kept->Username().empty();
  if (!client.OnAuthorization && Trim(request.Password()).empty() && !schemeHasCredentials) {
    return false;
  }
  const bool useScheme = schemeHasCredentials && !requestHasCredentials;
  const std::string username = useScheme ? scheme->Username() : foreign ? std::string() : request.Username();
  const std::string password = useScheme ? scheme->Password() : foreign ? std::string() : request.Password();
  scheme->SetUsername(username);
  scheme->SetPassword(password);
  scheme->Parameters().SetValueOf("Authorization", scheme->AuthorizationValue());
  scheme->SetChallenges(response.WWWAuthenticate());

  // A scheme that keeps asking for credentials the handler keeps "supplying" must not hold the
  // operation for ever.
  const int32_t maxAsks = std::max(client.MaxAuthRetries(), 1);
  bool supplied = false;
  for (int32_t asks = 0;;) {
    switch (scheme->Advance()) {
      case anRetryRequest:
        if (foreign && !supplied) return false;
        if (fresh != nullptr) request.SetAuthenticator(std::move(fresh));
        if (supplied) {
          // What the application supplied becomes the request's, for the next requests too.
          request.SetBasicAuthentication(true);
          request.SetUsername(scheme->Username());
          request.SetPassword(scheme->Password());
        }
        return true;
      case anFail:
        return false;
      case anAskUser: {
        if (!client.OnAuthorization || asks >= maxAsks) return false;
        ++asks;
        scheme->SetUsername(supplied ? scheme->Username() : username);
        scheme->SetPassword(supplied ? scheme->Password() : password);
        bool handled = false;
        client.OnAuthorization(&client, scheme, handled);
        if (!handled) return false;
        supplied = true;
        break;
      }
    }
  }
}

bool TIdHTTPAuthRounds::AuthorizeProxy(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  (void)request;
  TIdCustomHTTP& client = client_;
  client.SetProxyAuthAttempts(client.ProxyAuthAttempts() + 1);
  TIdProxyConnectionInfo& proxy = client.ProxyParams();
  if (proxy.Authenticator() == nullptr) {
    if (response.ProxyAuthenticate().Count() == 0) return false;
    TIdAuthenticationClass schemeClass = ChooseAuthScheme(response.ProxyAuthenticate());
    if (client.OnSelectProxyAuthorization) {
      client.OnSelectProxyAuthorization(&client, schemeClass, &response.ProxyAuthenticate());
    }
    if (schemeClass != nullptr) proxy.SetAuthenticator(schemeClass->Create());
  }
  TIdAuthentication* scheme = proxy.Authenticator();
  // As for a server: credentials can be given when a handler is there to supply them or a
  // password is set.
  if (scheme == nullptr) return false;
  if (!client.OnProxyAuthorization && Trim(proxy.ProxyPassword()).empty()) return false;

  scheme->SetUsername(proxy.ProxyUsername());
  scheme->SetPassword(proxy.ProxyPassword());
  scheme->SetChallenges(response.ProxyAuthenticate());

  const int32_t maxAsks = std::max(client.MaxAuthRetries(), 1);
  for (int32_t asks = 0;;) {
    switch (scheme->Advance()) {
      case anRetryRequest:
        return true;
      case anFail:
        return false;
      case anAskUser: {
        if (!client.OnProxyAuthorization || asks >= maxAsks) return false;
        ++asks;
        scheme->SetUsername(proxy.ProxyUsername());
        scheme->SetPassword(proxy.ProxyPassword());
        bool handled = false;
        client.OnProxyAuthorization(&client, scheme, handled);
        if (!handled) return false;
        proxy.SetProxyUsername(scheme->Username());
        proxy.SetProxyPassword(scheme->Password());
        break;
      }
    }
  }
}

void TIdHTTPAuthRounds::ReleaseFinishedSchemes() {
  TIdHTTPRequest& request = client_.Request();
  if (TIdAuthentication* scheme = request.Authenticator();
      scheme != nullptr && scheme->StepIndex() == scheme->StepCount()) {
    // Not a new setting of the credentials: they keep the origin they belong to.
    const bool settled = request.CredentialsStamp() == credentialsStamp_;
    request.SetAuthenticator(nullptr);
    if (settled) credentialsStamp_ = request.CredentialsStamp();
  }
  if (TIdAuthentication* scheme = client_.ProxyParams().Authenticator();
      scheme != nullptr && scheme->StepIndex() == scheme->StepCount()) {
    scheme->Restart();
  }
}

}  // namespace quill
