// Arbitrary bytes as the host and the "Set-Cookie" / "Set-Cookie2" values of one response: the
// manager never fails on them, stores only cookies whose domain the sending host may set, and
// builds a "Cookie" value that can be sent (no CR, LF or NUL); a parsed cookie copies to an equal
// one.
//
// Input: one byte of flags, the host up to the first "\n", then one cookie value per line. Bit i
// of the flags (cycling) sends line i as "Set-Cookie2" instead of "Set-Cookie".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdCookie.h"
#include "Protocols/IdCookieManager.h"
#include "Protocols/IdURI.h"
#include "System/IdRuntime.h"

using namespace quill;

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t cut = text.find('\n');
    lines.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return lines;
}

// A parsed cookie and its copy must say the same.
void CheckCopy(std::string_view text) {
  TIdCookieRFC2965 cookie;
  try {
    cookie.SetCookieText(text);
  } catch (const EConvertError&) {
    return;  // a "Port" item that is not a number; the manager drops such a cookie
  }
  TIdCookieRFC2965 copy;
  copy.Assign(cookie);
  if (copy.CookieText() != cookie.CookieText() || copy.ClientCookie() != cookie.ClientCookie() ||
      copy.Ports() != cookie.Ports()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::vector<std::string_view> lines =
      SplitLines(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::string host(lines.front());

  TIdCookieManager manager;
  for (size_t i = 1; i < lines.size(); ++i) {
    if ((flags >> (i % 8)) & 1) {
      manager.AddServerCookie2(lines[i], host);
    } else {
      manager.AddServerCookie(lines[i], host);
    }
    CheckCopy(lines[i]);
  }

  // Every stored cookie is one the host was allowed to set: a host-only cookie of the host
  // itself, or one for a domain acceptable from it.
  TIdCookieList& byDomain = manager.Cookies().ByDomain();
  for (int32_t d = 0; d < byDomain.Count(); ++d) {
    TIdCookieList* list = byDomain.ListAt(d);
    if (list == nullptr) std::abort();
    for (int32_t i = 0; i < list->Count(); ++i) {
      const TIdCookieRFC2109* cookie = list->CookieAt(i);
      if (cookie == nullptr) std::abort();
      const bool allowed = cookie->HostOnly() ? cookie->Domain() == host
                                              : IsCookieDomainAcceptable(byDomain.Strings(d), host);
      if (!allowed) std::abort();
    }
  }

  TIdURI uri;
  uri.SetProtocol("http");
  uri.SetHost(host);
  uri.SetPath("/a/b/");
  // A "Cookie" value is always one the request writer can send: no CR, LF or NUL.
  auto checkSendable = [](const std::string& value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
  };
  checkSendable(manager.CookieHeaderFor(uri, (flags & 1) != 0));
  uri.SetHost("sub." + host);
  uri.SetPath("/");
  checkSendable(manager.CookieHeaderFor(uri, false));
  return 0;
}
