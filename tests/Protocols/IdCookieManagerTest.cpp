/*
 * Checks which cookies a TIdCookieManager accepts from a server and which it puts into the
 * "Cookie" value for a URL. The tests feed it cookie texts together with the sending host, through
 * AddServerCookie or AddServerCookie2, then compare the header it builds or look into its store.
 * That store has two views, a flat collection and one list per domain, and several tests count
 * both because they must agree. Building a header also removes expired cookies, so a count taken
 * before it can differ from one taken after. Managers are local to their test, so no cookies carry
 * over between tests.
 */
#include "Protocols/IdCookieManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdSys.h"

using namespace quill;

namespace {

// Both dates lie far from the present, so whether a cookie has expired does not hang on how fast a
// test runs.
constexpr const char* kPast = "Thu, 01 Jan 1970 00:00:00 GMT";
constexpr const char* kFuture = "Fri, 01 Jan 2100 00:00:00 GMT";

// Whether the connection is secured is passed apart from the URL: the scheme in the text does not
// set it, and one case below asks for an http URL with secure = true.
std::string HeaderFor(TIdCookieManager& manager, const char* url, bool secure = false) {
  const TIdURI uri(url);
  return manager.CookieHeaderFor(uri, secure);
}

// The stored cookies of a domain, or null.
TIdCookieList* DomainList(TIdCookieManager& manager, const char* domain) {
  // This is the manager's own index, not a copy. The limits test changes a cookie through the
  // returned list and sees the manager act on it. The pointer is of no use once the manager is
  // gone.
  TIdCookieList& byDomain = manager.Cookies().ByDomain();
  const int32_t index = byDomain.IndexOf(domain);
  return index < 0 ? nullptr : byDomain.ListAt(index);
}

// Sums the per-domain lists, so a cookie that left the flat collection but stayed in a list, or
// the reverse, shows up as a difference from Cookies().Count().
int32_t StoredCount(TIdCookieManager& manager) {
  int32_t count = 0;
  TIdCookieList& byDomain = manager.Cookies().ByDomain();
  for (int32_t i = 0; i < byDomain.Count(); ++i) count += byDomain.ListAt(i)->Count();
  return count;
}

// ---------------------------------------------------------------------------------------------
// Storing

struct StoreCase {
  const char* name;
  const char* text;
  // The host that sent the cookie; a "domain" attribute is judged against it.
  const char* host;
  // When false, domain keeps its empty default and the loop does not read it.
  bool stored;
  const char* domain = "";  // the domain stored under, when stored
};

TEST(CookieManagerStore, DomainMustFitTheSendingHost) {
  const StoreCase cases[] = {
      {.name = "parent domain with dot", .text = "id=42; Path=/shop; Domain=.a.b; Secure",
       .host = "www.a.b", .stored = true, .domain = ".a.b"},
      {.name = "no domain takes the host", .text = "id=42", .host = "www.a.b", .stored = true,
       .domain = "www.a.b"},
      {.name = "parent domain without dot", .text = "id=42; Domain=a.b", .host = "www.a.b",
       .stored = true, .domain = "a.b"},
      {.name = "own host as domain", .text = "id=42; Domain=www.a.b", .host = "www.a.b",
       .stored = true, .domain = "www.a.b"},
      {.name = "unrelated domain", .text = "id=42; Domain=other.b", .host = "www.a.b",
       .stored = false},
      // The tail of a host is no domain of it without a dot boundary.
      {.name = "tail without dot boundary", .text = "id=42; Domain=a.b", .host = "www.xa.b",
       .stored = false},
      {.name = "lookalike host", .text = "id=42; Domain=example.com", .host = "evil-example.com",
       .stored = false},
      {.name = "child domain", .text = "id=42; Domain=sub.www.a.b", .host = "www.a.b",
       .stored = false},
      {.name = "public suffix", .text = "id=42; Domain=com", .host = "www.example.com",
       .stored = false},
      {.name = "public suffix with dot", .text = "id=42; Domain=.co.uk",
       .host = "shop.example.co.uk", .stored = false},
      {.name = "private public suffix", .text = "id=42; Domain=github.io",
       .host = "user.github.io", .stored = false},
      // A host-only cookie reaches no other site, so a public suffix host may keep one.
      {.name = "public suffix host without domain", .text = "id=42", .host = "github.io",
       .stored = true, .domain = "github.io"},
      {.name = "public suffix host naming itself", .text = "id=42; Domain=github.io",
       .host = "github.io", .stored = false},
      {.name = "registrable domain under a public suffix", .text = "id=42; Domain=example.co.uk",
       .host = "shop.example.co.uk", .stored = true, .domain = "example.co.uk"},
      {.name = "ip host without domain", .text = "id=42", .host = "10.0.0.1", .stored = true,
       .domain = "10.0.0.1"},
      {.name = "ip host with its own address", .text = "id=42; Domain=10.0.0.1",
       .host = "10.0.0.1", .stored = true, .domain = "10.0.0.1"},
      {.name = "ip host with part of its address", .text = "id=42; Domain=0.0.1",
       .host = "10.0.0.1", .stored = false},
      {.name = "ip host with a name", .text = "id=42; Domain=example.com", .host = "10.0.0.1",
       .stored = false},
      {.name = "localhost", .text = "id=42", .host = "localhost", .stored = true,
       .domain = "localhost"},
      {.name = "ipv6 host", .text = "id=42", .host = "::1", .stored = true, .domain = "::1"},
      {.name = "no host at all", .text = "id=42", .host = "", .stored = false},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, so that the expected count is exactly 0 or 1 whatever the
    // earlier cases stored.
    TIdCookieManager manager;
    manager.AddServerCookie(c.text, c.host);
    EXPECT_EQ(StoredCount(manager), c.stored ? 1 : 0);
    // A dropped cookie leaves nothing behind in the collection either.
    EXPECT_EQ(manager.Cookies().Count(), c.stored ? 1 : 0);
    if (c.stored) {
      TIdCookieList* list = DomainList(manager, c.domain);
      // The next lines go through the pointer, so a missing list has to end the test here instead
      // of crashing it.
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->Count(), 1);
      EXPECT_EQ(list->CookieAt(0)->CookieName(), "id");
      EXPECT_EQ(list->CookieAt(0)->CookieValue(), "42");
    }
  }
}

