#pragma once

// The socket stack: the abstraction every connection goes through to reach the operating
// system's sockets, its one process-wide instance (SharedStack) with the usage count that creates
// and frees it, and the socket set (TIdSocketList) used to wait for readable sockets.
//
// Lifetime: the first AcquireStack() creates SharedStack(), the last ReleaseStack() frees it; every
// networking component and byte buffer holds one usage reference for its whole life, and every
// caller of SharedStack() relies on such a reference. TIdStackUsage is the scoped form.
//
// Errors: a failed socket call raises EIdSocketError (EIdNotASocket for 10038) with the message
// "Socket Error # <n>\r\n<text>" and the error number in Windows Sockets numbering, whatever the
// platform (System/IdStackConsts.h lists the numbers).
//
// Threads: the stack's operations may be called from any thread at once; they keep no state
// between calls except the local address list, which is refilled under a lock of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "System/IdClasses.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"
#include "System/IdStackConsts.h"
#include "System/IdSys.h"

namespace quill {

class TIdStack;
class TIdSocketList;

// Class reference of a stack class: its name and how to construct one.
struct QUILL_EXPORT TIdStackClass {
  const char* Name;
  std::unique_ptr<TIdStack> (*Create)();
};

// Class reference of a socket list class: its name, how to construct one, and its class-level
// wait on up to three lists (see TIdSocketList::WaitAny).
struct QUILL_EXPORT TIdSocketListClass {
  const char* Name;
  std::unique_ptr<TIdSocketList> (*Create)();
  bool (*WaitAny)(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* exceptList,
                  int32_t timeOut);
};

// ---------------------------------------------------------------------------------------------
// Process-wide state

// The class SharedStack is created from. Filled on first use with the platform's stack
// (TIdStackLinux); a test may register another class, or nullptr to see CreateSharedStack fail.
QUILL_EXPORT const TIdStackClass* ActiveStackClass();
QUILL_EXPORT void SetActiveStackClass(const TIdStackClass* stackClass);

// The class NewSocketList constructs. Filled on first use with TIdSocketListLinux.
QUILL_EXPORT const TIdSocketListClass* ActiveSocketListClass();
QUILL_EXPORT void SetActiveSocketListClass(const TIdSocketListClass* listClass);

// Guards the usage count and the creation and destruction of SharedStack. Lives until the process
// ends (it is never destroyed, so components freed during exit can still release the stack).
QUILL_EXPORT TIdCriticalSection& StackUsageLock();
// Number of live users of SharedStack (read under StackUsageLock).
QUILL_EXPORT int32_t StackUsageCount();

// The one stack instance; nullptr while nobody holds a usage reference.
QUILL_EXPORT TIdStack* SharedStack();

// Takes a usage reference, creating SharedStack when the count goes from 0 to 1. When the creation
// raises, the count stays incremented and the exception reaches the caller, whose clean-up then
// calls ReleaseStack (as a component's destructor does).
QUILL_EXPORT void AcquireStack();
// Drops a usage reference; frees SharedStack when the count reaches 0. A release without a
// reference to drop (the count is 0) raises EAssertionFailed and changes nothing.
QUILL_EXPORT void ReleaseStack();

// A usage reference for a scope. When the stack cannot be created the constructor gives the
// reference back before the exception leaves it (no destructor runs for it then).
class QUILL_EXPORT TIdStackUsage {
 public:
  TIdStackUsage() {
    try {
      AcquireStack();
    } catch (...) {
      ReleaseStack();
      throw;
    }
  }
  ~TIdStackUsage() { ReleaseStack(); }
  TIdStackUsage(const TIdStackUsage&) = delete;
  TIdStackUsage& operator=(const TIdStackUsage&) = delete;
};

// The one place where a socket failure becomes an exception: EIdNotASocket for 10038,
// EIdConnectionRefused for 10061, EIdHostNotFound for 11001 and 11004, EIdSocketError otherwise,
// each carrying `errorCode` and `systemErrno` (the Linux errno, 0 when none), with the message as
// given (normally built by the stack's SocketErrorText). The I/O handler that meets it names the
// peer (EIdSocketError::SetPeer) on its way out.
[[noreturn]] QUILL_EXPORT void RaiseSocketError(int32_t errorCode, const std::string& message,
                                                int32_t systemErrno = 0);

// ---------------------------------------------------------------------------------------------
// One address of a host and its family.
struct QUILL_EXPORT TIdHostAddress {
  std::string IP;
  TIdIPVersion IPVersion = Id_IPv4;

