/*
 * Implements the stack operations common to BSD-style sockets on top of the Raw calls. Addresses
 * pass through here in three forms, namely text, bytes in network order and the system's sockaddr
 * structures, with ports and IPv6 words converted by the stack's byte-order methods. A failure is
 * expressed as a Windows Sockets number, given its text from a fixed table and raised through
 * RaiseSocketError. The error is fetched only after a raw call has returned, so a check must
 * directly follow the call it judges.
 */
#include "System/IdStackBSDBase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "System/IdException.h"

namespace quill {

namespace {

// One row of the table: Number is the key SocketErrorTableMessage searches for, and Text becomes
// the wording of the message.
struct TErrorText {
  int32_t Number;
  const char* Text;
};

// The fixed texts of the socket error numbers (Windows Sockets numbering).
constexpr TErrorText kErrorTexts[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Buffer fault."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

}  // namespace

std::string SocketErrorTableMessage(int32_t errorCode) {
  // A number that is not in the table keeps this empty text, so the message still names the
  // number. For 10061 the text is "Connection refused."
  const char* text = "";
  for (const TErrorText& entry : kErrorTexts) {
    if (entry.Number == errorCode) {
      text = entry.Text;
      break;
    }
  }
  return FormatEnglish(EIdSocketError::kMessageFormat, errorCode, text);
}

// ---------------------------------------------------------------------------------------------
// Result checking

int32_t TIdStackBSDBase::CheckSocketResult(int32_t Result) {
  // No other system call may come between the failing call and this test, because the error is
  // read from errno-style state that the next call can overwrite.
  if (Result == Id_SOCKET_ERROR) ThrowLastSocketError();
  return Result;
}

int32_t TIdStackBSDBase::CheckSocketResultIgnoring(int32_t Result,
                                                   std::initializer_list<int32_t> IgnoredErrors) {
  // Success gives 0 and not Result, so a non-zero return means an ignored error: with 10035 in the
  // list, a call that would block returns 10035.
  if (Result != Id_SOCKET_ERROR) return 0;
  const int32_t error = LastSocketError();
  if (std::find(IgnoredErrors.begin(), IgnoredErrors.end(), error) != IgnoredErrors.end()) {
    return error;
  }
  ThrowSocketError(error, errno);
}

void TIdStackBSDBase::ThrowSocketError(int32_t ErrorCode, int32_t SystemErrno) {
  // ErrorCode alone selects the exception type and the text; SystemErrno is only carried along in
  // the exception.
  RaiseSocketError(ErrorCode, SocketErrorText(ErrorCode), SystemErrno);
}

void TIdStackBSDBase::ThrowLastSocketError() {
  // Saved first, because LastSocketError and the building of the message may run library calls
  // that change errno.
  const int32_t systemErrno = errno;
  ThrowSocketError(LastSocketError(), systemErrno);
}

void TIdStackBSDBase::ThrowIPVersionUnsupported() {
  EIdIPVersionUnsupported::RaiseWith(std::string(EIdIPVersionUnsupported::kDefaultMessage));
}

std::string TIdStackBSDBase::SocketErrorText(int32_t ErrorCode) {
  return SocketErrorTableMessage(ErrorCode);
}

// ---------------------------------------------------------------------------------------------
// Addresses

int32_t TIdStackBSDBase::FamilyOf(TIdIPVersion IPVersion) {
  // The switch has no default: any other value drops out of it and reaches the throw at the end,
  // which is why no return follows there.
  switch (IPVersion) {
    case Id_IPv4:
      return Id_PF_INET4;
    case Id_IPv6:
      return Id_PF_INET6;
  }
  ThrowIPVersionUnsupported();
}

// Bytes are in network order, as they lie in a sockaddr. An array longer than the address is
// accepted and its surplus ignored; a shorter one fails the assertion before any byte is read.
std::string TIdStackBSDBase::AddressToText(const TBytes& Bytes, TIdIPVersion IPVersion) {
  switch (IPVersion) {
    case Id_IPv4: {
      Assert(Bytes.size() >= 4, "IdStackBSDBase");
      return FormatEnglish("%d.%d.%d.%d", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
    }
    case Id_IPv6: {
      Assert(Bytes.size() >= 16, "IdStackBSDBase");
      std::string text;
      for (int i = 0; i < 8; ++i) {
        uint16_t word = 0;
        // Copied and not cast, since a byte array gives no promise of 16-bit alignment.
        std::memcpy(&word, Bytes.data() + 2 * i, 2);
        if (i > 0) text += ':';
        // Each word is written without leading zeros, but runs of zero words are not shortened, so
        // the loopback address reads "0:0:0:0:0:0:0:1".
        text += FormatEnglish("%X", ToHostOrder16(word));
      }
      return text;
    }
  }
  ThrowIPVersionUnsupported();
}

void TIdStackBSDBase::TextToAddress(const std::string& Text, TBytes& Bytes,
                                    TIdIPVersion IPVersion) {
  switch (IPVersion) {
    case Id_IPv4: {
      std::string work = Text;
      // Filled locally and moved out at the end, so Bytes keeps its old content if converting a
      // part raises.
      TBytes result(4);
      for (int i = 0; i < 4; ++i) {
        result[i] = static_cast<uint8_t>(TextToInt(SplitHead(work, ".", true, true)) & 0xFF);
      }
      Bytes = std::move(result);
      return;
    }
    case Id_IPv6: {
      TIdIPv6Address words{};
      ParseIPv6Words(Text, words);
      TBytes result(16);
      for (int i = 0; i < 8; ++i) {
        // The conversion puts the high byte first in memory, so the hexadecimal word 2001 is
        // stored as the bytes 20 01. This is the layout AddressToText reads back.
        const uint16_t word = ToNetworkOrder16(words[i]);
        std::memcpy(result.data() + 2 * i, &word, 2);
      }
      Bytes = std::move(result);
      return;
    }
  }
  ThrowIPVersionUnsupported();
}

void TIdStackBSDBase::BuildSocketAddress(const std::string& IP, int32_t Port,
                                         TIdIPVersion IPVersion, sockaddr_storage& Address,
                                         socklen_t& Length) {
  // The address holds 16 bits of port: a larger number would be cut to its low bits and name
  // another service than the one asked for.
  if (Port < 0 || Port > kMaxPort) ThrowSocketError(Id_WSAEADDRNOTAVAIL);
  // Zeroing also decides the case of an empty IP: the address part then stays all zero, which is
  // the any-address in both families. For IPv6 it clears the flow and scope fields too, which
  // nothing below sets.
  std::memset(&Address, 0, sizeof(Address));
  switch (IPVersion) {
    case Id_IPv4: {
      auto& address4 = reinterpret_cast<sockaddr_in&>(Address);
      address4.sin_family = AF_INET;
      // The cast loses nothing, as the range was checked above. Port 80 is 0050 in hexadecimal and
      // has to lie in memory as 00 50.
      address4.sin_port = ToNetworkOrder16(static_cast<uint16_t>(Port));
      if (!IP.empty()) {
        TBytes bytes;
        TextToAddress(IP, bytes, Id_IPv4);
        // TextToAddress already delivers network order, so the bytes are copied without another
        // conversion.
        std::memcpy(&address4.sin_addr, bytes.data(), 4);
      }
      // The length is that of the family's own structure and not of the larger sockaddr_storage,
      // because it tells the system how much of Address is meaningful.
      Length = sizeof(sockaddr_in);
      return;
    }
    case Id_IPv6: {
      auto& address6 = reinterpret_cast<sockaddr_in6&>(Address);
      address6.sin6_family = AF_INET6;
      address6.sin6_port = ToNetworkOrder16(static_cast<uint16_t>(Port));
      if (!IP.empty()) {
        TBytes bytes;
        TextToAddress(IP, bytes, Id_IPv6);
        std::memcpy(&address6.sin6_addr, bytes.data(), 16);
      }
      Length = sizeof(sockaddr_in6);
      return;
    }
  }
  ThrowIPVersionUnsupported();
}

// The reverse of BuildSocketAddress. The family is taken from the structure itself, so the caller
// passes no IPVersion; for a family other than the two handled it raises and leaves IP and Port as
// they were.
void TIdStackBSDBase::DecodeSocketAddress(const sockaddr_storage& Address, std::string& IP,
                                          int32_t& Port) {
  switch (Address.ss_family) {
    case AF_INET: {
      const auto& address4 = reinterpret_cast<const sockaddr_in&>(Address);
      TBytes bytes(4);
      std::memcpy(bytes.data(), &address4.sin_addr, 4);
      IP = AddressToText(bytes, Id_IPv4);
      Port = ToHostOrder16(address4.sin_port);
      return;
    }
    case AF_INET6: {
      const auto& address6 = reinterpret_cast<const sockaddr_in6&>(Address);
      TBytes bytes(16);
      std::memcpy(bytes.data(), &address6.sin6_addr, 16);
      IP = AddressToText(bytes, Id_IPv6);
      Port = ToHostOrder16(address6.sin6_port);
      return;
    }
    default:
      ThrowIPVersionUnsupported();
  }
}

// ---------------------------------------------------------------------------------------------
// Sockets and transfers

TIdStackSocketHandle TIdStackBSDBase::CreateSocket(int32_t SocketType, int32_t Protocol,
                                                   TIdIPVersion IPVersion, bool Overlapped) {
  const TIdStackSocketHandle socket = RawSocket(FamilyOf(IPVersion), SocketType, Protocol,
                                                Overlapped);
  // A handle is compared with Id_INVALID_SOCKET here, since CheckSocketResult tests for
  // Id_SOCKET_ERROR.
  if (socket == Id_INVALID_SOCKET) ThrowLastSocketError();
  return socket;
}

int32_t TIdStackBSDBase::ReceiveBytes(TIdStackSocketHandle Socket, TBytes& Buffer) {
  // A receive into no room returns 0, which reads as the peer's close.
  if (Buffer.empty()) return 0;
  // A count below Buffer.size() is normal on a stream. Only that many bytes at the start are new;
  // the rest keep what they held before.
  return CheckSocketResult(
      RawReceive(Socket, Buffer.data(), static_cast<int32_t>(Buffer.size()), 0));
}

int32_t TIdStackBSDBase::SendBytes(TIdStackSocketHandle Socket, const TBytes& Buffer,
                                   int32_t Offset, int32_t Size) {
  const int32_t count = ByteCountFrom(Buffer, Size, Offset);
  // Returns before the pointer to the first byte is formed, so a send of nothing does not reach
  // RawSend.
  if (count <= 0) return 0;
  // The result is passed on without CheckSocketResult, so raising on a failed send is left to
  // RawSend. The count may be smaller than asked for, and the caller then has to send the rest.
  return RawSend(Socket, Buffer.data() + Offset, count, 0);
}

int32_t TIdStackBSDBase::ReceiveDatagram(TIdStackSocketHandle Socket, TBytes& Buffer,
                                         std::string& IP, int32_t& Port, TIdIPVersion IPVersion) {
  // Unlike ReceiveBytes there is no shortcut for an empty Buffer. A result of 0 does not mean that
  // the peer has closed, since a datagram may carry no data.
  return CheckSocketResult(RawReceiveFrom(Socket, Buffer.data(),
                                          static_cast<int32_t>(Buffer.size()), 0, IP, Port,
                                          IPVersion));
}

int32_t TIdStackBSDBase::SendDatagram(TIdStackSocketHandle Socket, const TBytes& Buffer,
                                      const std::string& IP, int32_t Port,
                                      TIdIPVersion IPVersion) {
  // A datagram is sent whole or not at all, so the full size is returned and the result of
  // RawSendTo is not looked at; raising on failure is left to that call.
  RawSendTo(Socket, Buffer.data(), static_cast<int32_t>(Buffer.size()), 0, IP, Port, IPVersion);
  return static_cast<int32_t>(Buffer.size());
}

// ---------------------------------------------------------------------------------------------
// Multicast

void TIdStackBSDBase::SetMulticastHops(TIdStackSocketHandle Socket, int32_t Value,
                                       TIdIPVersion IPVersion) {
  // Both families limit how many routers a multicast packet may cross, but each has its own option
  // level and name. Value is handed on without a range check here.
  switch (IPVersion) {
    case Id_IPv4:
      WriteSocketOption(Socket, Id_SOL_IP, Id_IP_MULTICAST_TTL, Value);
      return;
    case Id_IPv6:
      WriteSocketOption(Socket, Id_SOL_IPv6, Id_IPV6_MULTICAST_HOPS, Value);
      return;
  }
  ThrowIPVersionUnsupported();
}

void TIdStackBSDBase::SetMulticastLoopback(TIdStackSocketHandle Socket, bool Value,
                                           TIdIPVersion IPVersion) {
  switch (IPVersion) {
    case Id_IPv4:
      // The option value is an integer, so the flag is spelled out as 1 or 0.
      WriteSocketOption(Socket, Id_SOL_IP, Id_IP_MULTICAST_LOOP, Value ? 1 : 0);
      return;
    case Id_IPv6:
      WriteSocketOption(Socket, Id_SOL_IPv6, Id_IPV6_MULTICAST_LOOP, Value ? 1 : 0);
      return;
  }
  ThrowIPVersionUnsupported();
}

void TIdStackBSDBase::LeaveMulticastGroup(TIdStackSocketHandle Socket, const std::string& GroupIP,
                                          const std::string& LocalIP, TIdIPVersion /*IPVersion*/) {
  // IPVersion is not needed, because SetMembershipOption derives the family from the text of
  // GroupIP.
  SetMembershipOption(Socket, GroupIP, LocalIP, false);
}

void TIdStackBSDBase::JoinMulticastGroup(TIdStackSocketHandle Socket, const std::string& GroupIP,
                                         const std::string& LocalIP, TIdIPVersion /*IPVersion*/) {
  // Shares its path with LeaveMulticastGroup and differs only in the last argument. The system
  // ends the membership by itself when the socket is closed.
  SetMembershipOption(Socket, GroupIP, LocalIP, true);
}

// Both tests accept only literal multicast addresses, so a host name is not resolved. Text that
// passes neither test sets no option and raises nothing. LocalIP has no effect, as both branches
// leave the interface to the system.
void TIdStackBSDBase::SetMembershipOption(TIdStackSocketHandle Socket, const std::string& GroupIP,
                                          const std::string& /*LocalIP*/, bool Join) {
  if (IsIPv4MulticastGroup(GroupIP)) {
    ip_mreq request{};
    TBytes bytes;
    TextToAddress(GroupIP, bytes, Id_IPv4);
    std::memcpy(&request.imr_multiaddr, bytes.data(), 4);
    // INADDR_ANY names no interface and lets the system choose one.
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    // The request is a structure, so it goes through RawSetSocketOption; WriteSocketOption carries
    // only 4-byte values.
    RawSetSocketOption(Socket, Id_SOL_IP, Join ? Id_IP_ADD_MEMBERSHIP : Id_IP_DROP_MEMBERSHIP,
                       &request, sizeof(request));
  } else if (IsIPv6MulticastGroup(GroupIP)) {
    ipv6_mreq request{};
    TBytes bytes;
    TextToAddress(GroupIP, bytes, Id_IPv6);
    std::memcpy(&request.ipv6mr_multiaddr, bytes.data(), 16);
    // Index 0 leaves the choice of interface to the system, as INADDR_ANY does for IPv4.
    request.ipv6mr_interface = 0;
    RawSetSocketOption(Socket, Id_SOL_IPv6,
                       Join ? Id_IPV6_ADD_MEMBERSHIP : Id_IPV6_DROP_MEMBERSHIP, &request,
                       sizeof(request));
  }
}

}  // namespace quill
