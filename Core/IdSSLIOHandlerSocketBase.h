#pragma once

// TIdSSLIOHandlerSocketBase: the seam of a secure transport.
//
// A handler derived from this class can run in pass-through (plain) mode or in secure mode. It
// starts in pass-through mode; the HTTP client switches it to secure mode for a direct "https"
// request, keeps it plain for a proxy and for the "CONNECT" that opens a tunnel (switching it to
// secure mode once the proxy has answered 200), and gives it the URL of each request to check
// (URIToCheck). A client that was given a handler of another class fails every "https" URL with
// EIdIOHandlerPropInvalid ("IOHandler value is not valid"); one given none makes its own.
//
// Not thread-safe, like every handler.

#include <string>

#include "Core/IdIOHandlerStack.h"
#include "System/IdExport.h"

namespace quill {

class QUILL_EXPORT TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  TIdSSLIOHandlerSocketBase();
  explicit TIdSSLIOHandlerSocketBase(TComponent* AOwner);

  std::string ClassName() const override { return "TIdSSLIOHandlerSocketBase"; }

  bool PassThrough() const { return passThrough_; }
  virtual void SetPassThrough(bool AValue) { passThrough_ = AValue; }
  // The URL (scheme, host, port, path; no user information) whose host the secure transport
  // checks the peer against.
  const std::string& URIToCheck() const { return uriToCheck_; }
  virtual void SetURIToCheck(const std::string& AValue) { uriToCheck_ = AValue; }

 private:
  bool passThrough_ = true;
  std::string uriToCheck_;
};

}  // namespace quill
