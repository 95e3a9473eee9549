#pragma once

// The URL as the user typed it, made ready for a request: bytes that may not stand in a request
// line are percent-encoded, and user information ("user:password@") is taken out to be sent as
// Basic credentials to that URL's origin only.

#include <string>
#include <string_view>

#include "Protocols/IdURI.h"

namespace quill::cli {

// `url` with every blank, control byte (below 0x21, 0x7f) and byte of 0x80 and above written as
// "%XX" (upper-case hex), as browsers, curl and wget send them. Everything else is kept, "%"
// included, so an encoded URL stays as it was given.
std::string EncodeUrlBytes(std::string_view url);

// `url` with "http://" in front when it names no scheme ("host/path", "host:8080/x"), as wget
// and curl take it. A scheme is letters, digits, "+", "-" and "." after a letter, followed by
// "://"; any other URL is returned as it is (so "ftp://h/" stays ftp and is refused later).
std::string WithDefaultScheme(std::string_view url);

// PercentDecode ("%XX" decoded, a "%" without two hex digits kept) is the library's, from
// Protocols/IdURI.h.
using quill::PercentDecode;

struct TUrlCredentials {
  std::string url;  // the URL without its user information
  bool present = false;
  std::string username;  // percent-decoded
  std::string password;
  // The URL as it may be printed: the password, when there is one, shown as "***".
  std::string shown;
};
// Splits the user information off an absolute URL. A URL without it comes back unchanged.
TUrlCredentials TakeUrlCredentials(const std::string& url);

}  // namespace quill::cli
