#pragma once

// The local name quill-get gives a download when no -o is given.
//
// The file is named after the last path segment of the URL that was given (a redirect target
// never chooses the name, as with wget), percent-decoded and then made safe: no "/" or "\" and no
// control bytes (each becomes "_"), never "." or ".." and never empty ("index.html" instead), at
// most kMaxNameLength bytes. So a server cannot choose where the file is written.

#include <cstddef>
#include <functional>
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

// wget's rule for a name the tool chose (from the URL or a server's "Content-Disposition"): an
// existing file is never overwritten by it. `path` itself when nothing is there (a dangling link
// counts as something), else the first of "path.1", "path.2", ... that is free; a name for which
// `taken` answers true (given to another download of the run) is skipped too.
std::string UnusedName(const std::string& path, const std::function<bool(const std::string&)>& taken = {});

// UnusedName for downloads that run at once: the name is held for this process while the object
// lives, so two downloads that ask at the same time never get the same one (by then the file
// itself, or nothing worth keeping the name for, is there).
class TReservedName {
 public:
  explicit TReservedName(const std::string& path);
  ~TReservedName();
  TReservedName(const TReservedName&) = delete;
  TReservedName& operator=(const TReservedName&) = delete;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// The folder part of `path` with its trailing "/" ("" for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace quill::cli
