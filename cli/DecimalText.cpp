/*
 * Parses plain decimal text; the cap of 18 digits keeps the result below int64_t's limit near
 * 9.2e18.
 */
#include "cli/DecimalText.h"

namespace quill::cli {

bool ParseDecimal(std::string_view text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

}  // namespace quill::cli
