/*
 * Checks the registry that finds authentication schemes by name, the choice among several
 * challenges, and the Basic scheme. A scheme is fed challenge lines and credentials; Advance then
 * reads its challenge and answers whether to ask the user, send the request again or give up, and
 * AuthorizationValue builds the header text. Credentials and challenge parameters share one list
 * of "name: value" lines, so many tests look at which side may write there and what the getters
 * read back.
 */
#include "Protocols/IdAuthentication.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdAuthenticationDigest.h"
#include "Protocols/IdCoderMIME.h"
#include "System/IdException.h"

using namespace quill;

namespace {

// Uses the library's own encoder, so tests built on it check what is encoded; the literal
// "Aladdin" row below is the one that also pins the encoding.
std::string Base64(std::string_view text) { return TIdEncoderMIME().EncodeText(text); }

// Goes through the registry, so the test gets the scheme the way a lookup by name delivers it.
std::unique_ptr<TIdAuthentication> CreateBasic() {
  TIdAuthenticationClass basic = FindAuthScheme("Basic");
  EXPECT_NE(basic, nullptr);
  return basic->Create();
}

// The list ends with this function, while the tests go on reading the challenges, so they rely on
// the scheme keeping its own copy.
void SetChallengeLines(TIdAuthentication& scheme, std::initializer_list<const char*> lines) {
  TStringList list;
  for (const char* line : lines) list.Add(line);
  scheme.SetChallenges(list);
}

// A scheme of the test's own, to show the registry is open to more than Basic.
class TTestAuthentication : public TIdAuthentication {
 public:
  std::string ClassName() const override { return "TTestAuthentication"; }
  // Advance asks this method for its verdict, which is why the registry test sees anFail from it.
  TIdAuthNext DecideNext() override { return anFail; }
  std::string AuthorizationValue() override { return "Test"; }
  bool KeepAliveNeeded() const override { return true; }
  static std::unique_ptr<TIdAuthentication> Make() { return std::make_unique<TTestAuthentication>(); }
};
// The registry hands out this very address on lookup, so the object must live as long as the
// registration; a local variable would not do.
const TIdAuthenticationClassInfo kTestClass = {"TTestAuthentication", &TTestAuthentication::Make};

}  // namespace

// Lookup ignores case and gives the address of the one class information object, which is why
// pointers are compared. An empty name finds nothing.
TEST(AuthSchemeRegistryTest, BasicIsRegisteredWithoutStartUpCode) {
  for (const char* name : {"Basic", "basic", "BASIC"}) {
    SCOPED_TRACE(name);
    TIdAuthenticationClass found = FindAuthScheme(name);
    ASSERT_EQ(found, &TIdBasicAuthentication::kClassInfo);
    EXPECT_EQ(found->ClassName(), "TIdBasicAuthentication");
  }
  EXPECT_EQ(FindAuthScheme("digest"), &TIdDigestAuthentication::kClassInfo);
  EXPECT_EQ(FindAuthScheme(""), nullptr);
  std::unique_ptr<TIdAuthentication> scheme = FindAuthScheme("basic")->Create();
  ASSERT_NE(dynamic_cast<TIdBasicAuthentication*>(scheme.get()), nullptr);
}

// A name that differs only in case counts as taken. The message names the class that holds it, not
// the newcomer, and the failed call leaves the old entry in place.
TEST(AuthSchemeRegistryTest, DuplicateNameRaisesNamingTheRegisteredClass) {
  try {
    RegisterAuthScheme("bAsIc", &kTestClass);
    FAIL() << "no exception";
  } catch (const EIdAlreadyRegisteredAuthenticationMethod& e) {
    EXPECT_EQ(e.Message(),
              "This authentication method is already registered with class name "
              "TIdBasicAuthentication.");
  }
  EXPECT_EQ(FindAuthScheme("Basic"), &TIdBasicAuthentication::kClassInfo);
}

// Nothing here takes the registration back, so X-Test stays known for the rest of the process and
// cannot serve as an unknown name in other tests. A null class is refused by an assertion and
// leaves no entry.
TEST(AuthSchemeRegistryTest, RegistersNewSchemes) {
  RegisterAuthScheme("X-Test", &kTestClass);
  ASSERT_EQ(FindAuthScheme("x-test"), &kTestClass);
  std::unique_ptr<TIdAuthentication> scheme = FindAuthScheme("X-TEST")->Create();
  EXPECT_EQ(scheme->ClassName(), "TTestAuthentication");
  EXPECT_EQ(scheme->Advance(), anFail);
  EXPECT_THROW(RegisterAuthScheme("x-test", &kTestClass), EIdAlreadyRegisteredAuthenticationMethod);
  EXPECT_THROW(RegisterAuthScheme("Null", nullptr), EAssertionFailed);
  EXPECT_EQ(FindAuthScheme("Null"), nullptr);
}

