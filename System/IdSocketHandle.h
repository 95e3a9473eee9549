#pragma once

// The per-connection socket object (TIdSocketHandle) with its local and peer addresses, the
// anti-freeze hook its readiness wait consults, and the IP address value class (TIdIPAddress).
//
// Every operation goes through SharedStack(): the caller holds a stack usage reference (its
// owning component does) for as long as it uses a handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "System/IdClasses.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"
#include "System/IdStack.h"
#include "System/IdStackConsts.h"
#include "System/IdSys.h"

namespace quill {

class TIdOperationControl;

// ---------------------------------------------------------------------------------------------
// The anti-freeze hook.
//
// A long wait on the main thread may let a user interface process its pending work. The
// anti-freeze component lives in the connection layer (Core/IdAntiFreezeBase), which this layer
// must not include, so the component registers these three entry points here; without them the
// waits behave as if no anti-freeze existed.
//
// The connection layer registers a table with static storage duration once, for example when the
// first TIdAntiFreezeBase is constructed:
//
//   static const TIdAntiFreezeHooks kHooks{
//       &TIdAntiFreezeBase::AntiFreezeInUse,
//       [] { return CurrentAntiFreeze() != nullptr ? CurrentAntiFreeze()->IdleTimeOut() : 250; },
//       &TIdAntiFreezeBase::RunAntiFreeze};
//   SetAntiFreezeHooks(&kHooks);
//
// The table is not owned and must outlive every wait (a static object does).
struct QUILL_EXPORT TIdAntiFreezeHooks {
  // Whether the hook is in use for the calling thread: an anti-freeze exists, is active, and the
  // caller is the main thread.
  bool (*InUse)();
  // The anti-freeze's IdleTimeOut in milliseconds: the slice length of waits while in use.
  int32_t (*IdleTimeOut)();
  // RunAntiFreeze(Idle, Override): lets the anti-freeze process pending work when appropriate
  // (it checks InUse itself).
  void (*Run)(bool Idle, bool Override);
};

// Registers (or, with nullptr, removes) the hook table.
QUILL_EXPORT void SetAntiFreezeHooks(const TIdAntiFreezeHooks* hooks);
QUILL_EXPORT const TIdAntiFreezeHooks* AntiFreezeHooks();

// ---------------------------------------------------------------------------------------------
// A socket with its local and peer addresses.
//
// States: no socket (HasSocket() false, SocketNumber() -1) and socket open. OpenSocket enters the
// second from either state (closing a previous socket first); ReleaseSocket returns to the first;
// ResetBinding forgets the number without closing anything. While a socket is open its number is
// the single member of ReadinessList().
//
// Threads: a handle belongs to one connection. The one meeting of two threads is a connect that
// runs on a connect thread while the owner releases the socket on time-out: HandleLock()
// serialises the release against the address refresh after the connect, and a release during a
// running connect wakes that connect (it fails at once) and leaves the close of the descriptor to
// it, so the descriptor number cannot be reused under the connect.
//
// Operation control: with a TIdOperationControl attached (SetOperationControl), every wait of the
// handle that may last (AwaitReadable and AwaitWritable with a time-out other than 0, each
// SendFrom, the connect) also ends on the control's Cancel, raising EIdOperationCancelled, and
// lasts at most what is left of the control's deadline, raising EIdOperationTimeout when that
// ends it. A send then waits until the socket takes bytes and never blocks in the kernel, so a
// peer that stops reading cannot hold it. Polls (a time-out of 0) are not waits: they see neither.
class QUILL_EXPORT TIdSocketHandle : public TCollectionItem {
 public:
  explicit TIdSocketHandle(TCollection* Collection = nullptr);
  ~TIdSocketHandle() override;

  std::string ClassName() const override { return "TIdSocketHandle"; }

  // Closes any previous socket and opens a new one of the handle's IPVersion (a stream socket by
  // default). Socket errors raise.
  void OpenSocket(int32_t SocketType = Id_SOCK_STREAM, int32_t Protocol = 0);
  // Stops sending and closes the socket (failures ignored); nothing when there is no socket.
  virtual void ReleaseSocket();

