#include "Core/IdIOHandlerStack.h"

#include <algorithm>
#include <chrono>

#include "Core/IdAntiFreezeBase.h"
#include "Core/IdIntercept.h"
#include "System/IdException.h"
#include "System/IdStack.h"
#include "System/IdStackBSDBase.h"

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
                                           bool ARaiseOnTimeout) {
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
  // request and its response over loopback, one of four).
  const bool receiveBlocks = ATimeout < 0 && !TIdAntiFreezeBase::AntiFreezeInUse();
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

void TIdIOHandlerStack::SendRaw(TBytes& ABuffer) {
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
    AddWork(wmWrite, sent);
    offset += sent;
  }
}

bool TIdIOHandlerStack::AwaitReadable(int32_t ATimeout) {
  if (SocketHandle() == nullptr) RaisePeerClosed();
  return SocketHandle()->AwaitReadable(ATimeout);
}

void TIdIOHandlerStack::EstablishConnection() {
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

  TIdStack& stack = *SharedStack();
  std::string address;
  if (ipVersion == Id_IPv4) {
    if (stack.IsIPAddress(host)) {
      address = host;
    } else {
      ReportStatus(hsResolving, host);
      address = stack.ResolveHostName(host, IPVersion());
    }
  } else {
    if (!stack.CanonicalIPv6Text(host).empty()) {
      address = host;
    } else {
      ReportStatus(hsResolving, host);
      address = stack.ResolveHostName(host, ipVersion);
    }
  }
  SocketHandle()->SetPeerAddress(address, port, ipVersion);
  ReportStatus(hsConnecting, SocketHandle()->PeerAddress());

  if (ConnectTimeout() != 0) {
    ConnectWithTimeout(ConnectTimeout());
  } else if (TIdAntiFreezeBase::AntiFreezeInUse()) {
    ConnectWithTimeout(kAntiFreezeConnectTimeout);
  } else {
    SocketHandle()->ConnectToPeer();
  }

  if (viaProxy) proxy->Connect(this, Host(), Port(), IPVersion());
}

void TIdIOHandlerStack::ConnectWithTimeout(int32_t ATimeout) {
  const bool unlimited = ATimeout < 0;
  auto thread = std::make_unique<TIdConnectThread>();
  thread->TargetSocket = SocketHandle();
  thread->Start();

  // Cuts the connect off: the release of the socket wakes it, and the thread ends at once.
  auto cutOff = [&] {
    thread->Terminate();
    CloseHandler();
    thread->WaitFor();
  };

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
    cutOff();
    throw;
  }

  if (!done) {
    cutOff();
    EIdConnectTimeout::RaiseWith(std::string(EIdConnectTimeout::kDefaultMessage));
  }
  thread->WaitFor();
  if (!thread->FailureMessage.empty()) {
    if (thread->FailureCode != 0) RaiseSocketError(thread->FailureCode, thread->FailureMessage);
    EIdConnectException::RaiseWith(thread->FailureMessage);
  }
}

}  // namespace quill
