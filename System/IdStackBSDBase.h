#pragma once

// What every BSD-style socket interface has in common: address text <-> bytes, turning a failed
// result (-1) into the socket error exception, and the byte-array transfers. The concrete stack
// (System/IdStackLinux.h) binds the raw operations to the operating system.

#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "System/IdExport.h"
#include "System/IdStack.h"

namespace quill {

// The text of an error number as the message of the socket error exception:
// "Socket Error # <n>\r\n<text>", with nothing after the line break for a number outside the
// table.
QUILL_EXPORT std::string SocketErrorTableMessage(int32_t errorCode);

// What ended a wait of WaitSocketOrWake.
enum class TIdWaitOutcome : uint8_t {
  woReady,     // the socket is ready (or has failed)
  woTimedOut,  // the time ran out
  woWoken,     // the wake descriptor became readable
};

class QUILL_EXPORT TIdStackBSDBase : public TIdStack {
 public:
  // The highest port a socket address can hold.
  static constexpr int32_t kMaxPort = 65535;

  std::string ClassName() const override { return "TIdStackBSDBase"; }

  // Common operations over the raw ones below.
  TIdStackSocketHandle CreateSocket(int32_t SocketType, int32_t Protocol, TIdIPVersion IPVersion,
                                    bool Overlapped) override;
  int32_t ReceiveBytes(TIdStackSocketHandle Socket, TBytes& Buffer) override;
  int32_t SendBytes(TIdStackSocketHandle Socket, const TBytes& Buffer, int32_t Offset,
                    int32_t Size) override;
  int32_t ReceiveDatagram(TIdStackSocketHandle Socket, TBytes& Buffer, std::string& IP,
                          int32_t& Port, TIdIPVersion IPVersion) override;
  // Sends the whole array; returns its length.
  int32_t SendDatagram(TIdStackSocketHandle Socket, const TBytes& Buffer, const std::string& IP,
                       int32_t Port, TIdIPVersion IPVersion) override;
  void SetMulticastHops(TIdStackSocketHandle Socket, int32_t Value,
                        TIdIPVersion IPVersion) override;
  void SetMulticastLoopback(TIdStackSocketHandle Socket, bool Value,
                            TIdIPVersion IPVersion) override;
  // The group decides the family (an IPv4 or an IPv6 multicast group; anything else does
  // nothing). The local address is not used: the system picks the interface.
  void LeaveMulticastGroup(TIdStackSocketHandle Socket, const std::string& GroupIP,
                           const std::string& LocalIP, TIdIPVersion IPVersion) override;
  void JoinMulticastGroup(TIdStackSocketHandle Socket, const std::string& GroupIP,
                          const std::string& LocalIP, TIdIPVersion IPVersion) override;

  // Raw operations. "Checked" ones raise the socket error on -1; the others return the system's
  // result for the caller to judge.
  virtual int32_t RawCloseSocket(TIdStackSocketHandle Socket) = 0;
  virtual int32_t RawReceive(TIdStackSocketHandle Socket, void* Buffer, int32_t Length,
                             int32_t Flags) = 0;
  virtual int32_t RawSend(TIdStackSocketHandle Socket, const void* Buffer, int32_t Length,
                          int32_t Flags) = 0;  // checked
  virtual int32_t RawShutdown(TIdStackSocketHandle Socket, int32_t How) = 0;
  virtual bool SupportsIPVersion(TIdIPVersion IPVersion) = 0;
  virtual void RawSetSocketOption(TIdStackSocketHandle Socket, int32_t Level, int32_t OptionName,
                                  const void* Value, int32_t Length) = 0;  // checked
  // The port of a service name, or the name as a number; EIdInvalidServiceName otherwise.
  virtual uint16_t ServicePort(const std::string& ServiceName) = 0;
  // A new list of the official name and the aliases of the service on a port (empty when no
  // service uses it); nullptr when the lookup fails.
  virtual std::unique_ptr<TStringList> ServiceNames(uint16_t Port) = 0;
  virtual int32_t RawReceiveFrom(TIdStackSocketHandle Socket, void* Buffer, int32_t Length,
                                 int32_t Flags, std::string& IP, int32_t& Port,
                                 TIdIPVersion IPVersion) = 0;
  // Raises EIdPackageSizeTooBig for 10040, the socket error otherwise, and EIdNotAllBytesSent when
  // the system took fewer bytes than given.
  virtual void RawSendTo(TIdStackSocketHandle Socket, const void* Buffer, int32_t Length,
                         int32_t Flags, const std::string& IP, int32_t Port,
                         TIdIPVersion IPVersion) = 0;
  virtual TIdStackSocketHandle RawSocket(int32_t Family, int32_t SocketType, int32_t Protocol,
                                         bool Overlapped) = 0;
  // The message of the socket error exception for a number (SocketErrorTableMessage here).
  virtual std::string SocketErrorText(int32_t ErrorCode);
  // The calling thread's last socket error, in Windows Sockets numbering.
  virtual int32_t LastSocketError() = 0;
  virtual void RawGetSocketOption(TIdStackSocketHandle Socket, int32_t Level, int32_t OptionName,
                                  void* Value, int32_t& Length) = 0;  // checked
  virtual void SetBlockingMode(TIdStackSocketHandle Socket, bool Blocking) = 0;  // checked

