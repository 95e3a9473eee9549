#include "cli/UrlInput.h"

#include <algorithm>

namespace quill::cli {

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
    // Plain char may be signed; unsigned, 0xE9 passes the range test and splits into the digits
    // "E9".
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
  // Split before decoding, so an encoded colon stays in the name: "a%3Ab:c" gives "a:b" and "c".
  // Without a colon, substr takes everything as the username.
  result.username = PercentDecode(userInfo.substr(0, colon));
  if (colon != std::string_view::npos) result.password = PercentDecode(userInfo.substr(colon + 1));
  result.url = url.substr(0, authorityStart) + url.substr(authorityStart + at + 1);
  result.shown = url.substr(0, authorityStart) + std::string(userInfo.substr(0, colon)) +
                 (colon != std::string_view::npos ? ":***@" : "@") + url.substr(authorityStart + at + 1);
  return result;
}

}  // namespace quill::cli
