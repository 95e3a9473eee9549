/*
 * Checks the sets of header fields behind an HTTP message: the entity fields, the request and
 * response sets that extend them, and the proxy settings. Data moves two ways: ApplyHeaders turns
 * fields into header lines, and ParseHeaders turns the lines in AllHeaders into fields, while
 * ResetFields and Assign decide what is cleared and what is copied. Fields do not follow the lines
 * by themselves, so ParseHeaders has to run again after the lines change. The tests fill one side,
 * make the call and compare the other side, and they share nothing but helpers and constants.
 */
#include "Protocols/IdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdGlobalProtocols.h"
#include "System/IdSys.h"

using namespace quill;

namespace {

// Copies the list into a vector, so that one comparison covers the number, the order and the text
// of the lines and a failure prints them all.
std::vector<std::string> Lines(const TStrings& list) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  return lines;
}

// Replaces what the list held, so one set can be given several heads in turn. Nothing is parsed
// here: the fields stay as they were until ParseHeaders is called.
void SetLines(TStrings& list, const std::vector<std::string>& lines) {
  list.Clear();
  for (const std::string& line : lines) list.Add(line);
}

// 1994-11-06 08:49:37, the date of the RFC examples.
TDateTime ExampleDate() { return EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0); }
// ApplyHeaders writes a field holding ExampleDate() as this text, with no shift for the time zone.
// Parsing the text is different: it gives local time, which is ExampleDate() plus UtcOffset().
constexpr const char* kExampleDateText = "Sun, 06 Nov 1994 08:49:37 GMT";

// A TDateTime counts in days, so a second is 1/86400 of its unit.
constexpr double kSecond = 1.0 / 86400.0;

// A scheme whose value the test chooses, to tell a preset Authenticator from a made one.
class TFixedAuthentication : public TIdAuthentication {
 public:
  explicit TFixedAuthentication(std::string value) : value_(std::move(value)) {}
  TIdAuthNext DecideNext() override { return anFail; }
  // The same text at each call, whatever user name and password the header set holds, so a test
  // can see which scheme wrote the Authorization line. An empty text stands for a scheme with
  // nothing to send.
  std::string AuthorizationValue() override { return value_; }
  bool KeepAliveNeeded() const override { return false; }

 private:
  std::string value_;
};

// ---------------------------------------------------------------------------------------------
// Creation and reset

TEST(HeaderSetCreation, EntityFieldsStartAtTheirResetValues) {
  TIdEntityHeaderInfo entity;
  // A length of 0 is a valid length, so "unknown" needs a value of its own, -1.
  EXPECT_EQ(entity.ContentLength(), -1);
  EXPECT_FALSE(entity.ContentLengthKnown());
  EXPECT_FALSE(entity.ContentLengthConflict());
  // The range fields use 0 for unknown, unlike the length above, which is why the Known flags are
  // checked as well.
  EXPECT_EQ(entity.ContentRangeStart(), 0);
  EXPECT_EQ(entity.ContentRangeEnd(), 0);
  EXPECT_EQ(entity.ContentRangeInstanceLength(), 0);
  EXPECT_FALSE(entity.ContentRangeKnown());
  EXPECT_FALSE(entity.InstanceLengthKnown());
  EXPECT_EQ(entity.ContentType(), "");
  EXPECT_EQ(entity.Date(), 0);
  EXPECT_EQ(entity.Expires(), 0);
  EXPECT_EQ(entity.LastModified(), 0);
  EXPECT_EQ(entity.AllHeaders().Count(), 0);
  EXPECT_EQ(entity.AllHeaders().FoldWidth(), 1024);
  EXPECT_EQ(entity.CustomHeaders().FoldWidth(), 78);
}

TEST(HeaderSetCreation, RequestAndResponseDefaults) {
  TIdRequestHeaderInfo request;
  EXPECT_EQ(request.Accept(), "text/html, */*");
  EXPECT_EQ(request.UserAgent(), "Mozilla/3.0 (compatible; Quill Library)");
  EXPECT_FALSE(request.BasicAuthentication());
  // No scheme exists until one is set or ApplyHeaders makes one for the Basic flag.
  EXPECT_EQ(request.Authenticator(), nullptr);
  EXPECT_EQ(request.ContentLength(), -1);

  TIdResponseHeaderInfo response;
  // A response set starts as "text/html", where a plain entity set starts empty. Code that reads
  // the field before a head was parsed sees this default and not a value from the server.
  EXPECT_EQ(response.ContentType(), "text/html");
  EXPECT_EQ(response.WWWAuthenticate().Count(), 0);
  EXPECT_EQ(response.ProxyAuthenticate().Count(), 0);
  EXPECT_EQ(response.ContentLength(), -1);

  TIdProxyConnectionInfo proxy;
  EXPECT_EQ(proxy.ProxyPort(), 0);
  EXPECT_EQ(proxy.ProxyServer(), "");
  EXPECT_FALSE(proxy.BasicAuthentication());
  EXPECT_EQ(proxy.Authenticator(), nullptr);
}

TEST(HeaderSetReset, RequestRestoresDefaultsAndKeepsWhatIsNotReset) {
  // The values set first are those ResetFields must clear or return to their defaults; those after
  // the remark below must survive it. A caller that uses one request set for several requests has
  // to clear the second group itself, the user name, password, referer and cache fields among
  // them.
  TIdRequestHeaderInfo request;
  request.SetAccept("a/b");
  request.SetAcceptCharSet("utf-8");
  request.SetUserAgent("agent");
  request.SetRange("0-9");
  request.SetBasicAuthentication(true);
  request.SetContentType("text/plain");
  request.SetContentLength(5);
  request.SetDate(ExampleDate());
  request.AllHeaders().Add("X: 1");
  // Not reset:
  request.SetHost("h");
  request.SetReferer("r");
  request.SetUsername("u");
  request.SetPassword("p");
  request.SetFrom("f");
  request.SetAcceptEncoding("gzip");
  request.SetAcceptLanguage("en");
  request.SetProxyConnection("keep-alive");
  request.SetCacheControl("no-cache");
  request.SetPragma("no-cache");
  request.CustomHeaders().Add("X-Custom: 1");
  request.SetAuthenticator(std::make_unique<TFixedAuthentication>("v"));

  request.ResetFields();

  EXPECT_EQ(request.Accept(), "text/html, */*");
  EXPECT_EQ(request.AcceptCharSet(), "");
  EXPECT_EQ(request.UserAgent(), "Mozilla/3.0 (compatible; Quill Library)");
  EXPECT_EQ(request.Range(), "");
  EXPECT_FALSE(request.BasicAuthentication());
  EXPECT_EQ(request.ContentType(), "");
  EXPECT_EQ(request.ContentLength(), -1);
  EXPECT_FALSE(request.ContentLengthKnown());
  EXPECT_EQ(request.Date(), 0);
  // The lines made or read for one message are dropped, while CustomHeaders, which the caller
  // filled, is kept and goes out again with the next ApplyHeaders.
  EXPECT_EQ(request.AllHeaders().Count(), 0);

  EXPECT_EQ(request.Host(), "h");
  EXPECT_EQ(request.Referer(), "r");
  EXPECT_EQ(request.Username(), "u");
  EXPECT_EQ(request.Password(), "p");
  EXPECT_EQ(request.From(), "f");
  EXPECT_EQ(request.AcceptEncoding(), "gzip");
  EXPECT_EQ(request.AcceptLanguage(), "en");
  EXPECT_EQ(request.ProxyConnection(), "keep-alive");
  EXPECT_EQ(request.CacheControl(), "no-cache");
  EXPECT_EQ(request.Pragma(), "no-cache");
  EXPECT_EQ(Lines(request.CustomHeaders()), std::vector<std::string>{"X-Custom: 1"});
  // The scheme outlives the reset although the Basic flag does not. As a scheme alone is enough
  // for ApplyHeaders, the next request still carries an Authorization line; setting another scheme
  // changes that.
  EXPECT_NE(request.Authenticator(), nullptr);
}

