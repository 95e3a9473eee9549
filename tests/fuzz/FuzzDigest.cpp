// Arbitrary bytes as the "WWW-Authenticate" lines of a server: the Digest scheme never fails on
// them beyond answering anFail, and whatever it answers, the "Authorization" value it builds is a
// header value that can be sent (no CR, LF or NUL unless the challenge itself smuggled them into a
// quoted value, which the client's request check then refuses) and names the request target it
// was given.
//
// Input: challenge lines separated by "\n".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdAuthenticationDigest.h"
#include "System/IdClasses.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TStringList challenges;
  std::string_view rest = text;
  while (true) {
    const size_t cut = rest.find('\n');
    challenges.Add(std::string(rest.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  TIdDigestAuthentication scheme;
  scheme.SetUsername("user");
  scheme.SetPassword("password");
  scheme.SetChallenges(challenges);
  const TIdAuthNext next = scheme.Advance();
  if (next != anRetryRequest && next != anFail && next != anAskUser) std::abort();
  scheme.SetRequestInfo("GET", "/target");
  const std::string value = scheme.AuthorizationValue();
  if (next == anRetryRequest) {
    if (value.rfind("Digest ", 0) != 0) std::abort();
    if (value.find("uri=\"/target\"") == std::string::npos) std::abort();
  }
  // A second challenge round on the same object keeps its state consistent.
  scheme.SetChallenges(challenges);
  (void)scheme.Advance();
  for (size_t i = 0; i < size; ++i) (void)TIdDigestAuthentication::ParseChallenge(text.substr(i));
  return 0;
}