TEST(CookieManagerStore, StoredFieldsOfASetCookie) {
  TIdCookieManager manager;
  // No third argument is given and the Secure cookie is still stored, so the default counts as a
  // secured channel. With false there it would be dropped, as ASecureCookieNeedsASecuredChannel
  // shows.
  manager.AddServerCookie("id=42; Path=/shop; Domain=.a.b; Secure", "www.a.b");
  TIdCookieList* list = DomainList(manager, ".a.b");
  ASSERT_NE(list, nullptr);
  TIdCookieRFC2109* cookie = list->CookieAt(0);
  EXPECT_EQ(cookie->ClassName(), "TIdCookieRFC2109");
  EXPECT_EQ(cookie->Path(), "/shop");
  EXPECT_TRUE(cookie->Secure());

  manager.AddServerCookie2("v2=1; Version=1; Port=\"80,8080\"", "www.a.b");
  TIdCookieList* hostList = DomainList(manager, "www.a.b");
  ASSERT_NE(hostList, nullptr);
  // The list hands out the base type. The cast gives null unless AddServerCookie2 made the derived
  // class, which is the one asked for the ports here.
  auto* cookie2 = dynamic_cast<TIdCookieRFC2965*>(hostList->CookieAt(0));
  ASSERT_NE(cookie2, nullptr);
  EXPECT_EQ(cookie2->Ports(), (std::vector<int32_t>{80, 8080}));
}

