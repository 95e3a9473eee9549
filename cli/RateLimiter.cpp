#include "cli/RateLimiter.h"

#include <algorithm>
#include <thread>

namespace quill::cli {

void TRateLimiter::Start() { start_ = std::chrono::steady_clock::now(); }

void TRateLimiter::Pace(int64_t total) {
  if (rate_ <= 0) return;
  using namespace std::chrono;
  // When these bytes are due at the rate: the mean since Start never runs above it.
  const auto due = start_ + microseconds(total * 1000000 / rate_);
  const auto now = steady_clock::now();
  if (due > now) std::this_thread::sleep_for(due - now);
}

int32_t TRateLimiter::BlockSize(int32_t largest) const {
  if (rate_ <= 0) return largest;
  return static_cast<int32_t>(std::clamp<int64_t>(rate_ / 10, 1024, largest));
}

}  // namespace quill::cli
