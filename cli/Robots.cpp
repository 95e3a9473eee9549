/*
 * Parses robots.txt into the rules for one agent and tests URL paths against them. Parse collects
 * rules for the named agent and for "*" side by side in one pass and keeps only one of the two
 * lists. Allows then runs every kept rule through Matches and lets the longest pattern decide.
 * Patterns and paths both pass through NormalizePercentEscapes, since Matches compares plain
 * bytes.
 */
#include "cli/Robots.h"

#include <algorithm>

namespace quill::cli {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The carriage return is dropped only at the back, where a CRLF line leaves it after the split at
// the line feed.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
  return lower;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Whether `pattern` matches the start of `path` ("*" any run, "$" at its end: the end of the path).
bool Matches(std::string_view pattern, std::string_view path) {
  // Iterative matching with one backtrack point per "*", which keeps it linear enough for
  // patterns of a few stars and never recursive.
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t starP = std::string_view::npos;
  std::size_t starS = 0;
  while (true) {
    if (p == pattern.size()) return true;  // a prefix match
    // Only a final "$" is an anchor; elsewhere it is compared as an ordinary character. A failed
    // anchor falls through to the backtracking below.
    if (pattern[p] == '$' && p + 1 == pattern.size()) {
      if (s == path.size()) return true;
    } else if (pattern[p] == '*') {
      // Remembers the star and lets it match nothing at first.
      starP = p++;
      starS = s;
      continue;
    } else if (s < path.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
      continue;
    }
    // Gives up when there is no star to widen or the latest one already reaches the end of the
    // path.
    if (starP == std::string_view::npos || starS >= path.size()) return false;
    p = starP + 1;
    s = ++starS;
  }
}

}  // namespace

std::string NormalizePercentEscapes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hexadecimal digits after it is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      const char decoded = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Other characters stay escaped, so "%2a" in a rule becomes "%2A" and does not turn into a
      // wildcard.
      if (IsUnreserved(decoded)) {
        out += decoded;
      } else {
        out += '%';
        out += kHex[HexValue(text[i + 1])];
        out += kHex[HexValue(text[i + 2])];
      }
      // Skips the two digits, so the output is never decoded again: "%257e" stays "%257e".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TRobotsRules TRobotsRules::Parse(std::string_view text, std::string_view productToken) {
  if (text.size() > kMaxRobotsBytes) text = text.substr(0, kMaxRobotsBytes);
  const std::string token = LowerText(productToken);
  // Groups: a run of user-agent lines, then rules. A user-agent line after a rule starts a group.
  std::vector<TRule> named;
  std::vector<TRule> anyone;
  // Kept apart from the lists because a group may add no rules: a named group with only an empty
  // "Disallow:" must still win over "*".
  bool haveNamed = false;
  bool haveAnyone = false;
  bool groupNamed = false;
  bool groupAnyone = false;
  bool inAgents = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = LowerText(TrimBlanks(line.substr(0, colon)));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (key == "user-agent") {
      // Only the first agent line of a run clears the flags, so consecutive agent lines share the
      // rules that follow.
      if (!inAgents) {
        groupNamed = false;
        groupAnyone = false;
        inAgents = true;
      }
      // The slash is part of the prefix test: for the token "quill-get", "quill-get/1.0" matches
      // and "quill-getter" does not.
      const std::string agent = LowerText(value);
      if (agent == "*") {
        groupAnyone = true;
        haveAnyone = true;
      } else if (!agent.empty() && !token.empty() && (agent == token || agent.starts_with(token + "/"))) {
        groupNamed = true;
        haveNamed = true;
      }
    } else if (key == "allow" || key == "disallow") {
      // Done before the empty-value check, so that an empty "Disallow:" also ends the run of
      // agents.
      inAgents = false;
      if (value.empty()) continue;  // "Disallow:" with nothing: allows all, adds no rule
      TRule rule{NormalizePercentEscapes(value), key == "allow"};
      // A group that lists both the agent and "*" feeds both lists.
      if (groupNamed) named.push_back(rule);
      if (groupAnyone) anyone.push_back(rule);
    } else {
      // Another record (Crawl-delay, Sitemap) ends the run of agents but not the group.
      inAgents = false;
    }
  }
  TRobotsRules rules;
  if (haveNamed) {
    rules.rules_ = std::move(named);
  } else if (haveAnyone) {
    rules.rules_ = std::move(anyone);
  }
  return rules;
}

TRobotsRules TRobotsRules::DisallowAll() {
  TRobotsRules rules;
  // As a prefix, "/" matches every path that starts with a slash; Allows still lets "/robots.txt"
  // through.
  rules.rules_.push_back({"/", false});
  return rules;
}

bool TRobotsRules::Allows(std::string_view pathAndQuery) const {
  const std::string path = pathAndQuery.empty() ? std::string("/") : NormalizePercentEscapes(pathAndQuery);
  // "/robots.txt" itself is always allowed.
  if (path == "/robots.txt") return true;
  std::size_t best = 0;
  // Stands when no rule matches, so an empty rule list allows everything.
  bool allowed = true;
  bool matched = false;
  for (const TRule& rule : rules_) {
    if (!Matches(rule.pattern, path)) continue;
    const std::size_t length = rule.pattern.size();
    // For "/a/b/c", Allow "/a/b" with length 4 beats Disallow "/a" with length 2, in whichever
    // order they were read. The length counts the normalised pattern, including "*" and "$".
    if (!matched || length > best || (length == best && rule.allow)) {
      best = length;
      allowed = rule.allow;
      matched = true;
    }
  }
  return allowed;
}

}  // namespace quill::cli
