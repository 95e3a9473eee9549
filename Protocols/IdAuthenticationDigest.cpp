/*
 * Answers HTTP Digest challenges by hashing the credentials together with the server nonce and the
 * request line. DecideNext parses the challenge lines, keeps the highest ranked answerable one in
 * the members and decides between sending, asking and giving up. SetRequestInfo then records
 * method and target and counts the request, and AuthorizationValue builds the header from that
 * state. That order matters, because the hash covers the target and, with "auth", the count. The
 * parsing, ranking and hashing functions are static and touch no object state.
 */
#include "Protocols/IdAuthenticationDigest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "System/IdException.h"
#include "System/IdSys.h"

namespace quill {

namespace {

constexpr std::string_view kUnit = "IdAuthenticationDigest";

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The hash function under an algorithm name, "-sess" stripped; nullptr when unknown.
const EVP_MD* HashOf(std::string_view algorithm) {
  std::string name = UpperCase(algorithm);
  // The length test leaves a bare "-sess" unstripped, so it ends up as an unknown name and not as
  // the empty name that means MD5.
  if (name.size() > 5 && name.ends_with("-SESS")) name.resize(name.size() - 5);
  if (name.empty() || name == "MD5") return EVP_md5();
  if (name == "SHA-256") return EVP_sha256();
  if (name == "SHA-512-256") return EVP_sha512_256();
  return nullptr;
}

bool IsSession(std::string_view algorithm) {
  return algorithm.size() > 5 && UpperCase(algorithm.substr(algorithm.size() - 5)) == "-SESS";
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // High nibble first: the byte 0x3f gives "3f". The bytes are unsigned, so the shifted value
    // stays a valid index from 0 to 15.
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

// A quoted-string of RFC 9110: the backslash and the quote are escaped.
std::string Quoted(std::string_view value) {
  std::string text = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

// Whether a comma-separated list of tokens ("auth, auth-int") holds `token`, case ignored.
bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Whole tokens are compared, so "auth-int" does not count as "auth". For the last token comma
    // is npos, and substr then takes all that is left.
    if (SameText(TrimSpaces(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string RandomHex(std::size_t bytes) {
  std::array<unsigned char, 32> buffer{};
  // The request is cut to the 32-byte buffer, so the result has at most 64 digits; the 16 bytes
  // used for a client nonce give 32.
  if (bytes > buffer.size()) bytes = buffer.size();
  // RAND_bytes returns 1 only on success. Going on after a failure would send the zero-filled
  // buffer as a predictable nonce.
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
    EIdException::RaiseWith("Digest: no random bytes for the client nonce");
  }
  return Hex(buffer.data(), bytes);
}

}  // namespace

const TIdAuthenticationClassInfo TIdDigestAuthentication::kClassInfo = {
    "TIdDigestAuthentication",
    []() -> std::unique_ptr<TIdAuthentication> { return std::make_unique<TIdDigestAuthentication>(); },
    TIdAuthenticationClassInfo::kStrongRank, &TIdDigestAuthentication::CanAnswerChallenge};

TIdDigestAuthentication::TIdDigestAuthentication() = default;

void TIdDigestAuthentication::Restart() {
  TIdAuthentication::Restart();
  SetStepIndex(0);
  hasChallenge_ = false;
  askedUser_ = false;
  nonceCount_ = 0;
}

// A non-empty value stays in force across server nonces, since DecideNext then draws none; an
// empty one turns drawing on again for the next new nonce.
void TIdDigestAuthentication::SetClientNonce(std::string_view value) {
  cnonce_ = std::string(value);
  fixedCnonce_ = !cnonce_.empty();
}

// The tens digit ranks the hash and the last digit the form: "SHA-256" gives 21, "SHA-256-sess"
// 20, and "MD5" or an empty name 11. Unknown names are sorted out first, so the final return is
// reached only by the MD5 forms.
int TIdDigestAuthentication::AlgorithmRank(std::string_view algorithm) {
  if (HashOf(algorithm) == nullptr) return 0;
  std::string name = UpperCase(algorithm);
  const int session = IsSession(name) ? 0 : 1;  // the plain form is preferred to "-sess"
  if (name.starts_with("SHA-512-256")) return 30 + session;
  if (name.starts_with("SHA-256")) return 20 + session;
  return 10 + session;
}

std::string TIdDigestAuthentication::HashHex(std::string_view algorithm, std::string_view text) {
  const EVP_MD* md = HashOf(algorithm);
  if (md == nullptr) EIdException::RaiseWith(FormatEnglish("Digest: unknown algorithm %s", std::string(algorithm)));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, md, nullptr) != 1) {
    EIdException::RaiseWith("Digest: hashing failed");
  }
  return Hex(digest.data(), length);
}

std::string TIdDigestAuthentication::ComputeResponse(
    std::string_view algorithm, std::string_view username, std::string_view realm,
    std::string_view password, std::string_view nonce, std::string_view nonceCountText,
    std::string_view cnonce, std::string_view qop, std::string_view method, std::string_view uri) {
  // Joins the parts with colons and keeps empty ones, so "u", "" and "p" give "u::p". Dropping an
  // empty part would change the hash.
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string text;
    bool first = true;
    for (std::string_view part : parts) {
      if (!first) text.push_back(':');
      text.append(part);
      first = false;
    }
    return text;
  };
  std::string ha1 = HashHex(algorithm, join({username, realm, password}));
  // The "-sess" form hashes the first result again with both nonces, which ties it to this nonce
  // pair.
  if (IsSession(algorithm)) ha1 = HashHex(algorithm, join({ha1, nonce, cnonce}));
  const std::string ha2 = HashHex(algorithm, join({method, uri}));
  if (qop.empty()) return HashHex(algorithm, join({ha1, nonce, ha2}));  // RFC 2069
  return HashHex(algorithm, join({ha1, nonce, nonceCountText, cnonce, qop, ha2}));
}

// Walks the line once with the index i, one parameter per round. Names are lowered before they are
// compared, unknown ones are dropped, and a repeated name overwrites the earlier value. Missing
// parameters stay empty or false.
TIdDigestAuthentication::Challenge TIdDigestAuthentication::ParseChallenge(std::string_view line) {
  Challenge challenge;
  std::string_view rest = TrimSpaces(line);
  // The scheme name, when the line starts with it.
  if (rest.size() >= 6 && SameText(rest.substr(0, 6), "Digest") &&
      (rest.size() == 6 || IsSpace(rest[6]))) {
    rest.remove_prefix(6);
  }
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (IsSpace(rest[i]) || rest[i] == ',')) ++i;
    const std::size_t nameStart = i;
    while (i < rest.size() && rest[i] != '=' && rest[i] != ',' && !IsSpace(rest[i])) ++i;
    const std::string name = LowerCase(rest.substr(nameStart, i - nameStart));
    while (i < rest.size() && IsSpace(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '=') {
      // A bare token (not a parameter): skip it.
      while (i < rest.size() && rest[i] != ',') ++i;
      // The index now stands on a comma or at the end; the next round skips the comma, so the loop
      // always moves forward.
      continue;
    }
    ++i;
    while (i < rest.size() && IsSpace(rest[i])) ++i;
    std::string value;
    // Commas inside quotes belong to the value: qop="auth,auth-int" gives one value with both
    // choices, where an unquoted value would end at the comma.
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      while (i < rest.size() && rest[i] != '"') {
        // Steps over the backslash so that the next character is taken literally, even a quote:
        // "a\"b" yields a"b. A backslash at the very end of the line is kept as it is.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
        ++i;
      }
      if (i < rest.size()) ++i;  // the closing quote
    } else {
      const std::size_t valueStart = i;
      while (i < rest.size() && rest[i] != ',') ++i;
      value = std::string(TrimSpaces(rest.substr(valueStart, i - valueStart)));
    }
    if (name == "realm") challenge.realm = value;
    else if (name == "nonce") challenge.nonce = value;
    else if (name == "opaque") challenge.opaque = value;
    else if (name == "algorithm") challenge.algorithm = value;
    else if (name == "qop") challenge.qopOptions = value;
    else if (name == "charset") challenge.charset = value;
    else if (name == "stale") challenge.stale = SameText(value, "true");
    else if (name == "userhash") challenge.userhash = SameText(value, "true");
  }
  return challenge;
}

