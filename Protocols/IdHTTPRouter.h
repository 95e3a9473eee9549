#pragma once

// TIdHTTPRouter: the route of an HTTP client's requests and the connection that carries them.
//
// Each pass of an operation asks the router for its route (direct or through the client's
// ProxyParams, plain or secured) and for a connection on it. A connection is bound to the route,
// and a secured one or a "CONNECT" tunnel to the origin, it was opened for: a request that needs
// another route or origin closes it and opens its own, so a secured connection never carries plain
// text, a plain one is never secured in the middle, and a tunnel never carries another origin's
// requests.
//
// The client owns its router for its whole life; the router works on the client's connection and
// settings and is used on the client's thread only.

#include <cstdint>
#include <string>

#include "Protocols/IdHTTP.h"
#include "System/IdExport.h"

namespace quill {

class TIdURI;

class QUILL_EXPORT TIdHTTPRouter {
 public:
  // `AClient` is not owned and must outlive the router.
  explicit TIdHTTPRouter(TIdCustomHTTP& AClient);
  TIdHTTPRouter(const TIdHTTPRouter&) = delete;
  TIdHTTPRouter& operator=(const TIdHTTPRouter&) = delete;

  // Sets the connection's Host and Port to the peer (the proxy or the origin of CurrentUrl),
  // closing a connection to another peer or opened for another route or origin, and returns the
  // route. For an "https" URL see SecureHandlerForHttps.
  TIdHTTPRoute ChooseRoute();
  // The secure-transport handler an "https" URL goes through. A client left at its defaults (no
  // handler, or only the plain one it made itself for an earlier "http" URL) makes and owns a
  // TIdTlsIOHandler with its defaults (the system's CA store, the host checked) the first time;
  // a handler the caller assigned is used as it is, and one that cannot secure a connection
  // raises EIdIOHandlerPropInvalid.
  TIdSSLIOHandlerSocketBase* SecureHandlerForHttps();
  // Closes the connection when `response` does not allow its reuse (or unread bytes are left on
  // it), then opens it when it is not open.
  void EnsureConnection(TIdHTTPResponse& response);
  // Sets up the "CONNECT" tunnel through the proxy for `request` (answering "407" challenges, at
  // most TIdCustomHTTP::kMaxTunnelAttempts requests), or keeps the tunnel already open to the
  // same origin. A proxy that refuses raises EIdHTTPProtocolException with its status, and the
  // connection is closed.
  void OpenTunnel(TIdHTTPRequest& request);

  // Whether the request under way went out on a connection kept from an earlier one; set by
  // EnsureConnection, cleared by ForgetReuse.
  bool ConnectionReused() const { return connectionReused_; }
  void ForgetReuse() { connectionReused_ = false; }

  // The origin of CurrentUrl: scheme and host in lower case, and the port.
  std::string CurrentOrigin() const;

  // The port a URL names, 80 when it names none. A port that is not a decimal number raises
  // EIdURIException: taking 80 for "http://h:abc/" would quietly reach a service the URL does
  // not name.
  static int32_t UrlPort(const TIdURI& url);
  // "scheme://host:port" of `url`, scheme and host in lower case: "https://example.org:443".
  static std::string OriginOf(const TIdURI& url);
  // A host as it goes into "Host" and a "CONNECT" target: an IPv6 literal in brackets.
  static std::string HostForHeader(const std::string& host);

 private:
  TIdCustomHTTP& client_;  // owns this router
  // The request under way went out on a connection kept from an earlier one.
  bool connectionReused_ = false;
  // The route of the current pass, and the route and origin (scheme, host, port) the open
  // connection was opened for.
  TIdHTTPRoute passRoute_ = hrDirect;
  TIdHTTPRoute connectionRoute_ = hrDirect;
  std::string connectionOrigin_;
};

}  // namespace quill
