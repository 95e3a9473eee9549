/*
 * Converts HTTP dates in both directions. ParseHttpDate must read three layouts of the same moment
 * as the same count of seconds since 1970 in UTC and return no value for other text;
 * FormatHttpDate writes one layout, which the parser must read back unchanged.
 */
#include <gtest/gtest.h>

#include "cli/HttpDate.h"

namespace quill::cli {
namespace {

TEST(HttpDate, ReadsTheThreeFormsAsUtc) {
  struct Case {
    const char* text;
    std::time_t seconds;  // -1: not a date
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"  Thu, 01 Jan 1970 00:00:00 GMT ", 0},
      {"Sat, 01 Jan 2050 12:00:00 UTC", 2524651200},
      {"Sun, 06 Nov 1994 08:49:37 +0200", -1},  // only UTC is taken
      {"yesterday", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseHttpDate(c.text);
    // A negative count can mark refused text because no row holds a date before 1970; 0 is a valid
    // result.
    if (c.seconds < 0) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, c.seconds);
    }
  }
}

TEST(HttpDate, WritesImfFixdateThatReadsBack) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The last value is larger than a signed 32-bit count can hold, so the round trip also covers
  // late dates.
  for (std::time_t seconds :
       {std::time_t{1}, std::time_t{951782399}, std::time_t{1600000000}, std::time_t{4102444799}}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(seconds)), seconds);
  }
}

}  // namespace
}  // namespace quill::cli