// The second value replaces the first in place: both views still hold one cookie, and the header
// carries "id=43" once.
TEST(CookieManagerStore, SecondCookieOfTheSameNameUpdatesTheFirst) {
  TIdCookieManager manager;
  manager.AddServerCookie("id=42", "www.a.b");
  manager.AddServerCookie("id=43", "www.a.b");
  EXPECT_EQ(StoredCount(manager), 1);
  EXPECT_EQ(manager.Cookies().Count(), 1);
  EXPECT_EQ(DomainList(manager, "www.a.b")->CookieAt(0)->CookieValue(), "43");
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "id=43");
}

// A server's bad Set-Cookie2 must not fail the exchange that carried it.
TEST(CookieManagerStore, MalformedPortDropsTheCookieAndGoesOn) {
  TIdCookieManager manager;
  manager.AddServerCookie("keep=1", "www.a.b");
  // One bad entry spoils the whole cookie: 80 is a usable port, but "http" is not a number, so
  // nothing of the cookie is kept.
  EXPECT_NO_THROW(manager.AddServerCookie2("id=1; Version=1; Port=\"80,http\"", "www.a.b"));
  // The name matches a stored cookie, yet the bad port must stop the update before it touches the
  // old value; the header below still says keep=1.
  EXPECT_NO_THROW(manager.AddServerCookie2("keep=2; Port=\"x\"", "www.a.b"));
  EXPECT_EQ(manager.Cookies().Count(), 1);
  EXPECT_EQ(StoredCount(manager), 1);
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "keep=1");
  // The same cookie with a good port list is accepted, so the earlier failure left nothing behind
  // that blocks the name.
  manager.AddServerCookie2("id=1; Version=1; Port=\"80\"", "www.a.b");
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "keep=1; id=1");
}

// A control character in a name or value would come back in "Cookie", where a CR, LF or NUL
// makes the request writer refuse the request: one host could break every sibling host under a
// shared domain. Such a cookie is ignored; a tab is not a control character here.
TEST(CookieManagerStore, ControlCharactersInNameOrValueDropTheCookie) {
  // The text with the NUL needs its length, 18, spelled out: built from a plain literal, the
  // string would end at the NUL and hold only "id=a".
  const std::string texts[] = {
      std::string("id=a\rb; Domain=a.b"), std::string("id=a\0b; Domain=a.b", 18),
      std::string("i\x01d=1; Domain=a.b"), std::string("id=\x7F; Domain=a.b"),
      std::string("id=a\nb; Domain=a.b"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    TIdCookieManager manager;
    // The cookies come from x.a.b and the header is built for y.a.b, so the check is made on a
    // sibling host that sees them only through the shared domain.
    manager.AddServerCookie("keep=1; Domain=a.b", "x.a.b");
    manager.AddServerCookie(text, "x.a.b");
    // Both entry points must refuse the text, so the count stays at 1 after the two calls.
    manager.AddServerCookie2(text, "x.a.b");
    EXPECT_EQ(manager.Cookies().Count(), 1);
    EXPECT_EQ(HeaderFor(manager, "http://y.a.b/"), "keep=1");
  }
  // A separate manager for the opposite case: the tab passes through storing and comes out
  // unchanged in the header.
  TIdCookieManager manager;
  manager.AddServerCookie("id=a\tb", "www.a.b");
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "id=a\tb");
}

// ---------------------------------------------------------------------------------------------
// The "Cookie" value

