#pragma once

// HTTP authorization schemes, pluggable by the scheme name of a challenge.
//
// The process-wide registry maps a scheme name ("Basic") to a class reference; it fills itself
// with "Basic" -> TIdBasicAuthentication and "Digest" -> TIdDigestAuthentication on first use, so
// no start-up code has to run. The client
// finds the class of a challenge with FindAuthScheme, creates one scheme object, sets Username and
// Password, hands it the challenge lines with SetChallenges, calls Advance until it answers
// anRetryRequest or anFail, and sends AuthorizationValue as "Authorization" (or
// "Proxy-Authorization").
//
// Secrets: the password lives in the scheme object (and in Parameters as the line
// "Password: ...") and goes out only as part of AuthorizationValue. Nothing here logs, and no
// message of any exception names a password.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Protocols/IdHeaderList.h"
#include "System/IdClasses.h"
#include "System/IdExport.h"

namespace quill {

// What a scheme wants next.
enum TIdAuthNext : uint8_t {
  anAskUser,       // credentials are missing: the client asks its application
  anRetryRequest,  // send the request again with this scheme's credentials
  anFail,          // give up
};

class TIdAuthentication;

// A class reference of the scheme family: a static descriptor with the class's name and a
// function that creates an object of the class. TIdAuthenticationClass is a pointer to one;
// nullptr is "no class".
struct QUILL_EXPORT TIdAuthenticationClassInfo {
  // Ranks of schemes: among the challenges of one answer the client takes the registered scheme
  // of the highest rank, the first such line on a tie. Digest ranks above the rest (Basic
  // included), which keep the plain rank.
  static constexpr int kPlainRank = 0;
  static constexpr int kStrongRank = 10;

  const char* Name;
  std::unique_ptr<TIdAuthentication> (*CreateObject)();
  int Rank = kPlainRank;
  // Whether an object of the class can answer this challenge line (a Digest challenge that
  // allows only "auth-int", or names an algorithm the scheme does not know, cannot be answered).
  // Null: every line of the scheme can be answered.
  bool (*CanAnswer)(std::string_view challenge) = nullptr;

  std::string ClassName() const { return Name; }
  // A new scheme object; scheme objects are persistent objects without an owner, so the caller's
  // unique_ptr (or the header set that takes it over) owns it.
  std::unique_ptr<TIdAuthentication> Create() const { return CreateObject(); }
};
using TIdAuthenticationClass = const TIdAuthenticationClassInfo*;

class QUILL_EXPORT TIdAuthentication : public TPersistent {
 public:
  TIdAuthentication();
  ~TIdAuthentication() override;
  TIdAuthentication(const TIdAuthentication&) = delete;
  TIdAuthentication& operator=(const TIdAuthentication&) = delete;

  std::string ClassName() const override { return "TIdAuthentication"; }

  // DecideNext(): the entry point the client calls in its authorization loop.
  TIdAuthNext Advance() { return DecideNext(); }

  // Reads the challenge (or the last answer) and says what the client does next: send credentials,
  // ask for them, or give up.
  virtual TIdAuthNext DecideNext() = 0;
  // The number of steps the scheme takes; the client forgets a scheme whose StepIndex reached it.
  virtual int32_t StepCount() const { return 0; }
  // Puts the scheme back to its first step; the base forgets which credentials went out.
  virtual void Restart();
  // The complete value of the "Authorization" or "Proxy-Authorization" header.
  virtual std::string AuthorizationValue() = 0;
  // Whether the scheme needs the connection kept open between its steps.
  virtual bool KeepAliveNeeded() const = 0;
  // Told by the client just before each request that carries this scheme's credentials goes out:
  // its method and request target (schemes that hash the request, like Digest, need them). The
  // base ignores it.
  virtual void SetRequestInfo(std::string_view /*method*/, std::string_view /*target*/) {}

  // The credentials, exactly as set (blanks at either end, commas, quotes and any length kept;
  // "" until set). Setting one also sets its line "Username" or "Password" in Parameters. A line
  // that a program put into Parameters itself (as when it restores a login that TIdAuthStore
  // kept) counts in its place: the credentials are then that line's value. The parameters a
  // server's challenge names are never taken among them (the schemes pass over "username" and
  // "password" parameters of a challenge).
  std::string Username() const;
  virtual void SetUsername(std::string_view value);
  // The password, under the same rules as Username.
  std::string Password() const;
  virtual void SetPassword(std::string_view value);