TEST(HeaderSetReset, ResponseResetsToTextHtmlAndEmptiesChallenges) {
  TIdResponseHeaderInfo response;
  response.SetContentType("image/png");
  response.SetAcceptRanges("bytes");
  response.SetLocation("/x");
  response.SetServer("s");
  response.SetProxyConnection("close");
  response.WWWAuthenticate().Add("Basic realm=\"a\"");
  response.ProxyAuthenticate().Add("Basic realm=\"b\"");

  response.ResetFields();

  // A reset returns to the default and not to an empty text. Only ParseHeaders on a head without a
  // "Content-Type" leaves the field empty.
  EXPECT_EQ(response.ContentType(), "text/html");
  EXPECT_EQ(response.AcceptRanges(), "");
  EXPECT_EQ(response.Location(), "");
  EXPECT_EQ(response.Server(), "");
  // Proxy-Connection is not part of the reset, here as in the request set.
  EXPECT_EQ(response.ProxyConnection(), "close");
  // Challenges left over from an earlier answer would otherwise be taken for those of the next
  // one.
  EXPECT_EQ(response.WWWAuthenticate().Count(), 0);
  EXPECT_EQ(response.ProxyAuthenticate().Count(), 0);
}

TEST(HeaderSetReset, ProxyResetKeepsAuthenticatorAndBasicFlag) {
  TIdProxyConnectionInfo proxy;
  proxy.SetProxyServer("p");
  proxy.SetProxyPort(3128);
  proxy.SetProxyUsername("u");
  proxy.SetProxyPassword("pw");
  proxy.SetBasicAuthentication(true);
  proxy.SetAuthenticator(std::make_unique<TFixedAuthentication>("v"));
  // Clears the address and the credentials but keeps the scheme and the flag. This differs in two
  // ways from its neighbours: the reset of a request clears its Basic flag, and setting another
  // server or port by hand drops the scheme.
  proxy.ResetFields();
  EXPECT_EQ(proxy.ProxyServer(), "");
  EXPECT_EQ(proxy.ProxyPort(), 0);
  EXPECT_EQ(proxy.ProxyUsername(), "");
  EXPECT_EQ(proxy.ProxyPassword(), "");
  EXPECT_TRUE(proxy.BasicAuthentication());
  EXPECT_NE(proxy.Authenticator(), nullptr);
}

// The known flag follows from the value: 0 and above count as known, -1 does not, and a length
// beyond 32 bits (5 times 2^32, or 21474836480) is known like any other.
TEST(HeaderSetFields, SettingContentLengthSetsKnown) {
  TIdEntityHeaderInfo entity;
  entity.SetContentLength(0);
  EXPECT_TRUE(entity.ContentLengthKnown());
  entity.SetContentLength(-1);
  EXPECT_FALSE(entity.ContentLengthKnown());
  entity.SetContentLength(int64_t{5} << 32);
  EXPECT_TRUE(entity.ContentLengthKnown());
}

TEST(HeaderSetFields, AssigningListsCopiesTheirLines) {
  TStringList lines;
  SetLines(lines, {"A: 1", "B: 2"});
  TIdResponseHeaderInfo response;
  response.SetCustomHeaders(lines);
  response.SetWWWAuthenticate(lines);
  response.SetProxyAuthenticate(lines);
  // Emptying the source shows that the sets took copies of the lines and did not keep a reference
  // to the list.
  lines.Clear();
  EXPECT_EQ(Lines(response.CustomHeaders()), (std::vector<std::string>{"A: 1", "B: 2"}));
  EXPECT_EQ(Lines(response.WWWAuthenticate()), (std::vector<std::string>{"A: 1", "B: 2"}));
  EXPECT_EQ(Lines(response.ProxyAuthenticate()), (std::vector<std::string>{"A: 1", "B: 2"}));
}

// ---------------------------------------------------------------------------------------------
// ApplyHeaders

TEST(HeaderSetApply, RequestWritesEveryLineInItsFixedOrder) {
  TIdRequestHeaderInfo request;
  request.SetConnection("keep-alive");
  request.SetContentVersion("1");
  request.SetContentEncoding("gzip");
  request.SetContentLanguage("en");
  request.SetContentType("text/plain");
  request.SetContentLength(12);
  request.SetCacheControl("no-cache");
  request.SetDate(ExampleDate());
  // One day more in a TDateTime, so Sunday the 6th becomes Monday the 7th at the same time of day.
  request.SetExpires(ExampleDate() + 1);
  request.SetPragma("no-cache");
  request.CustomHeaders().Add("X-Custom: yes");
  request.SetProxyConnection("keep-alive");
  request.SetHost("example.com");
  request.SetAccept("*/*");
  request.SetAcceptCharSet("utf-8");
  request.SetAcceptEncoding("identity");
  request.SetAcceptLanguage("de");
  request.SetFrom("me@example.com");
  request.SetReferer("http://example.com/");
  request.SetUserAgent("agent/1");
  request.SetRange("0-99");
  request.SetLastModified(ExampleDate());
  request.SetAuthenticator(std::make_unique<TFixedAuthentication>("Scheme token"));

  request.ApplyHeaders();

  // Connection and the entity fields come first, then the custom lines, then the fields of the
  // request, with Authorization last. Two fields change on the way: the range "0-99" gets the
  // prefix "bytes=", and LastModified goes out as "If-Modified-Since". The whole list is compared,
  // so a new line or another place for an old one has to be entered here.
  const std::vector<std::string> expected = {
      "Connection: keep-alive",
      "Content-Version: 1",
      "Content-Encoding: gzip",
      "Content-Language: en",
      "Content-Type: text/plain",
      "Content-Length: 12",
      "Cache-control: no-cache",
      std::string("Date: ") + kExampleDateText,
      "Expires: Mon, 07 Nov 1994 08:49:37 GMT",
      "Pragma: no-cache",
      "X-Custom: yes",
      "Proxy-Connection: keep-alive",
      "Host: example.com",
      "Accept: */*",
      "Accept-Charset: utf-8",
      "Accept-Encoding: identity",
      "Accept-Language: de",
      "From: me@example.com",
      "Referer: http://example.com/",
      "User-Agent: agent/1",
      "Range: bytes=0-99",
      std::string("If-Modified-Since: ") + kExampleDateText,
      "Authorization: Scheme token",
  };
  EXPECT_EQ(Lines(request.AllHeaders()), expected);
}

