#pragma once

// How a failure raised by the library or the file maps to an exit code, a message line and a
// kind for the retry policy.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "cli/RetryPolicy.h"

namespace quill {
class TIdHTTP;
}

namespace quill::cli {

struct TOptions;

struct TFailure {
  int code;             // an ExitCode
  std::string message;  // one line, without the program's name
  TFailureKind kind = TFailureKind::kFatal;
};

// What the words of a failure name besides the error: the peer the connection went to (the
// proxy when there is one) and the time-outs in force. Empty or 0 where unknown.
struct TFailureSetting {
  std::string host;
  int32_t port = 0;
  int32_t connectTimeoutMs = 0;
  int32_t readTimeoutMs = 0;
  int32_t maxTimeMs = 0;  // --max-time
  // An http proxy in front of an https URL: a refused CONNECT is the proxy's answer.
  std::string tunnelProxy;
};

// A status line that does not start with an HTTP version and a three-digit status is not an
// answer of HTTP: such a failure is a protocol error (exit 7), not an HTTP error. The message is
// quill-get's own wording ("connection refused (127.0.0.1:80)", "host not found: name", "read
// timed out after 30 s"), never the library's socket text with its error number.
TFailure ClassifyFailure(const std::exception& error, const TFailureSetting& setting = {});

// The setting of a failure of `http`'s last operation: its connection's peer, the options'
// time-outs, and the proxy when `error` is an http proxy's refusal of an https URL's CONNECT
// (an answer other than the one the operation read last).
TFailureSetting FailureSettingOf(TIdHTTP& http, const TOptions& options, const std::exception& error);

// "the download took longer than --max-time 30 s".
std::string MaxTimeText(int32_t milliseconds);

// "30 s", "2.5 s", "0.25 s": a time-out for a message.
std::string SecondsText(int32_t milliseconds);

// "HTTP/d.d NNN" followed by nothing or a blank and a reason: the only status line whose answer
// is read. Anything else (a server that speaks another protocol, HTTP/0.9 text, garbage) is a
// protocol error, and its body never reaches the file.
bool IsHttpStatusLine(std::string_view line);

}  // namespace quill::cli
