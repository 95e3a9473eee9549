#include "cli/Failure.h"

#include "Core/IdIOHandlerStack.h"
#include "Protocols/IdHTTP.h"
#include "System/IdException.h"
#include "System/IdSys.h"
#include "cli/DisplayText.h"
#include "cli/Options.h"

namespace quill::cli {

TFailure ClassifyFailure(const std::exception& error) {
  const std::string text = OneLine(error.what());
  if (const auto* http = dynamic_cast<const EIdHTTPProtocolException*>(&error)) {
    return {kExitHttp, FormatEnglish("the server answered '%s'", OneLine(http->Message()))};
  }
  if (dynamic_cast<const EIdHTTPMalformedResponse*>(&error) ||
      dynamic_cast<const EIdReadLnMaxLineLengthExceeded*>(&error)) {
    return {kExitProtocol, FormatEnglish("malformed answer: %s", text)};
  }
  if (dynamic_cast<const EIdConnClosedGracefully*>(&error)) {
    return {kExitNetwork, "the server closed the connection early"};
  }
  if (dynamic_cast<const EIdSocketError*>(&error) || dynamic_cast<const EIdReadTimeout*>(&error) ||
      dynamic_cast<const EIdConnectTimeout*>(&error) || dynamic_cast<const EIdConnectException*>(&error) ||
      dynamic_cast<const EIdClosedSocket*>(&error) || dynamic_cast<const EIdNotConnected*>(&error) ||
      dynamic_cast<const EIdSocketHandleError*>(&error) || dynamic_cast<const EIdStackError*>(&error)) {
    return {kExitNetwork, text};
  }
  if (dynamic_cast<const EIdIOHandlerPropInvalid*>(&error) ||
      dynamic_cast<const EIdUnknownProtocol*>(&error)) {
    return {kExitFailure, FormatEnglish("%s (only http URLs can be fetched)", text)};
  }
  if (dynamic_cast<const EStreamError*>(&error)) return {kExitFile, text};
  return {kExitFailure, text};
}

}  // namespace quill::cli
