#pragma once

// The runtime's exception root and the errors the platform layer itself raises.
//
// Every exception of the library derives from quill::Exception, so a caller that wants "any
// failure of ours" catches `const quill::Exception&`; the networking family (EIdException, in
// System/IdException.h) derives from it too. Messages are plain text, never format strings.

#include <exception>
#include <string>
#include <utility>

#include "System/IdExport.h"

namespace quill {

// The root of every exception raised by the library. Copyable (exceptions are copied when they
// are thrown and when std::exception_ptr keeps them).
class QUILL_EXPORT Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  Exception(const Exception&) = default;
  Exception(Exception&&) noexcept = default;
  Exception& operator=(const Exception&) = default;
  Exception& operator=(Exception&&) noexcept = default;
  ~Exception() override;

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A caller broke a "requires" rule of an operation (a missing stream, an index out of range).
// The message is "Assertion failure (<unit>)", for example "Assertion failure (IdGlobal)".
class QUILL_EXPORT EAssertionFailed : public Exception {
 public:
  explicit EAssertionFailed(const std::string& unit);
  const std::string& Unit() const noexcept { return unit_; }

 private:
  std::string unit_;
};

// Throws EAssertionFailed(unit) when `condition` is false.
inline void Assert(bool condition, const char* unit) {
  if (!condition) throw EAssertionFailed(unit);
}

// Text that is not a number, a date or another value it should be.
class QUILL_EXPORT EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A stream operation failed (seek, size change, an operation the stream does not support).
class QUILL_EXPORT EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// A file could not be opened; the message names the file and the system's reason:
// Cannot open file "<name>". <reason>
class QUILL_EXPORT EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// A file could not be created; the message names the file and the system's reason:
// Cannot create file "<name>". <reason>
class QUILL_EXPORT EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// Fewer bytes could be read than were required, or reading failed ("Stream read error", with the
// system's reason appended after ": " when there is one).
class QUILL_EXPORT EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// Fewer bytes could be written than were given, or writing failed ("Stream write error", with the
// system's reason appended after ": " when there is one, for example a full disk).
class QUILL_EXPORT EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// An index outside a list, or an operation a list does not allow in its state.
class QUILL_EXPORT EListError : public Exception {
 public:
  using Exception::Exception;
};

// TPersistent::Assign between two classes that do not know each other:
// "Cannot assign a <source class> to a <destination class>".
class QUILL_EXPORT EAssignError : public Exception {
 public:
  EAssignError(const std::string& sourceClass, const std::string& destClass);
};

// A thread operation used out of order (starting twice, waiting for a thread that frees itself).
class QUILL_EXPORT EThread : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace quill
