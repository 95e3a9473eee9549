#pragma once

// How a failure raised by the library or the file maps to an exit code and a message line.

#include <exception>
#include <string>

namespace quill::cli {

struct TFailure {
  int code;             // an ExitCode
  std::string message;  // one line, without the program's name
};

TFailure ClassifyFailure(const std::exception& error);

}  // namespace quill::cli
