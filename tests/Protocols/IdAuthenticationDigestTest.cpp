/*
 * Exercises the Digest scheme at three levels: the bare hash against published examples, a scheme
 * object driven by hand, and a whole HTTP client against a scripted server and a real lighttpd.
 * The hand-driven tests follow one order: credentials and challenges go in, Advance picks a
 * challenge and says what to do next, SetRequestInfo ties the answer to a method and target, and
 * AuthorizationValue yields the header text, which DigestFields takes apart again. The scripted
 * server recomputes responses with the library's own ComputeResponse, so the hash itself is
 * checked independently only by the published examples and by lighttpd.
 */
#include "Protocols/IdAuthenticationDigest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"
#include "tests/support/LighttpdServer.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

// The parameters of an "Authorization: Digest ..." value, names in lower case.
std::map<std::string, std::string> DigestFields(const std::string& value) {
  std::map<std::string, std::string> fields;
  // The view only walks over the argument; names and values are copied out as strings, so the map
  // may outlive it.
  std::string_view rest(value);
  if (rest.rfind("Digest ", 0) == 0) rest.remove_prefix(7);
  // One round takes one parameter. For username="Mufasa", nc=00000001 the first round stops behind
  // the closing quote; the second skips the comma and blank and takes nc up to the end.
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    const std::size_t eq = rest.find('=');
    // Trailing commas or blanks leave an empty rest, which has no '=' either, so the loop ends
    // here too.
    if (eq == std::string_view::npos) break;
    std::string name(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    std::string field;
    // In a quoted value a comma is ordinary text and a backslash only protects the character
    // behind it, so us\"er is read as us"er and its inner quote does not end the value.
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() != '"') {
        if (rest.front() == '\\') rest.remove_prefix(1);
        field.push_back(rest.front());
        rest.remove_prefix(1);
      }
      // The rest is empty here when the closing quote is missing, and then there is nothing to
      // step over.
      if (!rest.empty()) rest.remove_prefix(1);
    } else {
      // Without a further comma the value runs to the end. substr accepts npos as a length, but
      // remove_prefix must not be given more than the view holds, hence the choice of size below.
      const std::size_t comma = rest.find(',');
      field = std::string(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    }
    // A repeated name keeps its last value. The tests read the map with [], so a parameter that
    // was not sent compares as "".
    fields[name] = field;
  }
  return fields;
}

// Builds a scheme that has its credentials and challenge lines but has not chosen among them:
// Advance is left to the test. Each string stands for one WWW-Authenticate value, and the default
// credentials are those of the RFC 7616 example.
std::unique_ptr<TIdDigestAuthentication> Scheme(std::vector<std::string> challenges,
                                                std::string user = "Mufasa",
                                                std::string password = "Circle of Life") {
  auto scheme = std::make_unique<TIdDigestAuthentication>();
  scheme->SetUsername(user);
  scheme->SetPassword(password);
  TStringList lines;
  for (const std::string& line : challenges) lines.Add(line);
  scheme->SetChallenges(lines);
  return scheme;
}

// Hands an existing scheme the challenges of a further refusal. Because the object is kept, its
// earlier nonce, count and credentials take part in the next Advance, which a fresh object from
// Scheme could not show.
void SetChallenges(TIdDigestAuthentication& scheme, std::vector<std::string> challenges) {
  TStringList lines;
  for (const std::string& line : challenges) lines.Add(line);
  scheme.SetChallenges(lines);
}

}  // namespace

