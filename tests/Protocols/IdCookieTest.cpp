/*
 * Exercises cookie handling from single rules up to the whole collection. Scope checks decide
 * whether a domain fits a host; then come the parse of cookie texts into fields, the texts written
 * back, and copying between the cookie classes. The collection tests share a fixture in which a
 * cookie passes two stages: adding puts it in the collection, and StoreCookie files it in an index
 * by domain and name, which deletion has to keep in step. Tests of relative ages run on the real
 * clock, so they compare with times taken around the call and not with fixed values.
 */
#include "Protocols/IdCookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocols/IdGlobalProtocols.h"
#include "System/IdException.h"
#include "System/IdSys.h"

using namespace quill;

namespace {

// Date values count in days, so a difference times this gives seconds, and seconds divided by it
// give days: 60 / 86400 is about 0.00069, one minute.
constexpr double kSecondsPerDay = 86400.0;

// ---------------------------------------------------------------------------------------------
// Scope

TEST(CookieScope, DomainMatch) {
  struct Case {
    const char* host;
    const char* domain;
    bool matches;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", ".example.com", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"a.b.example.com", "example.com", true},
      {"WWW.Example.COM", "example.com", true},
      {"www.example.com", "EXAMPLE.com", true},
      // No dot boundary, no match: the tail or substring of another site's name is not its domain.
      {"evil-example.com", "example.com", false},
      {"evilexample.com", ".example.com", false},
      {"www.xa.b", "a.b", false},
      {"example.com.evil.net", "example.com", false},
      {"example.com", "www.example.com", false},
      {"com", "example.com", false},
      {"other.org", "example.com", false},
      // Empty domains match nothing, not even an empty host.
      {"example.com", "", false},
      {"example.com", ".", false},
      {"", "", false},
      // IP addresses match only themselves.
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "0.0.1", false},
      {"10.0.0.1", ".0.0.1", false},
      {"110.0.0.1", "10.0.0.1", false},
      {"x.10.0.0.1", "10.0.0.1", false},
      {"::1", "::1", true},
      {"fe80::1", "::1", false},
      {"127.1", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.domain);
    // The host goes first here, while IsCookieDomainAcceptable below takes the domain first. Both
    // are plain texts, so swapped arguments would still compile.
    EXPECT_EQ(CookieDomainMatches(c.host, c.domain), c.matches);
  }
}

