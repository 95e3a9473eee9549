#include "cli/UrlInput.h"

#include <algorithm>

namespace quill::cli {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string WithDefaultScheme(std::string_view url) {
  const auto end = url.find("://");
  bool scheme = end != std::string_view::npos && end > 0 &&
                ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'));
  for (std::size_t i = 0; scheme && i < end; ++i) {
    const char c = url[i];
    scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
             c == '-' || c == '.';
  }
  if (scheme || url.empty()) return std::string(url);
  return "http://" + std::string(url);
}

std::string EncodeUrlBytes(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

TUrlCredentials TakeUrlCredentials(const std::string& url) {
  TUrlCredentials result;
  result.url = url;
  result.shown = url;
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return result;
  const std::size_t authorityStart = scheme + 3;
  // The authority ends at the first "/", "?" or "#"; its user information at the last "@" in it.
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  const std::string_view authority(url.data() + authorityStart, authorityEnd - authorityStart);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return result;
  const std::string_view userInfo = authority.substr(0, at);
  const auto colon = userInfo.find(':');
  result.present = true;
  result.username = PercentDecode(userInfo.substr(0, colon));
  if (colon != std::string_view::npos) result.password = PercentDecode(userInfo.substr(colon + 1));
  result.url = url.substr(0, authorityStart) + url.substr(authorityStart + at + 1);
  result.shown = url.substr(0, authorityStart) + std::string(userInfo.substr(0, colon)) +
                 (colon != std::string_view::npos ? ":***@" : "@") + url.substr(authorityStart + at + 1);
  return result;
}

}  // namespace quill::cli
