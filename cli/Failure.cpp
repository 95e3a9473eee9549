/*
 * Turns an exception thrown by a download into an exit code, a one-line message and a kind that
 * tells whether another attempt makes sense. FailureSettingOf first copies the peer, the time
 * limits and, for a refused tunnel, the proxy out of the client and the options. ClassifyFailure
 * then works from that copy and the exception alone, through Classify, which tries the exception
 * types in a fixed order. The text helpers shape messages so that they can stand inside a longer
 * line. Nothing here keeps state between calls.
 */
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
// These two are matched by number as well as by exception type, so a lookup failure raised as a
// plain EIdSocketError still reads "host not found".
constexpr int32_t kHostNotFound = 11001;
constexpr int32_t kNoAddressData = 11004;

// " (host:port)" for the peer of a failed connection; "" when it is not known.
std::string PeerText(const TFailureSetting& setting) {
  if (setting.host.empty()) return {};
  // A colon inside the host means an IPv6 literal, which needs brackets to keep its own colons
  // apart from the port's: "::1" with 8080 gives " ([::1]:8080)".
  const bool literal6 = setting.host.find(':') != std::string::npos;
  const std::string host = literal6 ? "[" + setting.host + "]" : setting.host;
  if (setting.port <= 0) return " (" + host + ")";
  return FormatEnglish(" (%s:%d)", host, setting.port);
}

