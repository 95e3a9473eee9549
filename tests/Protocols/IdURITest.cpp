#include "Protocols/IdURI.h"

#include <gtest/gtest.h>

#include <string>

#include "System/IdException.h"

using namespace quill;

namespace {

struct SplitCase {
  const char* name;
  const char* text;
  const char* protocol = "";
  const char* username = "";
  const char* password = "";
  const char* host = "";
  const char* port = "";
  const char* path = "";
  const char* fileName = "";
  const char* query = "";
  const char* fragment = "";
  TIdIPVersion ipVersion = Id_IPv4;
};

const SplitCase kSplitCases[] = {
    {.name = "every part",
     .text = "http://user:secret@h:8080/dir/sub/page.html?x=1&y=2#top",
     .protocol = "http", .username = "user", .password = "secret", .host = "h", .port = "8080",
     .path = "/dir/sub/", .fileName = "page.html", .query = "?x=1&y=2", .fragment = "top"},
    {.name = "host only", .text = "http://h", .protocol = "http", .host = "h", .path = "/"},
    {.name = "host and slash", .text = "http://h/", .protocol = "http", .host = "h", .path = "/"},
    {.name = "protocol kept as written", .text = "HTTP://Example.COM/A", .protocol = "HTTP",
     .host = "Example.COM", .path = "/", .fileName = "A"},
    {.name = "ipv6 literal", .text = "http://[::1]:8080/x", .protocol = "http", .host = "::1",
     .port = "8080", .path = "/", .fileName = "x", .ipVersion = Id_IPv6},
    {.name = "ipv6 without port", .text = "http://[fe80::1]/", .protocol = "http",
     .host = "fe80::1", .path = "/", .ipVersion = Id_IPv6},
    {.name = "user without password", .text = "http://user@h/", .protocol = "http",
     .username = "user", .host = "h", .path = "/"},
    {.name = "empty user drops the password", .text = "http://:secret@h/", .protocol = "http",
     .host = "h", .path = "/"},
    {.name = "password with colon", .text = "http://u:a:b@h/", .protocol = "http",
     .username = "u", .password = "a:b", .host = "h", .path = "/"},
    {.name = "slash in query", .text = "http://h/a/b?p=/c", .protocol = "http", .host = "h",
     .path = "/a/", .fileName = "b", .query = "?p=/c"},
    {.name = "equals starts the query", .text = "http://h/dir/page=1", .protocol = "http",
     .host = "h", .path = "/dir/", .fileName = "page", .query = "=1"},
    {.name = "fragment in document", .text = "http://h/page.html#top", .protocol = "http",
     .host = "h", .path = "/", .fileName = "page.html", .fragment = "top"},
    {.name = "fragment after query", .text = "http://h/p?q=1#f", .protocol = "http",
     .host = "h", .path = "/", .fileName = "p", .query = "?q=1", .fragment = "f"},
    {.name = "backslashes", .text = "http:\\\\h\\a\\b", .protocol = "http", .host = "h",
     .path = "/a/", .fileName = "b"},
    {.name = "port kept as text", .text = "http://h:abc/", .protocol = "http", .host = "h",
     .port = "abc", .path = "/"},
    // The authority ends at "?" and "#" too, so neither can move the host.
    {.name = "query right after host", .text = "http://h?x=1", .protocol = "http", .host = "h",
     .path = "/", .query = "?x=1"},
    {.name = "query with slash after host", .text = "http://h?p=/c", .protocol = "http",
     .host = "h", .path = "/", .query = "?p=/c"},
    {.name = "fragment right after host", .text = "http://h#top", .protocol = "http", .host = "h",
     .path = "/", .fragment = "top"},
    {.name = "at sign in fragment", .text = "http://evil.example#@good.example/",
     .protocol = "http", .host = "evil.example", .path = "/", .fragment = "@good.example/"},
    // The fragment starts at the first "#", so none of it reaches path or query.
    {.name = "fragment holding a query", .text = "http://h/a#x?y", .protocol = "http",
     .host = "h", .path = "/", .fileName = "a", .fragment = "x?y"},
    {.name = "fragment holding a slash", .text = "http://h/a#b/c", .protocol = "http",
     .host = "h", .path = "/", .fileName = "a", .fragment = "b/c"},
    // "://" ends a protocol only after a scheme name: otherwise the text is relative, and a URL in
    // its query names no host.
    {.name = "url in the query of a relative text", .text = "/login?next=http://h2:81/x",
     .path = "/", .fileName = "login", .query = "?next=http://h2:81/x"},
    {.name = "url in a path segment", .text = "a/b://c/d", .path = "a/b://c/", .fileName = "d"},
    {.name = "scheme must start with a letter", .text = "1x://h/p", .path = "1x://h/",
     .fileName = "p"},
    {.name = "scheme with digits, plus, minus and dot", .text = "a1+b-c.d://h/p",
     .protocol = "a1+b-c.d", .host = "h", .path = "/", .fileName = "p"},
    {.name = "relative", .text = "sub/page.html?q", .path = "sub/", .fileName = "page.html",
     .query = "?q"},
    {.name = "relative keeps its hash", .text = "page.html#top", .fileName = "page.html#top"},
    {.name = "relative with query and fragment", .text = "p?q#f", .fileName = "p", .query = "?q",
     .fragment = "f"},
    {.name = "absolute path", .text = "/a/b/c.txt", .path = "/a/b/", .fileName = "c.txt"},
    {.name = "empty", .text = ""},
};

}  // namespace

