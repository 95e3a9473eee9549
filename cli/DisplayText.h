#pragma once

// Texts quill-get prints that come from elsewhere: messages of the library and URLs the user gave.

#include <string>
#include <string_view>

namespace quill::cli {

// Messages of the library may hold CR LF ("Socket Error # 10061\r\nConnection refused."); a
// message line of ours does not: each run of line breaks becomes ": ".
std::string OneLine(std::string_view text);

// The URL as it may be shown: a password in it is masked.
std::string ShownUrl(const std::string& url);

}  // namespace quill::cli