  // A connect that another thread can cut short. The connect runs non-blocking and its outcome is
  // waited for together with WakeFd (from NewWakeDescriptor); once SignalWakeDescriptor(WakeFd)
  // has been called, before or during the connect, it ends at once with 10038 (the socket was
  // released under it). Closing or shutting down a socket does not interrupt a blocked connect on
  // Linux, and a shutdown that comes just before the connect enters the kernel is ignored by it,
  // so this is the one race-free way to bound a connect from outside. The socket is back in
  // blocking mode when it returns or raises. CancelFd (-1: none), a second such descriptor (an
  // operation's cancel), ends the connect in the same way when it becomes readable.
  virtual void ConnectSocketCancellable(TIdStackSocketHandle Socket, const std::string& IP,
                                        int32_t Port, TIdIPVersion IPVersion, int WakeFd,
                                        int CancelFd = -1) = 0;
  // Waits until Socket is readable (with AForWrite: writable) or WakeFd (-1: none) is readable,
  // at most TimeOut ms (negative: without limit, 0: a poll); a signal resumes the wait with the
  // time left. A hang-up or an error on the socket counts as ready (the next call on it reports
  // it). Raises the socket error of a failed wait, 10038 for a socket that is not open.
  virtual TIdWaitOutcome WaitSocketOrWake(TIdStackSocketHandle Socket, bool AForWrite,
                                          int32_t TimeOut, int WakeFd) = 0;
  // A descriptor that becomes readable, and stays so, once signalled; -1 is never returned (the
  // socket error is raised instead).
  virtual int NewWakeDescriptor() = 0;
  virtual void SignalWakeDescriptor(int WakeFd) = 0;
  virtual void CloseWakeDescriptor(int WakeFd) = 0;
  // True when Result is -1 and the error is 10035 (would block); false when Result is not -1
  // (without reading the error); raises for any other error.
  virtual bool IsWouldBlock(int32_t Result) = 0;

  // Address bytes (network order, 4 or 16 of them) as text: dotted decimal, or eight upper-case
  // hexadecimal groups without leading zeros and without shortening ("0:0:0:0:0:0:0:1").
  std::string AddressToText(const TBytes& Bytes, TIdIPVersion IPVersion);
  // Text to address bytes in network order. IPv4 parts go through TextToInt (EConvertError for a
  // part that is not a number) and keep their low 8 bits; IPv6 text that is not an address raises
  // EIdInvalidIPv6Address.
  void TextToAddress(const std::string& Text, TBytes& Bytes, TIdIPVersion IPVersion);

  // Result if it is not -1, else the last socket error raised.
  int32_t CheckSocketResult(int32_t Result);
  // 0 if Result is not -1; else the last error when it is one of IgnoredErrors; else it is raised.
  int32_t CheckSocketResultIgnoring(int32_t Result, std::initializer_list<int32_t> IgnoredErrors);
  // `SystemErrno` is the Linux errno behind the number, 0 when none.
  [[noreturn]] void ThrowSocketError(int32_t ErrorCode, int32_t SystemErrno = 0);
  [[noreturn]] void ThrowLastSocketError();
  [[noreturn]] static void ThrowIPVersionUnsupported();
  void SetMembershipOption(TIdStackSocketHandle Socket, const std::string& GroupIP,
                           const std::string& LocalIP, bool Join);

 protected:
  // The address family of an IP version (EIdIPVersionUnsupported for another value).
  static int32_t FamilyOf(TIdIPVersion IPVersion);
  // Fills a socket address of the version from an address text (empty = any) and a port. A port
  // outside 0..65535 raises the socket error 10049 ("Cannot assign requested address."): bind,
  // connect and datagram sends refuse it rather than cut it to 16 bits.
  void BuildSocketAddress(const std::string& IP, int32_t Port, TIdIPVersion IPVersion,
                          sockaddr_storage& Address, socklen_t& Length);
  // Reads the address and port of an IPv4 or IPv6 socket address (EIdIPVersionUnsupported for
  // another family).
  void DecodeSocketAddress(const sockaddr_storage& Address, std::string& IP, int32_t& Port);
};

}  // namespace quill