bool TIdDigestAuthentication::Answerable(const Challenge& challenge) {
  // Without "qop" the old form applies; with it, "auth" must be among the choices. An unknown
  // algorithm cannot be computed.
  if (challenge.nonce.empty()) return false;
  if (!challenge.qopOptions.empty() && !ListHas(challenge.qopOptions, "auth")) return false;
  return AlgorithmRank(challenge.algorithm) > 0;
}

bool TIdDigestAuthentication::CanAnswerChallenge(std::string_view line) {
  // The scheme name is checked here because ParseChallenge also accepts lines without it and would
  // read another scheme's parameters as Digest ones.
  const std::string_view text = TrimSpaces(line);
  if (text.size() < 6 || !SameText(text.substr(0, 6), "Digest") ||
      (text.size() > 6 && !IsSpace(text[6]))) {
    return false;
  }
  return Answerable(ParseChallenge(text));
}

TIdAuthNext TIdDigestAuthentication::DecideNext() {
  // The strongest Digest challenge this scheme can answer.
  const TIdHeaderList* lines = Challenges();
  bool found = false;
  Challenge best;
  int bestRank = 0;
  if (lines != nullptr) {
    for (int32_t i = 0; i < lines->Count(); ++i) {
      const std::string line = lines->Strings(i);
      const std::string_view text = TrimSpaces(line);
      if (text.size() < 6 || !SameText(text.substr(0, 6), "Digest") ||
          (text.size() > 6 && !IsSpace(text[6]))) {
        continue;
      }
      Challenge challenge = ParseChallenge(text);
      if (!Answerable(challenge)) continue;
      const int rank = AlgorithmRank(challenge.algorithm);
      // Strictly greater keeps the first of two equally ranked challenges. With MD5 (11), SHA-256
      // (21) and a second SHA-256 (21), the middle one is taken.
      if (rank > bestRank) {
        best = std::move(challenge);
        bestRank = rank;
        found = true;
      }
    }
  }
  // Reached with no challenge lines at all as well as with none that can be answered; the members
  // keep their earlier values.
  if (!found) return anFail;

  // Both flags must be read before the members below are overwritten; afterwards every nonce would
  // look unchanged and every challenge already answered.
  const bool sameNonce = hasChallenge_ && best.nonce == nonce_;
  const bool answeredBefore = hasChallenge_ && StepIndex() >= 1;
  realm_ = best.realm;
  opaque_ = best.opaque;
  algorithm_ = best.algorithm;
  qop_ = best.qopOptions.empty() ? std::string() : std::string("auth");
  userhash_ = best.userhash;
  // A repeated nonce keeps its count and client nonce, so the count goes on rising; a new nonce
  // starts both afresh.
  if (!sameNonce) {
    nonce_ = best.nonce;
    nonceCount_ = 0;
    if (!fixedCnonce_) cnonce_ = RandomHex(16);
  }
  hasChallenge_ = true;

  if (Username().empty()) {
    // Remembers the question, so that the next call tries the supplied credentials once and does
    // not read the step index as a sign that they were refused.
    askedUser_ = true;
    return anAskUser;
  }
  if (askedUser_) {
    // The application supplied credentials after being asked: try them.
    askedUser_ = false;
    SetStepIndex(1);
    return anRetryRequest;
  }
  if (answeredBefore && !best.stale) {
    // The server refused what was sent for a fresh nonce: the credentials are wrong.
    askedUser_ = true;
    return anAskUser;
  }
  // Reached by a first challenge with a user name already set, and by a stale one, where only the
  // nonce had expired.
  SetStepIndex(1);
  return anRetryRequest;
}

