#include "cli/FileNaming.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "System/IdSys.h"
#include "cli/UrlInput.h"

namespace quill::cli {

std::string FileNameFromUrl(std::string_view url) {
  // The path ends at the query or the fragment; the name is what follows its last "/" (or "\",
  // which some servers and users write as a separator).
  std::string_view rest = url;
  const auto scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const auto pathStart = rest.find_first_of("/?#");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find_last_of("/\\");
  if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);

  return SafeFileName(PercentDecode(rest));
}

std::string SafeFileName(std::string name) {
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  if (name.size() > kMaxNameLength) {
    // Keep the extension, which tells what the file is.
    const auto dot = name.find_last_of('.');
    std::string extension =
        dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    name = name.substr(0, kMaxNameLength - extension.size()) + extension;
  }
  if (name.empty() || name == "." || name == "..") return "index.html";
  // "-" as the output means standard output: a URL (or a server) naming its file "-" must not
  // send the body there instead of into a file.
  if (name == "-") return "_";
  return name;
}

std::string UnusedName(const std::string& path, const std::function<bool(const std::string&)>& taken) {
  auto used = [&](const std::string& name) {
    struct stat info {};
    return ::lstat(name.c_str(), &info) == 0 || (taken && taken(name));
  };
  if (!used(path)) return path;
  for (int32_t number = 1;; ++number) {
    std::string numbered = FormatEnglish("%s.%d", path, number);
    if (!used(numbered)) return numbered;
  }
}

namespace {

std::mutex reservedMutex;
std::set<std::string> reservedNames;

}  // namespace

TReservedName::TReservedName(const std::string& path) {
  std::lock_guard lock(reservedMutex);
  name_ = UnusedName(path, [](const std::string& other) { return reservedNames.count(other) != 0; });
  reservedNames.insert(name_);
}

TReservedName::~TReservedName() {
  std::lock_guard lock(reservedMutex);
  reservedNames.erase(name_);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace quill::cli
