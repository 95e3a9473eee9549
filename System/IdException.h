#pragma once

// The exception family of the library. Every failure of the networking layers is one of these
// classes; a class exists because a caller can tell its condition apart, and each carries its
// fixed English message.
//
// Raise helpers are called on the class and raise an instance of that very class:
//   EIdReadTimeout::RaiseWith("Read timed out.");          // throws EIdReadTimeout
//   EIdException::RaiseIf(buffer.empty(), "...");           // throws EIdException
// Every class also has a default constructor that uses its fixed message (kDefaultMessage; empty
// for the parent-only classes), and classes whose message has placeholders name their format in
// kMessageFormat, to be filled with FormatEnglish.
//
// Exceptions are thrown by value and caught by reference: catching a parent catches every
// descendant (catch (EIdSocketError&) catches EIdNotASocket).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "System/IdExport.h"
#include "System/IdRuntime.h"

// The members every class of the family declares for itself: its name at run time and the raise
// helpers, which construct the class they are called on. `Name` must have a constructor taking
// the message (std::string).
#define QUILL_ID_EXCEPTION_MEMBERS(Name)                                                        \
 public:                                                                                        \
  std::string ClassName() const override { return #Name; }                                      \
  QUILL_ID_EXCEPTION_HELPERS(Name)

// The raise helpers alone (the root declares ClassName itself).
#define QUILL_ID_EXCEPTION_HELPERS(Name)                                                        \
 public:                                                                                        \
  [[noreturn]] static void RaiseWith(std::string message) { throw Name(std::move(message)); }   \
  static void RaiseIf(bool condition, std::string_view message) {                               \
    if (condition) RaiseWith(std::string(message));                                             \
  }                                                                                             \
  static void RaiseIfNot(bool condition, std::string_view message) {                            \
    if (!condition) RaiseWith(std::string(message));                                            \
  }                                                                                             \
  template <class TReference>                                                                   \
  static void RaiseIfAssigned(const TReference& reference, std::string_view message) {          \
    if (static_cast<bool>(reference)) RaiseWith(std::string(message));                          \
  }                                                                                             \
  template <class TReference>                                                                   \
  static void RaiseIfUnassigned(const TReference& reference, std::string_view message) {        \
    if (!static_cast<bool>(reference)) RaiseWith(std::string(message));                         \
  }                                                                                             \
  static void RaiseIfOutOfRange(int64_t value, int64_t minimum, int64_t maximum,                \
                                std::string_view message) {                                     \
    if (value < minimum || value > maximum) RaiseWith(std::string(message));                    \
  }

// A class of the family with only a message. `DefaultMessage` is its fixed text ("" when none).
#define QUILL_ID_EXCEPTION(Name, Parent, DefaultMessage)                                        \
  class QUILL_EXPORT Name : public Parent {                                                     \
   public:                                                                                      \
    static constexpr std::string_view kDefaultMessage = DefaultMessage;                         \
    Name() : Parent(std::string(kDefaultMessage)) {}                                            \
    explicit Name(std::string message) : Parent(std::move(message)) {}                          \
    QUILL_ID_EXCEPTION_MEMBERS(Name)                                                            \
  };

// A class of the family whose message is a format with placeholders; it has no default message.
#define QUILL_ID_EXCEPTION_FORMAT(Name, Parent, MessageFormat)                                  \
  class QUILL_EXPORT Name : public Parent {                                                     \
   public:                                                                                      \
    static constexpr std::string_view kDefaultMessage = "";                                     \
    static constexpr std::string_view kMessageFormat = MessageFormat;                           \
    Name() : Parent(std::string()) {}                                                           \
    explicit Name(std::string message) : Parent(std::move(message)) {}                          \
    QUILL_ID_EXCEPTION_MEMBERS(Name)                                                            \
  };

namespace quill {

// The root of the family. Its message varies with the raise.
class QUILL_EXPORT EIdException : public Exception {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  EIdException() : Exception(std::string()) {}
  explicit EIdException(std::string message) : Exception(std::move(message)) {}
  // The class's own name, for messages that name it.
  virtual std::string ClassName() const { return "EIdException"; }
  QUILL_ID_EXCEPTION_HELPERS(EIdException)
};

// Failures that callers usually swallow.
QUILL_ID_EXCEPTION(EIdSilentException, EIdException, "")
// The peer closed the connection in order.
QUILL_ID_EXCEPTION(EIdConnClosedGracefully, EIdSilentException, "Connection Closed Gracefully.")
QUILL_ID_EXCEPTION(EIdRangeException, EIdException, "Index out of bounds.")

// Socket handles.
QUILL_ID_EXCEPTION(EIdSocketHandleError, EIdException, "")
QUILL_ID_EXCEPTION(EIdPackageSizeTooBig, EIdSocketHandleError, "Package Size Too Big.")
QUILL_ID_EXCEPTION(EIdNotAllBytesSent, EIdSocketHandleError, "Not all bytes sent.")
QUILL_ID_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError,
                   "Could not bind socket. Address and port are already in use.")
QUILL_ID_EXCEPTION_FORMAT(EIdCanNotBindPortInRange, EIdSocketHandleError,
                          "Can not bind in port range (%d - %d)")
QUILL_ID_EXCEPTION_FORMAT(EIdInvalidPortRange, EIdSocketHandleError, "Invalid Port Range (%d - %d)")
QUILL_ID_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError,
                   "Cannot change IPVersion when connected")