TEST(HeaderSetApply, DefaultRequestCarriesHostAcceptAndUserAgent) {
  TIdRequestHeaderInfo request;
  request.SetHost("h");
  request.ApplyHeaders();
  // Fields that are empty or unknown write no line, not even one with an empty value.
  EXPECT_EQ(Lines(request.AllHeaders()),
            (std::vector<std::string>{"Host: h", "Accept: text/html, */*",
                                      "User-Agent: Mozilla/3.0 (compatible; Quill Library)"}));
}

TEST(HeaderSetApply, ApplyingTwiceGivesTheSameLines) {
  TIdRequestHeaderInfo request;
  request.SetHost("h");
  request.CustomHeaders().Add("X: 1");
  request.ApplyHeaders();
  const std::vector<std::string> first = Lines(request.AllHeaders());
  // The second run must not build on the lines of the first: a list that was only added to would
  // carry "X: 1" and the other lines twice.
  request.ApplyHeaders();
  EXPECT_EQ(Lines(request.AllHeaders()), first);
}

TEST(HeaderSetApply, ContentLengthZeroIsSentAndMinusOneIsNot) {
  struct Case {
    const char* name;
    int64_t length;
    const char* line;  // null: no line
  };
  // Zero has to be written, since it tells the server that the body is empty, while -1 means that
  // no length is known. 3000000000 is above 2147483647, the largest signed 32-bit value, and shows
  // that the length is not narrowed on its way into the text.
  const Case cases[] = {
      {.name = "zero", .length = 0, .line = "Content-Length: 0"},
      {.name = "unknown", .length = -1, .line = nullptr},
      {.name = "beyond 32 bits", .length = int64_t{3000000000}, .line = "Content-Length: 3000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdRequestHeaderInfo request;
    request.SetContentLength(c.length);
    request.ApplyHeaders();
    const int32_t index = request.AllHeaders().IndexOfHeader("Content-Length");
    if (c.line == nullptr) {
      EXPECT_EQ(index, -1);
    } else {
      // Asserts instead of expecting, because index goes into Strings next and -1 is no valid
      // index.
      ASSERT_GE(index, 0);
      EXPECT_EQ(request.AllHeaders().Strings(index), c.line);
    }
  }
}

TEST(HeaderSetApply, FieldReplacesCustomLineOfTheSameNameInPlace) {
  TIdRequestHeaderInfo request;
  // Custom lines enter the list before the request fields. The User-Agent field then finds a line
  // of its own name in second place and overwrites it there, while Accept finds none and is added
  // at the end. Host is empty and writes nothing.
  SetLines(request.CustomHeaders(), {"X-A: 1", "User-Agent: X", "X-B: 2"});
  request.ApplyHeaders();
  EXPECT_EQ(Lines(request.AllHeaders()),
            (std::vector<std::string>{"X-A: 1",
                                      "User-Agent: Mozilla/3.0 (compatible; Quill Library)",
                                      "X-B: 2", "Accept: text/html, */*"}));

  // With the field empty the custom line goes out as it is.
  request.SetUserAgent("");
  request.ApplyHeaders();
  EXPECT_EQ(request.AllHeaders().ValueOf("User-Agent"), "X");
}

TEST(HeaderSetApply, BasicCredentialsAreMadeOnceAndKept) {
  TIdRequestHeaderInfo request;
  request.SetUsername("user");
  request.SetPassword("pass");
  request.SetBasicAuthentication(true);
  // With the flag set and no scheme present, this call makes the Basic scheme from the current
  // user name and password and stores it in the set, as the checks below show.
  request.ApplyHeaders();
  EXPECT_EQ(request.AllHeaders().ValueOf("Authorization"), "Basic dXNlcjpwYXNz");
  ASSERT_NE(request.Authenticator(), nullptr);
  EXPECT_EQ(request.Authenticator()->ClassName(), "TIdBasicAuthentication");

  // The scheme object keeps the credentials it was given first.
  request.SetUsername("other");
  // The stored scheme is used again and the new user name is not looked at. To send other
  // credentials, the scheme itself has to be replaced.
  request.ApplyHeaders();
  EXPECT_EQ(request.AllHeaders().ValueOf("Authorization"), "Basic dXNlcjpwYXNz");
  // The first line with this name is also the last line of the list, so the second run left
  // exactly one Authorization line and left it at the end.
  EXPECT_EQ(request.AllHeaders().IndexOfHeader("Authorization"),
            request.AllHeaders().Count() - 1);
}

TEST(HeaderSetApply, PresetAuthenticatorWinsOverBasicFlag) {
  TIdRequestHeaderInfo request;
  request.SetBasicAuthentication(true);
  request.SetUsername("user");
  request.SetAuthenticator(std::make_unique<TFixedAuthentication>("Custom x"));
  // A scheme is present, so the flag and the user name play no part and no Basic scheme is made.
  request.ApplyHeaders();
  EXPECT_EQ(request.AllHeaders().ValueOf("Authorization"), "Custom x");

  // An empty value writes no line.
  request.SetAuthenticator(std::make_unique<TFixedAuthentication>(""));
  request.ApplyHeaders();
  // The flag is still set, yet an empty value from the scheme does not fall back to Basic
  // credentials.
  EXPECT_EQ(request.AllHeaders().IndexOfHeader("Authorization"), -1);
}

TEST(HeaderSetApply, NoAuthorizationWithoutSchemeOrFlag) {
  TIdRequestHeaderInfo request;
  request.SetUsername("user");
  request.SetPassword("pass");
  // A user name and a password alone send nothing. Credentials leave the client only after the
  // caller has set the flag or a scheme.
  request.ApplyHeaders();
  EXPECT_EQ(request.AllHeaders().IndexOfHeader("Authorization"), -1);
  EXPECT_EQ(request.Authenticator(), nullptr);
}

TEST(HeaderSetApply, ResponseContentRange) {
  struct Case {
    const char* name;
    int64_t start;
    int64_t end;
    int64_t length;
    const char* value;  // null: no line
  };
  const Case cases[] = {
      {.name = "range and length", .start = 100, .end = 199, .length = 1000,
       .value = "bytes 100-199/1000"},
      {.name = "unknown length", .start = 0, .end = 99, .length = 0, .value = "bytes 0-99/*"},
      {.name = "unknown range", .start = 0, .end = 0, .length = 1000, .value = "bytes */1000"},
      {.name = "beyond 32 bits", .start = int64_t{4000000000}, .end = int64_t{4000000099},
       .length = int64_t{5000000000}, .value = "bytes 4000000000-4000000099/5000000000"},
      {.name = "neither", .start = 5, .end = 0, .length = 0, .value = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdResponseHeaderInfo response;
    // Removes the default "text/html", which would add a line of its own to the lists compared
    // below.
    response.SetContentType("");
    response.SetContentRangeStart(c.start);
    response.SetContentRangeEnd(c.end);
    response.SetContentRangeInstanceLength(c.length);
    response.SetAcceptRanges("bytes");
    response.ApplyHeaders();
    if (c.value == nullptr) {
      EXPECT_EQ(Lines(response.AllHeaders()), std::vector<std::string>{"Accept-Ranges: bytes"});
    } else {
      EXPECT_EQ(Lines(response.AllHeaders()),
                (std::vector<std::string>{std::string("Content-Range: ") + c.value,
                                          "Accept-Ranges: bytes"}));
    }
  }
}

TEST(HeaderSetApply, ProxyBasicCredentials) {
  TIdProxyConnectionInfo proxy;
  proxy.SetProxyServer("proxy");
  proxy.SetProxyUsername("user");
  proxy.SetProxyPassword("pass");
  // The proxy settings have no list of their own; they write into the one passed in, which may
  // already hold lines.
  TIdHeaderList target;
  proxy.ApplyHeaders(target);
  EXPECT_EQ(target.Count(), 0);  // neither a scheme nor the flag

  proxy.SetBasicAuthentication(true);
  proxy.ApplyHeaders(target);
  EXPECT_EQ(Lines(target), std::vector<std::string>{"Proxy-Authorization: Basic dXNlcjpwYXNz"});
  proxy.SetProxyUsername("other");
  // The same target is used again: the old line is replaced, not doubled, and the scheme made by
  // the call before keeps the user name it was given, as in a request.
  proxy.ApplyHeaders(target);
  EXPECT_EQ(Lines(target), std::vector<std::string>{"Proxy-Authorization: Basic dXNlcjpwYXNz"});
}

TEST(HeaderSetApply, ChangingTheProxyDropsItsScheme) {
  struct Case {
    const char* name;
    const char* server;
    int32_t port;
    bool kept;
  };
  // Host names are the same in any letter case, so "PROXY" is still the proxy the scheme was set
  // for. Another server or port is another proxy, and the credentials in the scheme must not go
  // there.
  const Case cases[] = {
      {.name = "same settings", .server = "proxy", .port = 3128, .kept = true},
      {.name = "server in other letter case", .server = "PROXY", .port = 3128, .kept = true},
      {.name = "other server", .server = "proxy2", .port = 3128, .kept = false},
      {.name = "other port", .server = "proxy", .port = 8080, .kept = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdProxyConnectionInfo proxy;
    proxy.SetProxyServer("proxy");
    proxy.SetProxyPort(3128);
    // The scheme has to be set after the server and the port, because a change of either drops it.
    proxy.SetAuthenticator(std::make_unique<TFixedAuthentication>("v"));
    proxy.SetProxyServer(c.server);
    proxy.SetProxyPort(c.port);
    // The table has one change at a time, so each setter is shown to drop the scheme without help
    // from the other.
    EXPECT_EQ(proxy.Authenticator() != nullptr, c.kept);
  }
}

// ---------------------------------------------------------------------------------------------
// ParseHeaders

struct LengthCase {
  const char* name;
  std::vector<std::string> lines;
  // The value expected in the field itself. It is -1 when nothing could be read, but a negative
  // number stays as it was read, so callers have to ask ContentLengthKnown before they use the
  // length.
  int64_t length;
  bool known;
  bool conflict = false;
};

TEST(HeaderSetParse, ContentLength) {
  // Several lines and a list within one line are treated alike: equal values count as one, and
  // differing ones are a conflict that leaves the length at -1. In "0x10, 16" only the second
  // reads as a number, so the two differ although they would be equal as hexadecimal and decimal.
  // The largest value accepted is 2^63 - 1; one more reads as no number and does not wrap round.
  const LengthCase cases[] = {
      {.name = "plain", .lines = {"Content-Length: 1234"}, .length = 1234, .known = true},
      {.name = "surrounding blanks", .lines = {"Content-Length:  42 "}, .length = 42,
       .known = true},
      {.name = "zero", .lines = {"Content-Length: 0"}, .length = 0, .known = true},
      {.name = "missing", .lines = {}, .length = -1, .known = false},
      {.name = "empty", .lines = {"Content-Length:"}, .length = -1, .known = false},
      {.name = "not a number", .lines = {"Content-Length: abc"}, .length = -1, .known = false},
      // Only decimal digits are a length: hexadecimal forms read as no number, as "abc" does.
      {.name = "hexadecimal 0x", .lines = {"Content-Length: 0x10"}, .length = -1,
       .known = false},
      {.name = "hexadecimal $", .lines = {"Content-Length: $10"}, .length = -1, .known = false},
      {.name = "hexadecimal x", .lines = {"Content-Length: x10"}, .length = -1, .known = false},
      {.name = "sign alone", .lines = {"Content-Length: +"}, .length = -1, .known = false},
      {.name = "equal hexadecimal list", .lines = {"Content-Length: 0x10, 16"}, .length = -1,
       .known = false, .conflict = true},
      {.name = "name in other case", .lines = {"content-length: 7"}, .length = 7, .known = true},
      // Bodies above 2 GiB keep their length, so a keep-alive download ends where it should.
      {.name = "above 2^31", .lines = {"Content-Length: 3000000000"}, .length = 3000000000,
       .known = true},
      {.name = "above 2^32", .lines = {"Content-Length: 5000000000"}, .length = 5000000000,
       .known = true},
      {.name = "largest 64-bit", .lines = {"Content-Length: 9223372036854775807"},
       .length = INT64_MAX, .known = true},
      {.name = "beyond 64 bits", .lines = {"Content-Length: 9223372036854775808"},
       .length = -1, .known = false},
      // A negative length is kept as it reads and counts as unknown.
      {.name = "negative", .lines = {"Content-Length: -5"}, .length = -5, .known = false},
      {.name = "two equal lines", .lines = {"Content-Length: 42", "Content-Length: 42"},
       .length = 42, .known = true},
      {.name = "equal list in one line", .lines = {"Content-Length: 42, 42"}, .length = 42,
       .known = true},
      {.name = "two different lines", .lines = {"Content-Length: 42", "Content-Length: 43"},
       .length = -1, .known = false, .conflict = true},
      {.name = "different list in one line", .lines = {"Content-Length: 42, 43"},
       .length = -1, .known = false, .conflict = true},
      {.name = "second line not a number", .lines = {"Content-Length: 42", "Content-Length: x"},
       .length = -1, .known = false, .conflict = true},
      {.name = "different lines apart",
       .lines = {"Content-Length: 10", "Content-Type: a/b", "Content-Length: 1000"},
       .length = -1, .known = false, .conflict = true},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIdResponseHeaderInfo response;
    SetLines(response.AllHeaders(), c.lines);
    response.ParseHeaders();
    EXPECT_EQ(response.ContentLength(), c.length);
    EXPECT_EQ(response.ContentLengthKnown(), c.known);
    EXPECT_EQ(response.ContentLengthConflict(), c.conflict);
  }
}

TEST(HeaderSetParse, ConflictIsClearedByTheNextParseAndByReset) {
  TIdResponseHeaderInfo response;
  SetLines(response.AllHeaders(), {"Content-Length: 1", "Content-Length: 2"});
  response.ParseHeaders();
  ASSERT_TRUE(response.ContentLengthConflict());
  SetLines(response.AllHeaders(), {"Content-Length: 1"});
  // The flag is worked out anew from the lines of each parse. If it stayed set, a good answer
  // would be refused because of the one before it.
  response.ParseHeaders();
  EXPECT_FALSE(response.ContentLengthConflict());

  SetLines(response.AllHeaders(), {"Content-Length: 1", "Content-Length: 2"});
  response.ParseHeaders();
  response.ResetFields();
  EXPECT_FALSE(response.ContentLengthConflict());
}

// A "Content-Length" that is there but is no length is told apart from one that is missing
// (the body then runs until the close) and from two that disagree.
TEST(HeaderSetParse, ContentLengthThatIsNoLengthIsInvalid) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool invalid;
  };
  // Invalid means that a value is there and that it is not made of digits alone or does not fit 64
  // bits. "-5, -5" agrees with itself and is still invalid, whereas "5, 6" has two good values and
  // is reported through the conflict flag only.
  const Case cases[] = {
      {.name = "digits", .lines = {"Content-Length: 12"}, .invalid = false},
      {.name = "zero", .lines = {"Content-Length: 0"}, .invalid = false},
      {.name = "blanks around", .lines = {"Content-Length:  12 "}, .invalid = false},
      {.name = "missing", .lines = {"Content-Type: a/b"}, .invalid = false},
      {.name = "equal values", .lines = {"Content-Length: 5, 5"}, .invalid = false},
      {.name = "letters after digits", .lines = {"Content-Length: 12abc"}, .invalid = true},
      {.name = "negative", .lines = {"Content-Length: -1"}, .invalid = true},
      {.name = "two numbers", .lines = {"Content-Length: 1 2"}, .invalid = true},
      {.name = "empty", .lines = {"Content-Length:"}, .invalid = true},
      {.name = "plus sign", .lines = {"Content-Length: +5"}, .invalid = true},
      {.name = "hexadecimal", .lines = {"Content-Length: 0x10"}, .invalid = true},
      {.name = "beyond 64 bits", .lines = {"Content-Length: 9223372036854775808"}, .invalid = true},
      {.name = "equal negative values", .lines = {"Content-Length: -5, -5"}, .invalid = true},
      // Disagreeing values are a conflict, not an invalid length.
      {.name = "different values", .lines = {"Content-Length: 5, 6"}, .invalid = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdResponseHeaderInfo response;
    SetLines(response.AllHeaders(), c.lines);
    response.ParseHeaders();
    EXPECT_EQ(response.ContentLengthInvalid(), c.invalid);
    // The reverse does not hold: a missing line also leaves the length unknown, but without being
    // invalid.
    if (c.invalid) {
      EXPECT_FALSE(response.ContentLengthKnown());
    }
    // Assigned before the reset below clears the source. Without the flag, a copy would look as if
    // the server had sent no length, and the body would be read until the close.
    TIdResponseHeaderInfo copy;
    copy.Assign(response);
    EXPECT_EQ(copy.ContentLengthInvalid(), c.invalid);
    response.ResetFields();
    EXPECT_FALSE(response.ContentLengthInvalid());
  }
}

TEST(HeaderSetParse, StatusLineSyntax) {
  struct Case {
    const char* name;
    std::string line;
    bool valid;
  };
  // The form asked for is "HTTP/" in capitals, a digit, a dot, a digit, one blank and exactly
  // three digits, followed by the end of the line or by a blank and a reason that may be empty.
  // The "0" is what a client reads when it looks for a status line and finds the last chunk of an
  // answer instead.
  const Case cases[] = {
      {.name = "with a reason", .line = "HTTP/1.1 200 OK", .valid = true},
      {.name = "without a reason", .line = "HTTP/1.0 404", .valid = true},
      {.name = "empty reason", .line = "HTTP/1.1 204 ", .valid = true},
      {.name = "another protocol", .line = "ICY 200 OK", .valid = false},
      {.name = "a sign", .line = "HTTP/1.1 +200 OK", .valid = false},
      {.name = "two digits", .line = "HTTP/1.1 20 OK", .valid = false},
      {.name = "four digits", .line = "HTTP/1.1 2000 OK", .valid = false},
      {.name = "no version digits", .line = "HTTP/1 200 OK", .valid = false},
      {.name = "lower case", .line = "http/1.1 200 OK", .valid = false},
      {.name = "two blanks", .line = "HTTP/1.1  200 OK", .valid = false},
      {.name = "a chunk size after an interim answer", .line = "0", .valid = false},
      {.name = "empty", .line = "", .valid = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TIdResponseHeaderInfo::IsStatusLine(c.line), c.valid);
  }
}

TEST(HeaderSetParse, HeaderLineSyntax) {
  struct Case {
    const char* name;
    std::string line;
    bool acceptable;
  };
  // Only the character before the first colon is looked at, so "Date: a :b" passes. A line
  // starting with a blank continues the one before and has no name to check, so a blank before its
  // colon does no harm. The strings with a NUL are built with a length, because the constructor
  // without one would stop at the NUL.
  const Case cases[] = {
      {.name = "plain", .line = "Content-Length: 5", .acceptable = true},
      {.name = "no blank after the colon", .line = "Content-Length:5", .acceptable = true},
      {.name = "blank before the colon", .line = "Content-Length : 5", .acceptable = false},
      {.name = "tab before the colon", .line = "Content-Length\t: 5", .acceptable = false},
      {.name = "NUL in the value", .line = std::string("X-A: a\0b", 9), .acceptable = false},
      {.name = "NUL in the name", .line = std::string("X\0A: b", 7), .acceptable = false},
      {.name = "continuation line", .line = " more : text", .acceptable = true},
      {.name = "colon in the value after a blank", .line = "Date: a :b", .acceptable = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TIdResponseHeaderInfo::IsAcceptableHeaderLine(c.line), c.acceptable);
  }
}

TEST(HeaderSetParse, ContentRange) {
  struct Case {
    const char* name;
    const char* value;
    int64_t start;
    int64_t end;
    int64_t length;
  };
  // The three numbers are read on their own: "bytes 100-199/1000" gives 100, 199 and 1000, and a
  // "*" leaves its part at 0. The unit in front and any text after the length are ignored.
  const Case cases[] = {
      {.name = "full", .value = "bytes 100-199/1000", .start = 100, .end = 199, .length = 1000},
      {.name = "unknown range", .value = "bytes */1000", .start = 0, .end = 0, .length = 1000},
      {.name = "unknown length", .value = "bytes 0-99/*", .start = 0, .end = 99, .length = 0},
      {.name = "beyond 32 bits", .value = "bytes 3000000000-3999999999/5000000000",
       .start = 3000000000, .end = 3999999999, .length = 5000000000},
      {.name = "unit ignored", .value = "pages 1-2/3", .start = 1, .end = 2, .length = 3},
      {.name = "text after the length", .value = "bytes 1-2/3 extra", .start = 1, .end = 2,
       .length = 3},
      {.name = "garbage", .value = "garbage", .start = 0, .end = 0, .length = 0},
      {.name = "absent", .value = "", .start = 0, .end = 0, .length = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdResponseHeaderInfo response;
    // No case expects 77, so a field that the parse left alone would show up. This matters most
    // for the cases where all three have to become 0.
    response.SetContentRangeStart(77);
    response.SetContentRangeEnd(77);
    response.SetContentRangeInstanceLength(77);
    if (*c.value != '\0') response.AllHeaders().Add(std::string("Content-Range: ") + c.value);
    response.ParseHeaders();
    EXPECT_EQ(response.ContentRangeStart(), c.start);
    EXPECT_EQ(response.ContentRangeEnd(), c.end);
    EXPECT_EQ(response.ContentRangeInstanceLength(), c.length);
  }
}

TEST(HeaderSetParse, TextFieldsAreOverwrittenEvenWhenAbsent) {
  TIdResponseHeaderInfo response;
  // Old values in fields that the first head names and the second does not, to show that a parse
  // overwrites in both cases.
  response.SetConnection("old");
  response.SetLocation("old");
  response.SetPragma("old");
  SetLines(response.AllHeaders(),
           {"Connection: close", "Content-Version: 2", "Content-Encoding: gzip",
            "Content-Language: fr", "Pragma: no-cache", "Location: /next", "Server: nginx",
            "Proxy-Connection: keep-alive", "Accept-Ranges: bytes"});
  response.ParseHeaders();
  EXPECT_EQ(response.Connection(), "close");
  EXPECT_EQ(response.ContentVersion(), "2");
  EXPECT_EQ(response.ContentEncoding(), "gzip");
  EXPECT_EQ(response.ContentLanguage(), "fr");
  EXPECT_EQ(response.Pragma(), "no-cache");
  EXPECT_EQ(response.Location(), "/next");
  EXPECT_EQ(response.Server(), "nginx");
  EXPECT_EQ(response.ProxyConnection(), "keep-alive");
  EXPECT_EQ(response.AcceptRanges(), "bytes");
  // No "Content-Type": empty, although the reset value is "text/html".
  EXPECT_EQ(response.ContentType(), "");

  response.AllHeaders().Clear();
  // Parsing an empty head clears these fields as well. Nothing of one response, such as its
  // Location, may be taken for part of the next.
  response.ParseHeaders();
  EXPECT_EQ(response.Connection(), "");
  EXPECT_EQ(response.Location(), "");
  EXPECT_EQ(response.Pragma(), "");
  EXPECT_EQ(response.Server(), "");
}

TEST(HeaderSetParse, ChallengesAreCollectedInOrder) {
  TIdResponseHeaderInfo response;
  // An entry from before the parse, which must be gone afterwards: the lists are refilled and not
  // added to.
  response.WWWAuthenticate().Add("stale");
  SetLines(response.AllHeaders(),
           {"WWW-Authenticate: Basic realm=\"a\"", "Server: x",
            "www-authenticate: Digest realm=\"b\"", "Proxy-Authenticate: Basic realm=\"p\""});
  response.ParseHeaders();
  // Names are matched in any letter case, each line gives one entry without its name, and the
  // order is that of arrival. The proxy's challenge goes only into its own list.
  EXPECT_EQ(Lines(response.WWWAuthenticate()),
            (std::vector<std::string>{"Basic realm=\"a\"", "Digest realm=\"b\""}));
  EXPECT_EQ(Lines(response.ProxyAuthenticate()),
            std::vector<std::string>{"Basic realm=\"p\""});
}

TEST(HeaderSetParse, Dates) {
  TIdResponseHeaderInfo response;
  // The three date forms HTTP knows, all for the same moment. The second has a year of two digits,
  // where 94 must become 1994, and the third names no zone but is GMT too.
  SetLines(response.AllHeaders(), {std::string("Date: ") + kExampleDateText,
                                   "Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT",
                                   "Expires: Sun Nov  6 08:49:37 1994"});
  response.ParseHeaders();
  const TDateTime local = GmtTextToLocalTime(kExampleDateText);
  // A TDateTime is a floating-point number of days, so the comparison allows a tenth of a second
  // and not strict equality.
  EXPECT_NEAR(response.Date(), local, kSecond / 10);
  EXPECT_NEAR(response.LastModified(), local, kSecond / 10);
  EXPECT_NEAR(response.Expires(), local, kSecond / 10);
  // Checks the time zone without GmtTextToLocalTime, which the expected value above relies on: the
  // field must be the GMT time plus the local offset.
  EXPECT_NEAR(response.Date(), ExampleDate() + UtcOffset(), kSecond / 10);
}

// The dates of a head are converted when first read: what is read is still what the head said
// when ParseHeaders ran, whatever happens to the lines, the fields or the set meanwhile.
TEST(HeaderSetParse, DatesAreThoseOfTheParsedHead) {
  const TDateTime local = GmtTextToLocalTime(kExampleDateText);
  const std::vector<std::string> head = {std::string("Date: ") + kExampleDateText,
                                         std::string("Last-Modified: ") + kExampleDateText,
                                         std::string("Expires: ") + kExampleDateText};

  TIdResponseHeaderInfo response;
  SetLines(response.AllHeaders(), head);
  response.ParseHeaders();
  // Lines changed or gone after the parse do not reach the fields.
  SetLines(response.AllHeaders(), {"Date: Mon, 07 Nov 1994 08:49:37 GMT"});
  // The line now names the following day, so a date read from the list at this point would be off
  // by one day.
  EXPECT_NEAR(response.Date(), local, kSecond / 10);
  response.AllHeaders().Clear();
  EXPECT_NEAR(response.LastModified(), local, kSecond / 10);
  EXPECT_NEAR(response.Expires(), local, kSecond / 10);

  // An assignment copies dates nobody has read yet.
  SetLines(response.AllHeaders(), head);
  response.ParseHeaders();
  TIdResponseHeaderInfo copy;
  // No date getter has been called on response since the parse, so the assignment meets dates that
  // are not converted yet and has to carry them over.
  copy.Assign(response);
  EXPECT_NEAR(copy.Date(), local, kSecond / 10);
  EXPECT_NEAR(copy.LastModified(), local, kSecond / 10);
  EXPECT_NEAR(copy.Expires(), local, kSecond / 10);

  // A value set by hand wins over the unread text; a reset and a head without dates clear it.
  response.ParseHeaders();
  response.SetDate(ExampleDate());
  // Compared exactly: a value set by hand is returned as given, with no shift for the time zone
  // and nothing left of the text that was parsed.
  EXPECT_EQ(response.Date(), ExampleDate());
  response.ParseHeaders();
  // The dates are again unread at this point, so the reset has to drop the text kept for them as
  // well as the values. Otherwise the next getter would bring them back.
  response.ResetFields();
  EXPECT_EQ(response.Date(), 0);
  EXPECT_EQ(response.LastModified(), 0);
  EXPECT_EQ(response.Expires(), 0);
  SetLines(response.AllHeaders(), head);
  response.ParseHeaders();
  SetLines(response.AllHeaders(), {"Content-Type: text/plain"});
  // Parses over dates that nobody read. Each parse has to replace the kept text even if the new
  // head names no date.
  response.ParseHeaders();
  EXPECT_EQ(response.Date(), 0);
  EXPECT_EQ(response.LastModified(), 0);
  EXPECT_EQ(response.Expires(), 0);

  // A request applies a date it took from a head as that date.
  TIdRequestHeaderInfo request;
  SetLines(request.AllHeaders(), head);
  request.ParseHeaders();
  // ApplyHeaders makes the lines anew from the fields while the date is still unread, so it has to
  // convert it first. The expected text comes from the local value because the field holds local
  // time after a parse.
  request.ApplyHeaders();
  EXPECT_EQ(request.AllHeaders().ValueOf("Date"), HttpDateText(local));
}

TEST(HeaderSetParse, ExpiresAsSecondsFromNow) {
  struct Case {
    const char* name;
    const char* value;
    double secondsFromNow;  // NAN: not relative to the clock
  };
  // Digits alone count as seconds from the moment of the parse: 3600 is an hour, or 1/24 of a day.
  // "-1" has a sign and goes through the date conversion like any other text.
  const Case cases[] = {
      {.name = "an hour", .value = "3600", .secondsFromNow = 3600},
      {.name = "zero", .value = "0", .secondsFromNow = 0},
      {.name = "minus one is a date text", .value = "-1", .secondsFromNow = NAN},
      {.name = "absent", .value = "", .secondsFromNow = NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdResponseHeaderInfo response;
    if (*c.value != '\0') response.AllHeaders().Add(std::string("Expires: ") + c.value);
    // The clock is read on both sides of the parse, so the value must lie between the two readings
    // plus the seconds, give or take a millisecond for rounding. As the second reading comes
    // before the getter is called, the seconds have to count from the parse and not from the first
    // read.
    const TDateTime before = Now();
    response.ParseHeaders();
    const TDateTime after = Now();
    if (std::isnan(c.secondsFromNow)) {
      EXPECT_EQ(response.Expires(), GmtTextToLocalTime(c.value));
    } else {
      EXPECT_GE(response.Expires(), before + c.secondsFromNow * kSecond - kSecond / 1000);
      EXPECT_LE(response.Expires(), after + c.secondsFromNow * kSecond + kSecond / 1000);
    }
  }
}

TEST(HeaderSetParse, RequestFields) {
  struct Case {
    const char* name;
    const char* rangeLine;  // null: none
    const char* range;
  };
  // The range is what follows the first "=", so "bytes=1-2=3" gives "1-2=3". Without an "=" the
  // field becomes empty, just as when the line is absent.
  const Case cases[] = {
      {.name = "bytes", .rangeLine = "Range: bytes=0-99", .range = "0-99"},
      {.name = "no equals", .rangeLine = "Range: 0-99", .range = ""},
      {.name = "absent", .rangeLine = nullptr, .range = ""},
      {.name = "first equals", .rangeLine = "Range: bytes=1-2=3", .range = "1-2=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdRequestHeaderInfo request;
    // Must be gone in every case, while the user name and the proxy connection set next have to
    // survive the parse.
    request.SetRange("old");
    request.SetUsername("u");
    request.SetProxyConnection("keep");
    SetLines(request.AllHeaders(),
             {"Accept: a/b", "Accept-Charset: utf-8", "Accept-Encoding: gzip",
              "Accept-Language: en", "Host: h:81", "From: f", "Referer: r", "User-Agent: ua",
              std::string("If-Modified-Since: ") + kExampleDateText});
    if (c.rangeLine != nullptr) request.AllHeaders().Add(c.rangeLine);
    request.ParseHeaders();
    EXPECT_EQ(request.Range(), c.range);
    EXPECT_EQ(request.Accept(), "a/b");
    EXPECT_EQ(request.AcceptCharSet(), "utf-8");
    EXPECT_EQ(request.AcceptEncoding(), "gzip");
    EXPECT_EQ(request.AcceptLanguage(), "en");
    EXPECT_EQ(request.Host(), "h:81");
    EXPECT_EQ(request.From(), "f");
    EXPECT_EQ(request.Referer(), "r");
    EXPECT_EQ(request.UserAgent(), "ua");
    // Not read back:
    EXPECT_EQ(request.Username(), "u");
    EXPECT_EQ(request.ProxyConnection(), "keep");
    // ApplyHeaders writes LastModified as "If-Modified-Since", but the way back does not exist:
    // the line is in the head above and the field stays at 0.
    EXPECT_EQ(request.LastModified(), 0);
  }
}

TEST(HeaderSetParse, AppliedRequestReadsBackItsFields) {
  TIdRequestHeaderInfo sent;
  sent.SetHost("h");
  sent.SetRange("10-20");
  sent.SetContentLength(int64_t{3000000000});
  sent.SetReferer("http://h/");
  sent.ApplyHeaders();

  TIdRequestHeaderInfo received;
  // Hands the finished lines over as a receiver would get them. No field is copied, so whatever
  // the second set knows it has read from the text.
  received.AllHeaders().Assign(sent.AllHeaders());
  received.ParseHeaders();
  EXPECT_EQ(received.Host(), "h");
  // The prefix "bytes=" added by ApplyHeaders is taken off again, so both sides hold the bare
  // range.
  EXPECT_EQ(received.Range(), "10-20");
  EXPECT_EQ(received.ContentLength(), 3000000000);
  EXPECT_EQ(received.Referer(), "http://h/");
  EXPECT_EQ(received.Accept(), sent.Accept());
  EXPECT_EQ(received.UserAgent(), sent.UserAgent());
}

// ---------------------------------------------------------------------------------------------
// Assign

void FillEntity(TIdEntityHeaderInfo& entity) {
  entity.AllHeaders().Add("X-Line: 1");
  entity.SetCacheControl("cc");
  entity.SetConnection("close");
  entity.SetContentEncoding("gzip");
  entity.SetContentLanguage("en");
  entity.SetContentLength(int64_t{3000000000});
  entity.SetContentRangeStart(1);
  entity.SetContentRangeEnd(2);
  entity.SetContentRangeInstanceLength(3);
  entity.SetContentType("a/b");
  entity.SetContentVersion("v");
  entity.CustomHeaders().Add("X-Custom: 1");
  entity.SetDate(1000);
  entity.SetExpires(2000);
  entity.SetLastModified(3000);
  entity.SetPragma("no-cache");
}

// Takes the base type, so the same check serves entity and response copies. The copy has to be a
// new object: the fields that are not copied are expected at their initial values and would
// otherwise keep what they held.
void ExpectEntityCopied(const TIdEntityHeaderInfo& copy) {
  EXPECT_EQ(Lines(copy.AllHeaders()), std::vector<std::string>{"X-Line: 1"});
  EXPECT_EQ(copy.ContentEncoding(), "gzip");
  EXPECT_EQ(copy.ContentLanguage(), "en");
  EXPECT_EQ(copy.ContentLength(), 3000000000);
  EXPECT_TRUE(copy.ContentLengthKnown());
  EXPECT_EQ(copy.ContentRangeStart(), 1);
  EXPECT_EQ(copy.ContentRangeEnd(), 2);
  EXPECT_EQ(copy.ContentRangeInstanceLength(), 3);
  EXPECT_EQ(copy.ContentType(), "a/b");
  EXPECT_EQ(copy.ContentVersion(), "v");
  EXPECT_EQ(copy.Date(), 1000);
  EXPECT_EQ(copy.Expires(), 2000);
  EXPECT_EQ(copy.LastModified(), 3000);
  // Not copied:
  EXPECT_EQ(copy.CacheControl(), "");
  EXPECT_EQ(copy.Connection(), "");
  EXPECT_EQ(copy.CustomHeaders().Count(), 0);
  EXPECT_EQ(copy.Pragma(), "");
}

TEST(HeaderSetAssign, EntityCopiesItsContentFields) {
  TIdEntityHeaderInfo source;
  FillEntity(source);
  TIdEntityHeaderInfo entityCopy;
  entityCopy.Assign(source);
  ExpectEntityCopied(entityCopy);

  // A response set takes the same fields from an entity or a request set.
  TIdResponseHeaderInfo responseCopy;
  // The response set starts with "text/html", so the "a/b" expected by the check also shows that
  // its default is overwritten.
  responseCopy.Assign(source);
  ExpectEntityCopied(responseCopy);

  TIdRequestHeaderInfo request;
  FillEntity(request);
  TIdResponseHeaderInfo fromRequest;
  // The request hands over only what it shares with a response, which is its entity part.
  fromRequest.Assign(request);
  ExpectEntityCopied(fromRequest);
}

TEST(HeaderSetAssign, RequestToRequestCopiesOnlyRequestFields) {
  TIdRequestHeaderInfo source;
  FillEntity(source);
  source.SetAccept("a");
  source.SetAcceptCharSet("cs");
  source.SetAcceptEncoding("enc");
  source.SetAcceptLanguage("lang");
  source.SetFrom("from");
  source.SetUsername("user");
  source.SetPassword("pass");
  source.SetReferer("ref");
  source.SetUserAgent("ua");
  source.SetBasicAuthentication(true);
  source.SetRange("0-1");
  source.SetHost("host");
  source.SetProxyConnection("pc");
  source.SetAuthenticator(std::make_unique<TFixedAuthentication>("v"));

  TIdRequestHeaderInfo copy;
  // Between two requests the rule is turned round: the fields of the request are copied and the
  // entity fields are not. The source is filled with both kinds to tell them apart.
  copy.Assign(source);
  EXPECT_EQ(copy.Accept(), "a");
  EXPECT_EQ(copy.AcceptCharSet(), "cs");
  EXPECT_EQ(copy.AcceptEncoding(), "enc");
  EXPECT_EQ(copy.AcceptLanguage(), "lang");
  EXPECT_EQ(copy.From(), "from");
  EXPECT_EQ(copy.Username(), "user");
  EXPECT_EQ(copy.Password(), "pass");
  EXPECT_EQ(copy.Referer(), "ref");
  EXPECT_EQ(copy.UserAgent(), "ua");
  EXPECT_TRUE(copy.BasicAuthentication());
  EXPECT_EQ(copy.Range(), "0-1");
  EXPECT_EQ(copy.Host(), "");
  EXPECT_EQ(copy.ProxyConnection(), "");
  // The source owns its scheme alone, so it is not shared. The flag and the credentials are
  // copied, however, and from them the copy can make a Basic scheme of its own at its next
  // ApplyHeaders.
  EXPECT_EQ(copy.Authenticator(), nullptr);
  // No entity field:
  EXPECT_EQ(copy.AllHeaders().Count(), 0);
  EXPECT_EQ(copy.ContentType(), "");
  EXPECT_EQ(copy.ContentLength(), -1);
  EXPECT_EQ(copy.Date(), 0);
}

TEST(HeaderSetAssign, ProxyToProxyKeepsTheDestinationScheme) {
  TIdProxyConnectionInfo source;
  source.SetProxyServer("p");
  source.SetProxyPort(3128);
  source.SetProxyUsername("u");
  source.SetProxyPassword("pw");
  source.SetBasicAuthentication(true);
  TIdProxyConnectionInfo copy;
  copy.SetAuthenticator(std::make_unique<TFixedAuthentication>("v"));
  // The server changes from empty to "p" here, which would drop the scheme if it went through
  // SetProxyServer as in the test of changed settings. An assignment keeps it, so the caller has
  // to replace a scheme that does not belong to the new proxy.
  copy.Assign(source);
  EXPECT_EQ(copy.ProxyServer(), "p");
  EXPECT_EQ(copy.ProxyPort(), 3128);
  EXPECT_EQ(copy.ProxyUsername(), "u");
  EXPECT_EQ(copy.ProxyPassword(), "pw");
  EXPECT_TRUE(copy.BasicAuthentication());
  EXPECT_NE(copy.Authenticator(), nullptr);
}

// Types with no fields in common refuse each other in both directions with an exception, so a
// wrong pair cannot pass as a copy that did nothing.
TEST(HeaderSetAssign, ForeignPairsRaiseTheAssignFailure) {
  TIdEntityHeaderInfo entity;
  TIdProxyConnectionInfo proxy;
  TStringList list;
  EXPECT_THROW(entity.Assign(proxy), EAssignError);
  EXPECT_THROW(proxy.Assign(entity), EAssignError);
  EXPECT_THROW(list.Assign(entity), EAssignError);
  EXPECT_THROW(entity.Assign(list), EAssignError);
}

}  // namespace