// The library's text of a socket error without its number and its full stop, starting in
// lower case: "Socket Error # 10054\r\nConnection reset by peer." is "connection reset by peer".
std::string SocketText(const std::string& message) {
  std::string text = message;
  const auto lineBreak = text.find_first_of("\r\n");
  // Both conditions are needed: without a line break there is no text after the number to keep, so
  // such a message stays whole.
  if (text.rfind("Socket Error #", 0) == 0 && lineBreak != std::string::npos) {
    text = Trim(text.substr(lineBreak));
  }
  text = OneLine(text);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // A second capital marks an abbreviation, which keeps its case: "Connection reset" becomes
  // "connection reset", while "TLS failed" stays. The plain range checks touch ASCII letters only.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Reads the client's present host, port, URL and response, so call it before the client is used
// for another request.
TFailureSetting FailureSettingOf(TIdHTTP& http, const TOptions& options, const std::exception& error) {
  TFailureSetting setting;
  setting.host = http.Host();
  setting.port = http.Port();
  setting.connectTimeoutMs = options.connectTimeout;
  setting.readTimeoutMs = options.readTimeout;
  setting.maxTimeMs = options.maxTime;
  TIdProxyConnectionInfo& proxy = http.ProxyParams();
  const auto* refusal = dynamic_cast<const EIdHTTPProtocolException*>(&error);
  // An https request through a proxy can be refused by the proxy or by the server behind the
  // tunnel. When the exception's message equals the status line of the client's current response,
  // the server's own answer was the refusal, and tunnelProxy stays empty.
  if (refusal != nullptr && !proxy.ProxyServer().empty() && SameText(http.CurrentUrl().Protocol(), "https") &&
      refusal->Message() != http.CurrentResponse().StatusLine()) {
    setting.tunnelProxy = FormatEnglish("%s:%d", proxy.ProxyServer(), proxy.ProxyPort());
  }
  return setting;
}

std::string MaxTimeText(int32_t milliseconds) {
  return "the download took longer than --max-time " + SecondsText(milliseconds);
}

std::string SecondsText(int32_t milliseconds) {
  // Whole seconds must leave here: 2000 gives "2 s", whereas the zero trimming below would turn
  // "2.000" into "2.".
  if (milliseconds % 1000 == 0) return FormatEnglish("%d s", milliseconds / 1000);
  // The value is no multiple of 1000, so one of the three decimals is not zero and the trimming
  // stops before the decimal point: 1050 goes from "1.050" to "1.05 s".
  std::string text = FormatEnglish("%.3f", milliseconds / 1000.0);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

bool IsHttpStatusLine(std::string_view line) {
  const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  // Twelve characters is the shortest form accepted, as in "HTTP/1.1 200". This check also makes
  // the direct indexing below stay in range.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return false;
  if (!digit(5) || line[6] != '.' || !digit(7) || line[8] != ' ') return false;
  if (!digit(9) || !digit(10) || !digit(11) || line[9] == '0') return false;
  // The code must end after three digits: "HTTP/1.1 200" without a reason passes, "HTTP/1.1 2000"
  // does not.
  return line.size() == 12 || line[12] == ' ';
}

namespace {

// The first matching type wins, so a specific type has to be tested before a more general one. The
// exception must arrive by reference to the original object, since a copy sliced to std::exception
// would match none of the casts.
TFailure Classify(const std::exception& error, const TFailureSetting& setting) {
  const std::string text = OneLine(error.what());
  // A secured stream that was cut is a transfer cut short; a certificate that failed its check,
  // or a handshake that failed, is a failure of its own that no retry mends.
  if (dynamic_cast<const EIdTlsTruncated*>(&error)) {
    return {kExitNetwork, text, TFailureKind::kTransient};
  }
  if (dynamic_cast<const EIdTlsError*>(&error)) return {kExitTls, text};
  if (const auto* http = dynamic_cast<const EIdHTTPProtocolException*>(&error)) {
    const int32_t status = http->ReplyCode();
    // A reply code outside 100 to 599, such as 0 or 600, is reported as a protocol failure, with
    // the received text quoted, and not as a server's refusal.
    if (status < 100 || status > 599) {
      return {kExitProtocol, FormatEnglish("not an HTTP answer: '%s'", OneLine(http->Message()))};
    }
    if (!setting.tunnelProxy.empty()) {
      return {kExitHttp,
              FormatEnglish("the proxy answered '%s' (proxy %s)", OneLine(http->Message()), setting.tunnelProxy),
              IsTransientStatus(status) ? TFailureKind::kTransient : TFailureKind::kFatal};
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
    // The peer the exception names (the handler that met the failure knew it best), else the
    // client's.
    TFailureSetting peer = setting;
    // Host and port are replaced together, so the message never pairs one peer's host with the
    // other's port.
    if (!socket->Host().empty()) {
      peer.host = socket->Host();
      peer.port = socket->Port();
    }
    if (dynamic_cast<const EIdHostNotFound*>(&error) || number == kHostNotFound || number == kNoAddressData) {
      return {kExitNetwork,
              peer.host.empty() ? std::string("host not found") : FormatEnglish("host not found: %s", peer.host),
              TFailureKind::kConnect};
    }
    if (dynamic_cast<const EIdConnectionRefused*>(&error) || number == kConnectionRefused) {
      return {kExitNetwork, "connection refused" + PeerText(peer), TFailureKind::kConnect};
    }
    // The remaining socket errors, such as a reset connection, count as transient, unlike the
    // lookup and refusal cases above, which are kConnect.
    return {kExitNetwork, SocketText(socket->Message()) + PeerText(peer), TFailureKind::kTransient};
  }
  // Tested ahead of EIdSocksError because these two get the kind kConnect, while other SOCKS
  // failures keep TFailure's default kind.
  if (dynamic_cast<const EIdSocksServerConnectionRefusedError*>(&error) ||
      dynamic_cast<const EIdSocksServerHostUnreachableError*>(&error)) {
    return {kExitNetwork, FormatEnglish("SOCKS proxy: %s", text), TFailureKind::kConnect};
  }
  if (dynamic_cast<const EIdSocksError*>(&error)) {
    return {kExitNetwork, FormatEnglish("SOCKS proxy: %s", text)};
  }
  if (dynamic_cast<const EIdOperationTimeout*>(&error)) {
    // The limit of the whole download: no retry goes past it.
    return {kExitNetwork,
            setting.maxTimeMs > 0 ? MaxTimeText(setting.maxTimeMs) : std::string("the operation timed out")};
  }
  if (dynamic_cast<const EIdReadTimeout*>(&error)) {
    // Without a configured limit there is no figure to name, so the message leaves the duration
    // out.
    if (setting.readTimeoutMs <= 0) return {kExitNetwork, "read timed out", TFailureKind::kTransient};
    return {kExitNetwork, "read timed out after " + SecondsText(setting.readTimeoutMs), TFailureKind::kTransient};
  }
  if (dynamic_cast<const EIdConnectTimeout*>(&error)) {
    const std::string after =
        setting.connectTimeoutMs > 0 ? " after " + SecondsText(setting.connectTimeoutMs) : std::string();
    return {kExitNetwork, "connect timed out" + after + PeerText(setting), TFailureKind::kTransient};
  }
  if (dynamic_cast<const EIdClosedSocket*>(&error) || dynamic_cast<const EIdNotConnected*>(&error)) {
    return {kExitNetwork, SocketText(text), TFailureKind::kTransient};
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

}  // namespace

// Trims here, after Classify, so that the rule covers every branch, including those that pass the
// library's text through. All trailing full stops go, and a message made only of them ends up
// empty.
TFailure ClassifyFailure(const std::exception& error, const TFailureSetting& setting) {
  TFailure failure = Classify(error, setting);
  // The message goes on with "; retrying ..." or a note: the library's full stop would double
  // the punctuation ("Read timed out.; retrying").
  while (!failure.message.empty() && failure.message.back() == '.') failure.message.pop_back();
  return failure;
}

}  // namespace quill::cli
