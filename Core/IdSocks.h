#pragma once

// TIdSocksInfo: the settings of a SOCKS proxy and the client side of its CONNECT negotiation
// (SOCKS 4, 4A, and 5 of RFC 1928 with the user name / password method of RFC 1929).
//
// A new TIdSocksInfo is disabled (Version svNoSocks): a socket handler that carries one connects
// straight to its target. Choosing a version enables it; the handler then connects to the proxy's
// Host and Port and calls Connect to reach the real target through it.
//
// Failures of the negotiation raise a descendant of EIdSocksError naming the proxy's answer; the
// connection is left open for its owner to close.

#include <cstdint>
#include <memory>
#include <string>

#include "Core/IdCustomTransparentProxy.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"

namespace quill {

enum TSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication : uint8_t { saNoAuthentication, saUsernamePassword };

// The port SOCKS servers listen on.
inline constexpr int32_t IdPORT_SOCKS = 1080;

class QUILL_EXPORT TIdSocksInfo : public TIdCustomTransparentProxy {
 public:
  TIdSocksInfo();
  explicit TIdSocksInfo(TComponent* AOwner);

  std::string ClassName() const override { return "TIdSocksInfo"; }
  std::unique_ptr<TIdCustomTransparentProxy> NewInstance() const override;

  // True once a SOCKS version is chosen.
  bool Enabled() const override { return version_ != svNoSocks; }

  // The CONNECT negotiation for the chosen version. A host name goes to the proxy as a name with
  // 4A and 5 and is resolved here (IPv4) with 4. Raises:
  // - EIdSocksServerRespondError when the proxy closes or answers with another protocol;
  // - EIdSocksAuthMethodError when a version 5 proxy accepts none of the offered methods;
  // - EIdSocksAuthError when it refuses the credentials, or a name, password, user or host name
  //   is longer than the protocol can carry (255 bytes);
  // - EIdSocksRequestFailed, EIdSocksRequestServerFailed, EIdSocksRequestIdentFailed (version 4
  //   refusals) and the EIdSocksServer...Error classes (version 5 refusals), EIdSocksUnknownError
  //   for a reply code outside the protocol;
  // - EIdSocketError 10049 for a target port outside 0..65535, before anything is sent.
  // Does nothing while disabled.
  void Connect(TIdIOHandler* AIOHandler, const std::string& AHost, int32_t APort,
               TIdIPVersion AIPVersion) override;
  // Datagram relaying needs version 5 (EIdSocksUDPNotSupportedBySOCKSVersion for 4 and 4A); the
  // UDP ASSOCIATE exchange itself is not offered (EIdTransparentProxyUDPNotSupported).
  void OpenUDP(TIdIOHandler* AIOHandler, const std::string& AHost, int32_t APort,
               TIdIPVersion AIPVersion) override;

  // Copies Version and Authentication besides the common settings.
  void Assign(const TPersistent& ASource) override;

  TSocksVersion Version() const { return version_; }
  void SetVersion(TSocksVersion AValue) { version_ = AValue; }
  TSocksAuthentication Authentication() const { return authentication_; }
  void SetAuthentication(TSocksAuthentication AValue) { authentication_ = AValue; }

 private:
  void Initialize();

  void ConnectSocks4(TIdIOHandler& AIOHandler, const std::string& AHost, int32_t APort);
  void ConnectSocks5(TIdIOHandler& AIOHandler, const std::string& AHost, int32_t APort,
                     TIdIPVersion AIPVersion);
  void AuthenticateSocks5(TIdIOHandler& AIOHandler);

  TSocksVersion version_ = svNoSocks;
  TSocksAuthentication authentication_ = saNoAuthentication;
};

}  // namespace quill
