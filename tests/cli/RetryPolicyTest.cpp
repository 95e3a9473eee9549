/*
 * Checks when a failed attempt is repeated and how long the wait before it is. IsTransientStatus
 * sorts HTTP statuses, Allows combines the kind of failure with the number of the attempt, and
 * WaitMs takes the seconds that ParseRetryAfter reads, with -1 for none. Time is passed in as a
 * number, so nothing here sleeps or reads the clock.
 */
#include <gtest/gtest.h>

#include "cli/RetryPolicy.h"

namespace quill::cli {
namespace {

TEST(RetryPolicy, WhichFailuresAreTriedAgain) {
  for (int status : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(IsTransientStatus(status)) << status;
  for (int status : {200, 301, 400, 401, 403, 404, 416, 501, 505})
    EXPECT_FALSE(IsTransientStatus(status)) << status;

  TRetryPolicy policy;  // five attempts
  EXPECT_TRUE(policy.Allows(TFailureKind::kTransient, 1));
  // The number is that of the attempt that just failed: after the fourth of five one more is left,
  // after the fifth none.
  EXPECT_TRUE(policy.Allows(TFailureKind::kTransient, 4));
  EXPECT_FALSE(policy.Allows(TFailureKind::kTransient, 5));
  EXPECT_FALSE(policy.Allows(TFailureKind::kFatal, 1));
  EXPECT_FALSE(policy.Allows(TFailureKind::kConnect, 1));
  policy.retryConnectFailures = true;
  EXPECT_TRUE(policy.Allows(TFailureKind::kConnect, 1));
  // With one try the first attempt is also the last, even for a transient failure.
  policy.tries = 1;
  EXPECT_FALSE(policy.Allows(TFailureKind::kTransient, 1));
}

TEST(RetryPolicy, WaitsDoubleUpToTheLimitAndFollowRetryAfter) {
  TRetryPolicy policy;
  policy.maxWaitSeconds = 10;
  struct Case {
    int attempt;
    int64_t retryAfter;
    int64_t waitMs;
  };
  // The wait is 1000 ms doubled for each earlier attempt: attempt 4 gives 8000, attempt 5 would
  // give 16000 and is held at 10000. Attempt 60 would overflow 64 bits if doubled without a limit.
  // A Retry-After of 0 means no wait, unlike -1.
  const Case cases[] = {
      {.attempt = 1, .retryAfter = -1, .waitMs = 1000},    {.attempt = 2, .retryAfter = -1, .waitMs = 2000},
      {.attempt = 3, .retryAfter = -1, .waitMs = 4000},    {.attempt = 4, .retryAfter = -1, .waitMs = 8000},
      {.attempt = 5, .retryAfter = -1, .waitMs = 10000},   {.attempt = 60, .retryAfter = -1, .waitMs = 10000},
      {.attempt = 1, .retryAfter = 7, .waitMs = 7000},     {.attempt = 3, .retryAfter = 0, .waitMs = 0},
      {.attempt = 1, .retryAfter = 3600, .waitMs = 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << ", Retry-After " << c.retryAfter);
    EXPECT_EQ(policy.WaitMs(c.attempt, c.retryAfter), c.waitMs);
  }
  // The unit scales every wait, "Retry-After" included.
  policy.unitMs = 10;
  EXPECT_EQ(policy.WaitMs(3, -1), 40);
  EXPECT_EQ(policy.WaitMs(1, 2), 20);
}

TEST(RetryPolicy, ReadsRetryAfterInBothForms) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseRetryAfter("120", now), 120);
  EXPECT_EQ(ParseRetryAfter(" 5 ", now), 5);
  // Thirty seconds after now; a date already past gives 0, not a negative wait.
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:50:07 GMT", now), 30);
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), 0);
  EXPECT_EQ(ParseRetryAfter("", now), -1);
  EXPECT_EQ(ParseRetryAfter("-5", now), -1);
  EXPECT_EQ(ParseRetryAfter("soon", now), -1);
  // Twenty digits do not fit in 64 bits. The test asks for some positive wait and leaves the exact
  // value open.
  EXPECT_GT(ParseRetryAfter("99999999999999999999", now), 0);
}

}  // namespace
}  // namespace quill::cli
