#include "Core/IdSocks.h"

#include <arpa/inet.h>

#include <array>

#include "Core/IdIOHandler.h"
#include "System/IdException.h"
#include "System/IdStack.h"
#include "System/IdStackBSDBase.h"

namespace quill {

namespace {

// The texts of the proxy's refusals. The protocols name the conditions; the wording is ours.
constexpr const char* kRequestFailed = "Request rejected or failed.";
constexpr const char* kRequestServerFailed =
    "Request rejected because SOCKS server cannot connect to the client's identd.";
constexpr const char* kRequestIdentFailed =
    "Request rejected because the client program and identd report different user-ids.";
constexpr const char* kUnknownError = "Unknown SOCKS error.";
constexpr const char* kServerRespondError = "SOCKS server did not respond.";
constexpr const char* kAuthMethodError = "Invalid SOCKS authentication method.";
constexpr const char* kAuthError = "Authentication error to SOCKS server.";
constexpr const char* kFieldTooLong = "SOCKS field is longer than 255 bytes.";

constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUsernamePassword = 0x02;
constexpr uint8_t kAddressIPv4 = 1;
constexpr uint8_t kAddressName = 3;
constexpr uint8_t kAddressIPv6 = 4;

// Reads exactly ACount bytes of the proxy's answer; a close before that means the proxy gave up.
TBytes ReadAnswer(TIdIOHandler& AIOHandler, int32_t ACount) {
  try {
    return AIOHandler.ReadBytes(ACount);
  } catch (const EIdConnClosedGracefully&) {
    EIdSocksServerRespondError::RaiseWith(kServerRespondError);
  }
}

void AppendPort(TBytes& ABytes, int32_t APort) {
  ABytes.push_back(static_cast<uint8_t>((APort >> 8) & 0xFF));
  ABytes.push_back(static_cast<uint8_t>(APort & 0xFF));
}

// A length-prefixed field of the version 5 protocols: one length byte, then the bytes.
void AppendShortField(TBytes& ABytes, const std::string& AText) {
  if (AText.size() > 255) EIdSocksAuthError::RaiseWith(kFieldTooLong);
  ABytes.push_back(static_cast<uint8_t>(AText.size()));
  ABytes.insert(ABytes.end(), AText.begin(), AText.end());
}

bool ParseIPv4(const std::string& AText, std::array<uint8_t, 4>& VAddress) {
  return ::inet_pton(AF_INET, AText.c_str(), VAddress.data()) == 1;
}

bool ParseIPv6(const std::string& AText, std::array<uint8_t, 16>& VAddress) {
  return ::inet_pton(AF_INET6, AText.c_str(), VAddress.data()) == 1;
}

}  // namespace

TIdSocksInfo::TIdSocksInfo() { Initialize(); }

TIdSocksInfo::TIdSocksInfo(TComponent* AOwner) : TIdCustomTransparentProxy(AOwner) {
  Initialize();
}

void TIdSocksInfo::Initialize() {
  version_ = svNoSocks;
  authentication_ = saNoAuthentication;
  SetPort(IdPORT_SOCKS);
}

std::unique_ptr<TIdCustomTransparentProxy> TIdSocksInfo::NewInstance() const {
  return std::make_unique<TIdSocksInfo>();
}

void TIdSocksInfo::Assign(const TPersistent& ASource) {
  TIdCustomTransparentProxy::Assign(ASource);
  if (const auto* source = dynamic_cast<const TIdSocksInfo*>(&ASource)) {
    version_ = source->version_;
    authentication_ = source->authentication_;
  }
}

void TIdSocksInfo::Connect(TIdIOHandler* AIOHandler, const std::string& AHost, int32_t APort,
                           TIdIPVersion AIPVersion) {
  if (!Enabled()) return;
  Assert(AIOHandler != nullptr, "IdSocks");
  // The request holds 16 bits of port: a larger number would reach another service than the one
  // asked for.
  if (APort < 0 || APort > TIdStackBSDBase::kMaxPort) {
    RaiseSocketError(Id_WSAEADDRNOTAVAIL, SocketErrorTableMessage(Id_WSAEADDRNOTAVAIL));
  }
  switch (version_) {
    case svSocks4:
    case svSocks4A:
      ConnectSocks4(*AIOHandler, AHost, APort);
      break;
    case svSocks5:
      ConnectSocks5(*AIOHandler, AHost, APort, AIPVersion);
      break;
    case svNoSocks:
      break;
  }
}

void TIdSocksInfo::OpenUDP(TIdIOHandler* AIOHandler, const std::string& AHost, int32_t APort,
                           TIdIPVersion AIPVersion) {
  if (version_ == svSocks4 || version_ == svSocks4A) {
    EIdSocksUDPNotSupportedBySOCKSVersion::RaiseWith(
        std::string(EIdSocksUDPNotSupportedBySOCKSVersion::kDefaultMessage));
  }
  // FIXME: the UDP ASSOCIATE exchange of version 5 is not built; nothing in the library relays
  // datagrams.
  TIdCustomTransparentProxy::OpenUDP(AIOHandler, AHost, APort, AIPVersion);
}

// SOCKS 4: version, command, port, IPv4 address, user id and a NUL. SOCKS 4A marks a name with
// the address 0.0.0.1 and sends the name, NUL-terminated, after the user id.
void TIdSocksInfo::ConnectSocks4(TIdIOHandler& AIOHandler, const std::string& AHost,
                                 int32_t APort) {
  std::array<uint8_t, 4> address{};
  std::string name;
  if (!ParseIPv4(AHost, address)) {
    if (version_ == svSocks4A) {
      address = {0, 0, 0, 1};
      name = AHost;
    } else if (!ParseIPv4(SharedStack()->ResolveHostName(AHost, Id_IPv4), address)) {
      EIdSocksRequestFailed::RaiseWith(kRequestFailed);
    }
  }
  // A NUL inside a field would end it early on the proxy's side and shift what follows.
  if (Username().find('\0') != std::string::npos || name.find('\0') != std::string::npos) {
    EIdSocksRequestFailed::RaiseWith(kRequestFailed);
  }
  TBytes request{kSocks4Version, kCommandConnect};
  AppendPort(request, APort);
  request.insert(request.end(), address.begin(), address.end());
  request.insert(request.end(), Username().begin(), Username().end());
  request.push_back(0);
  if (!name.empty()) {
    request.insert(request.end(), name.begin(), name.end());
    request.push_back(0);
  }
  AIOHandler.WriteBytes(request);

  // The answer: a null version byte, the result code, then 6 bytes the client ignores.
  const TBytes answer = ReadAnswer(AIOHandler, 8);
  if (answer[0] != 0 && answer[0] != kSocks4Version) {
    EIdSocksServerRespondError::RaiseWith(kServerRespondError);
  }
  switch (answer[1]) {
    case 90:
      return;
    case 91:
      EIdSocksRequestFailed::RaiseWith(kRequestFailed);
    case 92:
      EIdSocksRequestServerFailed::RaiseWith(kRequestServerFailed);
    case 93:
      EIdSocksRequestIdentFailed::RaiseWith(kRequestIdentFailed);
    default:
      EIdSocksUnknownError::RaiseWith(kUnknownError);
  }
}

void TIdSocksInfo::AuthenticateSocks5(TIdIOHandler& AIOHandler) {
  // RFC 1929: version 1 of the sub-negotiation, the name and the password.
  TBytes request{1};
  AppendShortField(request, Username());
  AppendShortField(request, Password());
  AIOHandler.WriteBytes(request);
  const TBytes answer = ReadAnswer(AIOHandler, 2);
  if (answer[1] != 0) EIdSocksAuthError::RaiseWith(kAuthError);
}

void TIdSocksInfo::ConnectSocks5(TIdIOHandler& AIOHandler, const std::string& AHost,
                                 int32_t APort, TIdIPVersion AIPVersion) {
  // The greeting offers "no authentication", and the user name method when it is chosen.
  TBytes greeting{kSocks5Version};
  if (authentication_ == saUsernamePassword) {
    greeting.insert(greeting.end(), {2, kMethodNone, kMethodUsernamePassword});
  } else {
    greeting.insert(greeting.end(), {1, kMethodNone});
  }
  AIOHandler.WriteBytes(greeting);
  const TBytes method = ReadAnswer(AIOHandler, 2);
  if (method[0] != kSocks5Version) EIdSocksServerRespondError::RaiseWith(kServerRespondError);
  if (method[1] == kMethodUsernamePassword && authentication_ == saUsernamePassword) {
    AuthenticateSocks5(AIOHandler);
  } else if (method[1] != kMethodNone) {
    // 0xFF (nothing acceptable) or a method that was never offered.
    EIdSocksAuthMethodError::RaiseWith(kAuthMethodError);
  }

  TBytes request{kSocks5Version, kCommandConnect, 0};
  std::array<uint8_t, 4> v4{};
  std::array<uint8_t, 16> v6{};
  if (ParseIPv4(AHost, v4)) {
    request.push_back(kAddressIPv4);
    request.insert(request.end(), v4.begin(), v4.end());
  } else if (ParseIPv6(AHost, v6)) {
    request.push_back(kAddressIPv6);
    request.insert(request.end(), v6.begin(), v6.end());
  } else {
    request.push_back(kAddressName);
    AppendShortField(request, AHost);
  }
  AppendPort(request, APort);
  AIOHandler.WriteBytes(request);

  // The answer: version, reply code, reserved, then the bound address of its type and the port.
  const TBytes head = ReadAnswer(AIOHandler, 4);
  if (head[0] != kSocks5Version) EIdSocksServerRespondError::RaiseWith(kServerRespondError);
  switch (head[1]) {
    case 0:
      break;
    case 1:
      EIdSocksServerGeneralError::RaiseWith("General SOCKS server failure.");
    case 2:
      EIdSocksServerPermissionError::RaiseWith("Connection not allowed by ruleset.");
    case 3:
      EIdSocksServerNetUnreachableError::RaiseWith("Network unreachable.");
    case 4:
      EIdSocksServerHostUnreachableError::RaiseWith("Host unreachable.");
    case 5:
      EIdSocksServerConnectionRefusedError::RaiseWith("Connection refused.");
    case 6:
      EIdSocksServerTTLExpiredError::RaiseWith("TTL expired.");
    case 7:
      EIdSocksServerCommandError::RaiseWith("Command not supported.");
    case 8:
      EIdSocksServerAddressError::RaiseWith("Address type not supported.");
    default:
      EIdSocksUnknownError::RaiseWith(kUnknownError);
  }
  int32_t rest = 0;
  switch (head[3]) {
    case kAddressIPv4:
      rest = 4 + 2;
      break;
    case kAddressIPv6:
      rest = 16 + 2;
      break;
    case kAddressName:
      rest = ReadAnswer(AIOHandler, 1)[0] + 2;
      break;
    default:
      EIdSocksServerRespondError::RaiseWith(kServerRespondError);
  }
  // The bound address is of no use to a client that only connects; it must still be consumed,
  // or it would be read as the target's first bytes.
  ReadAnswer(AIOHandler, rest);
}

}  // namespace quill