TEST(TIdURITest, SplitsIntoParts) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    TIdURI uri(c.text);
    EXPECT_EQ(uri.Protocol(), c.protocol);
    EXPECT_EQ(uri.Username(), c.username);
    EXPECT_EQ(uri.Password(), c.password);
    EXPECT_EQ(uri.Host(), c.host);
    EXPECT_EQ(uri.Port(), c.port);
    EXPECT_EQ(uri.Path(), c.path);
    EXPECT_EQ(uri.FileName(), c.fileName);
    EXPECT_EQ(uri.Query(), c.query);
    EXPECT_EQ(uri.Fragment(), c.fragment);
    EXPECT_EQ(uri.IPVersion(), c.ipVersion);
  }
}

TEST(TIdURITest, ParseReplacesEveryPart) {
  TIdURI uri("http://u:p@[::1]:81/a/b?q#f");
  uri.Parse("x.html");
  EXPECT_EQ(uri.Protocol(), "");
  EXPECT_EQ(uri.Username(), "");
  EXPECT_EQ(uri.Password(), "");
  EXPECT_EQ(uri.Host(), "");
  EXPECT_EQ(uri.Port(), "");
  EXPECT_EQ(uri.Path(), "");
  EXPECT_EQ(uri.Query(), "");
  EXPECT_EQ(uri.Fragment(), "");
  EXPECT_EQ(uri.FileName(), "x.html");
  EXPECT_EQ(uri.IPVersion(), Id_IPv4);
  EXPECT_EQ(uri.FullText(), "x.html");
}

TEST(TIdURITest, FullTextHasSlashesForBackslashes) {
  TIdURI uri("http:\\\\h\\a");
  EXPECT_EQ(uri.FullText(), "http://h/a");
}