TEST(CookieManagerHeader, OrderPathsAndSecurity) {
  // One manager serves all the cases below. No cookie here has an expiry date, so building one
  // header takes nothing away from the next.
  TIdCookieManager manager;
  manager.AddServerCookie("a=1", "www.a.b");
  manager.AddServerCookie("b=2", "www.a.b");
  manager.AddServerCookie("o=3; Path=/other", "www.a.b");
  manager.AddServerCookie("s=4; Secure", "www.a.b");
  manager.AddServerCookie("x=5; Path=/x/", "www.a.b");
  // For /x/y.html the compared directory is "/x/". The path "/x/" of the cookie x is a prefix of
  // that, but "/x/y.html" is longer than it, so file=6 is left out.
  manager.AddServerCookie("file=6; Path=/x/y.html", "www.a.b");
  // Neither the cookie with an empty value nor the one without "=" appears in any header expected
  // below.
  manager.AddServerCookie("empty=", "www.a.b");
  manager.AddServerCookie("flag", "www.a.b");

  // The header is compared as a whole, so a case fails on a wrong order or an extra cookie as well
  // as on a missing one.
  struct Case {
    const char* name;
    const char* url;
    bool secure;
    const char* header;
  };
  const Case cases[] = {
      {.name = "first stored first", .url = "http://www.a.b/", .secure = false,
       .header = "a=1; b=2"},
      // Only the directory part of the URL is compared, so a path naming the document is no
      // prefix of it.
      {.name = "directory", .url = "http://www.a.b/x/y.html", .secure = false,
       .header = "a=1; b=2; x=5"},
      {.name = "other path", .url = "http://www.a.b/other/page", .secure = false,
       .header = "a=1; b=2; o=3"},
      {.name = "paths are case-sensitive", .url = "http://www.a.b/Other/page", .secure = false,
       .header = "a=1; b=2"},
      {.name = "secure connection", .url = "http://www.a.b/", .secure = true,
       .header = "a=1; b=2; s=4"},
      {.name = "host in capitals", .url = "http://WWW.A.B/", .secure = false,
       .header = "a=1; b=2"},
      // Cookies without a "domain" attribute are host-only (RFC 6265 section 5.4).
      {.name = "subdomain of the host", .url = "http://m.www.a.b/", .secure = false,
       .header = ""},
      {.name = "parent of the host", .url = "http://a.b/", .secure = false, .header = ""},
      {.name = "unrelated host", .url = "http://other.b/", .secure = false, .header = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderFor(manager, c.url, c.secure), c.header);
  }
}

TEST(CookieManagerHeader, DomainsComeOutInReverseOrder) {
  TIdCookieManager manager;
  manager.AddServerCookie("first=1; Domain=a.b", "www.a.b");
  manager.AddServerCookie("second=2", "www.a.b");
  manager.AddServerCookie("third=3; Domain=.a.b", "www.a.b");
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "third=3; second=2; first=1");
  EXPECT_EQ(HeaderFor(manager, "http://a.b/"), "third=3; first=1");
}

