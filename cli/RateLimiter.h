#pragma once

// TRateLimiter: keeps a transfer at or below a rate (--limit-rate) by sleeping on the thread that
// receives, so that the socket's buffers fill and TCP slows the sender down. The mean rate since
// Start is held to the limit: each receive waits until its bytes are due. Receives of a tenth of
// a second's bytes (BlockSize) keep the rate even within a second.

#include <chrono>
#include <cstdint>

namespace quill::cli {

class TRateLimiter {
 public:
  // `bytesPerSecond` 0 means no limit.
  explicit TRateLimiter(int64_t bytesPerSecond) : rate_(bytesPerSecond) {}

  bool Active() const { return rate_ > 0; }
  int64_t Rate() const { return rate_; }

  // A new transfer starts now, with no bytes counted.
  void Start();
  // `total` bytes have arrived since Start; sleeps until that count is within the rate.
  void Pace(int64_t total);

  // The receive block that keeps the bursts small: a tenth of a second's bytes, at least 1 KiB
  // and at most `largest`.
  int32_t BlockSize(int32_t largest) const;

 private:
  int64_t rate_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace quill::cli
