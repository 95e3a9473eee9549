#pragma once

// When quill-get tries a download again, and how long it waits first (the rules of wget).
//
// Transient failures are retried: a reset, a transfer cut short, a read or connect time-out, and
// the answers "408", "429", "500", "502", "503" and "504". A refused connection and an unknown
// host usually mean a wrong URL and are retried only when asked (--retry-connrefused). Anything
// else (another HTTP error, a protocol error, the local file) ends the download at once.
//
// The wait before the second attempt is one unit (a second), and it doubles for each further
// attempt up to the most given (--retry-wait, 30 s by default). A "Retry-After" of the failed
// answer replaces the doubled wait, within the same limit.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace quill::cli {

enum class TFailureKind : uint8_t {
  kFatal,      // not worth another attempt
  kTransient,  // may well work the next time
  kConnect,    // a refused connection or an unknown host
};

// Whether an HTTP status is one of the transient ones above.
bool IsTransientStatus(int32_t status);

struct TRetryPolicy {
  int32_t tries = 5;            // attempts in all; 1 means no retry, 0 without end
  int32_t maxWaitSeconds = 30;  // the longest wait
  bool retryConnectFailures = false;
  int64_t unitMs = 1000;  // the first wait; settable so that tests need not sleep

  // Whether attempt number `attempt` (from 1), which failed as `kind`, is followed by another.
  bool Allows(TFailureKind kind, int32_t attempt) const;
  // Milliseconds to wait after attempt number `attempt` failed. `retryAfterSeconds` is the
  // server's "Retry-After" in seconds, -1 when it gave none.
  int64_t WaitMs(int32_t attempt, int64_t retryAfterSeconds) const;
  // "attempt 2 of 5" ("attempt 2" when the tries have no end), for the notice of a retry.
  std::string AttemptText(int32_t attempt) const;
};

// A "Retry-After" value (delay-seconds or an HTTP date) as seconds from `now`; -1 when it is
// absent or unusable. A date in the past gives 0.
int64_t ParseRetryAfter(std::string_view value, std::time_t now);

}  // namespace quill::cli