QUILL_ID_EXCEPTION(EIdFailedToRetreiveTimeZoneInfo, EIdException,
                   "Failed attempting to retrieve time zone information.")
QUILL_ID_EXCEPTION_FORMAT(EIdInvalidIPv6Address, EIdException, "%s is not a valid IPv6 address")

// A failure to start or reach the socket library. The message is the title alone when the error
// number is 0, else the title, ": " and the system's text for the number.
class QUILL_EXPORT EIdWinsockStubError : public EIdException {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  static constexpr std::string_view kLoadingFormat = "Error on loading Winsock2 library (%s)";
  static constexpr std::string_view kCallFormat = "Error on call to Winsock2 library function %s";

  EIdWinsockStubError() : EIdException(std::string()) {}
  explicit EIdWinsockStubError(std::string message) : EIdException(std::move(message)) {}
  EIdWinsockStubError(std::string title, int32_t win32Error, std::string win32ErrorMessage)
      : EIdException(win32Error == 0 ? title : title + ": " + win32ErrorMessage),
        title_(std::move(title)),
        win32Error_(win32Error),
        win32ErrorMessage_(std::move(win32ErrorMessage)) {}

  const std::string& Title() const { return title_; }
  int32_t Win32Error() const { return win32Error_; }
  const std::string& Win32ErrorMessage() const { return win32ErrorMessage_; }

  QUILL_ID_EXCEPTION_MEMBERS(EIdWinsockStubError)

 private:
  std::string title_;
  int32_t win32Error_ = 0;
  std::string win32ErrorMessage_;
};

// A failed socket call. Message() is the fixed text "Socket Error # N\r\nTEXT" with ErrorCode, the
// Windows Sockets number of the failure; SystemErrno is the Linux errno behind it (0 when no
// system call failed: a name the resolver does not know, a port out of range). Host and Port name
// the peer the failure concerns (the name as the caller gave it, before resolution) once the I/O
// handler that met it has filled them in; what() is Message() followed by " (host H, port P)"
// then, so a log line says where the failure happened.
class QUILL_EXPORT EIdSocketError : public EIdException {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  static constexpr std::string_view kMessageFormat = "Socket Error # %d\r\n%s";
  // What what() adds to the message once the peer is known.
  static constexpr std::string_view kPeerFormat = "%s (host %s, port %d)";

  EIdSocketError() : EIdException(std::string()) {}
  explicit EIdSocketError(std::string message) : EIdException(std::move(message)) {}
  EIdSocketError(int32_t errorCode, std::string message, int32_t systemErrno = 0)
      : EIdException(std::move(message)), errorCode_(errorCode), systemErrno_(systemErrno) {}

  int32_t ErrorCode() const { return errorCode_; }
  int32_t SystemErrno() const { return systemErrno_; }
  const std::string& Host() const { return host_; }
  int32_t Port() const { return port_; }
  // Names the peer; an exception that names one already keeps it (the innermost handler knew
  // best). Called on the exception in flight before it is thrown on.
  void SetPeer(const std::string& host, int32_t port);
  const char* what() const noexcept override;

  QUILL_ID_EXCEPTION_MEMBERS(EIdSocketError)

 private:
  int32_t errorCode_ = 0;
  int32_t systemErrno_ = 0;
  std::string host_;
  int32_t port_ = 0;
  std::string what_;  // Message() with the peer, once SetPeer has run
};

// The classes of EIdSocketError that a program acts on by type. Each keeps its parent's message
// and fields; RaiseSocketError (System/IdStack.h) picks the class from the error number.
#define QUILL_ID_SOCKET_ERROR(Name, Code)                                                       \
  class QUILL_EXPORT Name : public EIdSocketError {                                             \
   public:                                                                                      \
    static constexpr std::string_view kDefaultMessage = "";                                     \
    static constexpr int32_t kErrorCode = Code;                                                 \
    Name() : EIdSocketError(kErrorCode, std::string()) {}                                       \
    explicit Name(std::string message) : EIdSocketError(kErrorCode, std::move(message)) {}      \
    Name(int32_t errorCode, std::string message, int32_t systemErrno = 0)                       \
        : EIdSocketError(errorCode, std::move(message), systemErrno) {}                         \
    QUILL_ID_EXCEPTION_MEMBERS(Name)                                                            \
  };

