#pragma once

// The numbers quill-get reads from its own files, options and answers ("Content-Range", the
// segment state, cookie files, counts): decimal digits only.

#include <cstdint>
#include <string_view>

namespace quill::cli {

// Digits only: no sign, no blanks, at most 18 of them (so no overflow). False for anything else,
// `value` then unchanged.
bool ParseDecimal(std::string_view text, int64_t& value);

}  // namespace quill::cli