TEST(CookieScope, PublicSuffixesComeFromTheSystemList) {
  struct Case {
    const char* domain;
    bool isSuffix;
  };
  // The answers rest on list data and not on counting dots: "co.uk" and "github.io" are suffixes,
  // but "a.b", with just as many labels, is not. Changed list data can therefore change a result
  // here without any change to the code.
  const Case cases[] = {
      {"com", true},          {".com", true},          {"COM", true},
      {"co.uk", true},        {".co.uk", true},        {"uk", true},
      {"github.io", true},    // private section
      {"x.bd", true},         // under the wildcard rule "*.bd"
      {"example.com", false}, {"example.co.uk", false}, {"user.github.io", false},
      {"a.b", false},         {"localhost", false},     {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(IsPublicSuffix(c.domain), c.isSuffix);
  }
}

TEST(CookieScope, AcceptableDomains) {
  struct Case {
    const char* domain;
    const char* host;
    bool acceptable;
  };
  // A domain has to pass more than the match against the host. "localhost" does end "x.localhost"
  // at a dot, yet it is refused, because a single label the list does not know is accepted from
  // the host of exactly that name and from no host below it.
  const Case cases[] = {
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {"www.example.com", "www.example.com", true},
      {".a.b", "www.a.b", true},
      {"a.b", "www.xa.b", false},
      {"example.com", "evil-example.com", false},
      {"other.b", "www.a.b", false},
      // Public suffixes are refused, also when the host is one.
      {"com", "www.example.com", false},
      {".com", "www.example.com", false},
      {"co.uk", "www.example.co.uk", false},
      {"example.co.uk", "www.example.co.uk", true},
      {"github.io", "user.github.io", false},
      {"github.io", "github.io", false},
      {"user.github.io", "www.user.github.io", true},
      // A top-level name the list does not know is the host's own name only.
      {"b", "www.a.b", false},
      {"localhost", "localhost", true},
      {"localhost", "x.localhost", false},
      {"intranet", "intranet", true},
      // IP hosts: the address itself only.
      {"10.0.0.1", "10.0.0.1", true},
      {"0.0.1", "10.0.0.1", false},
      {"::1", "::1", true},
      {"", "www.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " from " + c.host);
    EXPECT_EQ(IsCookieDomainAcceptable(c.domain, c.host), c.acceptable);
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseCase {
  const char* name;
  const char* text;
  // The defaults from here on are what a cookie shows when its text lacks the attribute, so a row
  // names just the fields in which it differs. The path is the one text that does not default to
  // empty: it falls back to "/".
  const char* cookieName = "";
  const char* value = "";
  const char* path = "/";
  const char* domain = "";
  const char* expires = "";
  bool secure = false;
  // -1 stands for "no Max-Age given". It has to stay distinct from 0, which means that the cookie
  // expires at once.
  int64_t maxAge = -1;
  const char* version = "";
  const char* comment = "";
  // The flavour follows from the text: a readable "expires" date turns it into cfRFC2109. Version,
  // Comment or Max-Age alone leave it at cfNetscape.
  TIdCookieFlavor flavor = cfNetscape;
};

TEST(CookieParse, SetCookieAttributes) {
  // The name ends at the first equals sign, so "id=a=b" gives the value "a=b". A piece without an
  // equals sign, such as "flag", gives neither name nor value, and a Max-Age that is no number
  // counts as absent.
  const ParseCase cases[] = {
      {.name = "name and value only", .text = "id=42", .cookieName = "id", .value = "42"},
      {.name = "every Netscape attribute",
       .text = "id=42; Path=/shop; Domain=.a.b; Secure",
       .cookieName = "id", .value = "42", .path = "/shop", .domain = ".a.b", .secure = true},
      {.name = "attribute names in any case", .text = "id=42; pAtH=/x; DOMAIN=a.b; secure",
       .cookieName = "id", .value = "42", .path = "/x", .domain = "a.b", .secure = true},
      {.name = "quoted path", .text = "id=1; path=\"/q\"", .cookieName = "id", .value = "1",
       .path = "/q"},
      {.name = "empty path", .text = "id=1; path=", .cookieName = "id", .value = "1",
       .path = "/"},
      {.name = "first of a repeated attribute", .text = "id=1; path=/a; path=/b",
       .cookieName = "id", .value = "1", .path = "/a"},
      {.name = "value holding equals", .text = "id=a=b; path=/", .cookieName = "id",
       .value = "a=b"},
      {.name = "blanks around pieces", .text = "  id=1 ;   path=/p  ;  ", .cookieName = "id",
       .value = "1", .path = "/p"},
      {.name = "flag alone", .text = "flag"},
      {.name = "empty value", .text = "id=; path=/", .cookieName = "id"},
      {.name = "version and comment", .text = "id=1; Version=1; Comment=hello",
       .cookieName = "id", .value = "1", .version = "1", .comment = "hello"},
      {.name = "expires keeps its text and the RFC 2109 flavour",
       .text = "id=1; expires=Sun, 06 Nov 1994 08:49:37 GMT", .cookieName = "id", .value = "1",
       .expires = "Sun, 06 Nov 1994 08:49:37 GMT", .flavor = cfRFC2109},
      {.name = "max-age without expires", .text = "id=1; Max-Age=abc", .cookieName = "id",
       .value = "1"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIdCookieRFC2109 cookie;
    cookie.SetCookieText(c.text);
    // The source text comes back exactly as passed in, outer blanks included, although the fields
    // below are trimmed.
    EXPECT_EQ(cookie.SourceText(), c.text);
    EXPECT_EQ(cookie.CookieName(), c.cookieName);
    EXPECT_EQ(cookie.CookieValue(), c.value);
    EXPECT_EQ(cookie.Path(), c.path);
    EXPECT_EQ(cookie.Domain(), c.domain);
    EXPECT_EQ(cookie.Expires(), c.expires);
    EXPECT_EQ(cookie.Secure(), c.secure);
    // The row with a date skips this check; how a date and the age work together is the subject of
    // the next test.
    if (c.expires[0] == '\0') {
      EXPECT_EQ(cookie.MaxAge(), c.maxAge);
    }
    EXPECT_EQ(cookie.Version(), c.version);
    EXPECT_EQ(cookie.Comment(), c.comment);
    EXPECT_EQ(cookie.Flavor(), c.flavor);
  }
}

TEST(CookieParse, ExpiresInEachDateFormGivesMaxAgeToThatDate) {
  const char* const dates[] = {
      "Fri, 01 Jan 2100 00:00:00 GMT",
      "Friday, 01-Jan-2100 00:00:00 GMT",
      "Fri Jan  1 00:00:00 2100",
      "Sun, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994",
  };
  for (const char* date : dates) {
    SCOPED_TRACE(date);
    TIdCookieRFC2109 cookie;
    // The seconds left shrink as the clock runs, so this first reading is the upper bound and the
    // later one the lower. For the 1994 dates both are negative, and the age has to follow them
    // below zero and not stop at 0.
    const double before = (GmtTextToLocalTime(date) - Now()) * kSecondsPerDay;
    cookie.SetCookieText(std::string("id=1; expires=") + date);
    const double after = (GmtTextToLocalTime(date) - Now()) * kSecondsPerDay;
    // The date keeps the form it came in; it is not rewritten into one standard form.
    EXPECT_EQ(cookie.Expires(), date);
    EXPECT_EQ(cookie.Flavor(), cfRFC2109);
    // MaxAge is read as -1 from the absent "Max-Age" after the date was applied.
    EXPECT_EQ(cookie.MaxAge(), -1);
    // ApplyExpiry itself derives the seconds from now to the date.
    cookie.ApplyExpiry(date);
    // ApplyExpiry runs after both readings and yields whole seconds. The extra second on each side
    // covers the rounding and the short time since the second reading.
    EXPECT_LE(static_cast<double>(cookie.MaxAge()), before + 1);
    EXPECT_GE(static_cast<double>(cookie.MaxAge()), after - 1);
  }
}

TEST(CookieParse, MaxAgeWithoutExpiresBecomesAnExpiryDate) {
  TIdCookieRFC2109 cookie;
  const TDateTime before = NowUTC();
  cookie.SetCookieText("id=1; Max-Age=60");
  const TDateTime after = NowUTC();
  EXPECT_EQ(cookie.Flavor(), cfNetscape);
  // The date text holds whole seconds. If the clock passes a full second during the parse, the
  // result equals the later text and no longer the earlier one, so either is accepted.
  const std::string low = HttpDateText(before + 60 / kSecondsPerDay);
  const std::string high = HttpDateText(after + 60 / kSecondsPerDay);
  EXPECT_TRUE(cookie.Expires() == low || cookie.Expires() == high) << cookie.Expires();
  // The range allows two seconds to be lost to rounding and elapsed time; demanding exactly 60
  // would make the test depend on when in a second it runs.
  EXPECT_GE(cookie.MaxAge(), 58);
  EXPECT_LE(cookie.MaxAge(), 60);
  // As a Netscape cookie it now carries "expires" in its text.
  EXPECT_NE(cookie.CookieText().find("expires=" + cookie.Expires()), std::string::npos);
}

// Zero or a negative number both delete: "-1" must not read as "no Max-Age", which would keep
// the cookie for ever.
TEST(CookieParse, MaxAgeOfZeroOrBelowExpiresAtOnce) {
  // The last text puts the lowest 32-bit number between blanks. It has to end up as 0 like the
  // others, so the number is trimmed, read in full and then raised to zero.
  for (const char* text : {"id=1; Max-Age=0", "id=1; Max-Age=-1", "id=1; Max-Age=-5",
                           "id=1; Max-Age= -2147483648 "}) {
    SCOPED_TRACE(text);
    TIdCookieRFC2109 cookie;
    const TDateTime before = Now();
    cookie.SetCookieText(text);
    EXPECT_EQ(cookie.MaxAge(), 0);
    EXPECT_EQ(cookie.Flavor(), cfNetscape);
    ASSERT_FALSE(cookie.Expires().empty());
    // The expiry must lie before the moment taken ahead of the parse, so that a comparison made
    // straight away already finds the cookie expired. The second bound shows that the date is
    // derived from the current time and is not some fixed date long past.
    EXPECT_LT(GmtTextToLocalTime(cookie.Expires()), before);
    EXPECT_GT(GmtTextToLocalTime(cookie.Expires()), before - 3 / kSecondsPerDay);
  }
}

// RFC 6265 section 5.3: of "Max-Age" and "Expires", the Max-Age counts, in either order.
TEST(CookieParse, MaxAgeTakesPrecedenceOverExpires) {
  struct Case {
    const char* text;
    // An age of 0 or below is expected one second in the past, hence -1 in those rows although
    // maxAge is 0.
    double fromNow;  // seconds from now to the expiry the cookie gets
    int64_t maxAge;
  };
  const Case cases[] = {
      {"id=1; Max-Age=0; expires=Fri, 01 Jan 2100 00:00:00 GMT", -1, 0},
      {"id=1; expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=-1", -1, 0},
      {"id=1; Max-Age=-1; expires=Sun, 06 Nov 1994 08:49:37 GMT", -1, 0},
      {"id=1; Max-Age=60; expires=Thu, 01 Jan 1970 00:00:00 GMT", 60, 60},
      {"id=1; expires=Fri, 01 Jan 2100 00:00:00 GMT; max-age=3600", 3600, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TIdCookieRFC2109 cookie;
    const TDateTime before = Now();
    cookie.SetCookieText(c.text);
    const TDateTime after = Now();
    EXPECT_EQ(cookie.MaxAge(), c.maxAge);
    // A date in the text sets the flavour even when Max-Age overrules its value. With Max-Age
    // alone the flavour would stay cfNetscape, as the tests above show.
    EXPECT_EQ(cookie.Flavor(), cfRFC2109) << "the cookie came with a date";
    const TDateTime expiry = GmtTextToLocalTime(cookie.Expires());
    // Whole-second date texts may fall a little short but must not run ahead, so the slack is on
    // the lower side. For an age of 60 the expiry has to lie from 58 seconds after the first
    // reading to 60 seconds after the second.
    EXPECT_GE(expiry, before + (c.fromNow - 2) / kSecondsPerDay) << cookie.Expires();
    EXPECT_LE(expiry, after + c.fromNow / kSecondsPerDay) << cookie.Expires();
  }
}

// RFC 6265 section 5.2.1: a date the client cannot read is ignored, so the cookie lives for the
// session instead of counting as long expired.
TEST(CookieParse, UnparseableExpiresIsIgnored) {
  for (const char* text : {"id=1; expires=someday", "id=1; expires=31 Foo 2100 00:00:00 GMT",
                           "id=1; expires=0"}) {
    SCOPED_TRACE(text);
    TIdCookieRFC2109 cookie;
    cookie.SetCookieText(text);
    // An empty date together with an age of -1 is the state of a session cookie, the same as if
    // the attribute had not been sent.
    EXPECT_EQ(cookie.Expires(), "");
    EXPECT_EQ(cookie.MaxAge(), -1);
    EXPECT_EQ(cookie.Flavor(), cfNetscape);
    EXPECT_FALSE(cookie.ExpiredAt(Now()));
  }
  // A date set by hand that is no date does not expire either.
  TIdCookieRFC2109 cookie;
  // SetExpires does not go through the parse, so ExpiredAt has to deal with unreadable text
  // itself. GmtTextToLocalTime turns such text into little more than day 0, and a plain comparison
  // with now would call the cookie expired.
  cookie.SetExpires("never");
  EXPECT_FALSE(cookie.ExpiredAt(Now()));
  cookie.SetExpires("Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_TRUE(cookie.ExpiredAt(Now()));
}

TEST(CookieParse, SameTextTwiceDoesNothing) {
  TIdCookieRFC2109 cookie;
  cookie.SetCookieText("id=1; path=/a");
  cookie.SetPath("/changed");
  // Passing the text the cookie already holds skips the parse, so a field changed by hand in
  // between survives. A caller who wants the fields reset has to pass a different text, as the
  // next call does.
  cookie.SetCookieText("id=1; path=/a");
  EXPECT_EQ(cookie.Path(), "/changed");
  cookie.SetCookieText("id=2; path=/a");
  EXPECT_EQ(cookie.Path(), "/a");
  EXPECT_EQ(cookie.CookieValue(), "2");
}

TEST(CookieParse, SetCookie2Attributes) {
  struct Case {
    const char* name;
    const char* text;
    // The result is {80} when Port is missing or its quoted list is empty. A value without a quote
    // at both ends gives no ports at all: an unquoted 8080 yields neither 8080 nor the default 80.
    std::vector<int32_t> ports;
    bool discard = false;
    const char* commentURL = "";
  };
  const Case cases[] = {
      {.name = "no port", .text = "id=1; Version=1", .ports = {80}},
      {.name = "port list", .text = "id=1; Port=\"80,8080\"", .ports = {80, 8080}},
      {.name = "port list with blanks", .text = "id=1; Port=\"80, 8080 ,9000\"",
       .ports = {80, 8080, 9000}},
      {.name = "one port", .text = "id=1; Port=\"8080\"", .ports = {8080}},
      {.name = "empty list", .text = "id=1; Port=\"\"", .ports = {80}},
      {.name = "unquoted port leaves the ports", .text = "id=1; Port=8080", .ports = {}},
      {.name = "quote at one end only", .text = "id=1; Port=\"8080", .ports = {}},
      {.name = "lone quote", .text = "id=1; Port=\"", .ports = {}},
      {.name = "discard and comment URL",
       .text = "id=1; Discard; CommentURL=http://h/why; Port=\"81\"", .ports = {81},
       .discard = true, .commentURL = "http://h/why"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdCookieRFC2965 cookie;
    // Construction already sets this flavour, so it is checked before any text is parsed.
    EXPECT_EQ(cookie.Flavor(), cfRFC2965);
    cookie.SetCookieText(c.text);
    EXPECT_EQ(cookie.CookieName(), "id");
    EXPECT_EQ(cookie.Ports(), c.ports);
    EXPECT_EQ(cookie.Discard(), c.discard);
    EXPECT_EQ(cookie.CommentURL(), c.commentURL);
  }
}

TEST(CookieParse, PortItemThatIsNoNumberFailsTheParse) {
  TIdCookieRFC2965 cookie;
  // One bad item fails the whole call, even though the 80 before it is a valid port; the list is
  // not cut down to its readable items.
  EXPECT_THROW(cookie.SetCookieText("id=1; Port=\"80,http\""), EConvertError);
}

TEST(CookieParse, SetPortAtGrowsByOneAndRefusesGaps) {
  TIdCookieRFC2965 cookie;
  cookie.SetPortAt(0, 80);
  cookie.SetPortAt(1, 81);
  cookie.SetPortAt(0, 8080);
  EXPECT_EQ(cookie.Ports(), (std::vector<int32_t>{8080, 81}));
  // With two ports held, index 2 would still append. 3 is thus the first index that would leave a
  // gap, and -1 is the one just below the range.
  for (int32_t index : {-1, 3, 100}) {
    SCOPED_TRACE(index);
    try {
      cookie.SetPortAt(index, 1);
      // Reached when SetPortAt does not throw. The try block stands in place of EXPECT_THROW
      // because the message is checked as well.
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), "Index out of range.");
    }
  }
  EXPECT_EQ(cookie.Ports(), (std::vector<int32_t>{8080, 81}));
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(CookieText, ByClassAndFlavour) {
  struct Case {
    const char* name;
    const char* text;
    bool rfc2109;
    const char* cookieText;
  };
  // The written order is fixed and does not follow the source: "version=1; comment=c" comes out as
  // "comment=c; version=1". A path is written even if the text had none, and an empty value takes
  // the name out with it.
  const Case cases[] = {
      {.name = "netscape", .text = "id=1; path=/p; domain=a.b; secure", .rfc2109 = false,
       .cookieText = "id=1; path=/p; domain=a.b; secure"},
      {.name = "netscape with expires",
       .text = "id=1; expires=Sun, 06 Nov 1994 08:49:37 GMT", .rfc2109 = false,
       .cookieText = "id=1; path=/; expires=Sun, 06 Nov 1994 08:49:37 GMT"},
      {.name = "rfc2109 leaves expires out",
       .text = "id=1; expires=Sun, 06 Nov 1994 08:49:37 GMT; version=1; comment=c",
       .rfc2109 = true, .cookieText = "id=1; path=/; comment=c; version=1"},
      {.name = "empty value drops the pair", .text = "id=; domain=a.b", .rfc2109 = false,
       .cookieText = "path=/; domain=a.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdNetscapeCookie netscape;
    TIdCookieRFC2109 rfc2109;
    // The reference binds to the chosen object itself, with no copy cut down to the base class, so
    // the calls below show how the actual class behaves. That is why the same date appears in one
    // text and is left out of the other.
    TIdNetscapeCookie& cookie = c.rfc2109 ? rfc2109 : netscape;
    cookie.SetCookieText(c.text);
    EXPECT_EQ(cookie.CookieText(), c.cookieText);
    EXPECT_EQ(cookie.ServerCookie(), c.cookieText);
  }
}

TEST(CookieText, MaxAgeIsWrittenWhenThereIsNoExpires) {
  TIdCookieRFC2109 cookie;
  cookie.SetCookieName("id");
  cookie.SetCookieValue("1");
  cookie.SetPath("/");
  cookie.SetMaxAge(30);
  EXPECT_EQ(cookie.CookieText(), "id=1; path=/; max-age=30");
  // A date takes "max-age" out of the text, and the date is not written either, so the pair and
  // the path are all that remain.
  cookie.SetExpires("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cookie.CookieText(), "id=1; path=/");
  EXPECT_EQ(cookie.ClientCookie(), "id=1");
}

// ---------------------------------------------------------------------------------------------
// Assign

TEST(CookieAssign, CopiesFieldsAndFlavour) {
  TIdCookieRFC2965 source;
  source.SetCookieText("id=7; path=/p; domain=a.b; secure; version=1; comment=c; Port=\"81\"");
  // Set by hand after the parse, so that the flavour expected of the copies is known whatever the
  // parse left behind.
  source.SetFlavor(cfRFC2965);
  TIdCookieRFC2965 copy;
  copy.Assign(source);
  EXPECT_EQ(copy.CookieName(), "id");
  EXPECT_EQ(copy.CookieValue(), "7");
  EXPECT_EQ(copy.Path(), "/p");
  EXPECT_EQ(copy.Domain(), "a.b");
  EXPECT_TRUE(copy.Secure());
  EXPECT_EQ(copy.Version(), "1");
  EXPECT_EQ(copy.Comment(), "c");
  EXPECT_EQ(copy.Ports(), std::vector<int32_t>{81});
  EXPECT_EQ(copy.Flavor(), cfRFC2965);

  TIdNetscapeCookie netscape;
  // A base class object accepts a cookie of a derived class and takes over the shared fields and
  // even its flavour. The opposite direction is ignored, as the last test of this group shows.
  netscape.Assign(source);
  EXPECT_EQ(netscape.CookieName(), "id");
  EXPECT_EQ(netscape.Flavor(), cfRFC2965);
}

// An update that empties the value or moves the expiry must arrive whole: re-reading the cookie's
// own text would lose the name of an empty cookie and the date of an RFC 2109 one.
TEST(CookieAssign, KeepsNameOfEmptyValueAndExpiryDate) {
  TIdCookieRFC2109 stored;
  stored.SetCookieText("id=42; path=/shop");
  TIdCookieRFC2109 update;
  update.SetCookieText("id=; path=/shop; expires=Thu, 01 Jan 1970 00:00:00 GMT");
  // The case depends on this flavour: the update's own text would be just "path=/shop", without
  // the name and without the date. With another flavour the date could survive a re-read and the
  // test would prove less.
  ASSERT_EQ(update.Flavor(), cfRFC2109);
  stored.Assign(update);
  EXPECT_EQ(stored.CookieName(), "id");
  EXPECT_EQ(stored.CookieValue(), "");
  EXPECT_EQ(stored.Path(), "/shop");
  EXPECT_EQ(stored.Expires(), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(CookieAssign, OtherSourcesChangeNothing) {
  TIdCookieRFC2109 cookie;
  cookie.SetCookieText("id=1");
  TIdNetscapeCookie netscape;
  netscape.SetCookieText("other=2");
  TStringList list;
  // Neither call throws. A source that is not at least an RFC 2109 cookie is passed over silently,
  // so a caller gets no sign that nothing was copied.
  cookie.Assign(netscape);
  cookie.Assign(list);
  EXPECT_EQ(cookie.CookieName(), "id");
  EXPECT_EQ(cookie.CookieValue(), "1");
}

// ---------------------------------------------------------------------------------------------
// The collection and its index

class CookiesTest : public ::testing::Test {
 protected:
  // Puts a cookie into the collection but not into the index; a test has to call StoreCookie for
  // that. The domain is set after the text so that it holds whatever the text says. The collection
  // keeps the cookie, and callers just borrow the pointer.
  TIdCookieRFC2109* Add(const char* text, const char* domain) {
    TIdCookieRFC2109* cookie = cookies.AddRFC2109Cookie();
    cookie->SetCookieText(text);
    cookie->SetDomain(domain);
    return cookie;
  }
  // Null means that no cookie was ever stored for the domain, whereas a domain whose cookies are
  // all gone still gives a list with a count of 0. Tests that use the result unchecked have stored
  // a cookie there first.
  TIdCookieList* DomainList(const char* domain) {
    const int32_t index = cookies.ByDomain().IndexOf(domain);
    return index < 0 ? nullptr : cookies.ByDomain().ListAt(index);
  }

  TIdCookies cookies;
};

TEST_F(CookiesTest, StoreIndexesByDomainAndName) {
  TIdCookieRFC2109* a = Add("a=1", "www.a.b");
  TIdCookieRFC2965* b = cookies.AddRFC2965Cookie();
  b->SetCookieText("b=2");
  b->SetDomain("WWW.A.B");
  EXPECT_EQ(cookies.Count(), 2);
  // Adding alone leaves the index empty; the entries appear with the StoreCookie calls that
  // follow.
  EXPECT_EQ(cookies.ByDomain().Count(), 0);
  cookies.StoreCookie(a);
  cookies.StoreCookie(b);
  ASSERT_EQ(cookies.ByDomain().Count(), 1);
  TIdCookieList* list = DomainList("www.a.b");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Strings(0), "a");
  EXPECT_EQ(list->CookieAt(0), a);
  EXPECT_EQ(list->CookieAt(1), b);
}

TEST_F(CookiesTest, SameDomainAndNameUpdatesTheStoredCookie) {
  TIdCookieRFC2109* first = Add("id=42; path=/a", "www.a.b");
  cookies.StoreCookie(first);
  // The name matches without regard to case, so the stored object takes over the new values and
  // keeps its address. The cookie passed in leaves the collection, which is why no pointer to it
  // is kept here.
  cookies.StoreCookie(Add("ID=43; path=/b", "www.a.b"));
  EXPECT_EQ(cookies.Count(), 1);
  TIdCookieList* list = DomainList("www.a.b");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->CookieAt(0), first);
  EXPECT_EQ(first->CookieValue(), "43");
  EXPECT_EQ(first->Path(), "/b");
}

TEST_F(CookiesTest, DestroyingAStoredCookieRemovesItsEntry) {
  TIdCookieRFC2109* a = Add("a=1", "www.a.b");
  TIdCookieRFC2109* b = Add("b=2", "www.a.b");
  cookies.StoreCookie(a);
  cookies.StoreCookie(b);
  // Deleting the object directly is allowed: the cookie takes itself out of both the collection
  // and the index, so neither is left with a dangling pointer.
  delete a;
  TIdCookieList* list = DomainList("www.a.b");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->CookieAt(0), b);
  EXPECT_EQ(cookies.Count(), 1);
  // An emptied domain list stays.
  cookies.Delete(0);
  EXPECT_EQ(DomainList("www.a.b")->Count(), 0);
  EXPECT_EQ(cookies.ByDomain().Count(), 1);
}

// A cookie that was never stored must not take the stored cookie of the same name with it.
TEST_F(CookiesTest, DestroyingAnUnstoredCookieLeavesTheStoredOne) {
  TIdCookieRFC2109* stored = Add("id=1", "www.a.b");
  cookies.StoreCookie(stored);
  // Domain and name equal those of the stored cookie, so a removal that searched by name would hit
  // the wrong entry. It has to compare the object itself.
  delete Add("id=evil", "www.a.b");
  TIdCookieList* list = DomainList("www.a.b");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->CookieAt(0), stored);
}

TEST_F(CookiesTest, DiscardTakesTheCookieOut) {
  cookies.StoreCookie(Add("id=1", "www.a.b"));
  // Unlike StoreCookie, this does not update the stored cookie of the same name: its value stays
  // "1".
  cookies.DiscardCookie(Add("id=2", "www.a.b"));
  EXPECT_EQ(cookies.Count(), 1);
  EXPECT_EQ(DomainList("www.a.b")->CookieAt(0)->CookieValue(), "1");
}

TEST_F(CookiesTest, LockByDomainIsReentrantForTheWriter) {
  cookies.StoreCookie(Add("id=1", "www.a.b"));
  TIdCookieList& byDomain = cookies.LockByDomain(lkWrite);
  EXPECT_EQ(&byDomain, &cookies.ByDomain());
  // Destroying a cookie takes the lock for writing again.
  cookies.Delete(0);
  // Reading is allowed while the same thread still holds the write lock. The count of 1 is the
  // emptied domain list, which outlives its cookie. Each unlock names the kind it releases,
  // innermost first.
  TIdCookieList& again = cookies.LockByDomain(lkRead);
  EXPECT_EQ(again.Count(), 1);
  cookies.UnlockByDomain(lkRead);
  cookies.UnlockByDomain(lkWrite);

  cookies.LockByDomain(lkRead);
  cookies.LockByDomain(lkRead);
  cookies.UnlockByDomain(lkRead);
  cookies.UnlockByDomain(lkRead);
}

TEST_F(CookiesTest, ClearingTheCollectionEmptiesTheIndex) {
  cookies.StoreCookie(Add("a=1", "x.a.b"));
  cookies.StoreCookie(Add("b=1", "y.a.b"));
  cookies.Clear();
  // The domain lists themselves stay, which is why the results can be used without a null check.
  EXPECT_EQ(DomainList("x.a.b")->Count(), 0);
  EXPECT_EQ(DomainList("y.a.b")->Count(), 0);
}

}  // namespace
