#include "cli/RateLimiter.h"

#include <algorithm>
#include <thread>

namespace quill::cli {

void TRateLimiter::Start() { start_ = std::chrono::steady_clock::now(); }

void TRateLimiter::Pace(int64_t total) {
  if (rate_ <= 0) return;
  using namespace std::chrono;
  const int64_t burst = rate_ / 10;
  if (total <= burst) return;
  // When the bytes beyond the burst are due at the rate.
  const auto due = start_ + microseconds((total - burst) * 1000000 / rate_);
  const auto now = steady_clock::now();
  if (due > now) std::this_thread::sleep_for(due - now);
}

int32_t TRateLimiter::BlockSize(int32_t largest) const {
  if (rate_ <= 0) return largest;
  return static_cast<int32_t>(std::clamp<int64_t>(rate_ / 10, 1024, largest));
}

}  // namespace quill::cli