// Socket error 10038: the descriptor is not a socket.
QUILL_ID_SOCKET_ERROR(EIdNotASocket, 10038)
// Socket error 10061 (ECONNREFUSED): nothing listens at the peer's port, or a firewall said so.
QUILL_ID_SOCKET_ERROR(EIdConnectionRefused, 10061)
// Socket error 11001 (the resolver knows no such name), and 11004 (the name has no address of the
// family asked for): either way the host cannot be reached by that name.
QUILL_ID_SOCKET_ERROR(EIdHostNotFound, 11001)

// The stack.
QUILL_ID_EXCEPTION(EIdStackError, EIdException, "")
QUILL_ID_EXCEPTION(EIdStackInitializationFailed, EIdStackError, "")
QUILL_ID_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError, "Set Size Exceeded.")
QUILL_ID_EXCEPTION(EIdIPVersionUnsupported, EIdStackError,
                   "The requested IPVersion / Address family is not supported.")
QUILL_ID_EXCEPTION_FORMAT(EIdInvalidServiceName, EIdException, "%s is not a valid service.")
QUILL_ID_EXCEPTION(EIdIPv6Unavailable, EIdException, "IPv6 unavailable")

// The byte buffer. The full message of EIdNotEnoughDataInBuffer appends " (wanted/held)".
QUILL_ID_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException, "Not enough data in buffer.")
QUILL_ID_EXCEPTION(EIdTooMuchDataInBuffer, EIdException, "Too much data in buffer.")

// Intercepts: the message is the intercept's class name followed by kMessageSuffix.
class QUILL_EXPORT EIdInterceptCircularLink : public EIdException {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  static constexpr std::string_view kMessageSuffix = ": Circular links are not allowed";
  EIdInterceptCircularLink() : EIdException(std::string()) {}
  explicit EIdInterceptCircularLink(std::string message) : EIdException(std::move(message)) {}
  QUILL_ID_EXCEPTION_MEMBERS(EIdInterceptCircularLink)
};

// Connections and I/O handlers.
QUILL_ID_EXCEPTION(EIdAlreadyConnected, EIdException, "Already connected.")
QUILL_ID_EXCEPTION(EIdClosedSocket, EIdException, "Disconnected.")
QUILL_ID_EXCEPTION(EIdReadTimeout, EIdException, "Read timed out.")
QUILL_ID_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException, "Max line length exceeded.")
QUILL_ID_EXCEPTION(EIdPortRequired, EIdException, "")
QUILL_ID_EXCEPTION(EIdHostRequired, EIdException, "")
QUILL_ID_EXCEPTION(EIdTCPConnectionError, EIdException, "")
QUILL_ID_EXCEPTION(EIdObjectTypeNotSupported, EIdTCPConnectionError, "Object type not supported.")
QUILL_ID_EXCEPTION(EIdIOHandlerPropInvalid, EIdTCPConnectionError, "IOHandler value is not valid")
QUILL_ID_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError, "No data to read.")
QUILL_ID_EXCEPTION_FORMAT(EIdFileNotFound, EIdTCPConnectionError, "File \"%s\" not found")
QUILL_ID_EXCEPTION(EIdNotConnected, EIdException, "Not Connected")
QUILL_ID_EXCEPTION(EIdConnectTimeout, EIdException, "Connect timed out.")
// Carries the message of the failure met while connecting.
QUILL_ID_EXCEPTION(EIdConnectException, EIdException, "")
// The operation in progress on a connection was ended by a call of its Cancel (from any thread):
// raised on the thread that runs the operation, once per call.
QUILL_ID_EXCEPTION(EIdOperationCancelled, EIdException, "Operation cancelled.")
// The operation ran past the deadline set for the whole of it (connect, handshake and every
// exchange together). Not an EIdReadTimeout, which ends one wait: a caller that tries again after
// a read or connect time-out must not try again past the deadline it set itself.
QUILL_ID_EXCEPTION(EIdOperationTimeout, EIdException, "Operation timed out.")
QUILL_ID_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException,
                   "Maximum number of line allowed exceeded")
QUILL_ID_EXCEPTION(EIdIOHandler, EIdException, "")
QUILL_ID_EXCEPTION(EIdIOHandlerRequiresLargeStream, EIdIOHandler, "")

// Numbered replies of text protocols.
QUILL_ID_EXCEPTION(EIdReplyError, EIdException, "")

