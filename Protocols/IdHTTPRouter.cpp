#include "Protocols/IdHTTPRouter.h"

#include <span>
#include <utility>

#include "Core/IdTlsIOHandler.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdURI.h"
#include "System/IdGlobal.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// Makes `exchange` the client's active exchange for the life of the scope: the tunnel's CONNECT is
// the request on the wire while it runs.
class TActiveExchange {
 public:
  TActiveExchange(TIdHTTPProtocol*& slot, TIdHTTPProtocol* exchange)
      : slot_(slot), saved_(std::exchange(slot, exchange)) {}
  ~TActiveExchange() { slot_ = saved_; }
  TActiveExchange(const TActiveExchange&) = delete;
  TActiveExchange& operator=(const TActiveExchange&) = delete;

 private:
  TIdHTTPProtocol*& slot_;
  TIdHTTPProtocol* saved_;
};

}  // namespace

TIdHTTPRouter::TIdHTTPRouter(TIdCustomHTTP& AClient) : client_(AClient) {}

int32_t TIdHTTPRouter::UrlPort(const TIdURI& url) {
  if (url.Port().empty()) return 80;
  int32_t value = 0;
  if (!TryDecimalToInt(url.Port(), value)) {
    throw EIdURIException(FormatEnglish("Invalid port in URL: %s", url.Port()));
  }
  return value;
}

std::string TIdHTTPRouter::OriginOf(const TIdURI& url) {
  return LowerCase(url.Protocol()) + "://" + LowerCase(url.Host()) + ":" + IntToStr(UrlPort(url));
}

