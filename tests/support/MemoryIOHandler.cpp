/*
 * Replaces the socket of an I/O handler with a queue of chunks for input and a record of what was
 * sent. Receives go through FillInputBuffer, which checks for a close, counts the call, applies a
 * scripted fault, and then moves one block through the intercept into the input buffer. A receive
 * of nothing marks the peer as closed, and CheckForPeerClose turns that mark into a closed
 * handler. The script is kept apart from the open state, so opening and closing leave it alone.
 */
#include "tests/support/MemoryIOHandler.h"

#include <algorithm>
#include <utility>

#include "Core/IdIntercept.h"
#include "System/IdException.h"
#include "System/IdSys.h"

namespace quill::test {

TMemoryIOHandler::TMemoryIOHandler() { Initialize(); }

TMemoryIOHandler::TMemoryIOHandler(TComponent* AOwner) : TIdIOHandler(AOwner) { Initialize(); }

// The base destructor tells the intercept; there is no transport to release.
TMemoryIOHandler::~TMemoryIOHandler() = default;

void TMemoryIOHandler::SetInput(std::string_view bytes, std::size_t blockSize) {
  chunks_.clear();
  if (blockSize == 0) {
    // Empty input adds no chunk, because an empty chunk would be received as the peer's close.
    if (!bytes.empty()) chunks_.emplace_back(bytes);
    return;
  }
  // The last chunk may be shorter: 10 bytes in blocks of 4 give 4, 4 and 2.
  for (std::size_t i = 0; i < bytes.size(); i += blockSize) {
    chunks_.emplace_back(bytes.substr(i, blockSize));
  }
}

void TMemoryIOHandler::SetInputChunks(std::vector<std::string> chunks) {
  chunks_.assign(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
}

void TMemoryIOHandler::AddInput(std::string chunk) { chunks_.push_back(std::move(chunk)); }

std::size_t TMemoryIOHandler::PendingInput() const {
  std::size_t total = 0;
  for (const std::string& chunk : chunks_) total += chunk.size();
  return total;
}

void TMemoryIOHandler::FailReceiveAt(int32_t n) { failReceiveIn_ = std::max(0, n); }

void TMemoryIOHandler::FailSendAt(int32_t n) { failSendIn_ = std::max(0, n); }

void TMemoryIOHandler::ClearWritten() {
  written_.clear();
  sends_.clear();
}

void TMemoryIOHandler::RaiseFault() {
  throw EIdSocketError(kFaultErrorCode,
                       FormatEnglish(EIdSocketError::kMessageFormat, kFaultErrorCode, kFaultErrorText));
}

void TMemoryIOHandler::OpenHandler() {
  TIdIOHandler::OpenHandler();
  linked_ = true;
}

void TMemoryIOHandler::CloseHandler() {
  linked_ = false;
  TIdIOHandler::CloseHandler();
}

bool TMemoryIOHandler::IsConnected() {
  FillInputBuffer(false, 0, false);
  // Bytes still buffered count as a connection even after the close, so a reader can finish them.
  return (linked_ && TIdIOHandler::IsConnected()) || !InputIsEmpty();
}

void TMemoryIOHandler::CheckForPeerClose(bool ARaiseIfClosed, bool AIgnoreBuffer) {
  bool closed;
  if (PeerClosed()) {
    // CloseHandler clears linked_, so hsDisconnected is reported once per opening however often
    // this runs.
    if (linked_) {
      CloseHandler();
      ReportStatus(hsDisconnected);
    }
    closed = true;
  } else {
    closed = !linked_;
  }
  // Unread bytes hold the exception back until they are consumed, unless the caller passes
  // AIgnoreBuffer.
  if (closed && InputBuffer() != nullptr && ARaiseIfClosed &&
      (AIgnoreBuffer || InputBuffer()->ByteCount() == 0)) {
    RaisePeerClosed();
  }
}

int32_t TMemoryIOHandler::FillInputBuffer(bool ARaiseIfClosed, int32_t ATimeout,
                                          bool ARaiseOnTimeout) {
  CheckForPeerClose(ARaiseIfClosed, false);
  if (!linked_) {
    if (ARaiseIfClosed) EIdException::RaiseWith("Not Connected");
    return 0;
  }

  ++receiveCalls_;
  // After FailReceiveAt(3) the counter goes 2, 1, 0 and the third receive raises, before any chunk
  // is touched.
  if (failReceiveIn_ > 0 && --failReceiveIn_ == 0) RaiseFault();

  int32_t count = 0;
  if (chunks_.empty()) {
    if (!closeAfterScript_) {
      // A silent peer: the wait ends without data. The time is not spent, a test never waits.
      if (ARaiseOnTimeout) EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
      // Not 0, which would be taken for the peer's close.
      return -1;
    }
  } else {
    if (receiveDelayMs_ > 0) SleepMs(receiveDelayMs_);
    std::string& chunk = chunks_.front();
    // With a limit of 32768, a chunk of 40000 bytes is delivered as 32768 and then 7232.
    const std::size_t limit = RecvBufferSize() > 0 ? static_cast<std::size_t>(RecvBufferSize()) : chunk.size();
    const std::size_t n = std::min(limit, chunk.size());
    TBytes block(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == chunk.size()) {
      chunks_.pop_front();
    } else {
      chunk.erase(0, n);
    }
    if (!block.empty()) {
      if (Intercept() != nullptr) Intercept()->ProcessReceived(block);
      // Counted after the intercept has run; a block it leaves empty keeps count at 0 and is
      // treated as a close below.
      count = static_cast<int32_t>(block.size());
      if (count > 0) {
        InputBuffer()->Append(std::move(block));
        ++blocksReceived_;
      }
    }
  }
  if (count == 0) SetPeerClosed(true);
  CheckForPeerClose(ARaiseIfClosed, false);
  return count;
}

void TMemoryIOHandler::PollInput(int32_t ATimeout) {
  // IsConnected receives as well, so one call can take two blocks from the script.
  if (IsConnected()) FillInputBuffer(false, ATimeout, false);
}

// A pending close counts as readable, as it does for a socket; only a silent peer does not.
bool TMemoryIOHandler::AwaitReadable(int32_t ATimeout) { return !chunks_.empty() || closeAfterScript_; }

void TMemoryIOHandler::SendRaw(TBytes& ABuffer) {
  TIdIOHandler::SendRaw(ABuffer);
  // Raised before recording, so a failed send leaves Written and Sends unchanged. Empty sends
  // count towards the fault too.
  if (failSendIn_ > 0 && --failSendIn_ == 0) RaiseFault();
  if (ABuffer.empty()) return;
  std::string block(ABuffer.begin(), ABuffer.end());
  written_ += block;
  sends_.push_back(std::move(block));
  ReportSent(static_cast<int64_t>(ABuffer.size()));
}

}  // namespace quill::test
