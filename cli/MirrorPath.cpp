/*
 * Maps a URL to a file path below the target folder and readies the folders on that path.
 * MirrorPath splits the URL, decodes its segments, escapes again what has a meaning to the file
 * system, bounds the lengths and joins the result, all without touching the disk.
 * PrepareMirrorFolders takes such a path before the file is written and walks it one open folder
 * at a time, so its checks apply to the folders really entered.
 */
#include "cli/MirrorPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Protocols/IdURI.h"
#include "System/IdSys.h"
#include "cli/UrlInput.h"

namespace quill::cli {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// The decoded text with the bytes that could act as something else on disk escaped again.
std::string SafeText(std::string_view encoded) {
  const std::string decoded = PercentDecode(encoded);
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) {
      AppendEscaped(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Depends on nothing but the bytes, so a long segment gets the same shortened name in each run.
uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Cut to kMaxMirrorSegment bytes, the cut part's digest in its place; never in the middle of an
// escape.
std::string Bounded(std::string segment) {
  if (segment.size() <= kMaxMirrorSegment) return segment;
  const std::string mark = FormatEnglish("~%s", [&] {
    std::string hex;
    uint64_t hash = Fnv1a(segment);
    for (int i = 0; i < 16; ++i, hash >>= 4) hex.insert(hex.begin(), kHex[hash & 15]);
    return hex;
  }());
  // The digest covers the whole segment, not just the cut part, and the mark is 17 bytes, which
  // leaves 223 of the 240. With a "%" at index 221 or 222 the loop moves the cut back to it, so no
  // half escape stays.
  std::size_t keep = kMaxMirrorSegment - mark.size();
  // Do not split a "%XX" that the safe form put there.
  for (std::size_t back = 1; back <= 2 && keep >= back; ++back) {
    if (segment[keep - back] == '%') keep -= back;
  }
  return segment.substr(0, keep) + mark;
}

std::string SafeHost(std::string_view authority) {
  // User information never names a folder.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return SafeSegment(LowerCase(authority));
}

}  // namespace

std::string SafeSegment(std::string_view encoded) {
  std::string segment = SafeText(encoded);
  // Tested after decoding, so that "%2e%2E" is caught as well as "..".
  if (segment == "." || segment == "..") {
    std::string dots;
    for (std::size_t i = 0; i < segment.size(); ++i) dots += "%2E";
    segment = dots;
  }
  return Bounded(std::move(segment));
}

std::optional<std::string> MirrorPath(std::string_view url, const TMirrorLayout& layout) {
  const TIdURIReference ref = TIdURIReference::Split(url);
  if (!ref.HasAuthority) return std::nullopt;
  const std::string host = SafeHost(ref.Authority);
  if (host.empty()) return std::nullopt;

  std::vector<std::string> folders;
  std::string_view path = ref.Path;
  const bool folderUrl = path.empty() || path.back() == '/';
  std::string file;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (segment.empty()) continue;
    // Only the text after the last slash is the file: "/a/b/c.html" gives the folders "a" and "b"
    // and the file "c.html", while "/a/b/" gives the same folders and no file.
    if (path.empty() && !folderUrl && slash == std::string_view::npos) {
      file = std::string(segment);
    } else {
      folders.push_back(SafeSegment(segment));
    }
  }
  if (layout.cutDirs > 0) {
    // Clamped, so a cut of 5 on 2 folders removes both and leaves the file; the erase would run
    // past the end otherwise.
    const auto cut = std::min<std::size_t>(static_cast<std::size_t>(layout.cutDirs), folders.size());
    folders.erase(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  std::string name = file.empty() ? std::string("index.html") : SafeText(file);
  // The query joins before Bounded so that the limit covers the whole name, and before the dot
  // test because "..?x" is an ordinary name while ".." is not.
  if (ref.HasQuery) name += "?" + SafeText(ref.Query);
  if (name == "." || name == "..") name = SafeSegment(name);
  name = Bounded(std::move(name));

  std::string result = layout.hostFolders ? host : std::string();
  for (const std::string& folder : folders) {
    if (!result.empty()) result += '/';
    result += folder;
  }
  if (!result.empty()) result += '/';
  result += name;
  if (result.size() > kMaxMirrorPath) return std::nullopt;
  return result;
}

bool PrepareMirrorFolders(const std::string& root, const std::string& relativePath, std::string& error) {
  int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && !root.empty()) {
    // The target folder is made on the first file, as wget makes it.
    if (::mkdir(root.c_str(), 0777) == 0 || errno == EEXIST) {
      fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    error = FormatEnglish("cannot open the folder '%s': %s", root, std::strerror(errno));
    return false;
  }
  // `walked` serves the messages only; the calls below work from `fd`.
  std::string walked = root.empty() ? std::string() : IncludeTrailingPathDelimiter(root);
  std::string_view rest = relativePath;
  bool ok = true;
  while (ok) {
    const auto slash = rest.find('/');
    const std::string segment(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      // The file's own place, and the ".part" the download writes first.
      for (const std::string& name : {segment, segment + ".part"}) {
        struct stat info {};
        // A name that is not there yet passes, as does an existing regular file.
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
          error = FormatEnglish("'%s%s' is a symbolic link; it is not written through", walked, name);
          ok = false;
        } else if (S_ISDIR(info.st_mode)) {
          error = FormatEnglish("'%s%s' is a folder", walked, name);
          ok = false;
        }
        if (!ok) break;
      }
      break;
    }
    rest.remove_prefix(slash + 1);
    walked += segment + "/";
    // EEXIST also covers a link or a plain file of that name; the openat below turns those away.
    if (::mkdirat(fd, segment.c_str(), 0777) != 0 && errno != EEXIST) {
      error = FormatEnglish("cannot create the folder '%s': %s", walked, std::strerror(errno));
      ok = false;
      break;
    }
    const int next = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved first, because fstatat may overwrite errno.
      const int cause = errno;
      struct stat info {};
      const bool link = ::fstatat(fd, segment.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
      error = link ? FormatEnglish("'%s' is a symbolic link; it is not followed", walked)
                   : FormatEnglish("cannot use the folder '%s': %s", walked, std::strerror(cause));
      ok = false;
      break;
    }
    ::close(fd);
    // From here names are looked up in the folder just opened. One descriptor is held between
    // rounds, and each break leaves it to the close after the loop.
    fd = next;
  }
  ::close(fd);
  return ok;
}

}  // namespace quill::cli