// A nullptr in the table skips the setter, which must have the same effect as an empty value: the
// colon is always sent. A colon inside the password is not escaped, so "u" and "a:b" give u:a:b.
TEST(TIdBasicAuthenticationTest, AuthorizationValue) {
  struct {
    const char* name;
    const char* username;  // nullptr: not set
    const char* password;
    std::string expected;
  } const cases[] = {
      {"user and password", "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"empty password", "quill", nullptr, "Basic " + Base64("quill:")},
      {"empty user name", nullptr, "secret", "Basic " + Base64(":secret")},
      {"nothing", nullptr, nullptr, "Basic " + Base64(":")},
      {"colon in password", "u", "a:b", "Basic " + Base64("u:a:b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdBasicAuthentication basic;
    if (c.username != nullptr) basic.SetUsername(c.username);
    if (c.password != nullptr) basic.SetPassword(c.password);
    EXPECT_EQ(basic.AuthorizationValue(), c.expected);
  }
}

TEST(TIdBasicAuthenticationTest, CredentialsAreParameters) {
  TIdBasicAuthentication basic;
  basic.SetUsername("quill");
  basic.SetPassword("secret");
  // The setters store header-like lines, found by name without regard to case; Password is at
  // index 1 because it was set second.
  EXPECT_EQ(basic.Parameters().ValueOf("USERNAME"), "quill");
  EXPECT_EQ(basic.Parameters().IndexOfHeader("Password"), 1);
  EXPECT_EQ(basic.Username(), "quill");
  EXPECT_EQ(basic.Password(), "secret");
  // An empty password removes the line altogether instead of leaving one without a value.
  basic.SetPassword("");
  EXPECT_EQ(basic.Parameters().IndexOfHeader("Password"), -1);
  EXPECT_EQ(basic.StepCount(), 1);
  EXPECT_FALSE(basic.KeepAliveNeeded());
  EXPECT_EQ(basic.ClassName(), "TIdBasicAuthentication");
}

TEST(TIdBasicAuthenticationTest, ReadsTheRealmOfTheChallenge) {
  std::unique_ptr<TIdAuthentication> scheme = CreateBasic();
  auto& basic = dynamic_cast<TIdBasicAuthentication&>(*scheme);
  // The Digest line comes first, so the scheme has to look for its own line and must not take the
  // other realm.
  SetChallengeLines(basic, {"Digest realm=\"other\", nonce=\"1\"", "Basic realm=\"Files\""});
  // The missing user name decides the result, yet the challenge is read all the same, so the realm
  // is there to show in a login prompt.
  EXPECT_EQ(basic.Advance(), anAskUser);
  EXPECT_EQ(basic.ChallengeRealm(), "Files");
  // The parameter line keeps the quotes of the challenge; only ChallengeRealm strips them.
  EXPECT_NE(basic.Parameters().IndexOf("realm: \"Files\""), -1);
  EXPECT_EQ(basic.Parameters().ValueOf("realm"), "\"Files\"");
}

TEST(TIdBasicAuthenticationTest, ReadsEveryParameter) {
  TIdBasicAuthentication basic;
  // The realm contains an equals sign, so a parameter has to be split at its first one, giving
  // realm and "a=b".
  SetChallengeLines(basic, {"Basic realm=\"a=b\", charset=\"UTF-8\""});
  basic.Advance();
  EXPECT_EQ(basic.Parameters().ValueOf("charset"), "\"UTF-8\"");
  EXPECT_EQ(basic.ChallengeRealm(), "a=b");
}

// Finding the challenge line is exact in case, unlike the registry's lookup. With "basic" in lower
// case Advance finds no line of its own, so no realm and no parameters are taken over.
TEST(TIdBasicAuthenticationTest, ChallengeMatchIsCaseSensitive) {
  TIdBasicAuthentication basic;
  EXPECT_EQ(basic.FindChallenge("Basic"), "");  // no challenges yet
  SetChallengeLines(basic, {"basic realm=\"x\""});
  ASSERT_NE(basic.Challenges(), nullptr);
  EXPECT_EQ(basic.FindChallenge("Basic"), "");
  EXPECT_EQ(basic.FindChallenge("basic"), "basic realm=\"x\"");
  basic.Advance();
  EXPECT_EQ(basic.ChallengeRealm(), "");
  EXPECT_EQ(basic.Parameters().Count(), 0);
  // The registry still knows the scheme of the line.
  EXPECT_NE(FindAuthScheme("basic"), nullptr);
}

TEST(TIdBasicAuthenticationTest, SetChallengesReplacesTheLines) {
  TIdBasicAuthentication basic;
  SetChallengeLines(basic, {"Basic realm=\"one\"", "Other"});
  // Replacing leaves a single line; appending would leave three, with realm "one" in front of
  // "two".
  SetChallengeLines(basic, {"Basic realm=\"two\""});
  ASSERT_EQ(basic.Challenges()->Count(), 1);
  basic.Advance();
  EXPECT_EQ(basic.ChallengeRealm(), "two");
}

TEST(TIdBasicAuthenticationTest, AnswersByUserNameOnEveryCall) {
  TIdBasicAuthentication basic;
  SetChallengeLines(basic, {"Basic realm=\"x\""});
  EXPECT_EQ(basic.Advance(), anAskUser);
  // Were Advance to move the step index, this second call would already run at step 1, which fails
  // below.
  EXPECT_EQ(basic.Advance(), anAskUser);
  basic.SetUsername("quill");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(basic.Advance(), anRetryRequest);
  // Step 1 fails in spite of the user name, while step 2 goes by the user name again. Restart sets
  // the index back to 0.
  basic.SetStepIndex(1);
  EXPECT_EQ(basic.Advance(), anFail);
  basic.SetStepIndex(2);
  EXPECT_EQ(basic.Advance(), anRetryRequest);
  basic.Restart();
  EXPECT_EQ(basic.StepIndex(), 0);
  EXPECT_EQ(basic.Advance(), anRetryRequest);
}

// Without any challenge line the scheme can still be used to send credentials unasked: a user name
// is all Advance needs.
TEST(TIdBasicAuthenticationTest, WithoutAChallengeTheUserNameDecides) {
  TIdBasicAuthentication basic;
  EXPECT_EQ(basic.Advance(), anAskUser);
  EXPECT_EQ(basic.ChallengeRealm(), "");
  basic.SetUsername("u");
  EXPECT_EQ(basic.Advance(), anRetryRequest);
}

// Credentials are kept as header-like lines, where blanks, commas, quotes and great length could
// be trimmed, split or folded. These rows make sure that the getters and the encoded value still
// give the exact text.
TEST(TIdBasicAuthenticationTest, CredentialsGoOutExactlyAsGiven) {
  struct Case {
    const char* name{};
    std::string username{};
    std::string password{};
  } const cases[] = {
      {.name = "blanks at both ends", .username = "  quill ", .password = " secret  "},
      {.name = "commas and quotes", .username = "a, b", .password = "\"q\", r=\"s\""},
      {.name = "tab inside", .username = "u\tv", .password = "p"},
      {.name = "longer than a folded line", .username = std::string(120, 'u') + " x",
       .password = std::string(300, 'p') + ", end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdBasicAuthentication basic;
    basic.SetUsername(c.username);
    basic.SetPassword(c.password);
    EXPECT_EQ(basic.Username(), c.username);
    EXPECT_EQ(basic.Password(), c.password);
    EXPECT_EQ(basic.AuthorizationValue(), "Basic " + Base64(c.username + ":" + c.password));
    // The lines of the parameters stay one each, whatever the length.
    EXPECT_EQ(basic.Parameters().Count(), 2);
  }
}

TEST(TIdBasicAuthenticationTest, AChallengeCannotChooseTheCredentials) {
  TIdBasicAuthentication basic;
  // A server could name credentials among its parameters. Since these share the list with the
  // scheme's own, the two names must be dropped, whatever their case, while the realm is still
  // taken over.
  SetChallengeLines(basic, {"Basic realm=\"x\", username=\"mallory\", Password=\"guess\""});
  // Without a user name of its own the scheme asks for one, on every call.
  EXPECT_EQ(basic.Advance(), anAskUser);
  EXPECT_EQ(basic.Advance(), anAskUser);
  EXPECT_EQ(basic.Username(), "");
  EXPECT_EQ(basic.Password(), "");
  EXPECT_EQ(basic.Parameters().IndexOfHeader("username"), -1);
  EXPECT_EQ(basic.Parameters().IndexOfHeader("password"), -1);
  EXPECT_EQ(basic.ChallengeRealm(), "x");
  basic.SetUsername("quill");
  basic.SetPassword("secret");
  EXPECT_EQ(basic.Advance(), anRetryRequest);
  EXPECT_EQ(basic.AuthorizationValue(), "Basic " + Base64("quill:secret"));
}

TEST(TIdBasicAuthenticationTest, ParametersAProgramRestoresAreTheCredentials) {
  // A login kept by a credential store comes back as the scheme's parameter lines.
  TIdBasicAuthentication kept;
  kept.SetUsername("quill");
  kept.SetPassword("secret");
  TStringList stored;
  stored.Assign(kept.Parameters());

  TIdBasicAuthentication restored;
  // Assigning the lines bypasses the setters, so the getters have to read the list and cannot rely
  // on values remembered by a setter alone.
  restored.Parameters().Assign(stored);
  EXPECT_EQ(restored.Username(), "quill");
  EXPECT_EQ(restored.Password(), "secret");
  EXPECT_EQ(restored.Advance(), anRetryRequest);
  EXPECT_EQ(restored.AuthorizationValue(), "Basic " + Base64("quill:secret"));

  // A line changed after a setter counts too; the setter's own value stays exact otherwise.
  TIdBasicAuthentication changed;
  changed.SetUsername(" padded ");
  EXPECT_EQ(changed.Username(), " padded ");
  // The line now disagrees with the value the setter was given, and the line wins.
  changed.Parameters().SetValueOf("Username", "other");
  EXPECT_EQ(changed.Username(), "other");
}

TEST(TIdBasicAuthenticationTest, RefusedCredentialsAreNotSentAgainAsTheyAre) {
  TIdBasicAuthentication basic;
  SetChallengeLines(basic, {"Basic realm=\"x\""});
  basic.SetUsername("quill");
  basic.SetPassword("wrong");
  EXPECT_EQ(basic.Advance(), anRetryRequest);
  // The scheme does not see the request go out, so the caller has to report it. Until then Advance
  // may answer anRetryRequest repeatedly; afterwards the next challenge counts as a refusal.
  basic.NoteCredentialsSent();
  // Challenged again after they went out: refused.
  EXPECT_TRUE(basic.CredentialsRefused());
  EXPECT_EQ(basic.Advance(), anAskUser);
  EXPECT_EQ(basic.Advance(), anAskUser);
  // New credentials (from the application) are worth a try; the same ones set again are not.
  basic.SetPassword("wrong");
  // Setting the refused password again changes nothing, so the values are compared and the mere
  // call of a setter is not taken for new credentials.
  EXPECT_EQ(basic.Advance(), anAskUser);
  basic.SetPassword("right");
  EXPECT_FALSE(basic.CredentialsRefused());
  EXPECT_EQ(basic.Advance(), anRetryRequest);
  // The same round again with the new password: once reported as sent, it too counts as refused at
  // the next Advance.
  basic.NoteCredentialsSent();
  EXPECT_EQ(basic.Advance(), anAskUser);
  // Restart forgets what was sent, so even unchanged credentials may be tried once more.
  basic.Restart();
  EXPECT_EQ(basic.Advance(), anRetryRequest);
}

// Strength counts only among schemes that can answer. A Digest line with auth-int alone, an
// unknown algorithm or no nonce is out, and the choice falls to Basic. One such line does not rule
// out the scheme if another Digest line is answerable, and with nothing left the result is
// nullptr.
TEST(AuthSchemeRegistryTest, TheStrongestSchemeThatCanAnswerIsChosen) {
  struct Case {
    const char* name{};
    std::vector<std::string> lines{};
    TIdAuthenticationClass expected{};
  } const cases[] = {
      {.name = "Digest that can answer",
       .lines = {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\""},
       .expected = &TIdDigestAuthentication::kClassInfo},
      {.name = "Digest with auth-int only",
       .lines = {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "Basic realm=\"r\""},
       .expected = FindAuthScheme("Basic")},
      {.name = "Digest with an unknown algorithm",
       .lines = {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA3-512", "Basic realm=\"r\""},
       .expected = FindAuthScheme("Basic")},
      {.name = "Digest without a nonce",
       .lines = {"Basic realm=\"r\"", "Digest realm=\"r\""},
       .expected = FindAuthScheme("Basic")},
      {.name = "the answerable one of two Digest lines",
       .lines = {"Digest realm=\"r\", nonce=\"n\", algorithm=Unknown",
                 "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "Basic realm=\"r\""},
       .expected = &TIdDigestAuthentication::kClassInfo},
      {.name = "nothing answerable",
       .lines = {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "Negotiate"},
       .expected = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    for (const std::string& line : c.lines) list.Add(line);
    EXPECT_EQ(ChooseAuthScheme(list), c.expected);
  }
}
