/*
 * Converts host names between Unicode and ASCII with libidn2, skipping names with nothing to
 * convert; failure throws on the way to ASCII but returns the input on the way back.
 */
#include "Protocols/IdIDNA.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "System/IdException.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// Strings that libidn2 allocates go back through idn2_free, not delete.
struct TIdnFree {
  void operator()(char* text) const { idn2_free(text); }
};
using TIdnText = std::unique_ptr<char, TIdnFree>;

}  // namespace

bool HostNeedsIDNA(std::string_view host) {
  for (const char c : host) {
    // Where char is signed, byte 0xC3 of "ü" reads as -61 and would fail this test without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::string HostNameToASCII(std::string_view host) {
  if (!HostNeedsIDNA(host)) return std::string(host);
  const std::string input(host);
  char* output = nullptr;
  // Non-transitional first, as IDNA2008 means it ("ß" stays "ß"); a name that only the
  // transitional mapping allows is taken with it, as curl does.
  int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Other errors skip the second try and throw below.
  if (rc == IDN2_DISALLOWED) {
    rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  // Taken before the check, so the throw frees it too.
  TIdnText owned(output);
  if (rc != IDN2_OK || output == nullptr) {
    throw EIdURIException(FormatEnglish(kInvalidHostName, input));
  }
  return std::string(output);
}

std::string HostNameToUnicode(std::string_view host) {
  const std::string input(host);
  if (input.find("xn--") == std::string::npos && input.find("XN--") == std::string::npos) {
    return input;
  }
  char* output = nullptr;
  const int rc = idn2_to_unicode_8z8z(input.c_str(), &output, 0);
  TIdnText owned(output);
  if (rc != IDN2_OK || output == nullptr) return input;
  return std::string(output);
}

}  // namespace quill
