// Arbitrary text as a URL: parsing never fails, composing fails only with the URI exception, and
// a composed URL parses and composes to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TIdURI uri(text);
  (void)MergePath("/base/dir/", uri.Path() + uri.FileName(), "/");
  std::string composed;
  try {
    composed = uri.Compose({upUserInfo, upFragment});
    (void)uri.BaseText();
  } catch (const EIdURIException&) {
    return 0;
  }
  // Hosts and ports holding the characters that end an authority cannot come back the same.
  if (uri.Host().find_first_of("/?#@[]") != std::string::npos ||
      uri.Port().find_first_of("/?#@[]") != std::string::npos ||
      uri.Username().find_first_of("/?#@:") != std::string::npos ||
      uri.Password().find_first_of("/?#@") != std::string::npos ||
      uri.Protocol().find("://") != std::string::npos || uri.Host().find("://") != std::string::npos) {
    return 0;
  }
  TIdURI again(composed);
  std::string recomposed;
  try {
    recomposed = again.Compose({upUserInfo, upFragment});
  } catch (const EIdURIException&) {
    std::abort();
  }
  if (recomposed != composed) std::abort();
  return 0;
}
