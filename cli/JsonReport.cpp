/*
 * Builds one line of JSON for a finished download by joining fixed keys and converted values in a
 * set order. JsonLine passes texts through JsonString and the seconds and rate through Number,
 * which keeps the line parseable whatever a URL, file name or error message holds.
 */
#include "cli/JsonReport.h"

#include <cmath>

#include "System/IdSys.h"
#include "cli/DisplayText.h"

namespace quill::cli {

namespace {

std::string Number(double value) {
  // JSON has no form for infinity or NaN, so these, and negative values, become a plain 0.
  if (!std::isfinite(value) || value < 0) return "0";
  return FormatEnglish("%.3f", value);
}

}  // namespace

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    uint32_t point = 0;
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      ++i;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(static_cast<char>(byte));
      ++i;
    } else if (const std::size_t length = byte >= 0x80 ? Utf8SequenceLength(text, i, point) : 0; length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // A control byte, or a byte outside valid UTF-8: the code point of that byte.
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonLine(const TJsonRecord& record) {
  // Zero seconds would divide by zero, so the rate is then 0; 3000 bytes in 2 seconds give
  // 1500.000.
  const double rate = record.seconds > 0 ? static_cast<double>(record.bytes) / record.seconds : 0;
  std::string line = "{\"url\":" + JsonString(record.url);
  line += ",\"final_url\":" + JsonString(record.report.finalUrl);
  line += ",\"file\":" + JsonString(record.report.file);
  line += FormatEnglish(",\"status\":%d,\"bytes\":%d", record.report.status, record.bytes);
  line += ",\"seconds\":" + Number(record.seconds) + ",\"rate\":" + Number(rate);
  line += FormatEnglish(",\"retries\":%d", record.report.retries);
  line += ",\"checksum\":" + (record.checksum ? JsonString(*record.checksum) : std::string("null"));
  line += std::string(",\"checksum_ok\":") + (record.checksum && record.checksumOk ? "true" : "false");
  line += ",\"error\":" + (record.error ? JsonString(*record.error) : std::string("null"));
  line += FormatEnglish(",\"exit_code\":%d}\n", record.exitCode);
  return line;
}

}  // namespace quill::cli