  // Creates Challenges on first use and replaces its lines by a copy of `list`'s.
  void SetChallenges(const TStrings& list);
  // The first challenge line that begins with `schemeName` (case-sensitive, at the start); empty
  // when there is none or no challenges were set.
  std::string FindChallenge(std::string_view schemeName) const;

  // Told by the client when a request went out with this scheme's "Authorization" value. When
  // the server then challenges again and the credentials are still the ones sent, they were
  // refused: CredentialsRefused() is true until other credentials are set or Restart.
  void NoteCredentialsSent();
  // Whether the server challenged again the very credentials that went out last (see
  // NoteCredentialsSent).
  bool CredentialsRefused() const;

  // The step the scheme has reached in its exchange, from 0; the client advances it with each
  // answer.
  int32_t StepIndex() const { return stepIndex_; }
  void SetStepIndex(int32_t value) { stepIndex_ = value; }
  // The scheme's parameters as header lines: "Username", "Password", the parameters of the
  // challenge ("realm", ...) and whatever the client adds. Owned.
  TIdHeaderList& Parameters() { return *parameters_; }
  const TIdHeaderList& Parameters() const { return *parameters_; }
  // The challenge lines, one per line; null until SetChallenges. Owned.
  TIdHeaderList* Challenges() const { return challenges_.get(); }

 private:
  int32_t stepIndex_ = 0;
  std::string username_;
  std::string password_;
  // The values of the "Username" and "Password" lines as the setters left them: a line that
  // differs was written by the program, and counts.
  std::string usernameLine_;
  std::string passwordLine_;
  // The credentials that went out last (NoteCredentialsSent), and whether any did.
  bool credentialsSent_ = false;
  std::string sentUsername_;
  std::string sentPassword_;
  std::unique_ptr<TIdHeaderList> parameters_;
  std::unique_ptr<TIdHeaderList> challenges_;
};

// RFC 7617 Basic: "Basic " followed by the Base64 text of user name, ":" and password.
//
// At step 0 (where it stays) it answers anRetryRequest when a user name is set and the
// credentials are not the ones the server has just refused, and anAskUser otherwise: refused
// credentials are never sent again as they are (a lockout counter would count each). The client
// bounds the rounds.
class QUILL_EXPORT TIdBasicAuthentication : public TIdAuthentication {
 public:
  TIdBasicAuthentication();

  std::string ClassName() const override { return "TIdBasicAuthentication"; }
  // The class reference of the scheme, registered as "Basic".
  static const TIdAuthenticationClassInfo kClassInfo;

  // Reads the parameters of the "Basic" challenge into Parameters (one raw line per parameter,
  // `name: value`, added on every call; "username" and "password" are passed over) and
  // ChallengeRealm, then answers by StepIndex:
  // 0 -> anRetryRequest with a user name whose credentials were not refused, else anAskUser;
  // 1 -> anFail; otherwise anRetryRequest.
  TIdAuthNext DecideNext() override;
  int32_t StepCount() const override { return 1; }
  void Restart() override;
  std::string AuthorizationValue() override;
  bool KeepAliveNeeded() const override { return false; }

  // The realm of the last challenge without its enclosing quotes.
  const std::string& ChallengeRealm() const { return challengeRealm_; }

 private:
  std::string challengeRealm_;
};

// Adds `schemeClass` under `name` to the registry. Throws
// EIdAlreadyRegisteredAuthenticationMethod ("This authentication method is already registered
// with class name <class>.", naming the class already there) when the name is present, ignoring
// case; the registry is then unchanged. A null class is refused the same way as a caller error
// (EAssertionFailed).
QUILL_EXPORT void RegisterAuthScheme(std::string_view name, TIdAuthenticationClass schemeClass);

// The class registered under `name` (case ignored); nullptr when the name is unknown.
QUILL_EXPORT TIdAuthenticationClass FindAuthScheme(std::string_view name);
// The class to answer a set of challenge lines with: of the lines whose scheme (the text before
// the first blank) is registered and whose class can answer that line (CanAnswer), the one whose
// class has the highest Rank, the first on a tie; nullptr when there is none. So a Digest
// challenge the client cannot answer beside a Basic one is answered with Basic.
QUILL_EXPORT TIdAuthenticationClass ChooseAuthScheme(const TStrings& challenges);

}  // namespace quill