  // Binds to IP and Port; with Port 0 and both ClientPortMin and ClientPortMax set, tries the
  // ports of that range from the top down. Afterwards IP and Port hold the bound address.
  // Throws EIdCouldNotBindSocket for a failed single bind, EIdInvalidPortRange when
  // ClientPortMin > ClientPortMax, EIdCanNotBindPortInRange when no port of the range is free
  // (Port is then ClientPortMin).
  void BindLocal();

  void SetPeerAddress(const std::string& IP, int32_t Port, TIdIPVersion IPVersion);
  void SetLocalAddress(const std::string& IP, int32_t Port, TIdIPVersion IPVersion);

  // A blocking connect to PeerAddress:PeerPortNumber, then the actual local and peer addresses are
  // read back (unless the socket was released meanwhile). Socket errors raise EIdSocketError; a
  // connect cut short because the owner released the socket raises EIdNotASocket (10038). A failed
  // connect leaves the socket open and the addresses unchanged.
  virtual void ConnectToPeer();

  // One receive of at most Buffer.size() bytes; 0 when the peer has closed. An empty array returns
  // 0 at once without touching the socket.
  int32_t ReceiveInto(TBytes& Buffer);
  // One send of Count bytes from Offset (-1: everything from Offset); returns the bytes sent.
  int32_t SendFrom(const TBytes& Buffer, int32_t Offset = 0, int32_t Count = -1);
  int32_t ReceiveDatagramFrom(TBytes& Buffer, std::string& IP, int32_t& Port,
                              TIdIPVersion IPVersion);

  // Waits until data or the peer's close is pending. TimeOut in milliseconds; -2 (any negative
  // value) waits without limit, 0 polls. Throws EIdConnClosedGracefully("Connection Closed Gracefully.") when the
  // handle has no socket. While the anti-freeze hook is in use the wait is cut into slices of its
  // IdleTimeOut with the hook run between them.
  bool AwaitReadable(int32_t TimeOut);
  // Waits until the socket takes bytes (or has failed), as AwaitReadable waits for data.
  bool AwaitWritable(int32_t TimeOut);

  // The control whose cancel and deadline the waits obey (see the top of the class); not owned,
  // null for none. Set by the thread that uses the handle, before the waits it is to govern.
  TIdOperationControl* OperationControl() const { return operationControl_; }
  void SetOperationControl(TIdOperationControl* AValue) { operationControl_ = AValue; }

  // Read the socket's actual addresses into IP/Port and PeerAddress/PeerPortNumber.
  void RefreshLocal();
  void RefreshPeer();
  // Forgets the socket number without closing; clears the peer and the IPVersion field, and with
  // ResetLocal the local IP and Port.
  void ResetBinding(bool ResetLocal);
  void AssignSocketNumber(TIdStackSocketHandle S);

  // Copies IP, Port, PeerAddress, PeerPortNumber and IPVersion from another handle; other sources
  // go to the platform's assignment (which refuses them).
  void Assign(const TPersistent& Source) override { CopyFrom(Source); }
  virtual void CopyFrom(const TPersistent& Source);

  int32_t ClientPortMin() const { return clientPortMin_; }
  void SetClientPortMin(int32_t Value) { clientPortMin_ = Value; }
  int32_t ClientPortMax() const { return clientPortMax_; }
  void SetClientPortMax(int32_t Value) { clientPortMax_ = Value; }
  TIdStackSocketHandle SocketNumber() const { return socketNumber_.load(); }
  bool HasSocket() const { return hasSocket_.load(); }
  const std::string& IP() const { return ip_; }
  void SetIP(const std::string& Value) { ip_ = Value; }
  const std::string& PeerAddress() const { return peerAddress_; }
  int32_t Port() const { return port_; }
  void SetPort(int32_t Value) { port_ = Value; }
  int32_t PeerPortNumber() const { return peerPort_; }
  TIdSocketList& ReadinessList() { return *readinessList_; }
  bool UseOverlapped() const { return useOverlapped_; }
  void SetUseOverlapped(bool Value) { useOverlapped_ = Value; }
  TIdIPVersion IPVersion() const { return ipVersion_; }
  // Throws EIdCannotSetIPVersionWhenConnected("Cannot change IPVersion when connected") when the
  // value changes while a socket is open.
  void SetIPVersion(TIdIPVersion Value);
  TIdCriticalSection& HandleLock() { return handleLock_; }

