/*
 * Supplies what concrete proxies inherit: default settings, copying of settings between proxies,
 * and refusals for listening and datagrams that hold until a descendant overrides them.
 */
#include "Core/IdCustomTransparentProxy.h"

#include "System/IdException.h"

namespace quill {

TIdCustomTransparentProxy::TIdCustomTransparentProxy() { Initialize(); }

TIdCustomTransparentProxy::TIdCustomTransparentProxy(TComponent* AOwner) : TIdComponent(AOwner) {
  Initialize();
}

// Runs after the member initializers and sets the same IPv4 default as the header, so a new
// default has to be changed in both places.
void TIdCustomTransparentProxy::Initialize() { ipVersion_ = Id_IPv4; }

void TIdCustomTransparentProxy::Bind(TIdIOHandler* AIOHandler, int32_t APort) {
  EIdTransparentProxyCantBind::RaiseWith(std::string(EIdTransparentProxyCantBind::kDefaultMessage));
}

void TIdCustomTransparentProxy::OpenUDP(TIdIOHandler* AIOHandler, const std::string& AHost,
                                        int32_t APort, TIdIPVersion AIPVersion) {
  EIdTransparentProxyUDPNotSupported::RaiseWith(
      std::string(EIdTransparentProxyUDPNotSupported::kDefaultMessage));
}

void TIdCustomTransparentProxy::Assign(const TPersistent& ASource) {
  // Matches on the shared base, so proxies of different concrete classes can exchange settings;
  // fields a descendant adds need its own override.
  const auto* source = dynamic_cast<const TIdCustomTransparentProxy*>(&ASource);
  if (source == nullptr) {
    TIdComponent::Assign(ASource);
    return;
  }
  host_ = source->host_;
  port_ = source->port_;
  ipVersion_ = source->ipVersion_;
  username_ = source->username_;
  password_ = source->password_;
}

}  // namespace quill