// A host-only cookie goes to its host alone, also when that host is a public suffix: the sites
// under it never see it; a cookie for a domain goes to the hosts within it.
TEST(CookieManagerHeader, HostOnlyCookiesGoToTheirHostAlone) {
  TIdCookieManager manager;
  manager.AddServerCookie("suffix=1", "github.io");
  manager.AddServerCookie("own=2", "user.github.io");
  manager.AddServerCookie("site=3; Domain=user.github.io", "user.github.io");
  struct Case {
    const char* url;
    const char* header;
  };
  const Case cases[] = {
      {"http://github.io/", "suffix=1"},
      {"http://GitHub.IO/", "suffix=1"},
      {"http://user.github.io/", "own=2; site=3"},
      {"http://www.user.github.io/", "site=3"},
      {"http://other.github.io/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HeaderFor(manager, c.url), c.header);
  }
  // An update keeps the cookie host-only.
  manager.AddServerCookie("suffix=4", "github.io");
  EXPECT_EQ(HeaderFor(manager, "http://github.io/"), "suffix=4");
  // If the update had turned suffix=4 into a domain cookie, it would appear here, as
  // user.github.io lies under github.io.
  EXPECT_EQ(HeaderFor(manager, "http://user.github.io/"), "own=2; site=3");
}

// A domain's cookies go only to hosts in that domain: never to a host that merely contains or ends
// with its text.
TEST(CookieManagerHeader, CookiesStayWithinTheirDomain) {
  TIdCookieManager manager;
  manager.AddServerCookie("site=1; Domain=example.com", "www.example.com");
  manager.AddServerCookie("ip=2", "10.0.0.1");
  struct Case {
    const char* url;
    const char* header;
  };
  const Case cases[] = {
      {"http://example.com/", "site=1"},
      {"http://www.example.com/", "site=1"},
      {"http://deep.www.example.com/", "site=1"},
      {"http://evil-example.com/", ""},
      {"http://notexample.com/", ""},
      {"http://example.com.evil.net/", ""},
      {"http://www.example.community/", ""},
      {"http://10.0.0.1/", "ip=2"},
      {"http://110.0.0.1/", ""},
      {"http://10.0.0.10/", ""},
      {"http://[::1]/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HeaderFor(manager, c.url), c.header);
  }
}

// ---------------------------------------------------------------------------------------------
// Expiry

TEST(CookieManagerExpiry, ExpiredCookiesAreRemovedBeforeTheHeaderIsBuilt) {
  TIdCookieManager manager;
  manager.AddServerCookie("live=1", "www.a.b");
  manager.AddServerCookie(std::string("dated=2; expires=") + kFuture, "www.a.b");
  manager.AddServerCookie(std::string("gone=3; expires=") + kPast, "www.a.b");
  // A date that is no date is ignored: the cookie lives for the session.
  manager.AddServerCookie("bad=4; expires=never", "www.a.b");
  // The expired cookie still counts here: storing it did not remove it. The header call below
  // does, which brings the count from 4 to 3, so the order of these checks matters.
  EXPECT_EQ(manager.Cookies().Count(), 4);
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "live=1; dated=2; bad=4");
  EXPECT_EQ(manager.Cookies().Count(), 3);
  EXPECT_EQ(StoredCount(manager), 3);
}

// The usual way for a server to delete its cookie: the same name, empty, dated in the past.
TEST(CookieManagerExpiry, ServerCanExpireItsCookie) {
  const char* const deletions[] = {
      "id=; expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/",
      "id=x; expires=Thu, 01 Jan 1970 00:00:00 GMT",
      "id=; Max-Age=0",
      "id=x; Max-Age=0",
      "id=x; Max-Age=-1",
      // Max-Age counts over a date ahead.
      "id=x; Max-Age=0; expires=Fri, 01 Jan 2100 00:00:00 GMT",
      "id=x; expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=0",
  };
  for (const char* deletion : deletions) {
    SCOPED_TRACE(deletion);
    TIdCookieManager manager;
    manager.AddServerCookie(std::string("id=1; expires=") + kFuture, "www.a.b");
    manager.AddServerCookie("other=2", "www.a.b");
    // Shows that id was being sent before the deletion, so its absence afterwards can only come
    // from the deletion text.
    ASSERT_EQ(HeaderFor(manager, "http://www.a.b/"), "id=1; other=2");
    // The first text carries Path=/ though the cookie was stored without a path, and it must still
    // reach that same cookie. The date ahead from the first store must not survive the update
    // either.
    manager.AddServerCookie(deletion, "www.a.b");
    EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "other=2");
  }
}

TEST(CookieManagerExpiry, MaxAgeGivesAnExpiryDateAhead) {
  TIdCookieManager manager;
  manager.AddServerCookie("id=1; Max-Age=60", "www.a.b");
  // Read before any header is built, straight from the store, to see the date that Max-Age was
  // turned into.
  TIdCookieRFC2109* cookie = DomainList(manager, "www.a.b")->CookieAt(0);
  // Max-Age alone does not change the flavour of a cookie that came through AddServerCookie.
  EXPECT_EQ(cookie->Flavor(), cfNetscape);
  // Expires() is a GMT text and Now() is local time, so the text is converted first; comparing
  // them unconverted would be off by the zone's offset. Only a date ahead is required, not exactly
  // 60 seconds.
  EXPECT_GT(GmtTextToLocalTime(cookie->Expires()), Now());
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "id=1");
}

// ---------------------------------------------------------------------------------------------
// Events

