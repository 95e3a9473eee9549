#pragma once

// TIdHTTPAuthRounds: the authentication rounds of an HTTP client, and where its credentials
// belong.
//
// A "401" is answered with the request's credentials (or with what OnAuthorization supplies), a
// "407" from a proxy with ProxyParams' credentials (or OnProxyAuthorization's), each at most
// MaxAuthRetries times per operation. Server credentials belong to the origin they were given for
// and are sent, and answer challenges, only there; once a redirect has left the origin the
// operation started at, none are sent for the rest of the operation. Proxy credentials go only to
// the proxy. The rules in full are in the comment at the top of Protocols/IdHTTP.h.
//
// The client owns its rounds for its whole life; they keep the state of the current operation and
// pass and are used on the client's thread only.

#include <cstdint>
#include <string>

#include "Protocols/IdHTTP.h"
#include "System/IdExport.h"

namespace quill {

class TIdHeaderList;

class QUILL_EXPORT TIdHTTPAuthRounds {
 public:
  // `AClient` is not owned and must outlive the rounds.
  explicit TIdHTTPAuthRounds(TIdCustomHTTP& AClient);
  TIdHTTPAuthRounds(const TIdHTTPAuthRounds&) = delete;
  TIdHTTPAuthRounds& operator=(const TIdHTTPAuthRounds&) = delete;

  // An operation starts: its first pass sets the origin it started at.
  void StartOperation();
  // Notes the origin of the pass just prepared and decides whether the server credentials go
  // with it; credentials set anew (a new CredentialsStamp) are placed at this origin.
  void TrackCredentialOrigin();
  // After a "401" was weighed: credentials the client prepared while answering it (`answered`)
  // belong to the pass's origin; other changes it made leave them where they were.
  void SettleCredentials(bool answered);
  // Fixes the credential lines of a request head built from `request` into `headers`: the
  // "Authorization" lines go only where the server credentials are allowed (the caller's own
  // lines from CustomHeaders only at the operation's first origin), "Proxy-Authorization" only on
  // a request that travels to the proxy (`tunnel`: a CONNECT).
  void ApplyCredentialRules(TIdHTTPRequest& request, TIdHeaderList& headers, bool tunnel);

  // Weighs the "401" just read on `exchange` through the client's AuthorizeServer. Returns
  // whether to send the request again with the credentials; false means the answer stands as a
  // refusal (which the caller reports).
  bool AnswerServerChallenge(TIdHTTPProtocol& exchange);
  // The same for a "407", answered only when the request went to a proxy.
  bool AnswerProxyChallenge(TIdHTTPProtocol& exchange);

  // The work of TIdCustomHTTP::AuthorizeServer and AuthorizeProxy (see there).
  bool AuthorizeServer(TIdHTTPRequest& request, TIdHTTPResponse& response);
  bool AuthorizeProxy(TIdHTTPRequest& request, TIdHTTPResponse& response);

  // After a close of the connection: a server scheme that has run all its steps is released and
  // a proxy scheme that has is restarted.
  void ReleaseFinishedSchemes();

 private:
  TIdCustomHTTP& client_;  // owns these rounds
  // Origins are "scheme://host:port", scheme and host lower-case.
  std::string operationOrigin_;  // of the first pass of the current operation
  std::string passOrigin_;       // of the current pass
  bool leftOperationOrigin_ = false;
  // Where the request's credentials belong, and the request's CredentialsStamp when they were
  // placed there (a different stamp: they were set anew).
  std::string credentialOrigin_;
  uint64_t credentialsStamp_ = UINT64_MAX;
  // Whether the current pass sends the request's credentials and answers a challenge with them.
  bool serverCredentialsAllowed_ = true;
};

}  // namespace quill
