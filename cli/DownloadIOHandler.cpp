#include "cli/DownloadIOHandler.h"

#include <algorithm>
#include <limits>
#include <string>

#include "Core/IdBuffer.h"
#include "System/IdException.h"
#include "System/IdRuntime.h"
#include "System/IdSocketHandle.h"
#include "System/IdStackConsts.h"

namespace quill::cli {

int32_t TDownloadIOHandler::ReceiveBlock(int64_t limit) {
  int32_t timeout = ReadTimeout();
  if (timeout == -1 || timeout == 0) timeout = IdTimeoutInfinite;
  if (!AwaitReadable(timeout)) EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
  if (!HasSocket()) EIdClosedSocket::RaiseWith(std::string(EIdClosedSocket::kDefaultMessage));

  const int32_t blockSize = RecvBufferSize() > 0 ? RecvBufferSize() : kDefaultRecvBufferSize;
  const auto want = static_cast<std::size_t>(std::min<int64_t>(blockSize, limit));
  // Only a size beyond what the block ever had is filled in by resize; the usual sizes reuse it.
  block_.resize(want);
  return SocketHandle()->ReceiveInto(block_);
}

void TDownloadIOHandler::ReadToStream(TStream* AStream, int64_t AByteCount, bool AUntilClose) {
  // A size prefix, or blocks that an intercept must see: the stack handler's own read.
  if ((!AUntilClose && AByteCount < 0) || Intercept() != nullptr || InputBuffer() == nullptr ||
      AStream == nullptr) {
    TIdIOHandlerStack::ReadToStream(AStream, AByteCount, AUntilClose);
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
      AStream->WriteBuffer(block_.data(), n);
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