TEST(CookieManagerEvents, OnNewCookieDecides) {
  TIdCookieManager manager;
  std::vector<std::string> seen;
  manager.OnNewCookie = [&](TObject* sender, TIdCookieRFC2109* cookie, bool& accept) {
    EXPECT_EQ(sender, &manager);
    // The domain is already filled in when the handler runs: a cookie without a "domain" attribute
    // shows the sending host.
    seen.push_back(cookie->CookieName() + "@" + cookie->Domain());
    accept = cookie->CookieName() != "refused";
  };
  manager.AddServerCookie("kept=1", "www.a.b");
  manager.AddServerCookie("refused=1", "www.a.b");
  manager.AddServerCookie("foreign=1; Domain=other.b", "www.a.b");  // never offered
  // The foreign cookie is missing from the list, so the domain check comes before the event and a
  // handler cannot let such a cookie in.
  EXPECT_EQ(seen, (std::vector<std::string>{"kept@www.a.b", "refused@www.a.b"}));
  EXPECT_EQ(manager.Cookies().Count(), 1);
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "kept=1");
}

TEST(CookieManagerEvents, RefusedUpdateLeavesTheStoredCookie) {
  TIdCookieManager manager;
  manager.AddServerCookie("id=1", "www.a.b");
  // Set only after id=1 is stored, so the handler refuses the update alone. The new value must not
  // be written before the answer is known.
  manager.OnNewCookie = [](TObject*, TIdCookieRFC2109*, bool& accept) { accept = false; };
  manager.AddServerCookie("id=2", "www.a.b");
  EXPECT_EQ(HeaderFor(manager, "http://www.a.b/"), "id=1");
  EXPECT_EQ(manager.Cookies().Count(), 1);
}

TEST(CookieManagerEvents, OnNewCookieThatThrowsLeavesNoCookieBehind) {
  TIdCookieManager manager;
  manager.OnNewCookie = [](TObject*, TIdCookieRFC2109*, bool&) {
    throw EIdException("application failure");
  };
  // The handler's exception reaches the caller, unlike a malformed port, which is swallowed. The
  // new cookie must be gone from the collection by then.
  EXPECT_THROW(manager.AddServerCookie("id=1", "www.a.b"), EIdException);
  EXPECT_EQ(manager.Cookies().Count(), 0);
}

TEST(CookieManagerEvents, OnDestroySeesTheLiveCookies) {
  int32_t calls = 0;
  // Starts at -1, so a handler that was not called cannot be taken for one that saw no cookies.
  int32_t cookiesSeen = -1;
  {
    TIdCookieManager manager;
    manager.AddServerCookie("live=1", "www.a.b");
    manager.AddServerCookie(std::string("gone=1; expires=") + kPast, "www.a.b");
    manager.OnDestroy = [&](TObject* sender, TIdCookies* cookies) {
      EXPECT_EQ(sender, &manager);
      ++calls;
      cookiesSeen = cookies->Count();
    };
  }
  EXPECT_EQ(calls, 1);
  // Two cookies were stored and no header was built, so the expired one is removed during
  // destruction, before the handler is called.
  EXPECT_EQ(cookiesSeen, 1);
}

// The owner frees an owned manager, and its cookies with it.
TEST(CookieManagerEvents, OwnedByAComponent) {
  auto owner = std::make_unique<TComponent>();
  // The owner holds the manager and this pointer only borrows it, so it must not be used after
  // owner.reset() below.
  TIdCookieManager* manager = owner->CreateOwned<TIdCookieManager>();
  manager->AddServerCookie("id=1", "www.a.b");
  bool destroyed = false;
  manager->OnDestroy = [&](TObject*, TIdCookies*) { destroyed = true; };
  owner.reset();
  EXPECT_TRUE(destroyed);
}

// ---------------------------------------------------------------------------------------------
// Threads

