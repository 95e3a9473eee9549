// Arbitrary text as a URL: parsing never fails, composing fails only with the URI exception, and
// a composed URL parses and composes to itself again. As a reference against a base, its target
// has an absolute path without dot segments, and the request target made of it is valid text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"

using namespace quill;

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void CheckReference(std::string_view text) {
  static const TIdURIReference base = TIdURIReference::Split("http://h/b/c/d;p?q");
  const TIdURIReference reference = TIdURIReference::Split(text);
  if (reference.Text() != text) std::abort();
  const TIdURIReference target = ResolveReference(base, reference);
  if (!target.HasScheme) std::abort();
  // Without a scheme of its own the reference stays below the base's authority.
  if (!reference.HasScheme && !target.Path.empty() && target.Path[0] != '/') std::abort();
  const std::string segments = target.Path + "/";
  if (target.Path.starts_with('/') &&
      (segments.find("/./") != std::string::npos || segments.find("/../") != std::string::npos)) {
    std::abort();
  }
  const std::string encoded = EncodeTargetText(target.Path + "?" + target.Query);
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto byte = static_cast<unsigned char>(encoded[i]);
    if (byte <= 0x20 || byte >= 0x7F) std::abort();
    if (encoded[i] == '%' &&
        (i + 2 >= encoded.size() || !IsHex(encoded[i + 1]) || !IsHex(encoded[i + 2]))) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckReference(text);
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
