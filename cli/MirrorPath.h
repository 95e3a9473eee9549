#pragma once

// Where recursive download puts a URL on disk, laid out as wget lays it out: HOST[:PORT]/DIR/FILE
// under the target folder, "index.html" for a URL that ends in "/", and "FILE?QUERY" for a URL
// with a query. -nH leaves the host folder out, --cut-dirs N the first N folders of the path.
//
// Whatever a hostile site links to, the name stays inside the target folder: every segment is
// percent-decoded and then made safe again, so that a decoded "/" or NUL, a control byte, "."
// or ".." is written back as "%2F", "%00", "%2E" and never acts as what it decodes to; empty
// segments are dropped; a segment longer than a file name may be is cut and marked with a digest
// of what was cut, so two long names stay two files; and a path that is too long is refused.
// PrepareMirrorFolders then creates the folders one at a time without following a symbolic
// link that is already in the target folder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quill::cli {

struct TMirrorLayout {
  bool hostFolders = true;  // -nH turns it off
  int cutDirs = 0;          // --cut-dirs N
};

// The longest segment written (NAME_MAX less room for ".part" and a ".N" number), and the longest
// relative path (below PATH_MAX with room for the target folder).
inline constexpr std::size_t kMaxMirrorSegment = 240;
inline constexpr std::size_t kMaxMirrorPath = 3072;

// The path, relative to the target folder and with "/" between segments, of an absolute http or
// https URL (normalised as cli/CrawlRules.h normalises it); nothing when it has no host or the
// path would be too long.
std::optional<std::string> MirrorPath(std::string_view url, const TMirrorLayout& layout);

// One segment made safe (see the top of this file) from its percent-encoded form.
std::string SafeSegment(std::string_view encoded);

// Creates the folders of `relativePath` (all its segments but the last) inside `root`, one at a
// time, and checks the last: false with `error` set when a segment already there is a symbolic
// link or a file where a folder is needed, or the file's place (or its ".part") is a symbolic
// link or a folder. `root` itself is the user's choice and may be a link.
bool PrepareMirrorFolders(const std::string& root, const std::string& relativePath, std::string& error);

}  // namespace quill::cli
