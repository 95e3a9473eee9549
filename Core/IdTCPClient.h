#pragma once

// TIdTCPClientCustom: the client side of a TCP connection: the target Host and Port, the local
// binding, the time-outs, and OpenConnection, which makes a default handler (TIdIOHandlerStack)
// when none is set, hands it the settings and opens it. TIdTCPClient publishes those settings.
//
// Settings copied to the handler: whenever a handler is set and at every OpenConnection the
// client writes Port, Host, ConnectTimeout and ReadTimeout into it, and into a socket handler also
// BoundIP, BoundPort, BoundPortLow, BoundPortHigh, IPVersion, OnBeforeBind and OnAfterBind.
// Writing one of these settings later (except the port range) copies the new value at once.
//
// Not thread-safe: a client is used by one thread at a time.

#include <cstdint>
#include <string>

#include "Core/IdTCPConnection.h"
#include "System/IdExport.h"

namespace quill {

class QUILL_EXPORT TIdTCPClientCustom : public TIdTCPConnection {
 public:
  TIdTCPClientCustom();
  explicit TIdTCPClientCustom(TComponent* AOwner);

  std::string ClassName() const override { return "TIdTCPClientCustom"; }

  // The connection's part, then the client's settings are copied into the new handler.
  void SetIOHandler(TIdIOHandler* AValue) override;

  // Fires OnConnected(this).
  virtual void NotifyConnected();
  // A new TIdIOHandlerStack (the default handler class) owned by this client.
  virtual TIdIOHandler* CreateDefaultHandler();

  // Opens the connection to Host:Port. Raises EIdAlreadyConnected("Already connected.") while
  // the handler is open and connected (nothing changes then); a handler that is closed (after the
  // peer's close, say) but still holds unread input loses that input and is opened again.
  // EIdHostRequired without a host and EIdPortRequired without a
  // port (a port of 0 or below) before any handler is made. Without a handler, makes the default
  // one (owned), gives it this client's OnStatus, and uses it. Then copies the settings, opens the
  // handler (resolve, bind, connect), attaches the handler's intercept, reports hsConnected
  // ("Connected.") and fires OnConnected. On failure the handler is closed (no half-open socket
  // stays), an owned handler is destroyed, an assigned one stays set, and the exception
  // propagates.
  virtual void OpenConnection();
  // OpenConnection, everything the peer sends until it closes (ReadAllRemaining), then
  // CloseConnection(true), also when reading failed.
  virtual std::string FetchAll();

  const std::string& Host() const { return host_; }
  virtual void SetHost(const std::string& AValue);
  int32_t Port() const { return port_; }
  virtual void SetPort(int32_t AValue);
  TIdIPVersion IPVersion() const { return ipVersion_; }
  virtual void SetIPVersion(TIdIPVersion AValue);

  const std::string& BoundIP() const { return boundIP_; }
  void SetBoundIP(const std::string& AValue);
  int32_t BoundPort() const { return boundPort_; }
  void SetBoundPort(int32_t AValue);
  // The local port range handed to the socket handler; copied only when a handler is set and at
  // OpenConnection.
  int32_t BoundPortHigh() const { return boundPortHigh_; }
  void SetBoundPortHigh(int32_t AValue) { boundPortHigh_ = AValue; }
  int32_t BoundPortLow() const { return boundPortLow_; }
  void SetBoundPortLow(int32_t AValue) { boundPortLow_ = AValue; }
  // Milliseconds; 0 connects directly on the calling thread, -1 waits without limit on a connect
  // thread.
  int32_t ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int32_t AValue);
  // The handler's value when a handler is set, else the client's; writing sets both. -1 and 0
  // wait without limit.
  int32_t ReadTimeout() const;
  void SetReadTimeout(int32_t AValue);

  // Copied to the socket handler like the settings above.
  const TNotifyEvent& OnBeforeBind() const { return onBeforeBind_; }
  void SetOnBeforeBind(TNotifyEvent AValue);
  const TNotifyEvent& OnAfterBind() const { return onAfterBind_; }
  void SetOnAfterBind(TNotifyEvent AValue);

  TNotifyEvent OnConnected;

 protected:
  // Writes every setting into the handler (see the top of this file).
  void CopySettingsToHandler();

 private:
  void Initialize();

  std::string boundIP_;
  int32_t boundPort_ = 0;
  int32_t boundPortHigh_ = 0;
  int32_t boundPortLow_ = 0;
  int32_t connectTimeout_ = 0;
  std::string host_;
  TIdIPVersion ipVersion_ = Id_IPv4;
  int32_t port_ = 0;
  int32_t readTimeout_ = -1;
  TNotifyEvent onBeforeBind_;
  TNotifyEvent onAfterBind_;
};

class QUILL_EXPORT TIdTCPClient : public TIdTCPClientCustom {
 public:
  TIdTCPClient() = default;
  explicit TIdTCPClient(TComponent* AOwner) : TIdTCPClientCustom(AOwner) {}

  std::string ClassName() const override { return "TIdTCPClient"; }
};

}  // namespace quill