void TIdDigestAuthentication::SetRequestInfo(std::string_view method, std::string_view target) {
  method_ = std::string(method);
  target_ = std::string(target);
  // Counts only once a challenge was taken. Call this once per request and before
  // AuthorizationValue, which puts the count into "nc".
  if (hasChallenge_) ++nonceCount_;
}

std::string TIdDigestAuthentication::AuthorizationValue() {
  if (!hasChallenge_) return std::string();
  // When SetRequestInfo has not run since the nonce was taken, the count is still 0 and 1 is used,
  // as counting starts there.
  const uint32_t count = nonceCount_ == 0 ? 1 : nonceCount_;
  // Eight hexadecimal digits with leading zeros: 10 becomes "0000000a". The same text goes into
  // the hash and the header, which must agree.
  const std::string nc = FormatEnglish("%.8x", static_cast<int64_t>(count));
  const std::string user = Username();
  // An unnamed algorithm is hashed as MD5, but the header below leaves the parameter out, just as
  // the challenge did.
  const std::string algorithm = algorithm_.empty() ? std::string("MD5") : algorithm_;
  const std::string response = ComputeResponse(algorithm, user, realm_, Password(), nonce_, nc,
                                               cnonce_, qop_, method_, target_);
  // With userhash only the name shown in the header is hashed; the response above is computed from
  // the plain user name.
  std::string value = "Digest username=" +
                      Quoted(userhash_ ? HashHex(algorithm, user + ":" + realm_) : user);
  value += ", realm=" + Quoted(realm_);
  value += ", nonce=" + Quoted(nonce_);
  value += ", uri=" + Quoted(target_);
  if (!algorithm_.empty()) value += ", algorithm=" + algorithm_;
  value += ", response=" + Quoted(response);
  if (!opaque_.empty()) value += ", opaque=" + Quoted(opaque_);
  // The RFC 2069 form has an empty qop and carries none of these three parameters.
  if (!qop_.empty()) value += ", qop=" + qop_ + ", nc=" + nc + ", cnonce=" + Quoted(cnonce_);
  if (userhash_) value += ", userhash=true";
  (void)kUnit;
  return value;
}

}  // namespace quill
