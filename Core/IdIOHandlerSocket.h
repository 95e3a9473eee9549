#pragma once

// TIdIOHandlerSocket: an I/O handler that owns one socket handle (TIdSocketHandle).
//
// OpenHandler creates the handle on first use (later opens reset it) and, when Host and Port are
// set, creates the socket, binds its local end, applies the Nagle setting and connects
// (EstablishConnection; the connect itself belongs to TIdIOHandlerStack). Without a host or a port
// the handler is open without a socket and IsConnected answers false.
//
// Destination composes and parses "host:port" from Host and Port; DefaultPort is the port it
// leaves out, and the port a destination text without a valid port gets.
//
// A transparent proxy (TransparentProxy) may carry the connection: when it is set and Enabled,
// the stack handler connects to the proxy and lets it open the way to Host:Port. A proxy that is
// absent or disabled changes nothing.
//
// Not thread-safe: a handler is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/IdCustomTransparentProxy.h"
#include "Core/IdIOHandler.h"
#include "System/IdExport.h"
#include "System/IdSocketHandle.h"
#include "System/IdStackConsts.h"

namespace quill {

// The platform's plain notification event: the sender only.
using TNotifyEvent = std::function<void(TObject* ASender)>;

class QUILL_EXPORT TIdIOHandlerSocket : public TIdIOHandler {
 public:
  TIdIOHandlerSocket();
  explicit TIdIOHandlerSocket(TComponent* AOwner);
  // Destroys an owned transparent proxy, then the socket handle (which closes its socket).
  ~TIdIOHandlerSocket() override;

  std::string ClassName() const override { return "TIdIOHandlerSocket"; }

  // "Host", or "Host:Port" when Port is above 0 and differs from DefaultPort.
  std::string Destination() const override;
  // Splits at the last ':': Host becomes the part before it; Port the part after it (at most 255
  // characters, blanks trimmed), or DefaultPort when that is not a valid integer. A text without
  // ':' changes nothing.
  void SetDestination(const std::string& AValue) override;

  // True when a socket is open and the base test holds, or when unread input remains.
  bool IsConnected() override;
  // Releases the socket (the handle stays for the next open), then the base part.
  void CloseHandler() override;
  // The base part (fresh InputBuffer, PeerClosed cleared, IsOpen set); creates the socket handle
  // or resets its binding; copies BoundPortLow/BoundPortHigh into it; then EstablishConnection
  // when Host is not empty and Port is above 0. A failure leaves the socket to the caller's
  // clean-up (the client closes the handler).
  void OpenHandler() override;
  int64_t SendFile(const std::string& AFileName) override;

  // Creates, binds and (in the stack handler) connects the socket: OpenBoundSocket(IPVersion()),
  // then (in the stack handler) the connect.
  virtual void EstablishConnection();
  // A fresh socket of AIPVersion in place of any socket open now: NotifyBeforeBind, the socket,
  // NotifySocketCreated, the bind to BoundIP:BoundPort (or the port range), the Nagle setting,
  // NotifyAfterBind. The stack handler makes one for each address it tries.
  void OpenBoundSocket(TIdIPVersion AIPVersion);
  virtual void NotifyBeforeBind();
  virtual void NotifyAfterBind();
  virtual void NotifySocketCreated();

  // The proxy that carries the connection. Reading it when none is set creates a disabled
  // TIdSocksInfo owned by this handler.
  virtual TIdCustomTransparentProxy* TransparentProxy();
  // - nullptr: an owned proxy is destroyed, a referenced one forgotten.
  // - a proxy with an owner: an owned proxy is destroyed; AValue is referenced (not owned) and the
  //   handler forgets it when it is destroyed.
  // - a proxy without an owner: the handler keeps a private copy of its settings in an owned proxy
  //   of AValue's class (reusing the owned one when it is of that class); AValue stays the
  //   caller's.
  virtual void SetTransparentProxy(TIdCustomTransparentProxy* AValue);
  // The proxy set now, or nullptr; unlike TransparentProxy() it never creates one.
  TIdCustomTransparentProxy* AssignedTransparentProxy() const { return transparentProxy_; }
  // Whether a proxy is set and enabled, so that connecting goes through it.
  bool UsesTransparentProxy() const;

  // The socket handle: nullptr until the first OpenHandler; owned.
  TIdSocketHandle* SocketHandle() const { return socketHandle_.get(); }
  // Hands the control to the socket handle as well, whose waits it governs.
  void SetOperationControl(TIdOperationControl* AValue) override;

  // Local address to bind; empty binds any local address.
  const std::string& BoundIP() const { return boundIP_; }
  void SetBoundIP(const std::string& AValue) { boundIP_ = AValue; }
  // Local port; 0 lets the system choose, or the range below is tried from the top down when both
  // of its ends are set.
  int32_t BoundPort() const { return boundPort_; }
  void SetBoundPort(int32_t AValue) { boundPort_ = AValue; }
  int32_t BoundPortHigh() const { return boundPortHigh_; }
  void SetBoundPortHigh(int32_t AValue) { boundPortHigh_ = AValue; }
  int32_t BoundPortLow() const { return boundPortLow_; }
  void SetBoundPortLow(int32_t AValue) { boundPortLow_ = AValue; }
  int32_t DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(int32_t AValue) { defaultPort_ = AValue; }
  // Nagle's algorithm; false (the default) sets the socket's no-delay option. A change applies at
  // once to an open socket.
  bool UseNagle() const { return useNagle_; }
  void SetUseNagle(bool AValue);
  // Address family of the socket and of name resolution.
  TIdIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIdIPVersion AValue) { ipVersion_ = AValue; }
  // Whether a host name resolves to the addresses of both families, tried in the order of
  // RFC 8305 (IPv6 and IPv4 in turn), so that a server listening on one family only is reached;
  // a literal address then connects in its own family whatever IPVersion says. False: only
  // IPVersion's family is used.
  bool DualStack() const { return dualStack_; }
  void SetDualStack(bool AValue) { dualStack_ = AValue; }

  // Fired with the handler as sender: before the socket is created, after the bind and the Nagle
  // setting, and right after the socket is created.
  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TNotifyEvent OnSocketCreated;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Writes the no-delay option for UseNagle when a socket exists.
  void ApplyNagle();
  // Whether the handle has an open socket.
  bool HasSocket() const { return socketHandle_ != nullptr && socketHandle_->HasSocket(); }

 private:
  void Initialize();
  // Destroys the owned proxy, if any.
  void DropOwnedProxy();

  std::unique_ptr<TIdSocketHandle> socketHandle_;
  std::string boundIP_;
  int32_t boundPort_ = 0;
  int32_t boundPortHigh_ = 0;
  int32_t boundPortLow_ = 0;
  int32_t defaultPort_ = 0;
  // The proxy set now: the owned one (ownedProxy_) or a referenced one with an owner of its own,
  // cleared by its removal notice.
  TIdCustomTransparentProxy* transparentProxy_ = nullptr;
  std::unique_ptr<TIdCustomTransparentProxy> ownedProxy_;
  bool useNagle_ = false;
  TIdIPVersion ipVersion_ = Id_IPv4;
  bool dualStack_ = false;
};

}  // namespace quill