std::string TIdHTTPRouter::HostForHeader(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string TIdHTTPRouter::CurrentOrigin() const { return OriginOf(*client_.currentUrl_); }

TIdSSLIOHandlerSocketBase* TIdHTTPRouter::SecureHandlerForHttps() {
  TIdCustomHTTP& client = client_;
  if (TIdSSLIOHandlerSocketBase* secure = client.SecureHandler()) return secure;
  if (client.IOHandler() != nullptr && !client.OwnsHandler()) throw EIdIOHandlerPropInvalid();
  // The plain handler the client made for an earlier "http" URL goes, with its connection.
  if (client.ConnectedQuietly()) client.CloseConnection(true);
  auto* tls = new TIdTlsIOHandler(&client);  // owned by the client (component ownership)
  client.SetIOHandler(tls);
  client.SetOwnsHandler(true);
  tls->OnStatus = client.OnStatus;
  return tls;
}

TIdHTTPRoute TIdHTTPRouter::ChooseRoute() {
  TIdCustomHTTP& client = client_;
  const bool https = TextEquals(client.CurrentUrl().Protocol(), "HTTPS");
  TIdSSLIOHandlerSocketBase* secure = https ? SecureHandlerForHttps() : client.SecureHandler();
  std::string peerHost;
  int32_t peerPort = 0;
  TIdHTTPRoute route = hrDirect;
  const TIdProxyConnectionInfo& proxy = client.ProxyParams();

  if (!proxy.ProxyServer().empty()) {
    if ((!TextEquals(client.Host(), proxy.ProxyServer()) || client.Port() != proxy.ProxyPort()) &&
        client.ConnectedQuietly()) {
      client.CloseConnection(true);
    }
    peerHost = proxy.ProxyServer();
    peerPort = proxy.ProxyPort();
    if (https) {
      route = hrSecureProxy;
    } else {
      route = hrProxy;
    }
  } else {
    // The family the open connection was asked for: with DualStack a name may have been reached
    // at an address of the other family, and that connection serves it still.
    const TIdIOHandlerSocket* socketHandler = client.SocketHandler();
    if (socketHandler != nullptr && socketHandler->SocketHandle() != nullptr &&
        socketHandler->IPVersion() != client.CurrentUrl().IPVersion() && client.ConnectedQuietly()) {
      client.CloseConnection(true);
    }
    peerHost = client.CurrentUrl().Host();
    peerPort = UrlPort(client.CurrentUrl());
    if ((!TextEquals(client.Host(), peerHost) || client.Port() != peerPort) &&
        client.ConnectedQuietly()) {
      client.CloseConnection(true);
    }
    if (https) {
      route = hrDirectSecure;
    } else {
      route = hrDirect;
    }
  }

  // The open connection serves this request only on the route, and (secured or tunnelled) for the
  // origin, it was opened for.
  const bool originBound = route == hrDirectSecure || route == hrSecureProxy;
  if ((connectionRoute_ != route || (originBound && connectionOrigin_ != CurrentOrigin())) &&
      client.ConnectedQuietly()) {
    client.CloseConnection(true);
  }
  // A connection kept for this request keeps its mode; a new one starts plain, except a direct
  // secured one (a tunnel is secured after the proxy's "200").
  if (secure != nullptr && !client.IOHandler()->IsConnectedWithoutPoll()) {
    secure->SetPassThrough(route != hrDirectSecure);
  }
  passRoute_ = route;
  client.SetHost(peerHost);
  client.SetPort(peerPort);
  return route;
}

void TIdHTTPRouter::EnsureConnection(TIdHTTPResponse& response) {
  TIdCustomHTTP& client = client_;
  if (!response.ConnectionReusable()) client.CloseConnection(true);
  client.CheckForPeerClose(false);
  // Bytes beyond the end of the last response mean the peer and the client no longer agree where
  // a response starts: the next answer would be read from them. The connection starts afresh.
  if (TIdIOHandler* handler = client.IOHandler(); handler != nullptr && !handler->InputIsEmpty()) {
    client.CloseConnectionQuietly();
  }
  // A connection still open here was polled by ConnectionReusable a moment ago (and every other
  // one was closed): its state is what that poll found, so it is not polled again.
  TIdIOHandler* handler = client.IOHandler();
  connectionReused_ = handler != nullptr && handler->IsConnectedWithoutPoll();
  if (!connectionReused_) {
    // The family is the peer's: through a proxy, the proxy's address, not the URL's (an https URL
    // to [::1] through a proxy at 127.0.0.1 must not look for the proxy over IPv6).
    const bool proxied = passRoute_ == hrProxy || passRoute_ == hrSecureProxy;
    client.SetIPVersion(!proxied ? client.CurrentUrl().IPVersion()
                        : client.ProxyParams().ProxyServer().find(':') != std::string::npos ? Id_IPv6
                                                                                            : Id_IPv4);
    try {
      client.OpenConnection();
    } catch (const EIdSSLProtocolReplyError&) {
      client.CloseConnectionQuietly();
      throw;
    }
    connectionRoute_ = passRoute_;
    connectionOrigin_ = CurrentOrigin();
  }
}

void TIdHTTPRouter::OpenTunnel(TIdHTTPRequest& request) {
  TIdCustomHTTP& client = client_;
  TIdSSLIOHandlerSocketBase* secure = client.SecureHandler();
  TIdHTTPProtocol tunnel(&client);
  tunnel.SetIsTunnel(true);
  TIdHTTPRequest& connect = tunnel.Request();
  connect.SetUserAgent(request.UserAgent());
  const std::string target = HostForHeader(client.CurrentUrl().Host()) + ":" + client.CurrentUrl().Port();
  // A caller's own "Host" line is for the origin; the proxy is told the tunnel's authority.
  connect.SetHost(request.Host().empty() ? target : request.Host());
  // A CONNECT has no content (RFC 9110 section 9.3.6); announcing the main request's length
  // would make the proxy wait for it.
  connect.SetContentLength(-1);
  connect.SetPragma("no-cache");
  connect.SetRequestTarget(target);
  connect.SetRequestMethod("CONNECT");
  connect.SetProxyConnection("keep-alive");
  connect.SetRouteKind(hrSecureProxy);
  TMemoryStream body;
  TIdHTTPResponse& answer = tunnel.Response();
  answer.SetBodyTarget(&body);

  // A tunnel kept from the last request to the same origin (ChooseRoute closed any other) is
  // already secured: a second "CONNECT" would go to the origin server inside it. It is checked
  // like any kept connection: the last answer must allow its reuse and neither the origin nor the
  // proxy may have closed it meanwhile. A request that still meets a close on it counts as one on
  // a kept connection, so a GET is sent once more through a new tunnel.
  if (secure != nullptr && !secure->PassThrough() && client.IOHandler()->IsConnectedWithoutPoll()) {
    if (client.CurrentResponse().ConnectionReusable() && client.IOHandler()->InputIsEmpty()) {
      connectionReused_ = true;
      return;
    }
    client.CloseConnectionQuietly();
  }
  // A new tunnel starts in plain text: its "CONNECT" goes to the proxy itself.
  if (secure != nullptr && !client.IOHandler()->IsConnectedWithoutPoll()) secure->SetPassThrough(true);

  TActiveExchange active(client.activeExchange_, &tunnel);

  for (int32_t attempt = 1;; ++attempt) {
    EnsureConnection(answer);
    tunnel.WriteRequestHead(nullptr);
    const std::string line = client.ReadProtocolLine();
    answer.SetStatusLine(line);
    if (line.empty()) {
      answer.SetStatusLine("HTTP/1.0 200 OK");
      answer.SetConnection("close");
    } else if (!TIdResponseHeaderInfo::IsStatusLine(line)) {
      client.CloseConnectionQuietly();
      EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kInvalidStatusLine));
    } else {
      // The proxy's own head; its cookies are not taken for the origin behind it.
      tunnel.ReadResponseHead(client.headerLineLimit_);
    }
    if (answer.StatusCode() == 200) {
      if (secure != nullptr) secure->SetPassThrough(false);
      return;
    }
    const TIdHTTPWhatsNext next = tunnel.EvaluateResponse(std::span<const int16_t>());
    // Only an answered "407" is worth another CONNECT; a proxy that answers anything else (a
    // redirect, a success other than 200) has refused the tunnel.
    if (next != wnRetryWithCredentials || attempt >= TIdCustomHTTP::kMaxTunnelAttempts) {
      client.CloseConnectionQuietly();
      throw EIdHTTPProtocolException(answer.StatusCode(), answer.StatusLine(), std::string());
    }
  }
}

}  // namespace quill
