/*
 * Answers whether a failed attempt is followed by another and how long to wait first.
 * ParseRetryAfter turns the server's header into seconds, with -1 for no usable value, and WaitMs
 * takes that number in place of its own doubling.
 */
#include "cli/RetryPolicy.h"

#include <algorithm>

#include "System/IdSys.h"
#include "cli/HttpDate.h"

namespace quill::cli {

bool IsTransientStatus(int32_t status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool TRetryPolicy::Allows(TFailureKind kind, int32_t attempt) const {
  // Attempts count from 1: with 5 tries, attempt 4 may be followed by another and attempt 5 may
  // not.
  if (tries > 0 && attempt >= tries) return false;
  switch (kind) {
    case TFailureKind::kTransient:
      return true;
    case TFailureKind::kConnect:
      return retryConnectFailures;
    case TFailureKind::kFatal:
      break;
  }
  return false;
}

int64_t TRetryPolicy::WaitMs(int32_t attempt, int64_t retryAfterSeconds) const {
  const int64_t limit = static_cast<int64_t>(std::max(maxWaitSeconds, 0)) * unitMs;
  if (retryAfterSeconds >= 0) return std::min(retryAfterSeconds * unitMs, limit);
  int64_t wait = unitMs;
  // With the defaults, attempt 3 waits 4000 ms and attempt 6 reaches 32000, cut to 30000. Stopping
  // at the limit also keeps endless tries from overflowing the product.
  for (int32_t i = 1; i < attempt && wait < limit; ++i) wait *= 2;
  return std::min(wait, limit);
}

std::string TRetryPolicy::AttemptText(int32_t attempt) const {
  if (tries <= 0) return FormatEnglish("attempt %d", attempt);
  return FormatEnglish("attempt %d of %d", attempt, tries);
}

int64_t ParseRetryAfter(std::string_view value, std::time_t now) {
  const std::string text = Trim(value);
  if (text.empty()) return -1;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Longer than any wait anybody would honour; kept from overflowing.
    if (text.size() > 9) return 999999999;
    return std::stoll(text);
  }
  const auto date = ParseHttpDate(text);
  if (!date) return -1;
  return std::max<int64_t>(*date - now, 0);
}

}  // namespace quill::cli
