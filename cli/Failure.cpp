#include "cli/Failure.h"

#include "Core/IdIOHandlerStack.h"
#include "Core/IdTlsIOHandler.h"
#include "Protocols/IdHTTP.h"
#include "System/IdException.h"
#include "System/IdSys.h"
#include "cli/DisplayText.h"
#include "cli/Options.h"

namespace quill::cli {

namespace {

// Windows Sockets numbers of the failures that mean "wrong address" rather than "bad luck".
constexpr int32_t kConnectionRefused = 10061;
constexpr int32_t kHostNotFound = 11001;
constexpr int32_t kNoAddressData = 11004;

}  // namespace

bool IsHttpStatusLine(std::string_view line) {
  const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return false;
  if (!digit(5) || line[6] != '.' || !digit(7) || line[8] != ' ') return false;
  if (!digit(9) || !digit(10) || !digit(11) || line[9] == '0') return false;
  return line.size() == 12 || line[12] == ' ';
}

TFailure ClassifyFailure(const std::exception& error) {
  const std::string text = OneLine(error.what());
  // A secured stream that was cut is a transfer cut short; a certificate that failed its check,
  // or a handshake that failed, is a failure of its own that no retry mends.
  if (dynamic_cast<const EIdTlsTruncated*>(&error)) {
    return {kExitNetwork, text, TFailureKind::kTransient};
  }
  if (dynamic_cast<const EIdTlsError*>(&error)) return {kExitTls, text};
  if (const auto* http = dynamic_cast<const EIdHTTPProtocolException*>(&error)) {
    const int32_t status = http->ReplyCode();
    if (status < 100 || status > 599) {
      return {kExitProtocol, FormatEnglish("not an HTTP answer: '%s'", OneLine(http->Message()))};
    }
    return {kExitHttp, FormatEnglish("the server answered '%s'", OneLine(http->Message())),
            IsTransientStatus(status) ? TFailureKind::kTransient : TFailureKind::kFatal};
  }
  if (dynamic_cast<const EIdHTTPMalformedResponse*>(&error) ||
      dynamic_cast<const EIdReadLnMaxLineLengthExceeded*>(&error)) {
    return {kExitProtocol, FormatEnglish("malformed answer: %s", text)};
  }
  if (dynamic_cast<const EIdConnClosedGracefully*>(&error)) {
    return {kExitNetwork, "the server closed the connection early", TFailureKind::kTransient};
  }
  if (const auto* socket = dynamic_cast<const EIdSocketError*>(&error)) {
    const int32_t number = socket->ErrorCode();
    const bool wrongAddress =
        number == kConnectionRefused || number == kHostNotFound || number == kNoAddressData;
    return {kExitNetwork, text, wrongAddress ? TFailureKind::kConnect : TFailureKind::kTransient};
  }
  if (dynamic_cast<const EIdSocksServerConnectionRefusedError*>(&error) ||
      dynamic_cast<const EIdSocksServerHostUnreachableError*>(&error)) {
    return {kExitNetwork, FormatEnglish("SOCKS proxy: %s", text), TFailureKind::kConnect};
  }
  if (dynamic_cast<const EIdSocksError*>(&error)) {
    return {kExitNetwork, FormatEnglish("SOCKS proxy: %s", text)};
  }
  if (dynamic_cast<const EIdReadTimeout*>(&error) || dynamic_cast<const EIdConnectTimeout*>(&error) ||
      dynamic_cast<const EIdClosedSocket*>(&error) || dynamic_cast<const EIdNotConnected*>(&error)) {
    return {kExitNetwork, text, TFailureKind::kTransient};
  }
  if (dynamic_cast<const EIdConnectException*>(&error) || dynamic_cast<const EIdSocketHandleError*>(&error) ||
      dynamic_cast<const EIdStackError*>(&error)) {
    return {kExitNetwork, text};
  }
  if (dynamic_cast<const EIdIOHandlerPropInvalid*>(&error) ||
      dynamic_cast<const EIdUnknownProtocol*>(&error)) {
    return {kExitFailure, FormatEnglish("%s (only http and https URLs can be fetched)", text)};
  }
  if (dynamic_cast<const EStreamError*>(&error)) return {kExitFile, text};
  return {kExitFailure, text};
}

}  // namespace quill::cli
