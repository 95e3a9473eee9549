#include "System/IdOperationControl.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "System/IdException.h"

namespace quill {

TIdOperationControl::TIdOperationControl() {
  // Non-blocking, so that emptying it never waits; without it (no descriptor left) the waits
  // slice themselves and still see the flag in time.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TIdOperationControl::~TIdOperationControl() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TIdOperationControl::Cancel() noexcept {
  // The flag first: a wait that wakes on the descriptor finds it set.
  cancelled_.store(true, std::memory_order_release);
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(wakeFd_, &one, sizeof one);
  } while (rc == -1 && errno == EINTR);
  // EAGAIN (the counter is full) leaves the descriptor readable, which is all that counts.
}

void TIdOperationControl::ClearWake() noexcept {
  if (wakeFd_ < 0) return;
  uint64_t count = 0;
  ssize_t rc;
  do {
    rc = ::read(wakeFd_, &count, sizeof count);
  } while (rc == -1 && errno == EINTR);
}

void TIdOperationControl::DiscardCancel() noexcept {
  // Emptied before the flag is cleared: a Cancel that comes in between sets the flag again after
  // the store below or finds it still set, and its own write makes the descriptor readable again.
  ClearWake();
  cancelled_.store(false, std::memory_order_release);
}

void TIdOperationControl::RaiseIfCancelled() {
  if (!cancelled_.load(std::memory_order_acquire)) return;
  ClearWake();
  if (!cancelled_.exchange(false, std::memory_order_acq_rel)) return;
  RaiseCancelled();
}

void TIdOperationControl::RaiseCancelled() {
  EIdOperationCancelled::RaiseWith(std::string(EIdOperationCancelled::kDefaultMessage));
}

void TIdOperationControl::RaiseTimedOut() {
  EIdOperationTimeout::RaiseWith(std::string(EIdOperationTimeout::kDefaultMessage));
}

void TIdOperationControl::StartDeadline(int32_t AMilliseconds) {
  hasDeadline_ = AMilliseconds > 0;
  if (hasDeadline_) deadline_ = TClock::now() + std::chrono::milliseconds(AMilliseconds);
}

int32_t TIdOperationControl::RemainingMs() const {
  if (!hasDeadline_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - TClock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

void TIdOperationControl::RaiseIfExpired() const {
  if (hasDeadline_ && TClock::now() >= deadline_) RaiseTimedOut();
}

int32_t TIdOperationControl::ClipWait(int32_t ATimeout, bool& VByDeadline) const {
  VByDeadline = false;
  if (!hasDeadline_) return ATimeout;
  const int32_t left = RemainingMs();
  if (ATimeout < 0 || left < ATimeout) {
    VByDeadline = true;
    return left;
  }
  return ATimeout;
}

}  // namespace quill