// Writers store, replace and expire cookies while readers build "Cookie" values. Run under
// ThreadSanitizer in CI.
TEST(CookieManagerThreads, ReadersAndWritersAtOnce) {
  TIdCookieManager manager;
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 300;
  // Set by the reader threads and checked after they are joined; it is atomic because several may
  // write it at once.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, as the loop changes w while the thread runs. The
    // other captures are references, which hold because all threads are joined before the test
    // ends.
    threads.emplace_back([&, w] {
      const std::string host = "w" + std::to_string(w) + ".a.b";
      for (int i = 0; i < kRounds; ++i) {
        // Ten names are used in turn, so each round after the tenth replaces a stored value.
        manager.AddServerCookie("n" + std::to_string(i % 10) + "=" + std::to_string(i), host);
        // All writers update this one cookie of the parent domain, so which value ends up last
        // depends on scheduling. The check below therefore looks for the name only.
        manager.AddServerCookie(std::string("shared=") + std::to_string(i) + "; Domain=a.b",
                                host);
        manager.AddServerCookie(std::string("old=1; expires=") + kPast, host);
        manager.AddServerCookie2("v2=" + std::to_string(i) + "; Port=\"80,x\"", host);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const TIdURI uri("http://w" + std::to_string(r % kWriters) + ".a.b/");
      for (int i = 0; i < kRounds; ++i) {
        const std::string header = manager.CookieHeaderFor(uri, false);
        // The expired cookie may sit in the store between two calls, but no header may show it,
        // even when a writer adds it at the same moment.
        if (header.find("old=") != std::string::npos) failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());

  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    const std::string url = "http://w" + std::to_string(w) + ".a.b/";
    const std::string header = HeaderFor(manager, url.c_str());
    // The last value of every name survives; the expired and malformed cookies do not.
    for (int n = 0; n < 10; ++n) {
      // With 300 rounds the last ten values are 290 to 299, so n3 ends as 293. This holds only
      // while kRounds is a multiple of 10.
      const std::string expected =
          "n" + std::to_string(n) + "=" + std::to_string(kRounds - 10 + n);
      EXPECT_NE(header.find(expected), std::string::npos) << header;
    }
    EXPECT_NE(header.find("shared="), std::string::npos);
    EXPECT_EQ(header.find("old="), std::string::npos);
    EXPECT_EQ(header.find("v2="), std::string::npos);
  }
  // 10 names per writer host and one shared cookie for the parent domain.
  EXPECT_EQ(manager.Cookies().Count(), kWriters * 10 + 1);
}

}  // namespace

TEST(CookieManagerStore, ASecureCookieNeedsASecuredChannel) {
  TIdCookieManager manager;
  // The last argument says whether the cookie arrived over a secured channel. Over a plain one,
  // only the cookie without Secure is kept.
  manager.AddServerCookie("planted=1; Secure", "www.a.b", false);
  manager.AddServerCookie("plain=2", "www.a.b", false);
  manager.AddServerCookie2("planted2=3; Secure", "www.a.b", false);
  // Asked for with secure = true, so a stored Secure cookie would show. Its absence means it was
  // dropped on arrival and not just held back from the header.
  EXPECT_EQ(HeaderFor(manager, "https://www.a.b/", true), "plain=2");
  manager.AddServerCookie("kept=4; Secure", "www.a.b", true);
  EXPECT_EQ(HeaderFor(manager, "https://www.a.b/", true), "plain=2; kept=4");
}

TEST(CookieManagerLimits, ADomainAndTheStoreKeepTheirNewestCookies) {
  TIdCookieManager manager;
  const int32_t perDomain = TIdCookieManager::kMaxCookiesPerDomain;
  // Five more than the limit: c0 to c4 are pushed out and c5 becomes the oldest one left.
  for (int32_t i = 0; i < perDomain + 5; ++i) {
    manager.AddServerCookie("c" + std::to_string(i) + "=v", "www.a.b");
  }
  TIdCookieList* list = DomainList(manager, "www.a.b");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), perDomain);
  // The five oldest gave way.
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(list->IndexOf("c" + std::to_string(i)), -1);
  EXPECT_GE(list->IndexOf("c5"), 0);
  EXPECT_GE(list->IndexOf("c" + std::to_string(perDomain + 4)), 0);

  // An update keeps the cookie's place among the oldest; an expired cookie goes before it.
  manager.AddServerCookie("c5=updated", "www.a.b");
  // Expires a cookie from the middle of a full list. Adding late=1 then takes the place of c30 and
  // spares c5, although c5 is older.
  list->CookieAt(list->IndexOf("c30"))->SetExpires(kPast);
  manager.AddServerCookie("late=1", "www.a.b");
  EXPECT_EQ(list->IndexOf("c30"), -1);
  EXPECT_GE(list->IndexOf("c5"), 0);
  manager.AddServerCookie("later=1", "www.a.b");
  // With no expired cookie left, age decides again. The update did not make c5 any younger, so it
  // is the next to go.
  EXPECT_EQ(list->IndexOf("c5"), -1);
  EXPECT_EQ(list->Count(), perDomain);
  EXPECT_EQ(manager.Cookies().Count(), perDomain);

  // The whole store: across many domains, the oldest cookies go first.
  TIdCookieManager wide;
  // The two extra domains bring 80 cookies too many, exactly those of h0 and h1. A limit of 400,
  // for example, gives 12 domains and 480 cookies. This works out only if the limit is a multiple
  // of 40 and a domain may hold 40.
  const int32_t domains = TIdCookieManager::kMaxCookies / 40 + 2;
  for (int32_t d = 0; d < domains; ++d) {
    for (int32_t i = 0; i < 40; ++i) {
      wide.AddServerCookie("n" + std::to_string(i) + "=v", "h" + std::to_string(d) + ".a.b");
    }
  }
  EXPECT_EQ(StoredCount(wide), TIdCookieManager::kMaxCookies);
  EXPECT_EQ(wide.Cookies().Count(), TIdCookieManager::kMaxCookies);
  // The list of an emptied domain stays in the index; DomainList would give null if it were
  // removed, and this line goes straight through the pointer.
  EXPECT_EQ(DomainList(wide, "h0.a.b")->Count(), 0);
  EXPECT_EQ(DomainList(wide, "h1.a.b")->Count(), 0);
  EXPECT_EQ(DomainList(wide, ("h" + std::to_string(domains - 1) + ".a.b").c_str())->Count(), 40);
}

