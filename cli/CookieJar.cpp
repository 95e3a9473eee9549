/*
 * Moves cookies between a cookies.txt file and a TIdCookieManager. Loading turns each usable line
 * back into the text of a Set-Cookie header and hands it to the manager, so nothing is stored past
 * the manager's own checks. Saving walks the manager's per-domain lists under a read lock, builds
 * the whole text in memory, then writes it out once the lock is released. Both directions measure
 * expiry against the `now` of the caller and use 0 for a session cookie.
 */
#include "cli/CookieJar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Protocols/IdCookie.h"
#include "Protocols/IdCookieManager.h"
#include "System/IdSys.h"
#include "cli/DecimalText.h"
#include "cli/HttpDate.h"

namespace quill::cli {

namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

// N tabs give N + 1 fields, and empty ones are kept, the last included. A cookie with an empty
// value, whose line ends in a tab, therefore still has its seven fields.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

}  // namespace

bool LoadCookies(TIdCookieManager& manager, const std::string& path, std::time_t now, std::string& error) {
  bool absent = false;
  return LoadCookies(manager, path, now, error, absent);
}

bool LoadCookies(TIdCookieManager& manager, const std::string& path, std::time_t now, std::string& error,
                 bool& absent) {
  absent = false;
  struct stat info {};
  // Other stat failures fall through: `info` was zeroed, so the folder test below is false and
  // opening the stream decides whether an error is reported.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    absent = true;
    return true;
  }
  if (S_ISDIR(info.st_mode)) {
    error = FormatEnglish("cannot read cookies from '%s': it is a folder", path);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = FormatEnglish("cannot read cookies from '%s': %s", path, std::strerror(errno));
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Without this, a file with CRLF line ends would leave a "\r" at the end of the cookie's
    // value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // This test has to come before the one for "#", which would drop these lines as comments.
    if (line.rfind(kHttpOnlyPrefix, 0) == 0) {
      line.erase(0, kHttpOnlyPrefix.size());
    } else if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::vector<std::string> fields = SplitTabs(line);
    // A tab inside a value makes an eighth field, so such a line is skipped and loading goes on.
    if (fields.size() != 7) continue;
    const std::string& domain = fields[0];
    const bool subdomains = SameText(fields[1], "TRUE");
    int64_t expires = 0;
    if (domain.empty() || !ParseDecimal(fields[4], expires)) continue;
    // 0 marks a session cookie and must not be taken for a date in 1970.
    if (expires != 0 && expires <= now) continue;
    // The cookie goes in as its server would have set it, so the manager's rules of scope apply.
    const std::string host = domain[0] == '.' ? domain.substr(1) : domain;
    std::string text = fields[5] + "=" + fields[6];
    text += "; Path=" + (fields[2].empty() ? std::string("/") : fields[2]);
    // Without a Domain attribute the cookie belongs to the one host. ".example.com" with TRUE
    // gives host "example.com" and "; Domain=example.com"; with FALSE the attribute is left out.
    if (subdomains) text += "; Domain=" + host;
    if (expires != 0) text += "; Expires=" + FormatHttpDate(static_cast<std::time_t>(expires));
    if (SameText(fields[3], "TRUE")) text += "; Secure";
    manager.AddServerCookie(text, host);
  }
  return true;
}

bool SaveCookies(TIdCookieManager& manager, const std::string& path, std::time_t now, std::string& error) {
  std::ostringstream out;
  out << "# Netscape HTTP Cookie File\n# Written by quill-get.\n\n";
  {
    TIdCookies& cookies = manager.Cookies();
    TIdCookieList& byDomain = cookies.LockByDomain(lkRead);
    // The read lock is released by hand on both ways out, as building the strings may throw.
    try {
      for (int32_t d = 0; d < byDomain.Count(); ++d) {
        TIdCookieList* list = byDomain.ListAt(d);
        if (list == nullptr) continue;
        for (int32_t i = 0; i < list->Count(); ++i) {
          const TIdCookieRFC2109* cookie = list->CookieAt(i);
          if (cookie == nullptr || cookie->CookieName().empty()) continue;
          int64_t expires = 0;
          if (!cookie->Expires().empty()) {
            // A cookie whose expiry date cannot be parsed is left out, like an expired one.
            const auto date = ParseHttpDate(cookie->Expires());
            if (!date || *date <= now) continue;
            expires = *date;
          }
          // A domain cookie is written with the leading "." that wget and curl give it.
          const bool subdomains = !cookie->HostOnly();
          std::string domain = cookie->Domain();
          if (subdomains && !domain.empty() && domain[0] != '.') domain.insert(0, 1, '.');
          // A line with a tab or a line end in it would not read back as one cookie.
          const std::string fields = domain + cookie->Path() + cookie->CookieName() + cookie->CookieValue();
          if (fields.find_first_of("\t\r\n") != std::string::npos) continue;
          out << domain << '\t' << (subdomains ? "TRUE" : "FALSE") << '\t'
              << (cookie->Path().empty() ? "/" : cookie->Path()) << '\t'
              << (cookie->Secure() ? "TRUE" : "FALSE") << '\t' << expires << '\t' << cookie->CookieName()
              << '\t' << cookie->CookieValue() << '\n';
        }
      }
    } catch (...) {
      cookies.UnlockByDomain(lkRead);
      throw;
    }
    cookies.UnlockByDomain(lkRead);
  }
  const std::string text = out.str();
  // The text is complete before O_TRUNC empties the old file, so an exception while building it
  // leaves the old jar as it was.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    error = FormatEnglish("cannot write cookies to '%s': %s", path, std::strerror(errno));
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so `done` marks where the next call resumes; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = FormatEnglish("cannot write cookies to '%s': %s", path, std::strerror(errno));
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    error = FormatEnglish("cannot write cookies to '%s': %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace quill::cli
