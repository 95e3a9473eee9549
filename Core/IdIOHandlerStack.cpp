#include "Core/IdIOHandlerStack.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <typeinfo>

#include "Core/IdAntiFreezeBase.h"
#include "Core/IdIntercept.h"
#include "System/IdException.h"
#include "System/IdFileSender.h"
#include "System/IdControlledLookup.h"
#include "System/IdOperationControl.h"
#include "System/IdStack.h"
#include "System/IdStackBSDBase.h"
#include "System/IdStackConsts.h"
#include "System/IdSplicePipe.h"

namespace quill {

// The class reference the handler registry makes its default on first use (Core/IdIOHandler.h).
TIdIOHandlerClass IdIOHandlerStackClass() {
  static const TIdIOHandlerClassInfo kInfo{"TIdIOHandlerStack",
                                           &CreateIOHandlerOf<TIdIOHandlerStack>};
  return &kInfo;
}

// ---------------------------------------------------------------------------------------------
// TIdConnectThread

TIdConnectThread::~TIdConnectThread() {
  if (Suspended()) return;
  try {
    WaitFor();
  } catch (...) {
    // WaitFor only refuses threads that were never started or are being joined already.
  }
}

bool TIdConnectThread::Done() {
  std::lock_guard<std::mutex> lock(doneMutex_);
  return done_;
}

bool TIdConnectThread::WaitForDone(int32_t AMilliseconds) {
  std::unique_lock<std::mutex> lock(doneMutex_);
  if (AMilliseconds > 0) {
    doneChanged_.wait_for(lock, std::chrono::milliseconds(AMilliseconds), [this] { return done_; });
  }
  return done_;
}

void TIdConnectThread::Execute() {
  try {
    TargetSocket->ConnectToPeer();
  } catch (const EIdSocketError& e) {
    // The waiting thread releases the socket to cut a connect off; the connect then fails for a
    // closed or invalid socket. Anywhere else such a failure is a real one and must not pass for
    // a success.
    const bool cutOff = Terminated() && (e.ErrorCode() == Id_WSAEBADF ||
                                         e.ErrorCode() == Id_WSAENOTSOCK);
    if (!cutOff) {
      FailureCode = e.ErrorCode();
      FailureErrno = e.SystemErrno();
      FailureMessage = e.Message();
    }
  } catch (const Exception& e) {
    FailureMessage = e.Message();
  } catch (const std::exception& e) {
    FailureMessage = e.what();
  }
  // A failure without a message must still not read as a success.
  if (FailureCode != 0 && FailureMessage.empty()) FailureMessage = SocketErrorTableMessage(FailureCode);
  Terminate();
  {
    std::lock_guard<std::mutex> lock(doneMutex_);
    done_ = true;
  }
  doneChanged_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// TIdIOHandlerStack

TIdIOHandlerStack::TIdIOHandlerStack() { Initialize(); }

void TIdIOHandlerStack::NamePeer(EIdSocketError& AError, bool AConnecting) {
  if (AConnecting && UsesTransparentProxy()) {
    AError.SetPeer(AssignedTransparentProxy()->Host(), AssignedTransparentProxy()->Port());
    return;
  }
  AError.SetPeer(Host(), Port());
}

TIdIOHandlerStack::TIdIOHandlerStack(TComponent* AOwner) : TIdIOHandlerSocket(AOwner) {
  Initialize();
}

int32_t TIdIOHandlerStack::ReceiveLength(int32_t ABlockSize) {
  // The kernel copies received bytes to the array with the processor's string copy, which on some
  // processors (AMD EPYC, for one) runs three to four times slower when the destination lies 1 to
  // 31 bytes past the source's offset within its page. Where the source's offset stands depends
  // on the stream position, so it stays put (or comes back within four receives) while every
  // receive fills a block of a multiple of 1 KiB; and a slow copy is just what keeps the blocks
  // full: once a download lands in that window, it stays slow to its end (on loopback against
  // nginx, 1.2-1.7 GB/s instead of 5). A block 32 bytes shorter moves the offset by 32 bytes with
  // every full receive, so it passes the window in one step at most.
  constexpr int32_t kShortening = 32;
  if (ABlockSize >= kShortenedBlockMinimum && ABlockSize % 1024 == 0) return ABlockSize - kShortening;
  return ABlockSize;
}

int32_t TIdIOHandlerStack::FillInputBuffer(bool ARaiseIfClosed, int32_t ATimeout,
                                           bool ARaiseOnTimeout) try {
  if (ATimeout == -1) {
    ATimeout = ReadTimeout();
    if (ATimeout == -1 || ATimeout == 0) ATimeout = IdTimeoutInfinite;
  }
  CheckForPeerClose(ARaiseIfClosed, false);
  if (!HasSocket()) {
    if (ARaiseIfClosed) EIdException::RaiseWith("Not Connected");
    return 0;
  }
  // A wait without limit, with no anti-freeze to run during it, is what the blocking receive
  // does by itself: a poll before it would only add a system call to every receive (on a
  // request and its response over loopback, one of four). Under an operation control the wait
  // is needed all the same: a receive blocked in the kernel cannot be cancelled.
  const bool receiveBlocks = ATimeout < 0 && !TIdAntiFreezeBase::AntiFreezeInUse() &&
                             OperationControl() == nullptr;
  if (!receiveBlocks) {
    if (!AwaitReadable(ATimeout)) {
      if (ARaiseOnTimeout) EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
      return -1;
    }
    if (!HasSocket()) EIdClosedSocket::RaiseWith(std::string(EIdClosedSocket::kDefaultMessage));
  }

  // A receive into no room returns 0, which would read as the peer's close: a size of 0 or less
  // falls back to the default, as ReadToStream's blocks do.
  const int32_t blockSize = RecvBufferSize() > 0 ? RecvBufferSize() : kDefaultRecvBufferSize;
  // The receive array is recycled: a block appended to the empty buffer becomes its storage, and
  // when the reader has consumed it, the buffer gives the array back for the next receive. Growing
  // a std::vector zero-fills the new bytes, so a fresh array per receive would cost an allocation
  // and a fill of the whole block besides the receive itself. A receive that fills at most half
  // the array is copied out into a block of its own instead, so that the array keeps its length;
  // a longer one is the array itself, cut to the count, and growing it back fills only what that
  // receive left. Either way a receive costs at most half a block of copying or filling, and a
  // full one nothing. Only arrays of at most a block are kept (an intercept may have put a larger
  // one in place).
  InputBuffer()->SetRecycleLimit(blockSize);
  TBytes released = InputBuffer()->TakeReleasedStorage();
  if (receiveBlock_.capacity() > static_cast<std::size_t>(blockSize)) TBytes().swap(receiveBlock_);
  if (receiveBlock_.empty()) receiveBlock_ = std::move(released);
  const auto length = static_cast<std::size_t>(ReceiveLength(blockSize));
  receiveBlock_.resize(length);
  int32_t count = SocketHandle()->ReceiveInto(receiveBlock_);
  const bool copyOut = count > 0 && static_cast<std::size_t>(count) <= length / 2;
  TBytes copied;
  if (copyOut) {
    copied.assign(receiveBlock_.begin(), receiveBlock_.begin() + count);
  } else if (count > 0) {
    receiveBlock_.resize(static_cast<std::size_t>(count));
  }
  TBytes& block = copyOut ? copied : receiveBlock_;
  if (count > 0) {
    if (Intercept() != nullptr) {
      Intercept()->ProcessReceived(block);
      count = static_cast<int32_t>(block.size());
    }
    // On an empty buffer the block becomes its storage without a copy (and when it is the
    // handler's array, that is empty until the buffer gives it back); otherwise it is copied
    // behind the unread bytes.
    if (count > 0) InputBuffer()->Append(std::move(block));
  }
  if (count == 0) MarkPeerClosed();
  CheckForPeerClose(ARaiseIfClosed, false);
  return count;
} catch (EIdSocketError& e) {
  NamePeer(e, false);
  throw;
}

bool TIdIOHandlerStack::IsConnected() {
  FillInputBuffer(false, 0, false);
  return TIdIOHandlerSocket::IsConnected();
}

void TIdIOHandlerStack::CheckForPeerClose(bool ARaiseIfClosed, bool AIgnoreBuffer) {
  bool closed;
  if (PeerClosed()) {
    if (HasSocket()) {
      CloseHandler();
      ReportStatus(hsDisconnected);
    }
    closed = true;
  } else {
    closed = !HasSocket();
  }
  if (closed && InputBuffer() != nullptr && ARaiseIfClosed &&
      (AIgnoreBuffer || InputBuffer()->ByteCount() == 0)) {
    RaisePeerClosed();
  }
}

void TIdIOHandlerStack::PollInput(int32_t ATimeout) {
  if (IsConnected()) FillInputBuffer(false, ATimeout, false);
}

void TIdIOHandlerStack::SendRaw(TBytes& ABuffer) try {
  TIdIOHandler::SendRaw(ABuffer);
  const auto length = static_cast<int32_t>(ABuffer.size());
  int32_t offset = 0;
  // A block the intercept emptied sends nothing; sending 0 bytes would read as the peer's close.
  while (offset < length) {
    if (!HasSocket()) RaisePeerClosed();
    const int32_t sent = SocketHandle()->SendFrom(ABuffer, offset, length - offset);
    TIdAntiFreezeBase::RunAntiFreeze(false);
    if (sent == 0) MarkPeerClosed();
    CheckForPeerClose(true, false);
    ReportSent(sent);
    offset += sent;
  }
} catch (EIdSocketError& e) {
  NamePeer(e, false);
  throw;
}

bool TIdIOHandlerStack::AwaitReadable(int32_t ATimeout) {
  if (SocketHandle() == nullptr) RaisePeerClosed();
  return SocketHandle()->AwaitReadable(ATimeout);
}

void TIdIOHandlerStack::AwaitBody() {
  int32_t timeout = ReadTimeout();
  if (timeout == -1 || timeout == 0) timeout = IdTimeoutInfinite;
  if (timeout < 0 && !TIdAntiFreezeBase::AntiFreezeInUse() && OperationControl() == nullptr) return;
  if (!AwaitReadable(timeout)) EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
  if (!HasSocket()) EIdClosedSocket::RaiseWith(std::string(EIdClosedSocket::kDefaultMessage));
}

int32_t TIdIOHandlerStack::ReceiveBody(uint8_t* AInto, int32_t ALimit) try {
  auto* stack = dynamic_cast<TIdStackBSDBase*>(SharedStack());
  if (stack == nullptr) EIdStackError::RaiseWith("No socket stack");
  const TIdStackSocketHandle socket = SocketHandle()->SocketNumber();
  // A body that keeps coming never waits below: the cancel and the deadline are looked at here.
  CheckOperationControl();
  // While a body streams in, its next bytes are usually microseconds away: asking again without
  // waiting for a short while before sleeping saves a sleep and a wake-up per block, which is
  // most of what a blocking reader loses to a busy one on a fast link (quill-get's reader does
  // the same). A slow sender costs at most kBodySpinMicros of asking per wake-up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kBodySpinMicros);
  do {
    const int32_t n = stack->RawReceive(socket, AInto, ALimit, MSG_DONTWAIT);
    if (n >= 0) return n;
    stack->CheckSocketResultIgnoring(n, {Id_WSAEWOULDBLOCK});
  } while (std::chrono::steady_clock::now() < until);
  AwaitBody();
  return stack->CheckSocketResult(stack->RawReceive(socket, AInto, ALimit, 0));
} catch (EIdSocketError& e) {
  NamePeer(e, false);
  throw;
}

int64_t TIdIOHandlerStack::SpliceBody(int AFileHandle, TStream& AStream, int64_t ARemaining,
                                      const std::function<void(int64_t)>& AOnSpliced) try {
  TIdSplicePipe pipe;
  if (!pipe.Valid()) return 0;
  auto* stack = dynamic_cast<TIdStackBSDBase*>(SharedStack());
  if (stack == nullptr) EIdStackError::RaiseWith("No socket stack");
  // Large steps cost fewer calls (a pipe-full, 1 MiB, takes half the processor time of 128 KiB
  // steps), but work is reported once a step: a body is moved in at least 16 steps, and none
  // smaller than a copying read's block.
  const int64_t smallest = std::min<int64_t>(std::max(RecvBufferSize(), kDirectBlockSize), pipe.Capacity());
  const int64_t step = std::clamp<int64_t>(ARemaining / 16, smallest, pipe.Capacity());
  int64_t written = 0;
  while (ARemaining > written) {
    CheckForPeerClose(false, false);
    if (!HasSocket()) RaisePeerClosed();
    AwaitBody();
    const int64_t n = pipe.FromSocket(SocketHandle()->SocketNumber(), std::min<int64_t>(ARemaining - written, step));
    if (n == 0) {
      MarkPeerClosed();
      CheckForPeerClose(false, false);
      RaisePeerClosed();
    }
    // A socket that cannot splice before anything moved: the ordinary receive takes over.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && pipe.Pending() == 0) return written;
    if (n < 0) stack->CheckSocketResult(-1);
    if (!pipe.ToFile(AFileHandle)) {
      // The file refuses the splice (a full disk, a file system without it): the bytes in the
      // pipe go through the stream's own write, which takes them or raises its own error; what it
      // does not take stays unread in InputBuffer.
      const int64_t reached = n - pipe.Pending();
      if (AOnSpliced) AOnSpliced(reached);
      AddWork(wmRead, reached);
      written += reached;
      TBytes rest = pipe.TakePending();
      try {
        AStream.WriteBuffer(rest.data(), static_cast<int64_t>(rest.size()));
      } catch (...) {
        InputBuffer()->Append(std::move(rest));
        throw;
      }
      AddWork(wmRead, static_cast<int64_t>(rest.size()));
      return written + static_cast<int64_t>(rest.size());
    }
    if (AOnSpliced) AOnSpliced(n);
    AddWork(wmRead, n);
    written += n;
  }
  return written;
} catch (EIdSocketError& e) {
  NamePeer(e, false);
  throw;
}

void TIdIOHandlerStack::ReadToStream(TStream* AStream, int64_t AByteCount, bool AUntilClose) {
  // Only this class itself: a descendant may change what arrives through FillInputBuffer, which
  // this read does not use. An intercept sees every block through FillInputBuffer too.
  if (typeid(*this) != typeid(TIdIOHandlerStack) || Intercept() != nullptr || AStream == nullptr || AUntilClose ||
      AByteCount < 0 || InputBuffer() == nullptr) {
    TIdIOHandler::ReadToStream(AStream, AByteCount, AUntilClose);
    return;
  }
  // Sized to its final length first, and cut back to the position at the end, as the base read.
  PresizeStream(*AStream, AByteCount);
  int64_t remaining = AByteCount;
  StartWork(wmRead, AByteCount);
  auto finish = [&] {
    FinishWork(wmRead);
    const int64_t position = AStream->Position();
    if (AStream->Size() > position) AStream->SetSize(position);
  };
  try {
    TIdBuffer& buffer = *InputBuffer();
    if (buffer.ByteCount() > 0) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(remaining, buffer.ByteCount()));
      buffer.TakeToStream(*AStream, n);
      remaining -= n;
    }
    if (remaining >= kSpliceMinimum && typeid(*AStream) == typeid(TFileStream)) {
      auto& file = static_cast<TFileStream&>(*AStream);
      remaining -= SpliceBody(file.Handle(), file, remaining);
    }
    // The block starts on a page boundary: the kernel copies to an address a few bytes past one
    // (where a large heap block begins) at a fraction of its speed.
    constexpr std::uintptr_t kPage = 4096;
    const int32_t blockSize = std::max(RecvBufferSize(), kDirectBlockSize);
    std::unique_ptr<uint8_t[]> memory;
    uint8_t* block = nullptr;
    while (remaining > 0) {
      CheckForPeerClose(false, false);
      if (!HasSocket()) RaisePeerClosed();
      const auto want = static_cast<int32_t>(std::min<int64_t>(blockSize, remaining));
      if (block == nullptr) {
        const auto size = static_cast<std::size_t>(want);
        memory = std::make_unique_for_overwrite<uint8_t[]>(size + kPage);
        const auto base = reinterpret_cast<std::uintptr_t>(memory.get());
        block = reinterpret_cast<uint8_t*>((base + kPage - 1) & ~(kPage - 1));
      }
      const int32_t n = ReceiveBody(block, want);
      if (n <= 0) {
        MarkPeerClosed();
        CheckForPeerClose(false, false);
        RaisePeerClosed();
      }
      try {
        AStream->WriteBuffer(block, n);
      } catch (...) {
        // As the base read leaves what its stream did not take in InputBuffer.
        InputBuffer()->Append(TBytes(block, block + n));
        throw;
      }
      AddWork(wmRead, n);
      remaining -= n;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TIdIOHandlerStack::WriteFromStream(TStream* AStream, int64_t ACount, bool AWriteCount) {
  // Only this class itself, as for reads: an intercept, or a descendant's SendRaw, must see every
  // byte that leaves.
  // Nor into a write buffer the caller holds open: its bytes leave at the caller's flush, after
  // what the caller gathered.
  if (typeid(*this) != typeid(TIdIOHandlerStack) || Intercept() != nullptr || AStream == nullptr ||
      AWriteCount || IsWriteBuffering() || typeid(*AStream) != typeid(TFileStream) || !HasSocket()) {
    TIdIOHandler::WriteFromStream(AStream, ACount, AWriteCount);
    return;
  }
  auto& file = static_cast<TFileStream&>(*AStream);
  const int64_t size = file.Size();
  const int64_t position = ACount == 0 ? 0 : file.Position();
  const int64_t left = std::max<int64_t>(0, size - position);
  const int64_t count = ACount > 0 ? ACount : left;
  // A small part leaves with what is gathered before it; a count beyond the end fails in the base
  // write before anything leaves.
  if (count < kSendFileMinimum || count > left) {
    TIdIOHandler::WriteFromStream(AStream, ACount, AWriteCount);
    return;
  }
  if (ACount == 0) file.SetPosition(0);
  StartWork(wmWrite, count);
  try {
    SendFileBody(file, count);
  } catch (...) {
    FinishWork(wmWrite);
    throw;
  }
  FinishWork(wmWrite);
}

void TIdIOHandlerStack::SendFileBody(TFileStream& AFile, int64_t ACount) try {
  auto* stack = dynamic_cast<TIdStackBSDBase*>(SharedStack());
  if (stack == nullptr) EIdStackError::RaiseWith("No socket stack");
  // Steps as large as the splice's keep the calls few, while work is still reported often.
  const int64_t step = std::clamp<int64_t>(ACount / 16, kSpliceMinimum, 4 * 1024 * 1024);
  int64_t offset = AFile.Position();
  int64_t sent = 0;
  bool copying = false;
  // Under an operation control the socket does not block for the file's steps: sendfile(2) takes
  // what fits, and the wait for room is the socket handle's, which a cancel and the deadline end.
  // The socket blocks again when the file has gone.
  const bool controlled = OperationControl() != nullptr;
  struct TNonBlocking {
    TIdStackBSDBase* Stack = nullptr;
    TIdStackSocketHandle Socket = Id_INVALID_SOCKET;
    ~TNonBlocking() {
      if (Stack == nullptr) return;
      try {
        Stack->SetBlockingMode(Socket, true);
      } catch (const Exception&) {
        // A socket that failed meanwhile; its failure is the one reported.
      }
    }
  } nonBlocking;
  if (controlled) {
    stack->SetBlockingMode(SocketHandle()->SocketNumber(), false);
    nonBlocking.Stack = stack;
    nonBlocking.Socket = SocketHandle()->SocketNumber();
  }
  try {
    while (sent < ACount) {
      if (!HasSocket()) RaisePeerClosed();
      // A peer that keeps reading never makes a step wait: the cancel and the deadline are looked
      // at between steps.
      CheckOperationControl();
      const int64_t n = IdSendFileToSocket(SocketHandle()->SocketNumber(), AFile.Handle(), offset,
                                           std::min<int64_t>(ACount - sent, step), controlled ? 0 : -1);
      if (n < 0 && controlled && errno == ETIMEDOUT) {
        // No room now: wait for it (or for the cancel) and go on.
        SocketHandle()->AwaitWritable(IdTimeoutInfinite);
        continue;
      }
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && sent == 0) {
        // This file cannot be sent so (a file system without it): its bytes are copied instead.
        AFile.SetPosition(offset);
        copying = true;
        const int32_t chunk = SendBufferSize() > 0 ? SendBufferSize() : kDefaultSendBufferSize;
        TBytes data;
        while (sent < ACount) {
          data.resize(static_cast<std::size_t>(std::min<int64_t>(chunk, ACount - sent)));
          const int64_t got = AFile.Read(data.data(), static_cast<int64_t>(data.size()));
          if (got <= 0) EIdNoDataToRead::RaiseWith(std::string(EIdNoDataToRead::kDefaultMessage));
          data.resize(static_cast<std::size_t>(got));
          SendRaw(data);
          sent += got;
        }
        return;
      }
      if (n < 0) stack->CheckSocketResult(-1);
      // The file got shorter since its size was taken.
      if (n == 0) EIdNoDataToRead::RaiseWith(std::string(EIdNoDataToRead::kDefaultMessage));
      TIdAntiFreezeBase::RunAntiFreeze(false);
      AddWork(wmWrite, n);
      sent += n;
    }
  } catch (...) {
    if (!copying) AFile.SetPosition(offset);
    throw;
  }
  AFile.SetPosition(offset);
} catch (EIdSocketError& e) {
  NamePeer(e, false);
  throw;
}

void TIdIOHandlerStack::EstablishConnection() try {
  TIdIOHandlerSocket::EstablishConnection();

  const bool viaProxy = UsesTransparentProxy();
  TIdCustomTransparentProxy* proxy = AssignedTransparentProxy();
  const std::string host = viaProxy ? proxy->Host() : Host();
  const int32_t port = viaProxy ? proxy->Port() : Port();
  const TIdIPVersion ipVersion = viaProxy ? proxy->IPVersion() : IPVersion();

  // A port beyond 16 bits would be cut to its low bits by the socket address and reach another
  // service than the one asked for.
  if (port < 1 || port > 65535) {
    RaiseSocketError(Id_WSAEADDRNOTAVAIL, SocketErrorTableMessage(Id_WSAEADDRNOTAVAIL));
  }

  ConnectToAny(PeerAddresses(host, ipVersion), port);

  if (viaProxy) proxy->Connect(this, Host(), Port(), IPVersion());
} catch (EIdSocketError& e) {
  NamePeer(e, true);
  throw;
}

std::vector<TIdHostAddress> TIdIOHandlerStack::PeerAddresses(const std::string& AHost,
                                                             TIdIPVersion AIPVersion) {
  TIdStack& stack = *SharedStack();
  // Literals are used as written.
  if ((AIPVersion == Id_IPv4 || DualStack()) && stack.IsIPAddress(AHost)) {
    return {{AHost, Id_IPv4}};
  }
  if ((AIPVersion == Id_IPv6 || DualStack()) && !stack.CanonicalIPv6Text(AHost).empty()) {
    return {{AHost, Id_IPv6}};
  }
  ReportStatus(hsResolving, AHost);
  const bool dualStack = DualStack();
  if (OperationControl() == nullptr) return stack.ResolveHostAddresses(AHost, AIPVersion, dualStack);
  // The worker holds the stack for itself: it may outlive this connection after a cancel.
  auto usage = std::make_shared<TIdStackUsage>();
  return RunControlledLookup(OperationControl(), [usage, AHost, AIPVersion, dualStack] {
    return SharedStack()->ResolveHostAddresses(AHost, AIPVersion, dualStack);
  });
}

void TIdIOHandlerStack::ConnectToAny(const std::vector<TIdHostAddress>& AAddresses,
                                     int32_t APort) {
  // 0: connect on this thread, as long as the system's connect waits; below 0: on a connect
  // thread without limit; above 0: within that many milliseconds in all.
  int32_t limit = ConnectTimeout();
  if (limit == 0 && TIdAntiFreezeBase::AntiFreezeInUse()) limit = kAntiFreezeConnectTimeout;
  // The operation's deadline bounds the connects too; when it is what ends them, the operation
  // ends with its own time-out, not the connect's.
  TIdOperationControl* control = OperationControl();
  bool deadlineBinds = false;
  if (control != nullptr) {
    control->RaiseIfCancelled();
    control->RaiseIfExpired();
    const int32_t left = control->RemainingMs();
    if (left >= 0 && (limit <= 0 || left < limit)) {
      limit = std::max(left, 1);
      deadlineBinds = true;
    }
  }
  // A failed attempt that a cancel cut short is the cancel, raised as such.
  auto raiseIfCancelled = [control] {
    if (control != nullptr) control->RaiseIfCancelled();
  };
  using TClock = std::chrono::steady_clock;
  const TClock::time_point start = TClock::now();

  for (std::size_t i = 0; i < AAddresses.size(); ++i) {
    const TIdHostAddress& address = AAddresses[i];
    const bool last = i + 1 == AAddresses.size();
    int32_t budget = limit;
    if (limit > 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
      const int64_t remaining = limit - spent;
      if (remaining <= 0) break;
      // As curl does: an address that is not the last one gets half of the time left, so that a
      // peer that never answers leaves time for the next.
      budget = static_cast<int32_t>(last ? remaining : std::max<int64_t>(1, remaining / 2));
    }
    try {
      bool connected = false;
      for (int32_t again = 0;; ++again) {
        // A cancel's wake that outlived its delivery (Cancel sets the flag, then writes) must not
        // cut this connect: the descriptor is emptied first, and a cancel pending now is raised.
        if (control != nullptr) {
          control->ClearWake();
          control->RaiseIfCancelled();
        }
        // The socket made before resolution serves the first address of its family; every other
        // attempt gets a fresh one of the address's family.
        if (i > 0 || again > 0 || SocketHandle()->IPVersion() != address.IPVersion) {
          OpenBoundSocket(address.IPVersion);
        }
        SocketHandle()->SetPeerAddress(address.IP, APort, address.IPVersion);
        if (again == 0) ReportStatus(hsConnecting, SocketHandle()->PeerAddress());
        try {
          if (budget == 0) {
            SocketHandle()->ConnectToPeer();
            connected = true;
          } else {
            connected = TryConnectWithin(budget);
          }
          break;
        } catch (const EIdSocketError& e) {
          // Cut by such a late wake with no cancel pending: the connect is made again.
          if (control == nullptr || e.ErrorCode() != Id_WSAENOTSOCK || control->CancelRequested() ||
              again >= kMaxConnectRepeats) {
            throw;
          }
        }
      }
      if (connected) return;
      raiseIfCancelled();
      if (last) break;
    } catch (const EIdSocketError&) {
      raiseIfCancelled();
      if (last) throw;
    } catch (const EIdConnectException&) {
      raiseIfCancelled();
      if (last) throw;
    } catch (const EIdSocketHandleError&) {
      raiseIfCancelled();
      if (last) throw;
    }
    SocketHandle()->ReleaseSocket();
  }
  CloseHandler();
  if (deadlineBinds) TIdOperationControl::RaiseTimedOut();
  EIdConnectTimeout::RaiseWith(std::string(EIdConnectTimeout::kDefaultMessage));
}

void TIdIOHandlerStack::ConnectWithTimeout(int32_t ATimeout) {
  if (TryConnectWithin(ATimeout)) return;
  CloseHandler();
  EIdConnectTimeout::RaiseWith(std::string(EIdConnectTimeout::kDefaultMessage));
}

bool TIdIOHandlerStack::TryConnectWithin(int32_t ATimeout) {
  const bool unlimited = ATimeout < 0;
  auto thread = std::make_unique<TIdConnectThread>();
  thread->TargetSocket = SocketHandle();
  thread->Start();

  bool done = false;
  try {
    int32_t step = kConnectPollStep;
    if (TIdAntiFreezeBase::AntiFreezeInUse() && CurrentAntiFreeze() != nullptr) {
      step = std::max(1, std::min(step, CurrentAntiFreeze()->IdleTimeOut()));
    }
    int32_t remaining = unlimited ? step + 1 : ATimeout;
    while (step < remaining) {
      // A step ends early when the connect finishes, so a success is not delayed to its end.
      done = thread->WaitForDone(step);
      TIdAntiFreezeBase::RunAntiFreeze(true);
      remaining = unlimited ? step + 1 : remaining - step;
      if (done) break;
    }
    if (!done) done = thread->WaitForDone(remaining);
  } catch (...) {
    // The anti-freeze raised: leave nothing connecting behind.
    thread->Terminate();
    CloseHandler();
    thread->WaitFor();
    throw;
  }

  if (!done) {
    // Cuts the connect off: the release of the socket wakes it, and the thread ends at once.
    thread->Terminate();
    SocketHandle()->ReleaseSocket();
    thread->WaitFor();
    return false;
  }
  thread->WaitFor();
  if (!thread->FailureMessage.empty()) {
    // The connect thread's connect also ends on the operation's cancel.
    if (TIdOperationControl* control = OperationControl()) control->RaiseIfCancelled();
    if (thread->FailureCode != 0) {
      RaiseSocketError(thread->FailureCode, thread->FailureMessage, thread->FailureErrno);
    }
    EIdConnectException::RaiseWith(thread->FailureMessage);
  }
  return true;
}

}  // namespace quill
