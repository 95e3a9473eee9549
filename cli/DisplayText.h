#pragma once

// Texts quill-get prints that come from elsewhere: messages of the library and URLs the user gave.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::cli {

// Messages of the library may hold CR LF ("Socket Error # 10061\r\nConnection refused."); a
// message line of ours does not: each run of line breaks becomes ": ".
std::string OneLine(std::string_view text);

// `text` made safe for a terminal: every control byte (below 0x20, 0x7f), every byte that is not
// part of a valid UTF-8 sequence and every C1 control (U+0080 to U+009F, which some terminals
// obey as escape sequences) is shown as a backslash and three octal digits, so ESC reads "\033"
// as with wget. Printable UTF-8 text is kept as it is.
std::string EscapeControls(std::string_view text);

// The length of the valid UTF-8 sequence that starts at `text[i]` (2 to 4 bytes, its code point in
// `point`), or 0 for a byte that starts none: no overlong form, no surrogate, nothing past
// U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i, uint32_t& point);

// The URL as it may be shown: a password in it is masked.
std::string ShownUrl(const std::string& url);

}  // namespace quill::cli
