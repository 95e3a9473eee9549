#pragma once

// --content-disposition: the file name a server offers in "Content-Disposition".
//
// The header is read as RFC 6266 has it: a disposition type, then parameters; "filename*"
// (RFC 8187: CHARSET'LANGUAGE'percent-encoded, UTF-8 or ISO-8859-1) is preferred over
// "filename" (a token or a quoted string with backslash escapes). Only the last path segment of
// the offered name is kept: a server offers a name, never a folder. The caller still makes the
// name safe with the rules every local name goes through.

#include <optional>
#include <string>
#include <string_view>

namespace quill::cli {

// The offered name, in UTF-8, without any folder part; nothing when the header offers no name,
// cannot be read, or offers one that is empty after the folder part is dropped.
std::optional<std::string> FileNameFromContentDisposition(std::string_view value);

}  // namespace quill::cli