  bool operator==(const TIdHostAddress&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Packet information of a received datagram (ReceiveDatagramWithInfo).
struct QUILL_EXPORT TIdPacketInfo {
  std::string SourceIP;      // sender's address
  int32_t SourcePort = 0;    // sender's port
  TIdIPVersion SourceIPVersion = Id_IPv4;
  std::string DestIP;        // the local address the datagram was sent to
  uint32_t DestIF = 0;       // index of the interface it arrived on
  TIdIPVersion DestIPVersion = Id_IPv4;
  uint8_t TTL = 0;           // time-to-live (IPv4) or hop limit (IPv6) it arrived with

  void Reset() { *this = TIdPacketInfo(); }
};

// ---------------------------------------------------------------------------------------------
// The stack abstraction. Operations marked "= 0" are the platform's; the others are common.
class QUILL_EXPORT TIdStack : public TObject {
 public:
  TIdStack() = default;
  ~TIdStack() override = default;
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  std::string ClassName() const override { return "TIdStack"; }

  // Creates SharedStack from ActiveStackClass and reads its host name. Only AcquireStack calls it
  // (under StackUsageLock). Throws EIdException("Stack Class is undefined.") without a class and
  // EIdException("Stack already created.") when a stack exists.
  static void CreateSharedStack();

  // The machine's host name, read once right after the stack is constructed.
  const std::string& LocalHostName() const { return localHostName_; }

  // First address of a host name from the system's resolver. Resolver failures raise
  // EIdSocketError with the number of the condition (11001 "Host not found." for an unknown name).
  virtual std::string LookupHostAddress(const std::string& HostName, TIdIPVersion IPVersion) = 0;
  // Every address of a host name from the system's resolver, in the resolver's order (the
  // destination address selection of RFC 6724), each once: those of IPVersion's family, or with
  // BothFamilies those of both families. Failures as LookupHostAddress; with BothFamilies a name
  // fails only when neither family has an address. Here: LookupHostAddress of each family asked
  // for, IPv6 first; the platform's stack asks the resolver once.
  virtual std::vector<TIdHostAddress> LookupHostAddresses(const std::string& HostName,
                                                          TIdIPVersion IPVersion,
                                                          bool BothFamilies);
  virtual std::string ReadLocalHostName() = 0;
  // Refills the local address list (under the list's lock).
  virtual void RefreshLocalAddresses() = 0;
  // First entry of LocalAddressList(); empty when the machine reports none.
  virtual std::string LocalAddress() = 0;
  // The machine's IPv4 addresses, re-read on every call. The result is a new list (a snapshot)
  // owned by the caller, so that a call never sees the list while another thread refills it.
  virtual std::unique_ptr<TStringList> LocalAddressList() = 0;

  // Accepts a connection; `IP` and `Port` receive the peer's address. Returns Id_INVALID_SOCKET
  // (leaving IP empty and Port 0) when the system reports a failure.
  virtual TIdStackSocketHandle AcceptConnection(TIdStackSocketHandle Socket, std::string& IP,
                                                int32_t& Port) = 0;
  // An empty IP binds the any-address of the version. Bind, connect and the datagram sends refuse
  // a port outside 0..65535 with the socket error 10049 instead of cutting it to 16 bits.
  virtual void BindSocket(TIdStackSocketHandle Socket, const std::string& IP, int32_t Port,
                          TIdIPVersion IPVersion) = 0;
  // A blocking connect. Time-outs are the business of the caller.
  virtual void ConnectSocket(TIdStackSocketHandle Socket, const std::string& IP, int32_t Port,
                             TIdIPVersion IPVersion) = 0;
  // Stops sending, then closes; failures of either step are ignored.
  virtual void ShutAndCloseSocket(TIdStackSocketHandle Socket) = 0;
  // Raw device-control call; the result is returned unchecked.
  virtual int32_t SocketIoControl(TIdStackSocketHandle Socket, uint32_t Command,
                                  uint32_t& Argument) = 0;
  virtual void PeerAddressOf(TIdStackSocketHandle Socket, std::string& IP, int32_t& Port) = 0;
  virtual void LocalAddressOf(TIdStackSocketHandle Socket, std::string& IP, int32_t& Port) = 0;
  // Reverse lookup of an address.
  virtual std::string LookupHostName(const std::string& Address, TIdIPVersion IPVersion) = 0;

  virtual uint16_t ToNetworkOrder16(uint16_t Value) = 0;
  virtual uint32_t ToNetworkOrder32(uint32_t Value) = 0;
  virtual uint64_t ToNetworkOrder64(uint64_t Value) = 0;
  // Each of the eight words converted with ToNetworkOrder16.
  virtual TIdIPv6Address ToNetworkOrderIPv6(const TIdIPv6Address& Words);

  virtual void ListenOn(TIdStackSocketHandle Socket, int32_t Backlog) = 0;
  // A socket of the family of IPVersion. Throws the socket error on failure.
  virtual TIdStackSocketHandle CreateSocket(int32_t SocketType, int32_t Protocol,
                                            TIdIPVersion IPVersion, bool Overlapped) = 0;

  virtual uint16_t ToHostOrder16(uint16_t Value) = 0;
  virtual uint32_t ToHostOrder32(uint32_t Value) = 0;
  virtual uint64_t ToHostOrder64(uint64_t Value) = 0;
  virtual TIdIPv6Address ToHostOrderIPv6(const TIdIPv6Address& Words);

  // 4-byte options.
  virtual int32_t ReadSocketOption(TIdStackSocketHandle Socket, int32_t Level,
                                   int32_t OptionName) = 0;
  virtual void WriteSocketOption(TIdStackSocketHandle Socket, int32_t Level, int32_t OptionName,
                                 int32_t Value) = 0;

  // One receive of at most Buffer.size() bytes into its start; the array is not resized. Returns
  // the count, 0 when the peer has closed; errors raise. An empty array returns 0 at once without
  // touching the socket.
  virtual int32_t ReceiveBytes(TIdStackSocketHandle Socket, TBytes& Buffer) = 0;
  // One send of Size bytes from Offset (all from Offset when Size is negative, capped at the
  // array); 0 without a system call when that count is 0 or less. Returns the bytes sent.
  virtual int32_t SendBytes(TIdStackSocketHandle Socket, const TBytes& Buffer, int32_t Offset,
                            int32_t Size) = 0;
  virtual int32_t ReceiveDatagram(TIdStackSocketHandle Socket, TBytes& Buffer, std::string& IP,
                                  int32_t& Port, TIdIPVersion IPVersion) = 0;
  virtual int32_t SendDatagram(TIdStackSocketHandle Socket, const TBytes& Buffer,
                               const std::string& IP, int32_t Port, TIdIPVersion IPVersion) = 0;
  virtual int32_t ReceiveDatagramWithInfo(TIdStackSocketHandle Socket, TBytes& Buffer,
                                          TIdPacketInfo& PacketInfo, TIdIPVersion IPVersion) = 0;
  virtual bool HasIPv6Protocol() = 0;
  virtual void SetMulticastHops(TIdStackSocketHandle Socket, int32_t Value,
                                TIdIPVersion IPVersion) = 0;
  virtual void SetMulticastLoopback(TIdStackSocketHandle Socket, bool Value,
                                    TIdIPVersion IPVersion) = 0;
  virtual void LeaveMulticastGroup(TIdStackSocketHandle Socket, const std::string& GroupIP,
                                   const std::string& LocalIP, TIdIPVersion IPVersion) = 0;
  virtual void JoinMulticastGroup(TIdStackSocketHandle Socket, const std::string& GroupIP,
                                  const std::string& LocalIP, TIdIPVersion IPVersion) = 0;
  // Ones'-complement checksum of the 16-bit words in host order (a last odd byte added as is).
  virtual uint16_t InternetChecksum(const TBytes& Data);
  // Stores the checksum of a raw packet at Offset (for IPv6 over the pseudo-header of the route's
  // source address and the destination IP).
  virtual void WriteChecksum(TIdStackSocketHandle Socket, TBytes& Packet, int32_t Offset,
                             const std::string& IP, int32_t Port, TIdIPVersion IPVersion) = 0;

  // Whether Text is a literal IPv4 address: four dot-separated numbers 0..255 (blanks around a
  // number and one trailing dot are accepted; hexadecimal "0x" parts too).
  bool IsIPAddress(const std::string& Text);
  // An address text for a host name or literal: for IPv4 "localhost" (any case) is 127.0.0.1 and a
  // literal stays unchanged; for IPv6 a literal comes back in canonical form. Anything else goes
  // to LookupHostAddress.
  std::string ResolveHostName(const std::string& Host, TIdIPVersion IPVersion);
  // The addresses to connect to for a host, in the order to try them. Of one family (IPVersion):
  // as ResolveHostName, with every address of a name (LookupHostAddresses). With BothFamilies a
  // literal of either family is itself in its own family, "localhost" (any case) is ::1 and then
  // 127.0.0.1 without a lookup, as RFC 6761 has it, and a name's addresses of both families are
  // interleaved as RFC 8305 section 4 orders them: the family of the resolver's first address,
  // then the other, in turn, each in the resolver's order. Never empty: a name without an
  // address raises the resolver's error.
  std::vector<TIdHostAddress> ResolveHostAddresses(const std::string& Host,
                                                   TIdIPVersion IPVersion, bool BothFamilies);
  std::string CanonicalIPv6Text(const std::string& Text);
  bool IsIPv4MulticastGroup(const std::string& Text);
  bool IsIPv6MulticastGroup(const std::string& Text);

 protected:
  // The storage of LocalAddressList, refilled under its own lock so that concurrent calls never
  // see a list being cleared and refilled.
  TIdCriticalSection localAddressLock_;
  std::vector<std::string> localAddresses_;

 private:
  std::string localHostName_;
};

// ---------------------------------------------------------------------------------------------
// A set of socket handles with its own lock. Every member operation takes the lock; the waits hold
// it only while copying the set in and storing a result back, never during the wait itself.
class QUILL_EXPORT TIdSocketList : public TObject {
 public:
  TIdSocketList() = default;
  ~TIdSocketList() override = default;
  TIdSocketList(const TIdSocketList&) = delete;
  TIdSocketList& operator=(const TIdSocketList&) = delete;

  std::string ClassName() const override { return "TIdSocketList"; }

  // Member at a 0-based index.
  virtual TIdStackSocketHandle SocketAt(int32_t Index) = 0;
  virtual void AddSocket(TIdStackSocketHandle Socket) = 0;
  // A new list of the same class with the same members.
  virtual std::unique_ptr<TIdSocketList> Duplicate() = 0;
  virtual int32_t SocketCount() = 0;
  virtual void RemoveSocket(TIdStackSocketHandle Socket) = 0;
  virtual void ClearSockets() = 0;
  virtual bool ContainsSocket(TIdStackSocketHandle Socket) = 0;

  // Class-level wait on up to three lists (each may be nullptr): afterwards each list keeps only
  // its ready members. The base has no wait and returns false; TIdSocketListLinux::WaitAny waits.
  // ActiveSocketListClass()->WaitAny reaches the active class's wait.
  static bool WaitAny(TIdSocketList* ReadList, TIdSocketList* WriteList,
                      TIdSocketList* ExceptList, int32_t TimeOut);

  // Waits until a member is readable (data pending, or the peer closed). Time-outs are
  // milliseconds; -2 (IdTimeoutInfinite, as any negative value) waits without limit, 0 polls. A
  // failure of the wait raises the socket error: 10038 for a member that is not an open
  // descriptor, 10022 for an empty list (a wait on nothing would never end).
  virtual bool WaitForReadable(int32_t TimeOut) = 0;
  // As WaitForReadable; when members are readable, ReadyList (created with NewSocketList when
  // empty) is set to them.
  virtual bool WaitForReadableList(std::unique_ptr<TIdSocketList>& ReadyList,
                                   int32_t TimeOut) = 0;

  void LockList() { lock_.Enter(); }
  void UnlockList() { lock_.Leave(); }

  // A new, empty instance of ActiveSocketListClass.
  static std::unique_ptr<TIdSocketList> NewSocketList();

 protected:
  TIdCriticalSection lock_;
};

}  // namespace quill