TEST(TIdURITest, ComposeRoundTrips) {
  struct {
    const char* text;
    const char* composed;  // Compose with user information and fragment
  } const cases[] = {
      {"http://user:secret@h:8080/dir/sub/page.html?x=1&y=2#top",
       "http://user:secret@h:8080/dir/sub/page.html?x=1&y=2#top"},
      {"http://h", "http://h/"},
      {"http://h/dir/page=1", "http://h/dir/page=1"},
      {"http://h:80/a", "http://h/a"},
      {"http://h:8080/a", "http://h:8080/a"},
      {"http://h:080/a", "http://h:080/a"},
      {"ftp://h:80/a", "ftp://h:80/a"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://[::1]/x", "http://[::1]/x"},
      {"http://user@h/", "http://user@h/"},
      {"http://h?x=1", "http://h/?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TIdURI uri(c.text);
    const std::string composed = uri.Compose({upUserInfo, upFragment});
    EXPECT_EQ(composed, c.composed);
    // A composed URL parses into the same parts again.
    TIdURI again(composed);
    EXPECT_EQ(again.Compose({upUserInfo, upFragment}), composed);
    EXPECT_EQ(again.Host(), uri.Host());
    EXPECT_EQ(again.IPVersion(), uri.IPVersion());
  }
}

TEST(TIdURITest, ComposeLeavesOutPartsNotAskedFor) {
  TIdURI uri("http://user:secret@h/x#f");
  EXPECT_EQ(uri.Compose(), "http://h/x");
  EXPECT_EQ(uri.Compose(upUserInfo), "http://user:secret@h/x");
  EXPECT_EQ(uri.Compose(upFragment), "http://h/x#f");
  uri.SetPassword("");
  EXPECT_EQ(uri.Compose(upUserInfo), "http://user@h/x");
}

TEST(TIdURITest, ComposeRaisesForMissingProtocolOrHost) {
  TIdURI relative("sub/page.html?q");
  try {
    relative.Compose();
    FAIL() << "no exception";
  } catch (const EIdURIException& e) {
    EXPECT_EQ(e.Message(), "Protocol field is empty");
  }
  TIdURI noHost;
  noHost.SetProtocol("http");
  try {
    noHost.Compose();
    FAIL() << "no exception";
  } catch (const EIdURIException& e) {
    EXPECT_EQ(e.Message(), "Host field is empty");
  }
}

TEST(TIdURITest, BaseTextDropsUserInfoAndFragment) {
  TIdURI uri("http://user:secret@h/x#f");
  EXPECT_EQ(uri.BaseText(), "http://h/x");
  EXPECT_EQ(uri.FullText(), "http://user:secret@h/x#f");

  TIdURI equals("http://h/dir/page=1");
  EXPECT_EQ(equals.BaseText(), "http://h/dir/page=1");
}

TEST(TIdURITest, BaseTextLeavesFullTextWhenItRaises) {
  TIdURI uri("page.html");
  EXPECT_THROW(uri.BaseText(), EIdURIException);
  EXPECT_EQ(uri.FullText(), "page.html");
}

TEST(TIdURITest, FieldsAreWrittenDirectly) {
  TIdURI uri;
  EXPECT_EQ(uri.IPVersion(), Id_IPv4);
  uri.SetProtocol("http");
  uri.SetHost("example.org");
  uri.SetPort("8000");
  uri.SetPath("/docs/");
  uri.SetFileName("a.txt");
  uri.SetQuery("?v=2");
  uri.SetFragment("s");
  EXPECT_EQ(uri.Compose({upUserInfo, upFragment}), "http://example.org:8000/docs/a.txt?v=2#s");
  // A host with a colon is an IPv6 literal whatever IPVersion says.
  uri.SetHost("2001:db8::1");
  EXPECT_EQ(uri.Compose(), "http://[2001:db8::1]:8000/docs/a.txt?v=2");
}

// ---------------------------------------------------------------------------------------------
// References (RFC 3986 section 5)

TEST(TIdURIReferenceTest, SplitsAsAppendixB) {
  struct Case {
    const char* text{};
    const char* scheme{};  // nullptr: none
    const char* authority{};
    const char* path{};
    const char* query{};
    const char* fragment{};
  } const cases[] = {
      {.text = "http://u@h:81/a/b?x=1#f", .scheme = "http", .authority = "u@h:81", .path = "/a/b",
       .query = "x=1", .fragment = "f"},
      {.text = "HTTP://h", .scheme = "HTTP", .authority = "h", .path = ""},
      {.text = "http://h?", .scheme = "http", .authority = "h", .path = "", .query = ""},
      {.text = "//h:8/x", .authority = "h:8", .path = "/x"},
      {.text = "?page=2", .path = "", .query = "page=2"},
      {.text = "#top", .path = "", .fragment = "top"},
      {.text = "/login?next=http://o/x", .path = "/login", .query = "next=http://o/x"},
      {.text = "a/b:c", .path = "a/b:c"},
      {.text = "file:///etc/passwd", .scheme = "file", .authority = "", .path = "/etc/passwd"},
      {.text = "mailto:x@y", .scheme = "mailto", .path = "x@y"},
      {.text = "1a:b", .path = "1a:b"},
      {.text = "", .path = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TIdURIReference ref = TIdURIReference::Split(c.text);
    EXPECT_EQ(ref.HasScheme, c.scheme != nullptr);
    EXPECT_EQ(ref.Scheme, c.scheme != nullptr ? c.scheme : "");
    EXPECT_EQ(ref.HasAuthority, c.authority != nullptr);
    EXPECT_EQ(ref.Authority, c.authority != nullptr ? c.authority : "");
    EXPECT_EQ(ref.Path, c.path);
    EXPECT_EQ(ref.HasQuery, c.query != nullptr);
    EXPECT_EQ(ref.Query, c.query != nullptr ? c.query : "");
    EXPECT_EQ(ref.HasFragment, c.fragment != nullptr);
    EXPECT_EQ(ref.Fragment, c.fragment != nullptr ? c.fragment : "");
    EXPECT_EQ(ref.Text(), c.text);
  }
}

TEST(TIdURIReferenceTest, RemoveDotSegments) {
  struct Case {
    const char* path{};
    const char* expected{};
  } const cases[] = {
      {"/a/b/c/./../../g", "/a/g"},  // the two examples of section 5.2.4
      {"mid/content=5/../6", "mid/6"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"../x", "x"},
      {"./x", "x"},
      {".", ""},
      {"..", ""},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a//b/../c", "/a//c"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RemoveDotSegments(c.path), c.expected);
  }
}

TEST(TIdURIReferenceTest, ResolvesTheExamplesOfSection54) {
  const TIdURIReference base = TIdURIReference::Split("http://a/b/c/d;p?q");
  struct Case {
    const char* reference{};
    const char* target{};
  } const cases[] = {
      // 5.4.1 normal examples
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // 5.4.2 abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // the strict reading
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(ResolveReference(base, TIdURIReference::Split(c.reference)).Text(), c.target);
  }
  // A base with an authority and an empty path merges below "/".
  EXPECT_EQ(ResolveReference(TIdURIReference::Split("http://h"), TIdURIReference::Split("x")).Text(),
            "http://h/x");
}

TEST(TIdURIReferenceTest, EncodeTargetText) {
  struct Case {
    const char* name{};
    std::string text{};
    const char* encoded{};
  } const cases[] = {
      {.name = "plain", .text = "/a/b.txt", .encoded = "/a/b.txt"},
      {.name = "blank", .text = "/my file", .encoded = "/my%20file"},
      {.name = "tab and DEL", .text = "a\tb\x7f", .encoded = "a%09b%7F"},
      {.name = "8-bit bytes", .text = "/caf\xc3\xa9", .encoded = "/caf%C3%A9"},
      {.name = "an escape stays", .text = "/a%20b%2f", .encoded = "/a%20b%2f"},
      {.name = "a lone percent", .text = "100%", .encoded = "100%25"},
      {.name = "percent before one hex digit", .text = "%4", .encoded = "%254"},
      {.name = "percent before a non-hex digit", .text = "%zz", .encoded = "%25zz"},
      {.name = "reserved characters stay", .text = "a=b&c+d;e:f@g!$'()*,~/?",
       .encoded = "a=b&c+d;e:f@g!$'()*,~/?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeTargetText(c.text), c.encoded);
  }
}

TEST(URIText, StripTakesBlanksAndControlBytesFromTheEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string stripped;
  } const cases[] = {
      {.name = "blanks", .text = "  http://h/x ", .stripped = "http://h/x"},
      {.name = "tab, CR, LF and NUL", .text = std::string("\t\r\nhttp://h/x\0\x1f", 16),
       .stripped = "http://h/x"},
      {.name = "inside stays", .text = " http://h/a b\tc ", .stripped = "http://h/a b\tc"},
      {.name = "8-bit bytes stay", .text = "\xc3\xbc ", .stripped = "\xc3\xbc"},
      {.name = "nothing but blanks", .text = " \x01 ", .stripped = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripURLText(c.text), c.stripped);
  }
}

TEST(URIText, PercentDecodeTakesValidEscapesOnly) {
  EXPECT_EQ(PercentDecode("me%40example.com"), "me@example.com");
  EXPECT_EQ(PercentDecode("p%40ss%3a%3A"), "p@ss::");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%4"), "%4");
  EXPECT_EQ(PercentDecode("%zz%2"), "%zz%2");
  EXPECT_EQ(PercentDecode("%25%41"), "%A");
  EXPECT_EQ(PercentDecode(""), "");
}
