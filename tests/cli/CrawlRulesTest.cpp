/*
 * Tests the decisions a crawl makes about URLs without any network. NormalizeCrawlUrl brings
 * different spellings of a URL to one form or refuses it, and ResolveLink does the same for a
 * reference found on a page. TCrawlScope is built from the rules and the start URL; its Judge then
 * decides for a URL and depth whether to fetch, skip, or fetch only for the links. HostAllowed
 * covers the host part of that decision alone.
 */
#include "cli/CrawlRules.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::cli {
namespace {

TEST(CrawlRules, UrlsAreMadeAlike) {
  struct Case {
    const char* name;
    const char* url;
    const char* normal;  // nullptr: refused
  };
  // Equal URLs must end as equal strings. In "/a/./b/../../c" the dot is dropped and the two ".."
  // remove b and a, leaving "/c". %7e becomes '~' because that character needs no escape, but %2f
  // stays escaped, as a decoded slash would split the segment; only its hex digits turn to upper
  // case.
  const Case cases[] = {
      {.name = "case of scheme and host", .url = "HTTP://Example.ORG/A", .normal = "http://example.org/A"},
      {.name = "default port", .url = "http://h:80/x", .normal = "http://h/x"},
      {.name = "https default port", .url = "https://h:443/x", .normal = "https://h/x"},
      {.name = "other port", .url = "http://h:8080/x", .normal = "http://h:8080/x"},
      {.name = "leading zeros", .url = "http://h:0080/x", .normal = "http://h/x"},
      {.name = "empty port", .url = "http://h:/x", .normal = "http://h/x"},
      {.name = "empty path", .url = "http://h", .normal = "http://h/"},
      {.name = "dot segments", .url = "http://h/a/./b/../../c", .normal = "http://h/c"},
      {.name = "above the root", .url = "http://h/../../x", .normal = "http://h/x"},
      {.name = "fragment", .url = "http://h/p.html#top", .normal = "http://h/p.html"},
      {.name = "encoded dots", .url = "http://h/a/%2e%2E/%2e/x", .normal = "http://h/x"},
      {.name = "escapes", .url = "http://h/%7euser/%2f%e9", .normal = "http://h/~user/%2F%E9"},
      {.name = "blanks and bytes", .url = "http://h/a b\xC3\xA9", .normal = "http://h/a%20b%C3%A9"},
      {.name = "query kept", .url = "http://h/p?b=2&a=1", .normal = "http://h/p?b=2&a=1"},
      {.name = "user information", .url = "http://u:p@h/x", .normal = "http://h/x"},
      {.name = "ipv6", .url = "http://[::1]:8080/x", .normal = "http://[::1]:8080/x"},
      {.name = "mailto", .url = "mailto:a@h", .normal = nullptr},
      {.name = "javascript", .url = "javascript:alert(1)", .normal = nullptr},
      {.name = "ftp", .url = "ftp://h/x", .normal = nullptr},
      {.name = "no host", .url = "http:///x", .normal = nullptr},
      {.name = "port not a number", .url = "http://h:8x/", .normal = nullptr},
      {.name = "port too big", .url = "http://h:65536/", .normal = nullptr},
      {.name = "relative", .url = "/x", .normal = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto normal = NormalizeCrawlUrl(c.url);
    if (c.normal == nullptr) {
      // The message is evaluated only when the expectation fails, that is when there is a value to
      // dereference.
      EXPECT_FALSE(normal.has_value()) << *normal;
    } else {
      ASSERT_TRUE(normal.has_value());
      EXPECT_EQ(*normal, c.normal);
    }
  }
  EXPECT_FALSE(NormalizeCrawlUrl("http://h/" + std::string(kMaxCrawlUrlLength, 'x')).has_value());
}

TEST(CrawlRules, LinksResolveAgainstTheirPage) {
  struct Case {
    const char* reference;
    const char* url;
  };
  // The base has a port, two folders, a file name and a query, so that the cases show which parts
  // a reference inherits. "?r=2" replaces just the query, "b.html" also replaces the file name,
  // and "//other/x" keeps nothing but the scheme. "#frag" and the empty reference give the page
  // itself, query included.
  const char* base = "http://h:8080/site/a/page.html?q=1";
  const Case cases[] = {
      {"b.html", "http://h:8080/site/a/b.html"},
      {"../up.html", "http://h:8080/site/up.html"},
      {"../../../../x", "http://h:8080/x"},
      {"/abs.html", "http://h:8080/abs.html"},
      {"//other/x", "http://other/x"},
      {"?r=2", "http://h:8080/site/a/page.html?r=2"},
      {"#frag", "http://h:8080/site/a/page.html?q=1"},
      {"", "http://h:8080/site/a/page.html?q=1"},
      {"sub/", "http://h:8080/site/a/sub/"},
      {"a b.html", "http://h:8080/site/a/a%20b.html"},
      {"HTTPS://H/y", "https://h/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto url = ResolveLink(base, c.reference);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, c.url);
  }
  EXPECT_FALSE(ResolveLink(base, "mailto:x@h").has_value());
}

TEST(CrawlScope, HostsParentsDepthAndNames) {
  TCrawlRules rules;
  rules.noParent = true;
  rules.maxDepth = 2;
  // The start's folder is "/site/", and noParent compares with the closing slash included, which
  // is why "/sitemap/x.html" falls outside. The depth limit is inclusive: with maxDepth 2, depth 2
  // is fetched and depth 3 skipped.
  const TCrawlScope scope(rules, "http://h/site/start.html");
  struct Case {
    const char* name;
    const char* url;
    int depth;
    TCrawlScope::TVerdict verdict;
  };
  const Case cases[] = {
      {"below", "http://h/site/a/b.png", 1, TCrawlScope::kFetch},
      {"same folder", "http://h/site/x.html", 2, TCrawlScope::kFetch},
      {"too deep", "http://h/site/x.html", 3, TCrawlScope::kSkip},
      {"parent", "http://h/other.html", 1, TCrawlScope::kSkip},
      {"sibling with the same start", "http://h/sitemap/x.html", 1, TCrawlScope::kSkip},
      {"other host", "http://other/site/x.html", 1, TCrawlScope::kSkip},
      // wget's rule: another port of the same host is the same host, and -np holds only on the
      // start's own port.
      {"other port", "http://h:81/x.html", 1, TCrawlScope::kFetch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scope.Judge(c.url, c.depth), c.verdict);
  }

  TCrawlRules spanning;
  spanning.spanHosts = true;
  // SplitList trims blanks and drops empty entries, so this text yields two domains.
  spanning.domains = SplitList(" example.org, .test ,,");
  ASSERT_EQ(spanning.domains.size(), 2u);
  const TCrawlScope spans(spanning, "http://h/");
  // The start's own host is allowed although the list does not name it.
  EXPECT_TRUE(spans.HostAllowed("http://h/x"));
  EXPECT_TRUE(spans.HostAllowed("http://example.org/x"));
  EXPECT_TRUE(spans.HostAllowed("http://www.example.org:8080/x"));
  EXPECT_TRUE(spans.HostAllowed("http://a.test/x"));
  // A domain matches as a whole or after a dot, at the end of the host. "badexample.org" lacks the
  // dot and "example.org.evil" has the domain in the wrong place.
  EXPECT_FALSE(spans.HostAllowed("http://badexample.org/x"));
  EXPECT_FALSE(spans.HostAllowed("http://example.org.evil/x"));
  // With spanHosts set and no domains listed, other hosts are not restricted.
  spanning.domains.clear();
  EXPECT_TRUE(TCrawlScope(spanning, "http://h/").HostAllowed("http://anywhere/x"));
  // -D alone does not span hosts.
  TCrawlRules domainsOnly;
  domainsOnly.domains = {"example.org"};
  EXPECT_FALSE(TCrawlScope(domainsOnly, "http://h/").HostAllowed("http://example.org/x"));
}

TEST(CrawlScope, AcceptAndRejectLists) {
  TCrawlRules rules;
  rules.maxDepth = TCrawlRules::kInfiniteDepth;
  // An entry without wildcards, such as jpg, matches as the ending of a name; the ones with
  // wildcards are patterns for the name. "skip.png" fits both lists, and the reject list wins.
  rules.accept = SplitList("jpg,*.png,file[0-9].txt");
  rules.reject = SplitList("skip*");
  const TCrawlScope scope(rules, "http://h/");
  struct Case {
    const char* url;
    TCrawlScope::TVerdict verdict;
  };
  const Case cases[] = {
      {"http://h/a.jpg", TCrawlScope::kFetch},
      {"http://h/a.png?x=1", TCrawlScope::kFetch},  // the name, not the query, is matched
      {"http://h/file7.txt", TCrawlScope::kFetch},
      {"http://h/skip.png", TCrawlScope::kSkip},
      {"http://h/a.gif", TCrawlScope::kSkip},
      // Pages are fetched for their links and removed after.
      {"http://h/page.html", TCrawlScope::kFetchForLinks},
      {"http://h/dir/", TCrawlScope::kFetchForLinks},
      {"http://h/%61.jpg", TCrawlScope::kFetch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Depth 100 would be skipped under a finite limit such as the 2 above, so this also tests
    // kInfiniteDepth.
    EXPECT_EQ(scope.Judge(c.url, 100), c.verdict);
  }
}

}  // namespace
}  // namespace quill::cli
