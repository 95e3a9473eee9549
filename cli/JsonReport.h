#pragma once

// --json: one line of JSON per URL on standard output when its download ends, for scripts and
// CI. The keys, in this order:
//   "url"        the URL as given (a password shown as "***")
//   "final_url"  the URL the last answer came from, after redirects ("" when none came)
//   "file"       the local name ("" with -I)
//   "status"     the HTTP status of the last answer (0 when none came)
//   "bytes"      the length of the file saved (0 when nothing was saved)
//   "seconds"    the time the URL took, "rate" its bytes a second
//   "retries"    attempts after the first
//   "checksum"   "ALGO=HEX" when --checksum was asked, else null; "checksum_ok" true or false
//   "error"      the failure's message, or null; "exit_code" the URL's exit code
// Texts are escaped as RFC 8259 says; a byte that is not part of valid UTF-8 is written as the
// code point of that byte, so the line is always valid JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::cli {

// What a download fills in for its line (the rest is known to its caller).
struct TDownloadReport {
  std::string finalUrl;
  std::string file;
  int32_t status = 0;
  int32_t retries = 0;
};

struct TJsonRecord {
  std::string url;
  TDownloadReport report;
  int64_t bytes = 0;
  double seconds = 0;
  std::optional<std::string> checksum;
  bool checksumOk = false;
  std::optional<std::string> error;
  int exitCode = 0;
};

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// The line for `record`, with its "\n".
std::string JsonLine(const TJsonRecord& record);

}  // namespace quill::cli
