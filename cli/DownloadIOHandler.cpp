#include "cli/DownloadIOHandler.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "Core/IdBuffer.h"
#include "System/IdException.h"
#include "System/IdRuntime.h"
#include "System/IdSocketHandle.h"
#include "System/IdStack.h"
#include "System/IdStackBSDBase.h"
#include "System/IdStackConsts.h"
#include "cli/PartStream.h"

namespace quill::cli {

int32_t TDownloadIOHandler::ReceiveBlock(int64_t limit) {
  const int32_t blockSize = RecvBufferSize() > 0 ? RecvBufferSize() : kDefaultRecvBufferSize;
  if (block_ == nullptr || blockSize > blockCapacity_) {
    // The kernel copies into a destination a few bytes past a page boundary (where large heap
    // blocks begin) at a fraction of its speed; a block that starts on the boundary gets the full
    // rate (loopback, 512 KiB blocks: about 1.3 GB/s at offset 16, 5.5 GB/s at offset 0).
    blockMemory_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(blockSize) + kPage);
    const auto base = reinterpret_cast<std::uintptr_t>(blockMemory_.get());
    block_ = reinterpret_cast<uint8_t*>((base + kPage - 1) & ~(kPage - 1));
    blockCapacity_ = blockSize;
  }
  const auto want = static_cast<int32_t>(std::min<int64_t>(blockSize, limit));
  auto* stack = dynamic_cast<TIdStackBSDBase*>(SharedStack());
  if (stack == nullptr) EIdStackError::RaiseWith("No socket stack");
  if (!HasSocket()) EIdClosedSocket::RaiseWith(std::string(EIdClosedSocket::kDefaultMessage));
  const TIdStackSocketHandle socket = SocketHandle()->SocketNumber();
  // A body that keeps coming never waits below: the client's cancel and deadline are looked at
  // here.
  CheckOperationControl();

  // While a body streams in, the next bytes are usually a few microseconds away: asking again
  // for a short while before sleeping in poll saves a sleep and a wake-up per block, which is
  // most of what a blocking reader loses to a busy one on a fast link (loopback against nginx:
  // 1 GiB in about 0.7 s without, 0.2 s with 10 microseconds or more). A slow sender costs at
  // most kSpinMicros of spinning per wake-up.
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
    do {
      const int32_t n = stack->RawReceive(socket, block_, want, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (stack->CheckSocketResultIgnoring(n, {Id_WSAEWOULDBLOCK}) != Id_WSAEWOULDBLOCK) break;
    } while (std::chrono::steady_clock::now() < until);
  }

  int32_t timeout = ReadTimeout();
  if (timeout == -1 || timeout == 0) timeout = IdTimeoutInfinite;
  if (!AwaitReadable(timeout)) EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
  if (!HasSocket()) EIdClosedSocket::RaiseWith(std::string(EIdClosedSocket::kDefaultMessage));
  return stack->CheckSocketResult(stack->RawReceive(socket, block_, want, 0));
}

void TDownloadIOHandler::ReadToStream(TStream* AStream, int64_t AByteCount, bool AUntilClose) {
  // A size prefix, or blocks that an intercept must see: the stack handler's own read.
  if ((!AUntilClose && AByteCount < 0) || Intercept() != nullptr || InputBuffer() == nullptr ||
      AStream == nullptr || !PassThrough()) {
    TIdTlsIOHandler::ReadToStream(AStream, AByteCount, AUntilClose);
    return;
  }

  if (!AUntilClose) {
    // Sized to its final length first, as the stack handler does (a stream may use it to reserve).
    const int64_t position = AStream->Position();
    if (AByteCount <= std::numeric_limits<int64_t>::max() - position) {
      AStream->SetSize(position + AByteCount);
      if (AStream->Position() != position) AStream->SetPosition(position);
    }
  }

  int64_t remaining = AUntilClose ? kUntilCloseCount : AByteCount;
  StartWork(wmRead, AUntilClose ? 0 : AByteCount);
  auto finish = [&] {
    FinishWork(wmRead);
    const int64_t position = AStream->Position();
    if (AStream->Size() > position) AStream->SetSize(position);
  };

  try {
    // The bytes already buffered go first (taking them out counts them as work).
    TIdBuffer& buffer = *InputBuffer();
    if (buffer.ByteCount() > 0 && remaining > 0) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(remaining, buffer.ByteCount()));
      buffer.TakeToStream(*AStream, n);
      remaining -= n;
    }
    if (!AUntilClose && remaining >= kSpliceMinimum) {
      // The spliced bytes reach the part file past the stream's write: it is told of each step.
      auto* part = dynamic_cast<TPartStream*>(AStream);
      if (part != nullptr && part->SpliceTarget() >= 0) {
        remaining -= SpliceBody(part->SpliceTarget(), *part, remaining,
                                [part](int64_t n) { part->Spliced(n); });
      }
    }

    while (remaining > 0) {
      CheckForPeerClose(false, false);
      if (!HasSocket()) {
        if (AUntilClose) break;
        RaisePeerClosed();
      }
      const int32_t n = ReceiveBlock(remaining);
      if (n <= 0) {
        // The peer's close: noticed as the stack handler notices it (the socket is closed and
        // hsDisconnected reported).
        MarkPeerClosed();
        CheckForPeerClose(false, false);
        if (AUntilClose) break;
        RaisePeerClosed();
      }
      AStream->WriteBuffer(block_, n);
      AddWork(wmRead, n);
      remaining -= n;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace quill::cli
