/*
 * Checks how the answer to a download request is turned into a decision about the partial file.
 * ParseContentRange reads one header into start, end and total or gives nothing, PlanBody weighs
 * the bytes already held against status, header and length, and ChooseValidator picks the text
 * that identifies the version of a resource. The tests call these functions directly, without
 * server or file, and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/ResumePlan.h"

namespace quill::cli {
namespace {

TEST(ContentRange, ParsesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    // An accepted header with "*" for the total or for the range gives -1 there. In the refused
    // rows the zeros are placeholders that are not compared.
    int64_t start, end, total;
  };
  const Case cases[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes 0-99/*", true, 0, 99, -1},
      {"bytes */1000", true, -1, -1, 1000},
      {"  BYTES  5-9/10 ", true, 5, 9, 10},
      {"bytes 3000000000-5999999999/6000000000", true, 3000000000, 5999999999, 6000000000},
      {"bytes 5-4/10", false, 0, 0, 0},   // start after end
      {"bytes 5-10/10", false, 0, 0, 0},  // end past the total
      {"bytes -5-9/10", false, 0, 0, 0},
      {"bytes 5-9", false, 0, 0, 0},
      {"bytes */*", false, 0, 0, 0},
      {"items 5-9/10", false, 0, 0, 0},
      {"bytes 0x5-9/10", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto range = ParseContentRange(c.text);
    // This has to be fatal: an accepted row goes on to dereference range, which must hold a value
    // by then.
    ASSERT_EQ(range.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(range->start, c.start);
    EXPECT_EQ(range->end, c.end);
    EXPECT_EQ(range->total, c.total);
  }
}

TEST(PlanBody, DecidesWhereTheBodyGoes) {
  struct Case {
    const char* name;
    int64_t offset;
    int32_t status;
    const char* contentRange;
    // -1 means that the response gave no length.
    int64_t contentLength;
    TBodyPlan::TAction action;
    int64_t position;
    int64_t expected;
  };
  // A 206 is written only if its range starts at the offset and its length agrees. "bytes
  // 100-999/1000" holds 900 bytes, so a length of 5 is refused. A 200 at offset 100 carries the
  // file from byte 0, hence the restart at position 0.
  const Case cases[] = {
      {.name = "fresh 200",
       .offset = 0,
       .status = 200,
       .contentRange = "",
       .contentLength = 10,
       .action = TBodyPlan::kWrite,
       .position = 0,
       .expected = 10},
      {.name = "fresh without length",
       .offset = 0,
       .status = 200,
       .contentRange = "",
       .contentLength = -1,
       .action = TBodyPlan::kWrite,
       .position = 0,
       .expected = -1},
      {.name = "range honoured",
       .offset = 100,
       .status = 206,
       .contentRange = "bytes 100-999/1000",
       .contentLength = 900,
       .action = TBodyPlan::kWrite,
       .position = 100,
       .expected = 1000},
      {.name = "range of unknown total",
       .offset = 100,
       .status = 206,
       .contentRange = "bytes 100-999/*",
       .contentLength = -1,
       .action = TBodyPlan::kWrite,
       .position = 100,
       .expected = 1000},
      // A shorter piece still makes the file whole only at the resource's length.
      {.name = "short piece",
       .offset = 100,
       .status = 206,
       .contentRange = "bytes 100-199/1000",
       .contentLength = 100,
       .action = TBodyPlan::kWrite,
       .position = 100,
       .expected = 1000},
      {.name = "range ignored",
       .offset = 100,
       .status = 200,
       .contentRange = "",
       .contentLength = 1000,
       .action = TBodyPlan::kRestart,
       .position = 0,
       .expected = 1000},
      {.name = "wrong start",
       .offset = 100,
       .status = 206,
       .contentRange = "bytes 0-999/1000",
       .contentLength = 1000,
       .action = TBodyPlan::kRefuse,
       .position = 0,
       .expected = -1},
      {.name = "no Content-Range",
       .offset = 100,
       .status = 206,
       .contentRange = "",
       .contentLength = 900,
       .action = TBodyPlan::kRefuse,
       .position = 0,
       .expected = -1},
      {.name = "length disagrees",
       .offset = 100,
       .status = 206,
       .contentRange = "bytes 100-999/1000",
       .contentLength = 5,
       .action = TBodyPlan::kRefuse,
       .position = 0,
       .expected = -1},
      {.name = "no content",
       .offset = 0,
       .status = 204,
       .contentRange = "",
       .contentLength = -1,
       .action = TBodyPlan::kWrite,
       .position = 0,
       .expected = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBodyPlan plan = PlanBody(c.offset, c.status, c.contentRange, c.contentLength);
    EXPECT_EQ(plan.action, c.action);
    // For a refusal, the position and size in the row are not compared; what counts is that the
    // plan explains itself with an error text.
    if (c.action == TBodyPlan::kRefuse) {
      EXPECT_FALSE(plan.error.empty());
      continue;
    }
    EXPECT_EQ(plan.position, c.position);
    EXPECT_EQ(plan.expectedSize, c.expected);
  }
}

// A weak tag (W/) promises equivalent content, not identical bytes, so joining two pieces on its
// word could mix versions. The date takes its place, and with neither the result is empty.
TEST(ChooseValidator, StrongTagsOnly) {
  EXPECT_EQ(ChooseValidator("\"abc\"", "Sun, 06 Nov 1994 08:49:37 GMT"), "\"abc\"");
  EXPECT_EQ(ChooseValidator("W/\"abc\"", "Sun, 06 Nov 1994 08:49:37 GMT"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ChooseValidator("W/\"abc\"", ""), "");
  EXPECT_EQ(ChooseValidator("", ""), "");
}

}  // namespace
}  // namespace quill::cli