TEST(CookieManagerLimits, LargeCookiesAreDroppedAndTheHeaderStaysWithin8KiB) {
  TIdCookieManager manager;
  // One byte is left for the name "a", so name and value together meet the limit exactly; the "="
  // is not counted.
  const std::string fits(TIdCookieManager::kMaxCookieSize - 1, 'x');
  manager.AddServerCookie("a=" + fits, "www.a.b");        // name and value: 4096 bytes
  manager.AddServerCookie("b=" + fits + "x", "www.a.b");  // 4097: dropped
  EXPECT_GE(DomainList(manager, "www.a.b")->IndexOf("a"), 0);
  EXPECT_EQ(DomainList(manager, "www.a.b")->IndexOf("b"), -1);

  // Twenty cookies of 4000 bytes: the header keeps what fits in 8 KiB.
  TIdCookieManager big;
  for (int i = 0; i < 20; ++i) {
    big.AddServerCookie("k" + std::to_string(i) + "=" + std::string(4000, 'v'), "www.a.b");
  }
  // Stored last and small enough to fit after two large cookies. It shows that a cookie too big
  // for the header is skipped and the search for others goes on.
  big.AddServerCookie("small=1", "www.a.b");
  const std::string header = HeaderFor(big, "http://www.a.b/");
  EXPECT_LE(header.size(), static_cast<size_t>(TIdCookieManager::kMaxCookieHeaderSize));
  // "k0=" and its value take 4003 bytes, and "; k1=" with its value 4005, which makes 8008.
  // Another 4005 for k2 would pass 8192, but the 9 bytes of "; small=1" still fit, for 8017 in
  // all.
  EXPECT_EQ(header.rfind("k0=", 0), 0u);
  EXPECT_NE(header.find("; k1="), std::string::npos);
  EXPECT_EQ(header.find("k2="), std::string::npos);
  EXPECT_TRUE(header.ends_with("; small=1"));
}
