#include "cli/JsonReport.h"

#include <cmath>

#include "System/IdSys.h"

namespace quill::cli {

namespace {

// The length of the valid UTF-8 sequence at `text[i]` (a lead byte of 0xC2 or above), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  uint32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return 0;
  return length;
}

std::string Number(double value) {
  if (!std::isfinite(value) || value < 0) return "0";
  return FormatEnglish("%.3f", value);
}

}  // namespace

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      ++i;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(static_cast<char>(byte));
      ++i;
    } else if (const std::size_t length = byte >= 0x80 ? Utf8Length(text, i) : 0; length > 0) {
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
