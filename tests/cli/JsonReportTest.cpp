/*
 * Turns the result of a transfer into one line of JSON. JsonString quotes and escapes a single
 * text, and JsonLine writes a filled TJsonRecord as one object with a newline at its end. A byte
 * that is not part of valid UTF-8 is written as an escape of its value, so the line still parses.
 */
#include "cli/JsonReport.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::cli {
namespace {

TEST(JsonReport, TextsAreAlwaysValidJson) {
  struct Case {
    const char* name;
    std::string text;
    const char* json;
  };
  // In the cut sequence, E2 announces three bytes but only two are there, so both are escaped one
  // by one. The complete sequence E2 82 AC passes through as it is.
  const Case cases[] = {
      {.name = "plain", .text = "a.bin", .json = "\"a.bin\""},
      {.name = "quote and backslash", .text = "say \"hi\" \\ there", .json = "\"say \\\"hi\\\" \\\\ there\""},
      {.name = "control bytes", .text = "a\nb\x1b[2J\x7f", .json = "\"a\\u000ab\\u001b[2J\\u007f\""},
      {.name = "valid UTF-8 stays", .text = "\xE2\x82\xAC.txt", .json = "\"\xE2\x82\xAC.txt\""},
      {.name = "a stray byte", .text = "x\xFFy", .json = "\"x\\u00ffy\""},
      {.name = "a cut sequence", .text = "x\xE2\x82", .json = "\"x\\u00e2\\u0082\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.text), c.json);
  }
}

TEST(JsonReport, OneLineWithEveryKey) {
  TJsonRecord record;
  record.url = "http://me:***@h/a.bin";
  record.report = {.finalUrl = "http://h/b.bin", .file = "a.bin", .status = 200, .retries = 2};
  record.bytes = 1000;
  record.seconds = 0.5;
  record.checksum = "sha256=00ff";
  record.checksumOk = true;
  // The rate is derived from the other fields: 1000 bytes in 0.5 seconds give 2000.000. Seconds
  // and rate carry three decimals.
  EXPECT_EQ(JsonLine(record),
            "{\"url\":\"http://me:***@h/a.bin\",\"final_url\":\"http://h/b.bin\",\"file\":\"a.bin\",\"status\":200,"
            "\"bytes\":1000,\"seconds\":0.500,\"rate\":2000.000,\"retries\":2,\"checksum\":\"sha256=00ff\","
            "\"checksum_ok\":true,\"error\":null,\"exit_code\":0}\n");
  TJsonRecord failed;
  failed.url = "http://h/x";
  failed.error = "http://h/x: the server answered 'HTTP/1.1 404 Not Found'";
  failed.exitCode = 8;
  // No checksum was set in this record, which must show as null with checksum_ok false, not as an
  // empty text.
  const std::string line = JsonLine(failed);
  EXPECT_NE(line.find("\"checksum\":null,\"checksum_ok\":false,\"error\":\"http://h/x: the server answered "
                      "'HTTP/1.1 404 Not Found'\",\"exit_code\":8}"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace quill::cli
