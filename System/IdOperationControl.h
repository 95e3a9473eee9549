#pragma once

// TIdOperationControl: the cancel and the deadline of the operation that runs on a connection.
//
// Every wait of a connection whose socket handle has a control attached (TIdSocketHandle::
// SetOperationControl) also waits on the control's wake descriptor and takes the deadline into
// account: the receive waits, the send waits, the connect and the TLS handshake. So:
//   - Cancel(), from any thread at any time, ends the wait in progress at once (or, when no wait
//     is in progress, the next one before it starts) with EIdOperationCancelled, raised on the
//     thread that runs the operation. A cancel is delivered once: raising it consumes it. A
//     cancel made while no operation runs stays pending until an operation meets it.
//   - A deadline started by the operating thread (StartDeadline) bounds every wait: each lasts
//     at most what is left of it, and a wait that the deadline ends (or one that starts after it
//     passed) raises EIdOperationTimeout instead of the wait's own time-out.
//
// Threads: Cancel and CancelRequested may be called from any thread; everything else belongs to
// the thread that runs the operation. The control makes no system call that can block.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "System/IdExport.h"

namespace quill {

class QUILL_EXPORT TIdOperationControl {
 public:
  // The slice of a wait when the wake descriptor could not be made (the process is out of
  // descriptors): the flag is then looked at between slices, so a cancel still lands in time.
  static constexpr int32_t kFallbackSlice = 20;

  TIdOperationControl();
  ~TIdOperationControl();
  TIdOperationControl(const TIdOperationControl&) = delete;
  TIdOperationControl& operator=(const TIdOperationControl&) = delete;

  // Asks the operation in progress (or the next one) to end with EIdOperationCancelled. Any
  // thread; never blocks, never raises.
  void Cancel() noexcept;
  // Whether a cancel is pending. Any thread.
  bool CancelRequested() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Raises EIdOperationCancelled when a cancel is pending, consuming it.
  void RaiseIfCancelled();
  // Drops a pending cancel without raising it.
  void DiscardCancel() noexcept;
  // Empties the wake descriptor after a wait woke on it; a pending cancel stays pending.
  void ClearWake() noexcept;
  // The descriptor that becomes readable on Cancel (for poll(2) with POLLIN); -1 when none could
  // be made, and waits then slice themselves into kFallbackSlice steps.
  int WakeDescriptor() const noexcept { return wakeFd_; }

  // Starts a deadline AMilliseconds from now; 0 or below clears it.
  void StartDeadline(int32_t AMilliseconds);
  void ClearDeadline() noexcept { hasDeadline_ = false; }
  bool HasDeadline() const noexcept { return hasDeadline_; }
  // Milliseconds left of the deadline (0 once it passed); -1 without a deadline.
  int32_t RemainingMs() const;
  // Raises EIdOperationTimeout when the deadline has passed.
  void RaiseIfExpired() const;
  // The length of a wait of ATimeout ms (negative: without limit) under the deadline: ATimeout,
  // or what is left of the deadline when that is shorter, in which case VByDeadline is set.
  int32_t ClipWait(int32_t ATimeout, bool& VByDeadline) const;
  [[noreturn]] static void RaiseCancelled();
  [[noreturn]] static void RaiseTimedOut();

 private:
  using TClock = std::chrono::steady_clock;

  std::atomic<bool> cancelled_{false};
  int wakeFd_ = -1;  // an eventfd, owned
  // Only the operating thread reads and writes these.
  bool hasDeadline_ = false;
  TClock::time_point deadline_{};
};

}  // namespace quill