// The worked examples of RFC 7616 section 3.9.1 and RFC 2617 section 3.5.
TEST(DigestAuthenticationTest, ComputesTheResponsesOfTheRfcExamples) {
  struct Case {
    const char* name;
    const char* algorithm;
    const char* password;
    const char* realm;
    const char* nonce;
    const char* cnonce;
    const char* response;
  };
  // The first two rows differ only in the algorithm and its result. The RFC 2617 row spells the
  // password with a capital "Of"; the hash depends on that letter, so the spellings must not be
  // made alike.
  const Case cases[] = {
      {.name = "RFC 7616 MD5", .algorithm = "MD5", .password = "Circle of Life",
       .realm = "http-auth@example.org", .nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
       .cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       .response = "8ca523f5e9506fed4657c9700eebdbec"},
      {.name = "RFC 7616 SHA-256", .algorithm = "SHA-256", .password = "Circle of Life",
       .realm = "http-auth@example.org", .nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
       .cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       .response = "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {.name = "RFC 2617", .algorithm = "MD5", .password = "Circle Of Life",
       .realm = "testrealm@host.com", .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
       .cnonce = "0a4f113b", .response = "6629fae49393a05397450978507c4ef1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // User, count, qop, method and target are the same in all three examples and so are not part
    // of the table. The count goes in as its eight-digit text, the form in which the header
    // carries it.
    EXPECT_EQ(TIdDigestAuthentication::ComputeResponse(c.algorithm, "Mufasa", c.realm, c.password,
                                                       c.nonce, "00000001", c.cnonce, "auth", "GET",
                                                       "/dir/index.html"),
              c.response);
  }
}

// The whole Authorization value of the RFC 7616 example, with its client nonce fixed.
TEST(DigestAuthenticationTest, BuildsTheAuthorizationValueOfTheRfcExample) {
  // The challenge offers two qop values in one list; the answer has to name a single one, checked
  // below as "auth".
  auto scheme = Scheme({"Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                        "algorithm=SHA-256, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""});
  // The response is hashed over the client nonce, so a generated one would give a different result
  // on each run. It is set before Advance, which has to leave it in place.
  scheme->SetClientNonce("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
  EXPECT_EQ(scheme->AuthorizationValue(), "") << "nothing before a challenge was taken";
  ASSERT_EQ(scheme->Advance(), anRetryRequest);
  scheme->SetRequestInfo("GET", "/dir/index.html");
  const std::string value = scheme->AuthorizationValue();
  ASSERT_EQ(value.rfind("Digest ", 0), 0u) << value;
  auto fields = DigestFields(value);
  EXPECT_EQ(fields["username"], "Mufasa");
  EXPECT_EQ(fields["realm"], "http-auth@example.org");
  EXPECT_EQ(fields["uri"], "/dir/index.html");
  EXPECT_EQ(fields["algorithm"], "SHA-256");
  EXPECT_EQ(fields["qop"], "auth");
  EXPECT_EQ(fields["nc"], "00000001");
  EXPECT_EQ(fields["cnonce"], "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
  EXPECT_EQ(fields["opaque"], "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
  EXPECT_EQ(fields["response"], "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  EXPECT_EQ(value.find("Circle"), std::string::npos) << "the password never travels";

  // The next request with the same nonce counts up.
  scheme->SetRequestInfo("GET", "/dir/other.html");
  EXPECT_EQ(DigestFields(scheme->AuthorizationValue())["nc"], "00000002");
}

// Advance weighs all the challenge lines together. The algorithm column is compared only where an
// answer is possible, so the failing rows leave it empty.
TEST(DigestAuthenticationTest, AnswersTheStrongestChallengeItKnows) {
  struct Case {
    const char* name;
    std::vector<std::string> challenges;
    TIdAuthNext next;
    const char* algorithm;
  };
  // In the second row the accepted line names no algorithm, and Algorithm() is expected to be
  // empty: it reports what the challenge said, not the MD5 that an absent name stands for.
  const std::vector<Case> cases = {
      {"SHA-256 over MD5, whatever the order",
       {"Digest realm=\"r\", nonce=\"n1\", algorithm=MD5, qop=\"auth\"",
        "Digest realm=\"r\", nonce=\"n2\", algorithm=SHA-256, qop=\"auth\""},
       anRetryRequest, "SHA-256"},
      {"an unknown algorithm is passed over",
       {"Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-1024, qop=\"auth\"",
        "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\""},
       anRetryRequest, ""},
      {"the -sess form", {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=auth"},
       anRetryRequest, "MD5-sess"},
      {"only auth-int", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}, anFail, ""},
      {"no nonce", {"Digest realm=\"r\""}, anFail, ""},
      {"no Digest line", {"Basic realm=\"r\""}, anFail, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheme = Scheme(c.challenges);
    EXPECT_EQ(scheme->Advance(), c.next);
    if (c.next == anRetryRequest) {
      EXPECT_EQ(scheme->Algorithm(), c.algorithm);
    }
  }
}

// A refusal of a fresh nonce means wrong credentials (the application is asked); "stale=true" is
// a new nonce for good credentials and is answered at once, with the count started again.
TEST(DigestAuthenticationTest, AsksAgainOnARefusalAndRetriesAStaleNonceAlone) {
  // The empty strings replace the helper's default credentials, so the challenge is usable but
  // there is nobody to answer it as.
  auto scheme = Scheme({"Digest realm=\"r\", nonce=\"one\", qop=\"auth\""}, "", "");
  EXPECT_EQ(scheme->Advance(), anAskUser) << "no user name";
  scheme->SetUsername("u");
  scheme->SetPassword("p");
  EXPECT_EQ(scheme->Advance(), anRetryRequest) << "the application supplied credentials";
  // SetRequestInfo is what counts a use of the nonce: two calls make the count 2 although no
  // AuthorizationValue was built in between.
  scheme->SetRequestInfo("GET", "/");
  scheme->SetRequestInfo("GET", "/");
  EXPECT_EQ(scheme->NonceCount(), 2u);
  const std::string firstCnonce = scheme->ClientNonce();
  EXPECT_EQ(firstCnonce.size(), 32u);

  SetChallenges(*scheme, {"Digest realm=\"r\", nonce=\"two\", qop=\"auth\", stale=true"});
  EXPECT_EQ(scheme->Advance(), anRetryRequest) << "a stale nonce needs no new credentials";
  EXPECT_EQ(scheme->Nonce(), "two");
  // The count stays 0 until a request is announced; the SetRequestInfo below raises it to 1, which
  // the header shows as 00000001.
  EXPECT_EQ(scheme->NonceCount(), 0u);
  EXPECT_NE(scheme->ClientNonce(), firstCnonce);
  scheme->SetRequestInfo("GET", "/");
  EXPECT_EQ(DigestFields(scheme->AuthorizationValue())["nc"], "00000001");

  // This nonce is new as well, but without stale=true the refusal falls on the credentials that
  // answered nonce "two".
  SetChallenges(*scheme, {"Digest realm=\"r\", nonce=\"three\", qop=\"auth\""});
  EXPECT_EQ(scheme->Advance(), anAskUser) << "the credentials were refused";
  // Restart drops the memory of the refusal, so the same challenge with the same credentials is
  // worth a request again.
  scheme->Restart();
  EXPECT_EQ(scheme->StepIndex(), 0);
  EXPECT_EQ(scheme->Advance(), anRetryRequest);
}

// Escaping has to work in both directions: the realm loses its backslashes when the challenge is
// read, and the user name gains them when the header is written.
TEST(DigestAuthenticationTest, QuotesValuesAndHashesTheUserNameWhenAsked) {
  auto scheme = Scheme({"Digest realm=\"a \\\"quoted\\\" realm\", nonce=\"n\", qop=\"auth\""},
                       "us\"er\\", "pw");
  ASSERT_EQ(scheme->Advance(), anRetryRequest);
  EXPECT_EQ(scheme->Realm(), "a \"quoted\" realm");
  scheme->SetRequestInfo("PUT", "/x?y=1");
  const std::string value = scheme->AuthorizationValue();
  EXPECT_NE(value.find("username=\"us\\\"er\\\\\""), std::string::npos) << value;
  EXPECT_EQ(DigestFields(value)["username"], "us\"er\\");

  auto hashed = Scheme({"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-256, userhash=true"},
                       "Mufasa", "pw");
  ASSERT_EQ(hashed->Advance(), anRetryRequest);
  hashed->SetRequestInfo("GET", "/");
  auto fields = DigestFields(hashed->AuthorizationValue());
  // With userhash=true the username field carries the hash of user and realm joined by a colon,
  // here "Mufasa:r", made with the challenge's algorithm. The answer repeats userhash=true so that
  // the server knows how to read the field.
  EXPECT_EQ(fields["username"], TIdDigestAuthentication::HashHex("SHA-256", "Mufasa:r"));
  EXPECT_EQ(fields["userhash"], "true");
}

// The order of the lines does not matter: Basic comes first and Digest still wins. The result is
// the address of a scheme's class information, not an instance, so the checks compare pointers. No
// scheme answers to "Negotiate" or "Unknown" here, so such lines are passed over, and a list of
// nothing else gives nullptr.
TEST(DigestAuthenticationTest, ARegisteredDigestChallengeIsChosenOverBasic) {
  TStringList challenges;
  challenges.Add("Basic realm=\"r\"");
  challenges.Add("Digest realm=\"r\", nonce=\"n\"");
  challenges.Add("Negotiate");
  EXPECT_EQ(ChooseAuthScheme(challenges), &TIdDigestAuthentication::kClassInfo);
  TStringList basicOnly;
  basicOnly.Add("Unknown x=1");
  basicOnly.Add("Basic realm=\"r\"");
  EXPECT_EQ(ChooseAuthScheme(basicOnly), FindAuthScheme("Basic"));
  TStringList none;
  none.Add("Negotiate");
  EXPECT_EQ(ChooseAuthScheme(none), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Through the client, against a scripted server that checks every response it is sent.

namespace {

// Shared by the test and the server's handler while both run, hence the atomic counters. The plain
// flag is set before the server is created. The handler keeps a reference, so the state must be
// declared before the server and thereby outlive it.
struct DigestServerState {
  std::atomic<int> nonceNumber{0};
  std::atomic<int> accepted{0};
  // From the second accepted request on, every nonce is declared stale once.
  bool staleAfterFirst = false;
};

// The line break in the key ties the name to the start of a line, so neither the request line nor
// the tail of a longer header name can match. The name is compared with its case, and an absent
// header gives the same "" as an empty one.
std::string HeaderValue(const std::string& request, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = request.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + key.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

// Plays a protected site: requests get a 401 with a challenge until one carries a response that
// fits the password, which then gets a 200. The nonce and the stale mark belong to one connection,
// while the counters in state span all of them.
TestServer::Handler DigestServer(DigestServerState& state, std::string password) {
  return [&state, password](TestConnection& connection) {
    // A connection starts with the latest nonce number instead of a new one, so a client that
    // reconnects after a 401 can still answer the nonce it was given, as long as no renewal came
    // between.
    std::string nonce = "nonce-" + std::to_string(state.nonceNumber.load());
    bool staleSent = false;
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      const std::string method = request.substr(0, request.find(' '));
      // For "GET /private/a HTTP/1.1" the method has 3 characters, the target starts at 4 and the
      // second blank is at 14, so the length is 14 - 3 - 1 = 10.
      const std::string target =
          request.substr(method.size() + 1, request.find(' ', method.size() + 1) - method.size() - 1);
      const std::string authorization = HeaderValue(request, "Authorization");
      bool good = false;
      bool stale = false;
      if (authorization.rfind("Digest ", 0) == 0) {
        auto f = DigestFields(authorization);
        // The values the client sent are hashed again, but with the server's password; only a
        // client that knows it reaches the same result.
        const std::string expected = TIdDigestAuthentication::ComputeResponse(
            f["algorithm"].empty() ? "MD5" : f["algorithm"], f["username"], f["realm"], password,
            f["nonce"], f["nc"], f["cnonce"], f["qop"], method, f["uri"]);
        // The hash covers the uri field, not the request line, so the two are compared as well.
        // Otherwise an answer made for /private/a would also open /private/b.
        good = f["response"] == expected && f["uri"] == target && f["realm"] == "quill";
        // A fitting response to another nonce than this connection's proves the password all the
        // same, so it is called stale and not refused.
        stale = good && f["nonce"] != nonce;
        // After the first 200 the next good answer is turned down once on this connection.
        // staleSent lets the repeated request through; without it the client would be sent round
        // again and again.
        if (good && !stale && state.staleAfterFirst && state.accepted.load() >= 1 && !staleSent) {
          stale = true;
          staleSent = true;
        }
      }
      if (good && !stale) {
        ++state.accepted;
        if (!connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "welcome"))) return;
        continue;
      }
      // Only a stale answer brings a new nonce, such as nonce-1 after nonce-0. A plain refusal
      // repeats the old one, which tells the client that its credentials are at fault.
      if (stale) nonce = "nonce-" + std::to_string(++state.nonceNumber);
      const std::string challenge =
          "WWW-Authenticate: Digest realm=\"quill\", nonce=\"" + nonce +
          "\", qop=\"auth\", algorithm=SHA-256" + (stale ? ", stale=true" : "");
      // Basic is offered next to Digest on every refusal, which gives the client the chance to
      // make the weaker choice that the first client test rules out.
      if (!connection.Send(TestServer::Response("HTTP/1.1 401 Unauthorized",
                                                {challenge, "WWW-Authenticate: Basic realm=\"quill\""},
                                                "denied"))) {
        return;
      }
    }
  };
}

}  // namespace

// Both RequestGet calls must end in a 200 on their own, with the 401 rounds taking place inside
// the call. The second one meets the staged stale nonce.
TEST(DigestAuthenticationTest, TheClientAuthenticatesAndRenewsAStaleNonceWithoutAsking) {
  DigestServerState state;
  state.staleAfterFirst = true;
  TestServer server(DigestServer(state, "secret"));
  TIdHTTP http;
  http.SetHTTPOptions(http.HTTPOptions() | hoInProcessAuth);
  http.Request().SetUsername("quill");
  http.Request().SetPassword("secret");
  int asked = 0;
  // The callback supplies nothing and only counts, so a needless question shows up in asked.
  http.OnAuthorization = [&](TObject*, TIdAuthentication*, bool& handled) {
    ++asked;
    handled = false;
  };
  TStringStream first;
  http.RequestGet(server.Url("/private/a"), &first);
  EXPECT_EQ(first.DataString(), "welcome");
  EXPECT_EQ(http.CurrentResponse().StatusCode(), 200);
  TStringStream second;
  http.RequestGet(server.Url("/private/b?x=1"), &second);
  EXPECT_EQ(second.DataString(), "welcome");
  // Only answers that got a 200 are counted; the good one declared stale is not among them.
  EXPECT_EQ(state.accepted.load(), 2);
  EXPECT_EQ(asked, 0) << "a stale nonce must not ask the application";
  for (const std::string& request : server.Requests()) {
    // rfind from position 0 gives 0 for a value that starts with "Basic" and npos otherwise, so
    // requests without the header pass too.
    EXPECT_EQ(HeaderValue(request, "Authorization").rfind("Basic", 0), std::string::npos)
        << "Digest was offered, so Basic is never sent";
  }
}

// No OnAuthorization is set, so after the refusal there is no source of other credentials and the
// 401 has to reach the caller as an exception.
TEST(DigestAuthenticationTest, WrongCredentialsFailWithTheServersRefusal) {
  DigestServerState state;
  TestServer server(DigestServer(state, "secret"));
  TIdHTTP http;
  http.SetHTTPOptions(http.HTTPOptions() | hoInProcessAuth);
  http.Request().SetUsername("quill");
  http.Request().SetPassword("wrong");
  TStringStream body;
  try {
    http.RequestGet(server.Url("/private"), &body);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 401);
  }
  EXPECT_EQ(state.accepted.load(), 0);
  // An upper bound, not the expected number: it guards against a client that keeps repeating
  // refused credentials.
  EXPECT_LE(server.Requests().size(), 4u) << "the rounds are bounded";
}

// A real server's Digest realm (lighttpd's mod_auth, MD5 from an htdigest file): the client's own
// answers are taken, on a kept connection too, and a wrong password is refused.
TEST(DigestAuthenticationTest, LighttpdTakesTheClientsAnswers) {
  if (quill::test::LighttpdServer::Binary().empty()) GTEST_SKIP() << "lighttpd is not installed";
  quill::test::LighttpdServer::Options options;
  options.digestRealm = "quill realm";
  options.digestUser = "reader";
  // The quotes in the password and the blank in the realm must enter the hash as they are, without
  // the escapes a header would need.
  options.digestPassword = "open \"sesame\"";
  quill::test::LighttpdServer server(options);
  server.WriteFile("digest/a.txt", "first\n");
  server.WriteFile("digest/b.txt", "second\n");

  TIdHTTP http;
  http.SetHTTPOptions(http.HTTPOptions() | hoInProcessAuth);
  http.Request().SetUsername(options.digestUser);
  http.Request().SetPassword(options.digestPassword);
  TStringStream a;
  http.RequestGet(server.Url("/digest/a.txt"), &a);
  EXPECT_EQ(a.DataString(), "first\n");
  TStringStream b;
  // The query is part of the target, so the uri field has to include it and not just the path of
  // the file.
  http.RequestGet(server.Url("/digest/b.txt?v=2"), &b);
  EXPECT_EQ(b.DataString(), "second\n");

  // A second client is used so that nothing the first one learned or was accepted with can help
  // the wrong password.
  TIdHTTP wrong;
  wrong.SetHTTPOptions(wrong.HTTPOptions() | hoInProcessAuth);
  wrong.Request().SetUsername(options.digestUser);
  wrong.Request().SetPassword("guess");
  TStringStream refused;
  // Listing 401 as an acceptable status makes the call return normally, so the code is read from
  // the response and not from an exception.
  wrong.RequestGet(server.Url("/digest/a.txt"), &refused, {401});
  EXPECT_EQ(wrong.CurrentResponse().StatusCode(), 401);
}
