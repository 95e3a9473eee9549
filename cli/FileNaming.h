#pragma once

// The local name quill-get gives a download when no -o is given.
//
// The file is named after the last path segment of the URL that was given (a redirect target
// never chooses the name, as with wget), percent-decoded and then made safe: no "/" or "\" and no
// control bytes (each becomes "_"), never "." or ".." and never empty ("index.html" instead), at
// most kMaxNameLength bytes. So a server cannot choose where the file is written.

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::cli {

// The longest file name made from a URL: NAME_MAX (255) less the ".part" suffix.
inline constexpr std::size_t kMaxNameLength = 250;

// The safe local name for a URL (see the top of this file).
std::string FileNameFromUrl(std::string_view url);

// The safe-naming rules alone, for a name from elsewhere (a server's "Content-Disposition"):
// separators and control bytes become "_", "." and ".." and "" become "index.html", "-" (which
// as an output means standard output) becomes "_", the length
// is cut to kMaxNameLength keeping the extension.
std::string SafeFileName(std::string name);

}  // namespace quill::cli