 private:
  bool TryBindOnce();
  bool BindInPortRange();
  bool CheckedPoll(int32_t TimeOut);
  bool PollReadable(int32_t TimeOut);
  // A wait under the operation control (see the top of the class).
  bool AwaitControlled(bool AForWrite, int32_t TimeOut);

  int32_t clientPortMin_ = 0;
  int32_t clientPortMax_ = 0;
  std::atomic<TIdStackSocketHandle> socketNumber_{Id_INVALID_SOCKET};
  std::atomic<bool> hasSocket_{false};
  std::string ip_;
  std::string peerAddress_;
  int32_t port_ = 0;
  int32_t peerPort_ = 0;
  std::unique_ptr<TIdSocketList> readinessList_;
  bool useOverlapped_ = false;
  TIdIPVersion ipVersion_ = Id_IPv4;
  TIdCriticalSection handleLock_;
  TIdOperationControl* operationControl_ = nullptr;  // not owned (its connection owns it)
  // Guarded by handleLock_: whether ConnectToPeer is inside the connect, the descriptor that wakes
  // that connect when the socket is released, and a descriptor that a release during that connect
  // left for it to close.
  bool connecting_ = false;
  TIdStackSocketHandle pendingClose_ = Id_INVALID_SOCKET;
  int connectWake_ = -1;
};

// ---------------------------------------------------------------------------------------------
// An IPv4 or IPv6 address parsed from text.
class QUILL_EXPORT TIdIPAddress : public TObject {
 public:
  TIdIPAddress() = default;
  TIdIPAddress(const TIdIPAddress&) = delete;
  TIdIPAddress& operator=(const TIdIPAddress&) = delete;

  std::string ClassName() const override { return "TIdIPAddress"; }

  // A new address for a valid IPv6 or IPv4 text, nullptr for anything else.
  //
  // IPv6: any form CanonicalIPv6Text accepts. IPv4: one to four dot-separated parts, the classic
  // forms a.b.c.d, a.b.c (c fills 16 bits), a.b (b fills 24 bits) and a (32 bits); a part is
  // decimal, octal when it starts with "0" and has only octal digits, or hexadecimal after "0x";
  // each part is cut to the bits it fills; parts after the fourth shift older bytes out. The
  // empty text, an empty part before another part ("10..1", ".1") and a part that is not a number
  // are rejected; one trailing dot is accepted. A "0x" part too large for 64 bits raises
  // EConvertError.
  static std::unique_ptr<TIdIPAddress> ParseAddress(const std::string& Text);
  static std::string CanonicalIPv6Text(const std::string& Text);

  // The address in network byte order: 16 bytes for IPv6, 4 for IPv4.
  TBytes AddressBytes() const;

  uint32_t IPv4Value() const { return ipv4Value_; }
  void SetIPv4Value(uint32_t Value) { ipv4Value_ = Value; }
  const TIdIPv6Address& IPv6Words() const { return ipv6Words_; }
  void SetIPv6Words(const TIdIPv6Address& Value) { ipv6Words_ = Value; }
  TIdIPVersion AddressType() const { return addressType_; }
  void SetAddressType(TIdIPVersion Value) { addressType_ = Value; }

 private:
  static bool ParseIPv4Value(const std::string& Text, uint32_t& Value);

  uint32_t ipv4Value_ = 0;  // host order
  TIdIPv6Address ipv6Words_{};  // host order
  TIdIPVersion addressType_ = Id_IPv4;
};

}  // namespace quill
