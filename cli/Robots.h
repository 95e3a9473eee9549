#pragma once

// robots.txt (RFC 9309), as recursive download obeys it.
//
// The group that applies is the one whose "User-agent" names this program's product token
// ("quill-get", letters compared without case, alone or with a "/version"); without one, the "*" group; without that, everything is allowed. Several groups for
// the same agent are merged. Within the group the longest matching rule decides, and "Allow"
// wins a tie; "*" in a rule matches any run of bytes and a final "$" anchors it at the end. An
// empty "Disallow" allows everything. Paths are compared with their percent-escapes made alike
// (upper-case hexadecimal, unreserved characters decoded), so "/a%7e" and "/a~" are one path.
//
// A robots.txt that is missing (4xx) allows everything; one that could not be read (5xx or no
// answer) is taken as "Disallow: /" for the host, as the RFC asks; the caller decides which it
// has and calls DisallowAll.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quill::cli {

// The most of a robots.txt that is read (RFC 9309 asks for at least 500 KiB).
inline constexpr std::size_t kMaxRobotsBytes = 512 * 1024;

class TRobotsRules {
 public:
  // Allows everything.
  TRobotsRules() = default;
  // The rules of `text` for the agent `productToken`.
  static TRobotsRules Parse(std::string_view text, std::string_view productToken);
  static TRobotsRules DisallowAll();

  // Whether the path and query of a URL ("/a/b?x=1", "" meaning "/") may be fetched.
  bool Allows(std::string_view pathAndQuery) const;

 private:
  struct TRule {
    std::string pattern;  // normalised
    bool allow = false;
  };
  std::vector<TRule> rules_;
};

// Percent-escapes made alike: "%7e" is "~" and "%2f" is "%2F" (an escaped "/" stays escaped, it
// is no separator). Bytes that need escaping are not escaped by this; robots rules and request
// targets both come escaped already.
std::string NormalizePercentEscapes(std::string_view text);

}  // namespace quill::cli
