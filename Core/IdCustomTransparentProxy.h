#pragma once

// TIdCustomTransparentProxy: the base of proxies that carry a connection transparently (the
// socket handler connects to the proxy, and the proxy then opens the way to the real target over
// that connection; afterwards the bytes flow as if the target had been reached directly).
//
// A socket handler consults its proxy only when Enabled() is true: a disabled proxy leaves the
// handler's connect path exactly as it is without one.
//
// Settings only, no state: a proxy may be shared by several handlers (a handler references a
// proxy that has an owner, and copies one that has none, see TIdIOHandlerSocket).

#include <cstdint>
#include <memory>
#include <string>

#include "Core/IdComponent.h"
#include "System/IdExport.h"
#include "System/IdStackConsts.h"

namespace quill {

class TIdIOHandler;

class QUILL_EXPORT TIdCustomTransparentProxy : public TIdComponent {
 public:
  TIdCustomTransparentProxy();
  explicit TIdCustomTransparentProxy(TComponent* AOwner);

  std::string ClassName() const override { return "TIdCustomTransparentProxy"; }

  // A new instance of this object's own class, without an owner and with default settings. The
  // socket handler uses it to keep a private copy of a proxy that has no owner.
  virtual std::unique_ptr<TIdCustomTransparentProxy> NewInstance() const = 0;

  // Whether the proxy takes part in connecting. False here.
  virtual bool Enabled() const { return false; }

  // Opens the way to AHost:APort over AIOHandler, which is connected to the proxy itself (Host and
  // Port of this object). Raises when the proxy refuses or answers nonsense; the handler is then
  // left for its owner to close.
  virtual void Connect(TIdIOHandler* AIOHandler, const std::string& AHost, int32_t APort,
                       TIdIPVersion AIPVersion) = 0;
  // Asks the proxy to listen for one incoming connection on the caller's behalf. Not offered
  // here: raises EIdTransparentProxyCantBind ("Transparent proxy cannot bind.").
  virtual void Bind(TIdIOHandler* AIOHandler, int32_t APort);
  // Datagram relaying. Not offered here: raises EIdTransparentProxyUDPNotSupported ("UDP Not
  // supported by this proxy.").
  virtual void OpenUDP(TIdIOHandler* AIOHandler, const std::string& AHost, int32_t APort,
                       TIdIPVersion AIPVersion);

  // Copies the settings of another proxy (any class of this family); other sources go to the
  // base, which refuses them.
  void Assign(const TPersistent& ASource) override;

  // The proxy server.
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& AValue) { host_ = AValue; }
  int32_t Port() const { return port_; }
  void SetPort(int32_t AValue) { port_ = AValue; }
  TIdIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIdIPVersion AValue) { ipVersion_ = AValue; }
  // Credentials for proxies that ask for them. Kept in memory only; never logged or reported.
  const std::string& Username() const { return username_; }
  void SetUsername(const std::string& AValue) { username_ = AValue; }
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& AValue) { password_ = AValue; }

 private:
  void Initialize();

  std::string host_;
  int32_t port_ = 0;
  TIdIPVersion ipVersion_ = Id_IPv4;
  std::string username_;
  std::string password_;
};

}  // namespace quill
