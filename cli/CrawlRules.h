#pragma once

// Which URLs a recursive download fetches: the URLs made alike so that each is fetched once, and
// the rules of the command line (-l, -np, --span-hosts with -D, -A and -R).
//
// A URL is made alike as RFC 3986 section 6 has it: the scheme and host in lower case, the
// default port left out, "." and ".." segments removed, percent-escapes in upper case and
// unreserved characters decoded, bytes a request line cannot carry escaped, an empty path "/",
// the fragment and the user information dropped. Only http and https URLs are taken; a link
// to mailto:, javascript:, data: and the like is no link to fetch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/MirrorPath.h"

namespace quill::cli {

// The longest URL taken from a page; a longer one is no link a server answers anyway.
inline constexpr std::size_t kMaxCrawlUrlLength = 8192;

// The URL made alike (see the top of this file), or nothing for a URL that is not http or https,
// has no host, has a port that is no number or is too long.
std::optional<std::string> NormalizeCrawlUrl(std::string_view url);

// `reference` (as written in a page: blanks around it already off) resolved against `base` (an
// absolute URL) as RFC 3986 section 5 resolves it, then made alike.
std::optional<std::string> ResolveLink(std::string_view base, std::string_view reference);

struct TCrawlRules {
  // The default of -l, and the most URLs one run takes in (a site that makes up new URLs on
  // every page ends there, besides the depth).
  static constexpr int kDefaultDepth = 5;
  static constexpr int kInfiniteDepth = -1;
  static constexpr std::size_t kDefaultMaxUrls = 100000;

  int maxDepth = kDefaultDepth;  // kInfiniteDepth: no bound
  bool noParent = false;
  bool spanHosts = false;
  std::vector<std::string> domains;  // -D: with spanHosts, the hosts taken (the domains and below)
  std::vector<std::string> accept;   // -A: suffixes, or patterns with "*", "?" or "["
  std::vector<std::string> reject;   // -R
  bool robots = true;                // -e robots=off turns it off
  std::size_t maxUrls = kDefaultMaxUrls;
};

struct TCrawlSettings {
  TCrawlRules rules;
  TMirrorLayout layout;
  bool convertLinks = false;  // -k
  int32_t waitMs = 0;         // --wait: between two requests of one connection
  bool randomWait = false;    // --random-wait: 0.5 to 1.5 times the wait, chosen anew each time
  // The product token robots.txt groups are matched against.
  std::string robotsAgent = "quill-get";
};

// The comma-separated list of -A, -R and -D: blanks around each entry dropped, empty ones skipped.
std::vector<std::string> SplitList(std::string_view text);

class TCrawlScope {
 public:
  // What becomes of a URL found in a page.
  enum TVerdict {
    kFetch,
    // Refused by -A or -R but maybe a page: fetched for its links and removed after, as wget does.
    kFetchForLinks,
    kSkip,
  };

  // The rules for a crawl that starts at `startUrl` (made alike).
  TCrawlScope(TCrawlRules rules, const std::string& startUrl);

  // The verdict for `url` (made alike), found at `depth` (the start URL is at 0). Robots rules
  // are the crawler's to check.
  TVerdict Judge(const std::string& url, int depth) const;
  // Whether the host of `url` may be visited at all: the start's host name (on any port, as wget
  // has it), or with --span-hosts any host, or only those of -D when it is given.
  bool HostAllowed(const std::string& url) const;
  // Whether -A and -R let the file of `url` be kept.
  bool NameAccepted(const std::string& url) const;

  const TCrawlRules& Rules() const { return rules_; }

 private:
  TCrawlRules rules_;
  std::string startScheme_;
  std::string startAuthority_;
  std::string startFolder_;  // the start URL's path up to its last "/"
};

}  // namespace quill::cli
