#pragma once

// HTTP dates as seconds since 1970 (UTC): "Retry-After" and "Last-Modified" read, and
// "If-Modified-Since" written.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quill::cli {

// One of the three date forms servers send ("Sun, 06 Nov 1994 08:49:37 GMT", RFC 850, asctime),
// read as UTC; nothing for a text that is no date.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t seconds);

}  // namespace quill::cli