// A reply that reports a failure: the message is the reply text, ReplyCode its number.
class QUILL_EXPORT EIdReplyRFCError : public EIdReplyError {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  EIdReplyRFCError() : EIdReplyError(std::string()) {}
  explicit EIdReplyRFCError(std::string message) : EIdReplyError(std::move(message)) {}
  EIdReplyRFCError(int32_t replyCode, std::string message)
      : EIdReplyError(std::move(message)), replyCode_(replyCode) {}

  int32_t ReplyCode() const { return replyCode_; }
  void SetReplyCode(int32_t value) { replyCode_ = value; }

  QUILL_ID_EXCEPTION_MEMBERS(EIdReplyRFCError)

 private:
  int32_t replyCode_ = 0;
};

// An HTTP error response: the message is the status line, ReplyCode the status code and
// ReplyBody the text of the response body.
class QUILL_EXPORT EIdHTTPProtocolException : public EIdReplyRFCError {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  EIdHTTPProtocolException() : EIdReplyRFCError(std::string()) {}
  explicit EIdHTTPProtocolException(std::string message) : EIdReplyRFCError(std::move(message)) {}
  EIdHTTPProtocolException(int32_t replyCode, std::string message, std::string replyBody)
      : EIdReplyRFCError(replyCode, std::move(message)), replyBody_(std::move(replyBody)) {}

  const std::string& ReplyBody() const { return replyBody_; }
  void SetReplyBody(std::string value) { replyBody_ = std::move(value); }

  QUILL_ID_EXCEPTION_MEMBERS(EIdHTTPProtocolException)

 private:
  std::string replyBody_;
};

// A redirect chain that reached the client's RedirectMaximum: the message is the status line of
// the last redirect (as its parent has it), Host and Port the server that sent it, RedirectCount
// the redirects seen; what() is the message followed by
// " (too many redirects: N, last from host H, port P)".
class QUILL_EXPORT EIdTooManyRedirects : public EIdHTTPProtocolException {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  static constexpr std::string_view kWhatFormat =
      "%s (too many redirects: %d, last from host %s, port %d)";
  EIdTooManyRedirects() : EIdHTTPProtocolException(std::string()) {}
  explicit EIdTooManyRedirects(std::string message)
      : EIdHTTPProtocolException(std::move(message)) {}
  EIdTooManyRedirects(int32_t replyCode, std::string message, std::string replyBody,
                      int32_t redirectCount, std::string host, int32_t port);

  int32_t RedirectCount() const { return redirectCount_; }
  const std::string& Host() const { return host_; }
  int32_t Port() const { return port_; }
  const char* what() const noexcept override;

  QUILL_ID_EXCEPTION_MEMBERS(EIdTooManyRedirects)

 private:
  int32_t redirectCount_ = 0;
  std::string host_;
  int32_t port_ = 0;
  std::string what_;
};

QUILL_ID_EXCEPTION(EIdSSLProtocolReplyError, EIdException, "")

// URLs and the HTTP client. EIdURIException is raised with kProtocolFieldEmpty or kHostFieldEmpty.
class QUILL_EXPORT EIdURIException : public EIdException {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  static constexpr std::string_view kProtocolFieldEmpty = "Protocol field is empty";
  static constexpr std::string_view kHostFieldEmpty = "Host field is empty";
  EIdURIException() : EIdException(std::string()) {}
  explicit EIdURIException(std::string message) : EIdException(std::move(message)) {}
  QUILL_ID_EXCEPTION_MEMBERS(EIdURIException)
};
QUILL_ID_EXCEPTION(EIdUnknownProtocol, EIdException, "Unknown Protocol")
QUILL_ID_EXCEPTION_FORMAT(EIdAlreadyRegisteredAuthenticationMethod, EIdException,
                          "This authentication method is already registered with class name %s.")

// Proxies.
QUILL_ID_EXCEPTION(EIdTransparentProxyCantBind, EIdException, "Transparent proxy cannot bind.")
QUILL_ID_EXCEPTION_FORMAT(EIdTransparentProxyCircularLink, EIdException,
                          "%d: Circular links are not allowed")
QUILL_ID_EXCEPTION(EIdTransparentProxyUDPNotSupported, EIdException,
                   "UDP Not supported by this proxy.")
QUILL_ID_EXCEPTION(EIdSocksUDPNotSupportedBySOCKSVersion, EIdException,
                   "UDP is not support in this SOCKS version.")
QUILL_ID_EXCEPTION(EIdSocksError, EIdException, "")
QUILL_ID_EXCEPTION(EIdSocksRequestFailed, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksRequestServerFailed, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksRequestIdentFailed, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksUnknownError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerRespondError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksAuthMethodError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksAuthError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerGeneralError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerPermissionError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerNetUnreachableError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerHostUnreachableError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerConnectionRefusedError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerTTLExpiredError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerCommandError, EIdSocksError, "")
QUILL_ID_EXCEPTION(EIdSocksServerAddressError, EIdSocksError, "")

}  // namespace quill
