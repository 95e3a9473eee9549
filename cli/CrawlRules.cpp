/*
 * Gives URLs one spelling and decides which of them a crawl takes. Links pass through ResolveLink
 * into NormalizeCrawlUrl, and the resulting text is what TCrawlScope judges. The scope compares
 * schemes, hosts and folders as plain strings, so it depends on both the start URL and the judged
 * URL being normalised first. Its state is set in the constructor and then only read by the const
 * methods.
 */
#include "cli/CrawlRules.h"

#include <fnmatch.h>

#include <algorithm>

#include "Protocols/IdURI.h"
#include "System/IdSys.h"
#include "cli/Robots.h"
#include "cli/UrlInput.h"

namespace quill::cli {

namespace {

// Empty text is no number.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view HostOf(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The file name of a normalised URL: its last path segment, decoded.
std::string FileOf(std::string_view url) {
  const TIdURIReference ref = TIdURIReference::Split(url);
  const auto slash = ref.Path.rfind('/');
  return PercentDecode(slash == std::string::npos ? ref.Path : ref.Path.substr(slash + 1));
}

bool IsPattern(std::string_view entry) { return entry.find_first_of("*?[") != std::string_view::npos; }

// A pattern must match the whole name, while a plain entry matches as a suffix: "jpg" takes
// "a.jpg". Both compare case as written.
bool MatchesEntry(const std::string& name, const std::string& entry) {
  if (IsPattern(entry)) return ::fnmatch(entry.c_str(), name.c_str(), 0) == 0;
  return name.size() >= entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0;
}

// An empty name comes from a URL that ends in "/", which usually answers with an index page.
bool LooksLikePage(const std::string& name) {
  const std::string lower = LowerCase(name);
  return name.empty() || lower.ends_with(".html") || lower.ends_with(".htm") || lower.ends_with(".xhtml");
}

}  // namespace

// Every step that may refuse the URL returns nothing; the parts are joined again only after the
// host and port have passed.
std::optional<std::string> NormalizeCrawlUrl(std::string_view url) {
  if (url.size() > kMaxCrawlUrlLength) return std::nullopt;
  TIdURIReference ref = TIdURIReference::Split(url);
  if (!ref.HasScheme || !ref.HasAuthority) return std::nullopt;
  const std::string scheme = LowerCase(ref.Scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;

  std::string_view authority = ref.Authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(HostOf(authority));
  // With the user information gone, the host is a prefix of the authority, so the rest is either
  // empty or the port with its colon.
  std::string_view port = std::string_view(authority).substr(host.size());
  if (!port.empty()) {
    if (port.front() != ':') return std::nullopt;  // "[::1]x" and the like
    port.remove_prefix(1);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (host.find_first_of("/\\%") != std::string::npos) return std::nullopt;
  // Blanks, control bytes and non-ASCII bytes are refused, so a host name in raw UTF-8 is not
  // converted here.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  if (!port.empty() && !AllDigits(port)) return std::nullopt;
  // The length is tested first, so std::stoi sees at most 99999 and cannot overflow.
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) return std::nullopt;
  std::string normalPort(port);
  while (normalPort.size() > 1 && normalPort.front() == '0') normalPort.erase(0, 1);
  if ((scheme == "http" && normalPort == "80") || (scheme == "https" && normalPort == "443")) normalPort.clear();

  // Escapes first, then dot segments (RFC 3986 section 6.2.2): "%2e%2e" is "..", as browsers
  // read it, and is removed like it.
  std::string path = EncodeTargetText(RemoveDotSegments(NormalizePercentEscapes(ref.Path)));
  if (path.empty()) path = "/";
  std::string text = scheme + "://" + LowerCase(host);
  if (!normalPort.empty()) text += ":" + normalPort;
  text += path;
  if (ref.HasQuery) text += "?" + EncodeTargetText(NormalizePercentEscapes(ref.Query));
  // Escaping turns one byte into three, so a URL that passed the first length test may be too long
  // now.
  if (text.size() > kMaxCrawlUrlLength) return std::nullopt;
  return text;
}

std::optional<std::string> ResolveLink(std::string_view base, std::string_view reference) {
  // A link in a page may carry blanks or bytes a URL may not: they are escaped before resolving,
  // as browsers do, so that "a b.html" is "a%20b.html".
  const std::string escaped = EncodeTargetText(reference);
  if (escaped.size() > kMaxCrawlUrlLength) return std::nullopt;
  const TIdURIReference target =
      ResolveReference(TIdURIReference::Split(base), TIdURIReference::Split(escaped));
  return NormalizeCrawlUrl(target.Text());
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string entry = Trim(text.substr(0, comma));
    // Without the npos case, comma + 1 would wrap to 0, nothing would be removed and the loop
    // would never end.
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

// The -D domains are brought to the form of normalised hosts: ".Example.com" becomes
// "example.com". The start folder keeps its last slash, so "/a/b.html" gives "/a/" and a later
// prefix test does not take "/ab" for a path below it.
TCrawlScope::TCrawlScope(TCrawlRules rules, const std::string& startUrl) : rules_(std::move(rules)) {
  for (std::string& domain : rules_.domains) {
    domain = LowerCase(domain);
    while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  }
  const TIdURIReference start = TIdURIReference::Split(startUrl);
  startScheme_ = start.Scheme;
  startAuthority_ = start.Authority;
  startFolder_ = start.Path.substr(0, start.Path.rfind('/') + 1);
}

bool TCrawlScope::HostAllowed(const std::string& url) const {
  const TIdURIReference ref = TIdURIReference::Split(url);
  const std::string host(HostOf(ref.Authority));
  // wget's rule: the host name counts, not the port.
  if (host == HostOf(startAuthority_)) return true;
  if (!rules_.spanHosts) return false;
  if (rules_.domains.empty()) return true;
  // A domain matches itself or a name that ends in it right after a dot. For "example.com" (11
  // characters), "cdn.example.com" (15) has its dot at index 3 and matches; "badexample.com" (14)
  // has "d" at index 2 and does not.
  return std::any_of(rules_.domains.begin(), rules_.domains.end(), [&host](const std::string& domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
  });
}

// The query plays no part, as FileOf looks at the path alone. An empty accept list lets any name
// through; a name that matches both lists is refused.
bool TCrawlScope::NameAccepted(const std::string& url) const {
  const std::string name = FileOf(url);
  if (!rules_.accept.empty() &&
      std::none_of(rules_.accept.begin(), rules_.accept.end(),
                   [&name](const std::string& entry) { return MatchesEntry(name, entry); })) {
    return false;
  }
  return std::none_of(rules_.reject.begin(), rules_.reject.end(),
                      [&name](const std::string& entry) { return MatchesEntry(name, entry); });
}

TCrawlScope::TVerdict TCrawlScope::Judge(const std::string& url, int depth) const {
  // kInfiniteDepth is -1, so it has to be ruled out before the comparison, or even the start URL
  // at depth 0 would be too deep. With a bound of 5, depth 5 still passes and 6 is skipped.
  if (rules_.maxDepth != TCrawlRules::kInfiniteDepth && depth > rules_.maxDepth) return kSkip;
  if (!HostAllowed(url)) return kSkip;
  const TIdURIReference ref = TIdURIReference::Split(url);
  // -np keeps to the start folder and below on the start's host; other hosts (with -H) are free.
  if (rules_.noParent && ref.Authority == startAuthority_ && ref.Scheme == startScheme_ &&
      !ref.Path.starts_with(startFolder_)) {
    return kSkip;
  }
  // The name is judged last, so a page fetched for its links has already met the depth, host and
  // folder rules. With -A jpg, "/list.html" is fetched for its links and "/a.png" is skipped.
  if (NameAccepted(url)) return kFetch;
  return LooksLikePage(FileOf(url)) ? kFetchForLinks : kSkip;
}

}  // namespace quill::cli
