#include "System/IdSocketHandle.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "System/IdException.h"
#include "System/IdOperationControl.h"
#include "System/IdStackBSDBase.h"

namespace quill {

namespace {

std::atomic<const TIdAntiFreezeHooks*> gAntiFreezeHooks{nullptr};

TIdStack& Stack() {
  TIdStack* stack = SharedStack();
  // Every user of a handle holds a stack usage reference; a missing stack is a caller's fault.
  Assert(stack != nullptr, "IdSocketHandle");
  return *stack;
}

}  // namespace

void SetAntiFreezeHooks(const TIdAntiFreezeHooks* hooks) { gAntiFreezeHooks.store(hooks); }

const TIdAntiFreezeHooks* AntiFreezeHooks() { return gAntiFreezeHooks.load(); }

// ---------------------------------------------------------------------------------------------
// TIdSocketHandle

TIdSocketHandle::TIdSocketHandle(TCollection* Collection)
    : TCollectionItem(Collection), readinessList_(TIdSocketList::NewSocketList()) {
  ResetBinding(true);
  clientPortMin_ = 0;
  clientPortMax_ = 0;
}

TIdSocketHandle::~TIdSocketHandle() {
  try {
    ReleaseSocket();
  } catch (...) {
    // Closing ignores the system's failures; nothing else can raise here.
  }
}

void TIdSocketHandle::OpenSocket(int32_t SocketType, int32_t Protocol) {
  ReleaseSocket();
  if (socketNumber_.load() != Id_INVALID_SOCKET) ResetBinding(true);
  AssignSocketNumber(Stack().CreateSocket(SocketType, Protocol, ipVersion_, useOverlapped_));
}

void TIdSocketHandle::ReleaseSocket() {
  if (!hasSocket_.load()) return;
  TIdCriticalSectionGuard guard(handleLock_);
  hasSocket_.store(false);
  const TIdStackSocketHandle socket = socketNumber_.load();
  auto* bsd = dynamic_cast<TIdStackBSDBase*>(&Stack());
  if (connecting_ && bsd != nullptr && pendingClose_ == Id_INVALID_SOCKET) {
    // Closing a descriptor does not interrupt a connect blocked on it under Linux, and the freed
    // number could be handed to another socket while the connect still uses it. The wake
    // descriptor ends the connect's wait at once, also when the connect has not reached the
    // kernel yet; ConnectToPeer closes the socket when it returns.
    if (connectWake_ >= 0) bsd->SignalWakeDescriptor(connectWake_);
    bsd->RawShutdown(socket, Id_SD_Both);
    pendingClose_ = socket;
  } else {
    Stack().ShutAndCloseSocket(socket);
  }
  AssignSocketNumber(Id_INVALID_SOCKET);
}

void TIdSocketHandle::AssignSocketNumber(TIdStackSocketHandle S) {
  const TIdStackSocketHandle old = socketNumber_.load();
  if (old != Id_INVALID_SOCKET) readinessList_->RemoveSocket(old);
  socketNumber_.store(S);
  hasSocket_.store(S != Id_INVALID_SOCKET);
  if (S != Id_INVALID_SOCKET) readinessList_->AddSocket(S);
}

void TIdSocketHandle::ResetBinding(bool ResetLocal) {
  AssignSocketNumber(Id_INVALID_SOCKET);
  if (ResetLocal) {
    ip_.clear();
    port_ = 0;
  }
  peerAddress_.clear();
  peerPort_ = 0;
  ipVersion_ = Id_IPv4;
}

void TIdSocketHandle::SetPeerAddress(const std::string& IP, int32_t Port, TIdIPVersion IPVersion) {
  peerAddress_ = IP;
  peerPort_ = Port;
  ipVersion_ = IPVersion;
}

void TIdSocketHandle::SetLocalAddress(const std::string& IP, int32_t Port,
                                      TIdIPVersion IPVersion) {
  ip_ = IP;
  port_ = Port;
  ipVersion_ = IPVersion;
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion Value) {
  if (Value == ipVersion_) return;
  if (hasSocket_.load()) {
    EIdCannotSetIPVersionWhenConnected::RaiseWith(
        std::string(EIdCannotSetIPVersionWhenConnected::kDefaultMessage));
  }
  ipVersion_ = Value;
}

void TIdSocketHandle::ConnectToPeer() {
  TIdStackSocketHandle socket;
  auto* bsd = dynamic_cast<TIdStackBSDBase*>(&Stack());
  {
    TIdCriticalSectionGuard guard(handleLock_);
    socket = socketNumber_.load();
    if (bsd != nullptr) connectWake_ = bsd->NewWakeDescriptor();
    connecting_ = true;
  }
  std::exception_ptr failure;
  try {
    if (bsd != nullptr) {
      // The operation's cancel ends the connect as a release does; the thread that runs the
      // operation tells the two apart by the control's flag.
      const int cancelFd =
          operationControl_ != nullptr ? operationControl_->WakeDescriptor() : -1;
      bsd->ConnectSocketCancellable(socket, peerAddress_, peerPort_, ipVersion_, connectWake_,
                                    cancelFd);
    } else {
      Stack().ConnectSocket(socket, peerAddress_, peerPort_, ipVersion_);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  bool releasedMeanwhile = false;
  {
    TIdCriticalSectionGuard guard(handleLock_);
    connecting_ = false;
    if (connectWake_ >= 0) {
      bsd->CloseWakeDescriptor(connectWake_);
      connectWake_ = -1;
    }
    if (pendingClose_ != Id_INVALID_SOCKET) {
      Stack().ShutAndCloseSocket(pendingClose_);
      pendingClose_ = Id_INVALID_SOCKET;
      releasedMeanwhile = true;
    }
    if (failure == nullptr && hasSocket_.load()) {
      RefreshLocal();
      RefreshPeer();
    }
  }
  if (failure != nullptr) {
    // The connect failed because the owner closed the socket under it: report it as the
    // operation on a closed socket that it is, whatever error the cut connect returned.
    if (releasedMeanwhile && bsd != nullptr) bsd->ThrowSocketError(Id_WSAENOTSOCK);
    std::rethrow_exception(failure);
  }
}

bool TIdSocketHandle::TryBindOnce() {
  try {
    Stack().BindSocket(socketNumber_.load(), ip_, port_, ipVersion_);
    RefreshLocal();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool TIdSocketHandle::BindInPortRange() {
  if (clientPortMin_ > clientPortMax_) return false;
  for (int32_t port = clientPortMax_; port >= clientPortMin_; --port) {
    port_ = port;
    if (TryBindOnce()) return true;
  }
  port_ = clientPortMin_;
  return false;
}

void TIdSocketHandle::BindLocal() {
  if (port_ != 0 || clientPortMin_ == 0 || clientPortMax_ == 0) {
    if (!TryBindOnce()) {
      EIdCouldNotBindSocket::RaiseWith(std::string(EIdCouldNotBindSocket::kDefaultMessage));
    }
    return;
  }
  if (clientPortMin_ > clientPortMax_) {
    EIdInvalidPortRange::RaiseWith(
        FormatEnglish(EIdInvalidPortRange::kMessageFormat, clientPortMin_, clientPortMax_));
  }
  if (!BindInPortRange()) {
    EIdCanNotBindPortInRange::RaiseWith(
        FormatEnglish(EIdCanNotBindPortInRange::kMessageFormat, clientPortMin_, clientPortMax_));
  }
}

int32_t TIdSocketHandle::ReceiveInto(TBytes& Buffer) {
  if (Buffer.empty()) return 0;
  return Stack().ReceiveBytes(socketNumber_.load(), Buffer);
}

int32_t TIdSocketHandle::SendFrom(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  auto* bsd = dynamic_cast<TIdStackBSDBase*>(&Stack());
  if (operationControl_ == nullptr || bsd == nullptr) {
    return Stack().SendBytes(socketNumber_.load(), Buffer, Offset, Count);
  }
  const auto size = static_cast<int32_t>(Buffer.size());
  if (Offset < 0 || Offset > size) return 0;
  const int32_t count = Count < 0 || Count > size - Offset ? size - Offset : Count;
  if (count <= 0) return 0;
  // A blocking send waits in the kernel for room as long as the peer does not read, where no
  // cancel can reach it: the wait for room is the handle's own, and the send only takes what fits.
  for (;;) {
    AwaitControlled(true, IdTimeoutInfinite);
    try {
      return bsd->RawSend(socketNumber_.load(), Buffer.data() + Offset, count, MSG_DONTWAIT);
    } catch (const EIdSocketError& e) {
      // Room reported and gone again before the send: wait once more.
      if (e.ErrorCode() != Id_WSAEWOULDBLOCK) throw;
    }
  }
}

int32_t TIdSocketHandle::ReceiveDatagramFrom(TBytes& Buffer, std::string& IP, int32_t& Port,
                                             TIdIPVersion IPVersion) {
  return Stack().ReceiveDatagram(socketNumber_.load(), Buffer, IP, Port, IPVersion);
}

bool TIdSocketHandle::PollReadable(int32_t TimeOut) {
  const bool readable = readinessList_->WaitForReadable(TimeOut);
  if (const TIdAntiFreezeHooks* hooks = AntiFreezeHooks(); hooks != nullptr && hooks->Run) {
    hooks->Run(!readable, false);
  }
  return readable;
}

bool TIdSocketHandle::CheckedPoll(int32_t TimeOut) {
  if (!hasSocket_.load()) {
    EIdConnClosedGracefully::RaiseWith(std::string(EIdConnClosedGracefully::kDefaultMessage));
  }
  return PollReadable(TimeOut);
}

bool TIdSocketHandle::AwaitWritable(int32_t TimeOut) {
  if (operationControl_ != nullptr && TimeOut != 0) return AwaitControlled(true, TimeOut);
  if (!hasSocket_.load()) {
    EIdConnClosedGracefully::RaiseWith(std::string(EIdConnClosedGracefully::kDefaultMessage));
  }
  auto* bsd = dynamic_cast<TIdStackBSDBase*>(&Stack());
  if (bsd == nullptr) return true;
  return bsd->WaitSocketOrWake(socketNumber_.load(), true, TimeOut, -1) == TIdWaitOutcome::woReady;
}

bool TIdSocketHandle::AwaitControlled(bool AForWrite, int32_t TimeOut) {
  TIdOperationControl& control = *operationControl_;
  control.RaiseIfCancelled();
  control.RaiseIfExpired();
  bool byDeadline = false;
  const int32_t wait = control.ClipWait(TimeOut, byDeadline);
  auto* bsd = dynamic_cast<TIdStackBSDBase*>(&Stack());
  if (bsd == nullptr) return AForWrite || CheckedPoll(wait);

  // The anti-freeze's slices as AwaitReadable cuts them; without a wake descriptor, slices short
  // enough for the flag to be seen in time.
  const TIdAntiFreezeHooks* hooks = AntiFreezeHooks();
  const bool antiFreeze = hooks != nullptr && hooks->InUse != nullptr &&
                          hooks->IdleTimeOut != nullptr && hooks->InUse();
  int32_t slice = antiFreeze ? std::max<int32_t>(1, hooks->IdleTimeOut()) : -1;
  if (control.WakeDescriptor() < 0) {
    slice = slice < 0 ? TIdOperationControl::kFallbackSlice
                      : std::min(slice, TIdOperationControl::kFallbackSlice);
  }
  using TClock = std::chrono::steady_clock;
  const TClock::time_point start = TClock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
  };
  for (;;) {
    if (!hasSocket_.load()) {
      EIdConnClosedGracefully::RaiseWith(std::string(EIdConnClosedGracefully::kDefaultMessage));
    }
    int32_t step = wait < 0 ? -1 : static_cast<int32_t>(std::max<int64_t>(0, wait - elapsed()));
    if (slice >= 0 && (step < 0 || step > slice)) step = slice;
    const TIdWaitOutcome outcome =
        bsd->WaitSocketOrWake(socketNumber_.load(), AForWrite, step, control.WakeDescriptor());
    if (antiFreeze && hooks->Run != nullptr) hooks->Run(outcome != TIdWaitOutcome::woReady, false);
    if (outcome == TIdWaitOutcome::woReady) return true;
    // Emptied before the flag is read: a Cancel sets the flag before it writes.
    if (outcome == TIdWaitOutcome::woWoken) control.ClearWake();
    control.RaiseIfCancelled();
    if (wait >= 0 && elapsed() >= wait) {
      if (byDeadline) TIdOperationControl::RaiseTimedOut();
      return false;
    }
  }
}

bool TIdSocketHandle::AwaitReadable(int32_t TimeOut) {
  if (operationControl_ != nullptr && TimeOut != 0) return AwaitControlled(false, TimeOut);
  const TIdAntiFreezeHooks* hooks = AntiFreezeHooks();
  if (hooks == nullptr || hooks->InUse == nullptr || hooks->IdleTimeOut == nullptr ||
      !hooks->InUse()) {
    return CheckedPoll(TimeOut);
  }
  // Slices of IdleTimeOut, so that the hook runs at least that often; a slice of at least 1 ms
  // keeps a zero setting from spinning.
  const int32_t slice = std::max<int32_t>(1, hooks->IdleTimeOut());
  if (TimeOut < 0) {  // IdTimeoutInfinite
    while (!CheckedPoll(slice)) {
    }
    return true;
  }
  while (TimeOut > slice) {
    if (CheckedPoll(slice)) return true;
    TimeOut -= slice;
  }
  return CheckedPoll(TimeOut);
}

void TIdSocketHandle::RefreshLocal() { Stack().LocalAddressOf(socketNumber_.load(), ip_, port_); }

void TIdSocketHandle::RefreshPeer() {
  Stack().PeerAddressOf(socketNumber_.load(), peerAddress_, peerPort_);
}

void TIdSocketHandle::CopyFrom(const TPersistent& Source) {
  if (const auto* source = dynamic_cast<const TIdSocketHandle*>(&Source)) {
    ip_ = source->ip_;
    port_ = source->port_;
    peerAddress_ = source->peerAddress_;
    peerPort_ = source->peerPort_;
    ipVersion_ = source->ipVersion_;
    return;
  }
  TCollectionItem::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// TIdIPAddress

std::string TIdIPAddress::CanonicalIPv6Text(const std::string& Text) {
  return ::quill::CanonicalIPv6Text(Text);
}

std::unique_ptr<TIdIPAddress> TIdIPAddress::ParseAddress(const std::string& Text) {
  auto address = std::make_unique<TIdIPAddress>();
  std::string canonical = CanonicalIPv6Text(Text);
  if (!canonical.empty()) {
    TIdIPv6Address words{};
    for (uint16_t& word : words) {
      std::string group = "$";
      group += SplitHead(canonical, ":", true, true);
      word = static_cast<uint16_t>(TextToIntDefault(group, 0));
    }
    address->ipv6Words_ = words;
    address->addressType_ = Id_IPv6;
    return address;
  }
  uint32_t value = 0;
  if (!ParseIPv4Value(Text, value)) return nullptr;
  address->ipv4Value_ = value;
  address->addressType_ = Id_IPv4;
  return address;
}

bool TIdIPAddress::ParseIPv4Value(const std::string& Text, uint32_t& Value) {
  // Every part must hold a number: an empty text, a leading dot and two dots in a row are no
  // address. One trailing dot ends the text like the end itself.
  if (Text.empty() || Text.front() == '.' || Text.find("..") != std::string::npos) return false;
  std::string rest = Text;
  uint64_t value = 0;
  int32_t budget = 4;
  while (!rest.empty()) {
    const std::string part = SplitHead(rest, ".", true, true);
    const bool lastPart = rest.empty();
    // The last part fills every byte still free (a.b.c, a.b, a); any other part one byte.
    const int32_t fill = (lastPart && budget >= 2) ? budget : 1;

    int64_t number = 0;
    if (TextStartsWith(part, "0x")) {
      if (!IsHexText(std::string_view(part).substr(2))) return false;
      number = TextToInt64(part);
    } else if (!IsNumericText(part)) {
      return false;
    } else if (part.size() > 1 && part[0] == '0' && IsOctalText(part)) {
      uint64_t octal = 0;
      for (char c : part) octal = octal * 8 + static_cast<uint64_t>(c - '0');
      number = static_cast<int64_t>(octal);
    } else {
      number = TextToInt64(part);
    }

    const uint64_t mask = (uint64_t{1} << (8 * fill)) - 1;
    value = ((value << (8 * fill)) + (static_cast<uint64_t>(number) & mask)) & 0xFFFFFFFFu;
    --budget;
  }
  Value = static_cast<uint32_t>(value);
  return true;
}

TBytes TIdIPAddress::AddressBytes() const {
  if (addressType_ == Id_IPv6) {
    TBytes bytes(16);
    for (int i = 0; i < 8; ++i) {
      const uint16_t word = htons(ipv6Words_[i]);
      std::memcpy(bytes.data() + 2 * i, &word, 2);
    }
    return bytes;
  }
  TBytes bytes(4);
  const uint32_t value = htonl(ipv4Value_);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

}  // namespace quill
