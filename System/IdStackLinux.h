#pragma once

// The Linux socket stack: every operation of the stack over the POSIX socket calls, and the socket
// list whose readiness wait is poll(2).
//
// How the POSIX interface is made to behave like the stack's contract:
// - errno becomes the Windows Sockets number of the same condition (SocketErrorFromErrno), and
//   resolver codes (EAI_*) the number of the resolver error table (SocketErrorFromResolver), so
//   messages and callers see one numbering on every platform.
// - Names are resolved with getaddrinfo/getnameinfo for both address families: they are
//   thread-safe, and downloads resolve on several threads at once.
// - Sends never raise SIGPIPE (MSG_NOSIGNAL); a peer that went away is an error number.
// - Calls interrupted by a signal (EINTR) are resumed; close is never repeated (the descriptor is
//   gone after the first call on Linux).
// - Readiness waits use poll(2), which has no limit on descriptor numbers (select writes outside
//   its set for a descriptor above 1023).
// - Sockets are created close-on-exec, so a program the process starts does not inherit them.
// - The socket library needs no start-up here: the first stack construction only records that it
//   is started (SocketLibraryStarted), and the resolver is always available.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "System/IdExport.h"
#include "System/IdStackBSDBase.h"

namespace quill {

// The Windows Sockets number of an errno value; values without an equivalent pass unchanged.
QUILL_EXPORT int32_t SocketErrorFromErrno(int errnoValue);
// The number raised for a non-zero getaddrinfo/getnameinfo result. EAI_SYSTEM reads the
// operating system's error (`errnoValue`, errno right after the call) through
// SocketErrorFromErrno.
QUILL_EXPORT int32_t SocketErrorFromResolver(int resolverCode, int errnoValue);

// Whether the socket library has been started in this process (set by the first stack and kept
// for the life of the process).
QUILL_EXPORT bool SocketLibraryStarted();
// Whether getaddrinfo, getnameinfo and freeaddrinfo exist: always on Linux.
QUILL_EXPORT bool IPv6ResolverAvailable();

class QUILL_EXPORT TIdStackLinux : public TIdStackBSDBase {
 public:
  // Starts the socket library once per process.
  TIdStackLinux();
  ~TIdStackLinux() override = default;

  std::string ClassName() const override { return "TIdStackLinux"; }
  static const TIdStackClass& StackClass();

  std::string LookupHostAddress(const std::string& HostName, TIdIPVersion IPVersion) override;
  // One getaddrinfo for the family, or for both (AF_UNSPEC).
  std::vector<TIdHostAddress> LookupHostAddresses(const std::string& HostName,
                                                  TIdIPVersion IPVersion,
                                                  bool BothFamilies) override;
  std::string ReadLocalHostName() override;
  void RefreshLocalAddresses() override;
  std::string LocalAddress() override;
  std::unique_ptr<TStringList> LocalAddressList() override;
  TIdStackSocketHandle AcceptConnection(TIdStackSocketHandle Socket, std::string& IP,
                                        int32_t& Port) override;
  void BindSocket(TIdStackSocketHandle Socket, const std::string& IP, int32_t Port,
                  TIdIPVersion IPVersion) override;
  void ConnectSocket(TIdStackSocketHandle Socket, const std::string& IP, int32_t Port,
                     TIdIPVersion IPVersion) override;
  void ShutAndCloseSocket(TIdStackSocketHandle Socket) override;
  int32_t SocketIoControl(TIdStackSocketHandle Socket, uint32_t Command,
                          uint32_t& Argument) override;
  void PeerAddressOf(TIdStackSocketHandle Socket, std::string& IP, int32_t& Port) override;
  void LocalAddressOf(TIdStackSocketHandle Socket, std::string& IP, int32_t& Port) override;
  std::string LookupHostName(const std::string& Address, TIdIPVersion IPVersion) override;
  uint16_t ToNetworkOrder16(uint16_t Value) override;
  uint32_t ToNetworkOrder32(uint32_t Value) override;
  uint64_t ToNetworkOrder64(uint64_t Value) override;
  void ListenOn(TIdStackSocketHandle Socket, int32_t Backlog) override;
  uint16_t ToHostOrder16(uint16_t Value) override;
  uint32_t ToHostOrder32(uint32_t Value) override;
  uint64_t ToHostOrder64(uint64_t Value) override;
  int32_t ReadSocketOption(TIdStackSocketHandle Socket, int32_t Level,
                           int32_t OptionName) override;
  void WriteSocketOption(TIdStackSocketHandle Socket, int32_t Level, int32_t OptionName,
                         int32_t Value) override;
  // The socket of the base; a datagram or raw socket gets the packet information and the
  // time-to-live (hop limit) of every datagram turned on at once, so that ReceiveDatagramWithInfo
  // finds them on the first datagram too (the kernel records them as a datagram is queued).
  TIdStackSocketHandle CreateSocket(int32_t SocketType, int32_t Protocol, TIdIPVersion IPVersion,
                                    bool Overlapped) override;
  // recvmsg with the packet information and the hop limit (turned on again for a socket that was
  // not created by CreateSocket).
  int32_t ReceiveDatagramWithInfo(TIdStackSocketHandle Socket, TBytes& Buffer,
                                  TIdPacketInfo& PacketInfo, TIdIPVersion IPVersion) override;
  bool HasIPv6Protocol() override;
  // IPv4: the checksum of the packet. IPv6 (ICMPv6): the checksum over the pseudo-header of the
  // source address that the routing table picks for IP (the local address of a UDP socket
  // connected to it), IP, the packet length and next header 58, then the packet. The checksum
  // field (2 bytes at Offset) is zeroed before either sum.
  void WriteChecksum(TIdStackSocketHandle Socket, TBytes& Packet, int32_t Offset,
                     const std::string& IP, int32_t Port, TIdIPVersion IPVersion) override;

