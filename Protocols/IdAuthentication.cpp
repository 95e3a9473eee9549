#include "Protocols/IdAuthentication.h"

#include <mutex>
#include <vector>

#include "Protocols/IdAuthenticationDigest.h"
#include "Protocols/IdCoderMIME.h"
#include "System/IdException.h"
#include "System/IdGlobal.h"
#include "System/IdRuntime.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// The registry's holder of one class reference.
class TAuthListObject : public TObject {
 public:
  explicit TAuthListObject(TIdAuthenticationClass schemeClass) : schemeClass_(schemeClass) {}
  std::string ClassName() const override { return "TAuthListObject"; }
  TIdAuthenticationClass SchemeClass() const { return schemeClass_; }

 private:
  TIdAuthenticationClass schemeClass_;
};

struct TAuthScheme {
  std::string name;
  std::unique_ptr<TAuthListObject> holder;
};

// The scheme registry, in registration order. A function-local static that registers "Basic"
// when it is first used: a registration from a static initialiser of this object file would be
// dropped by the linker from programs that never name the file otherwise. Registration normally
// happens before any client runs; the lock keeps a late registration safe beside lookups.
class TAuthSchemeRegistry {
 public:
  static TAuthSchemeRegistry& Instance() {
    static TAuthSchemeRegistry registry;
    return registry;
  }

  void Register(std::string_view name, TIdAuthenticationClass schemeClass) {
    Assert(schemeClass != nullptr, "IdAuthentication");
    std::lock_guard lock(mutex_);
    if (const TAuthScheme* existing = FindLocked(name); existing != nullptr) {
      EIdAlreadyRegisteredAuthenticationMethod::RaiseWith(
          FormatEnglish(EIdAlreadyRegisteredAuthenticationMethod::kMessageFormat,
                        existing->holder->SchemeClass()->ClassName()));
    }
    TAuthScheme entry{std::string(name), std::make_unique<TAuthListObject>(schemeClass)};
    schemes_.push_back(std::move(entry));
  }

  TIdAuthenticationClass Find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const TAuthScheme* scheme = FindLocked(name);
    return scheme != nullptr ? scheme->holder->SchemeClass() : nullptr;
  }

 private:
  TAuthSchemeRegistry() {
    Register("Basic", &TIdBasicAuthentication::kClassInfo);
    Register("Digest", &TIdDigestAuthentication::kClassInfo);
  }

  const TAuthScheme* FindLocked(std::string_view name) const {
    for (const TAuthScheme& scheme : schemes_) {
      if (TextEquals(scheme.name, name)) return &scheme;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<TAuthScheme> schemes_;
};

std::unique_ptr<TIdAuthentication> CreateBasicAuthentication() {
  return std::make_unique<TIdBasicAuthentication>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdAuthentication

TIdAuthentication::TIdAuthentication() : parameters_(std::make_unique<TIdHeaderList>()) {
  // A long user name or password stays one line here as it does on the wire.
  parameters_->SetFoldOnWrite(false);
}

TIdAuthentication::~TIdAuthentication() = default;

std::string TIdAuthentication::Username() const {
  // The setter's own line gives the exact value (a header line loses the blanks at its ends);
  // any other line was put there by the program, and it is what the program means.
  std::string line = parameters_->ValueOf("Username");
  return line == usernameLine_ ? username_ : line;
}

void TIdAuthentication::SetUsername(std::string_view value) {
  username_.assign(value);
  parameters_->SetValueOf("Username", value);
  usernameLine_ = parameters_->ValueOf("Username");
}

std::string TIdAuthentication::Password() const {
  std::string line = parameters_->ValueOf("Password");
  return line == passwordLine_ ? password_ : line;
}

void TIdAuthentication::SetPassword(std::string_view value) {
  password_.assign(value);
  parameters_->SetValueOf("Password", value);
  passwordLine_ = parameters_->ValueOf("Password");
}

void TIdAuthentication::NoteCredentialsSent() {
  credentialsSent_ = true;
  sentUsername_ = Username();
  sentPassword_ = Password();
}

bool TIdAuthentication::CredentialsRefused() const {
  return credentialsSent_ && sentUsername_ == Username() && sentPassword_ == Password();
}

void TIdAuthentication::SetChallenges(const TStrings& list) {
  if (!challenges_) challenges_ = std::make_unique<TIdHeaderList>();
  challenges_->Assign(list);
}

std::string TIdAuthentication::FindChallenge(std::string_view schemeName) const {
  if (!challenges_) return {};
  for (int32_t i = 0; i < challenges_->Count(); ++i) {
    std::string line = challenges_->Strings(i);
    if (line.starts_with(schemeName)) return line;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// TIdBasicAuthentication

const TIdAuthenticationClassInfo TIdBasicAuthentication::kClassInfo = {
    "TIdBasicAuthentication", &CreateBasicAuthentication};

TIdBasicAuthentication::TIdBasicAuthentication() { SetStepIndex(0); }

void TIdBasicAuthentication::Restart() {
  TIdAuthentication::Restart();
  SetStepIndex(0);
}

void TIdAuthentication::Restart() { credentialsSent_ = false; }

TIdAuthNext TIdBasicAuthentication::DecideNext() {
  std::string challenge = FindChallenge("Basic");
  SplitHead(challenge, " ");
  while (!challenge.empty()) {
    std::string item = SplitHead(challenge, ", ");
    // A server does not get to choose the credentials it is sent: parameters of its own that
    // read as "username" or "password" are not taken among the scheme's parameters.
    const std::string name = Trim(item.substr(0, item.find('=')));
    if (TextEquals(name, "username") || TextEquals(name, "password")) continue;
    Parameters().Add(ReplaceOnce(item, "=", Parameters().Separator()));
  }

  const std::string realm = Parameters().ValueOf("realm");
  challengeRealm_ = realm.size() >= 2 ? realm.substr(1, realm.size() - 2) : std::string();

  switch (StepIndex()) {
    case 0:
      // Credentials the server has just refused are not sent again as they are: only new ones
      // (from the application, when it is asked) are worth another request.
      return Username().empty() || CredentialsRefused() ? anAskUser : anRetryRequest;
    case 1:
      return anFail;
    default:
      return anRetryRequest;
  }
}

std::string TIdBasicAuthentication::AuthorizationValue() {
  TIdEncoderMIME encoder;
  return "Basic " + encoder.EncodeText(Username() + ":" + Password());
}

// ---------------------------------------------------------------------------------------------
// Registry

void RegisterAuthScheme(std::string_view name, TIdAuthenticationClass schemeClass) {
  TAuthSchemeRegistry::Instance().Register(name, schemeClass);
}

TIdAuthenticationClass FindAuthScheme(std::string_view name) {
  return TAuthSchemeRegistry::Instance().Find(name);
}

TIdAuthenticationClass ChooseAuthScheme(const TStrings& challenges) {
  TIdAuthenticationClass chosen = nullptr;
  for (int32_t i = 0; i < challenges.Count(); ++i) {
    std::string line = challenges.Strings(i);
    const std::string whole = line;
    TIdAuthenticationClass found = FindAuthScheme(SplitHead(line, " "));
    if (found == nullptr) continue;
    if (found->CanAnswer != nullptr && !found->CanAnswer(whole)) continue;
    if (chosen == nullptr || found->Rank > chosen->Rank) chosen = found;
  }
  return chosen;
}

}  // namespace quill
