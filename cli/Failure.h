#pragma once

// How a failure raised by the library or the file maps to an exit code, a message line and a
// kind for the retry policy.

#include <exception>
#include <string>
#include <string_view>

#include "cli/RetryPolicy.h"

namespace quill::cli {

struct TFailure {
  int code;             // an ExitCode
  std::string message;  // one line, without the program's name
  TFailureKind kind = TFailureKind::kFatal;
};

// A status line that does not start with an HTTP version and a three-digit status is not an
// answer of HTTP: such a failure is a protocol error (exit 7), not an HTTP error.
TFailure ClassifyFailure(const std::exception& error);

// "HTTP/d.d NNN" followed by nothing or a blank and a reason: the only status line whose answer
// is read. Anything else (a server that speaks another protocol, HTTP/0.9 text, garbage) is a
// protocol error, and its body never reaches the file.
bool IsHttpStatusLine(std::string_view line);

}  // namespace quill::cli