  int32_t RawCloseSocket(TIdStackSocketHandle Socket) override;
  int32_t RawReceive(TIdStackSocketHandle Socket, void* Buffer, int32_t Length,
                     int32_t Flags) override;
  int32_t RawSend(TIdStackSocketHandle Socket, const void* Buffer, int32_t Length,
                  int32_t Flags) override;
  int32_t RawShutdown(TIdStackSocketHandle Socket, int32_t How) override;
  bool SupportsIPVersion(TIdIPVersion IPVersion) override;
  void RawSetSocketOption(TIdStackSocketHandle Socket, int32_t Level, int32_t OptionName,
                          const void* Value, int32_t Length) override;
  uint16_t ServicePort(const std::string& ServiceName) override;
  std::unique_ptr<TStringList> ServiceNames(uint16_t Port) override;
  int32_t RawReceiveFrom(TIdStackSocketHandle Socket, void* Buffer, int32_t Length,
                         int32_t Flags, std::string& IP, int32_t& Port,
                         TIdIPVersion IPVersion) override;
  void RawSendTo(TIdStackSocketHandle Socket, const void* Buffer, int32_t Length, int32_t Flags,
                 const std::string& IP, int32_t Port, TIdIPVersion IPVersion) override;
  // `Overlapped` has no meaning here: every socket can be waited on with poll.
  TIdStackSocketHandle RawSocket(int32_t Family, int32_t SocketType, int32_t Protocol,
                                 bool Overlapped) override;
  // The table's message; 11001 is "Host not found.".
  std::string SocketErrorText(int32_t ErrorCode) override;
  int32_t LastSocketError() override;
  void RawGetSocketOption(TIdStackSocketHandle Socket, int32_t Level, int32_t OptionName,
                          void* Value, int32_t& Length) override;
  void SetBlockingMode(TIdStackSocketHandle Socket, bool Blocking) override;
  void ConnectSocketCancellable(TIdStackSocketHandle Socket, const std::string& IP, int32_t Port,
                                TIdIPVersion IPVersion, int WakeFd, int CancelFd = -1) override;
  TIdWaitOutcome WaitSocketOrWake(TIdStackSocketHandle Socket, bool AForWrite, int32_t TimeOut,
                                  int WakeFd) override;
  int NewWakeDescriptor() override;
  void SignalWakeDescriptor(int WakeFd) override;
  void CloseWakeDescriptor(int WakeFd) override;
  bool IsWouldBlock(int32_t Result) override;

  // The message of the socket error exception on this platform (what SocketErrorText returns),
  // for code that raises without a stack at hand.
  static std::string LinuxSocketErrorText(int32_t ErrorCode);

 private:
  // Asks the kernel for the packet information and the time-to-live of every datagram; failures
  // leave them out.
  static void EnablePacketInfo(TIdStackSocketHandle Socket, TIdIPVersion IPVersion);
  // Raises the resolver error of a non-zero getaddrinfo/getnameinfo result.
  [[noreturn]] void ThrowResolverError(int resolverCode, int errnoValue);
};

// A socket set of at most 64 members kept in the order they were added (the layout of the
// classic readiness call's set); the readiness waits use poll(2).
class QUILL_EXPORT TIdSocketListLinux : public TIdSocketList {
 public:
  static constexpr uint32_t kMaxSockets = 64;

  TIdSocketListLinux() = default;
  std::string ClassName() const override { return "TIdSocketListLinux"; }
  static const TIdSocketListClass& SocketListClass();

  // EIdStackSetSizeExceeded("Set Size Exceeded.") for an index outside 0..count-1.
  TIdStackSocketHandle SocketAt(int32_t Index) override;
  // EIdStackSetSizeExceeded("Set Size Exceeded.") when 64 members are present. No duplicate check.
  void AddSocket(TIdStackSocketHandle Socket) override;
  std::unique_ptr<TIdSocketList> Duplicate() override;
  int32_t SocketCount() override;
  // Moves the last member into the place of the first one equal to Socket (order is not kept).
  void RemoveSocket(TIdStackSocketHandle Socket) override;
  void ClearSockets() override;
  bool ContainsSocket(TIdStackSocketHandle Socket) override;

  // Waits on every member of the present lists at once (read: data or a close pending; write: the
  // socket can take data, or has failed; except: urgent data) and leaves in each list only its
  // ready members. Returns whether any socket was ready. Lists of any class can take part.
  static bool WaitAny(TIdSocketList* ReadList, TIdSocketList* WriteList,
                      TIdSocketList* ExceptList, int32_t TimeOut);

  bool WaitForReadable(int32_t TimeOut) override;
  bool WaitForReadableList(std::unique_ptr<TIdSocketList>& ReadyList, int32_t TimeOut) override;

 private:
  // A copy of the members taken under the lock.
  std::vector<TIdStackSocketHandle> Snapshot();

  std::array<TIdStackSocketHandle, kMaxSockets> sockets_{};
  uint32_t count_ = 0;
};

}  // namespace quill
