/*
 * Builds the longer what() texts that name a peer or a redirect chain, leaving Message() as it was
 * raised.
 */
#include "System/IdException.h"

#include "System/IdSys.h"

namespace quill {

void EIdSocketError::SetPeer(const std::string& host, int32_t port) {
  if (!host_.empty() || host.empty()) return;
  host_ = host;
  port_ = port;
  what_ = FormatEnglish(kPeerFormat, Message(), host_, port_);
}

// An empty what_ means no peer was set, so the bare message stands.
const char* EIdSocketError::what() const noexcept {
  return what_.empty() ? Message().c_str() : what_.c_str();
}

// what_ must stay declared last: it reads redirectCount_, host_ and port_, and the host parameter
// is already moved from by then.
EIdTooManyRedirects::EIdTooManyRedirects(int32_t replyCode, std::string message,
                                         std::string replyBody, int32_t redirectCount,
                                         std::string host, int32_t port)
    : EIdHTTPProtocolException(replyCode, std::move(message), std::move(replyBody)),
      redirectCount_(redirectCount),
      host_(std::move(host)),
      port_(port),
      what_(FormatEnglish(kWhatFormat, Message(), redirectCount_, host_, port_)) {}

const char* EIdTooManyRedirects::what() const noexcept {
  return what_.empty() ? Message().c_str() : what_.c_str();
}

}  // namespace quill
