#pragma once

// RFC 7616 Digest access authentication.
//
// The scheme answers a "Digest" challenge with a response hashed from the user name, the password,
// the server's nonce, the request's method and target, a nonce count and a client nonce, so the
// password itself never travels. Algorithms known, strongest first: SHA-512-256, SHA-256 and MD5,
// each also in its "-sess" form; among several Digest challenges the strongest known one is
// answered. Quality of protection: "auth" (integrity of the body, "auth-int", is not offered by
// this client: a challenge that allows only "auth-int" fails); a challenge without "qop" is
// answered in the RFC 2069 form. "userhash=true" is honoured.
//
// Steps: the first challenge is answered when a user name is set (else the application is asked);
// a later challenge that says "stale=true" is a new nonce for the same, correct credentials and is
// answered again without asking anyone; a later challenge without it means the credentials were
// refused, and the application is asked (the client gives up when nobody supplies new ones).
//
// The nonce count rises by one for every request sent with the same nonce (SetRequestInfo) and
// starts again at 1 with a new nonce. The client nonce is 16 random bytes in hexadecimal, drawn
// afresh for every server nonce, unless ClientNonce was set.
//
// Secrets: the password lives in Parameters like Basic's; only hashes of it go out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdAuthentication.h"
#include "System/IdExport.h"

namespace quill {

class QUILL_EXPORT TIdDigestAuthentication : public TIdAuthentication {
 public:
  TIdDigestAuthentication();
  std::string ClassName() const override { return "TIdDigestAuthentication"; }
  // The class reference of the scheme, registered as "Digest".
  static const TIdAuthenticationClassInfo kClassInfo;

  // Takes the strongest Digest challenge it can answer (see the file comment for the algorithms and
  // qop) and says whether to answer it, to ask the application, or to give up.
  TIdAuthNext DecideNext() override;
  int32_t StepCount() const override { return 2; }
  void Restart() override;
  // The "Authorization" value for the request given to SetRequestInfo; empty before a challenge
  // was taken.
  std::string AuthorizationValue() override;
  bool KeepAliveNeeded() const override { return false; }
  // The method and request target that the next request goes out with; counts the request.
  void SetRequestInfo(std::string_view method, std::string_view target) override;

  // The challenge taken (from the last DecideNext).
  const std::string& Realm() const { return realm_; }
  // The server's nonce.
  const std::string& Nonce() const { return nonce_; }
  // The hash algorithm as the challenge named it ("MD5" when it named none).
  const std::string& Algorithm() const { return algorithm_; }
  // The quality of protection chosen: "auth", or empty for the RFC 2069 form.
  const std::string& Qop() const { return qop_; }
  // How many requests have gone out with the current nonce (the "nc" value of the last one).
  uint32_t NonceCount() const { return nonceCount_; }
  // Fixes the client nonce (for reproducible exchanges); empty draws a random one per nonce.
  const std::string& ClientNonce() const { return cnonce_; }
  void SetClientNonce(std::string_view value);

  // The "response" of RFC 7616 section 3.4.1 for the given values; `algorithm` is one of the
  // names above (case ignored). Throws EIdException for an unknown algorithm.
  static std::string ComputeResponse(std::string_view algorithm, std::string_view username,
                                     std::string_view realm, std::string_view password,
                                     std::string_view nonce, std::string_view nonceCountText,
                                     std::string_view cnonce, std::string_view qop,
                                     std::string_view method, std::string_view uri);
  // The hexadecimal digest of `text` with the algorithm's hash (without "-sess").
  static std::string HashHex(std::string_view algorithm, std::string_view text);
  // Whether the algorithm is one this scheme knows, and its rank (higher is stronger; 0 unknown).
  static int AlgorithmRank(std::string_view algorithm);

  struct Challenge {
    std::string realm, nonce, opaque, algorithm, qopOptions, charset;
    bool stale = false;
    bool userhash = false;
  };
  // Parses the auth-params of one "Digest ..." line (the scheme name included or not). Quoted
  // strings keep their escaped characters; names ignore case.
  static Challenge ParseChallenge(std::string_view line);
  // Whether a challenge can be answered: it has a nonce, allows "auth" (or names no "qop") and
  // names a known algorithm (or none).
  static bool Answerable(const Challenge& challenge);
  // The same for one "Digest ..." line (false for a line of another scheme).
  static bool CanAnswerChallenge(std::string_view line);

 private:
  std::string realm_, nonce_, opaque_, algorithm_, qop_;
  bool userhash_ = false;
  bool hasChallenge_ = false;
  bool askedUser_ = false;
  bool fixedCnonce_ = false;
  std::string cnonce_;
  uint32_t nonceCount_ = 0;
  std::string method_ = "GET";
  std::string target_ = "/";
};

}  // namespace quill
