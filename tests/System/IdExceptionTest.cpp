/*
 * Pins down the exception hierarchy: which class the static raise helpers throw, when the
 * conditional ones throw, which parents catch which descendants, and what text and fields each
 * object carries. Most tests are tables whose rows hold a callable or a ready result, and a loop
 * checks each row under a trace that identifies it. Types are compared through typeid on a caught
 * reference, which gives the dynamic type, so an exception sliced to its parent would be noticed.
 * Message texts are compared literally, so rewording one in the library means changing its row
 * here.
 */
#include "System/IdException.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

using namespace quill;

namespace {

// Runs `raise` and returns what escaped it, or nullptr.
std::exception_ptr Capture(const std::function<void()>& raise) {
  // The exception_ptr keeps the exception object alive after the handler ends, so the caller can
  // rethrow it later with its type unchanged.
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

struct TRaisedCase {
  const char* name;
  std::function<void()> raise;
  // A reference, because std::type_info cannot be copied; the objects that typeid refers to live
  // until the program ends.
  const std::type_info& type;
  const char* className;
  const char* message;
};

// Each helper constructs the class it is called on, not the class that declares it first.
TEST(IdExceptionTest, RaiseHelpersRaiseTheClassTheyAreCalledOn) {
  // Only its address matters: it gives RaiseIfAssigned a pointer that is not null.
  int value = 1;
  // Each row picks arguments that make its helper raise, for example 9 against the range 0 to 8,
  // or nullptr for RaiseIfUnassigned. The helpers are spread over root, child, grandchild and
  // classes with extra fields, so a helper that built its declaring class would fail on the type
  // check.
  const TRaisedCase cases[] = {
      {.name = "RaiseWith on the root",
       .raise = [] { EIdException::RaiseWith("root"); },
       .type = typeid(EIdException),
       .className = "EIdException",
       .message = "root"},
      {.name = "RaiseWith on a child",
       .raise = [] { EIdReadTimeout::RaiseWith("Read timed out."); },
       .type = typeid(EIdReadTimeout),
       .className = "EIdReadTimeout",
       .message = "Read timed out."},
      {.name = "RaiseIf on a grandchild",
       .raise = [] { EIdConnClosedGracefully::RaiseIf(true, "closed"); },
       .type = typeid(EIdConnClosedGracefully),
       .className = "EIdConnClosedGracefully",
       .message = "closed"},
      {.name = "RaiseIfNot on a class with fields",
       .raise = [] { EIdSocketError::RaiseIfNot(false, "socket"); },
       .type = typeid(EIdSocketError),
       .className = "EIdSocketError",
       .message = "socket"},
      {.name = "RaiseIfAssigned on a descendant of a class with fields",
       .raise = [&value] { EIdNotASocket::RaiseIfAssigned(&value, "not a socket"); },
       .type = typeid(EIdNotASocket),
       .className = "EIdNotASocket",
       .message = "not a socket"},
      {.name = "RaiseIfUnassigned on the HTTP error",
       .raise = [] { EIdHTTPProtocolException::RaiseIfUnassigned(nullptr, "HTTP/1.1 404"); },
       .type = typeid(EIdHTTPProtocolException),
       .className = "EIdHTTPProtocolException",
       .message = "HTTP/1.1 404"},
      {.name = "RaiseIfOutOfRange on a proxy error",
       .raise = [] { EIdSocksServerTTLExpiredError::RaiseIfOutOfRange(9, 0, 8, "ttl"); },
       .type = typeid(EIdSocksServerTTLExpiredError),
       .className = "EIdSocksServerTTLExpiredError",
       .message = "ttl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::exception_ptr raised = Capture(c.raise);
    // Must stop the test here: rethrowing a null exception_ptr is undefined behaviour.
    ASSERT_TRUE(raised);
    try {
      // Catching the root type lets one handler serve all rows, while typeid still sees the class
      // that was thrown.
      std::rethrow_exception(raised);
    } catch (const EIdException& e) {
      EXPECT_EQ(typeid(e), c.type);
      EXPECT_EQ(e.ClassName(), c.className);
      EXPECT_EQ(e.Message(), c.message);
      // Message and what() are separate ways to the text, so both are compared; what() returns a C
      // string and needs the string comparison, not a pointer comparison.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

struct TConditionCase {
  const char* name;
  std::function<void()> call;
  bool raises;
};

TEST(IdExceptionTest, ConditionalHelpersRaiseOnlyWhenTheirConditionHolds) {
  // Zero on purpose: RaiseIfAssigned has to raise for the non-null address whatever value is
  // stored there.
  int target = 0;
  std::unique_ptr<int> owned = std::make_unique<int>(1);
  // Stays empty, as unbound does below, to show that smart pointers and std::function count as
  // unassigned when they hold nothing.
  std::unique_ptr<int> none;
  std::function<void()> bound = [] {};
  std::function<void()> unbound;
  // The lambdas capture the owners by reference, since std::function needs a copyable callable and
  // a unique_ptr cannot be copied. Both range ends are inclusive: with 0 to 4, the values 0 and 4
  // pass while -1 and 5 raise. The 64-bit row uses 2^40, whose low 32 bits are all zero, so a
  // helper that narrowed the value to 32 bits would see 0 and wrongly accept it.
  const TConditionCase cases[] = {
      {.name = "RaiseIf false", .call = [] { EIdException::RaiseIf(false, "x"); }, .raises = false},
      {.name = "RaiseIf true", .call = [] { EIdException::RaiseIf(true, "x"); }, .raises = true},
      {.name = "RaiseIfNot true", .call = [] { EIdException::RaiseIfNot(true, "x"); }, .raises = false},
      {.name = "RaiseIfNot false", .call = [] { EIdException::RaiseIfNot(false, "x"); }, .raises = true},
      {.name = "RaiseIfAssigned pointer",
       .call = [&target] { EIdException::RaiseIfAssigned(&target, "x"); },
       .raises = true},
      {.name = "RaiseIfAssigned null",
       .call = [] { EIdException::RaiseIfAssigned(static_cast<int*>(nullptr), "x"); },
       .raises = false},
      {.name = "RaiseIfAssigned unique_ptr",
       .call = [&owned] { EIdException::RaiseIfAssigned(owned, "x"); },
       .raises = true},
      {.name = "RaiseIfUnassigned empty unique_ptr",
       .call = [&none] { EIdException::RaiseIfUnassigned(none, "x"); },
       .raises = true},
      {.name = "RaiseIfUnassigned bound event",
       .call = [&bound] { EIdException::RaiseIfUnassigned(bound, "x"); },
       .raises = false},
      {.name = "RaiseIfUnassigned empty event",
       .call = [&unbound] { EIdException::RaiseIfUnassigned(unbound, "x"); },
       .raises = true},
      {.name = "RaiseIfOutOfRange above",
       .call = [] { EIdException::RaiseIfOutOfRange(5, 0, 4, "x"); },
       .raises = true},
      {.name = "RaiseIfOutOfRange at the top",
       .call = [] { EIdException::RaiseIfOutOfRange(4, 0, 4, "x"); },
       .raises = false},
      {.name = "RaiseIfOutOfRange at the bottom",
       .call = [] { EIdException::RaiseIfOutOfRange(0, 0, 4, "x"); },
       .raises = false},
      {.name = "RaiseIfOutOfRange below",
       .call = [] { EIdException::RaiseIfOutOfRange(-1, 0, 4, "x"); },
       .raises = true},
      {.name = "RaiseIfOutOfRange 64-bit",
       .call = [] { EIdException::RaiseIfOutOfRange(int64_t{1} << 40, 0, INT32_MAX, "x"); },
       .raises = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.raises) {
      // Accepts descendants of EIdException too; the exact class is the concern of the table
      // above, not of this one.
      EXPECT_THROW(c.call(), EIdException);
    } else {
      EXPECT_NO_THROW(c.call());
    }
  }
}

// Catching a parent by reference must catch every descendant with its dynamic type intact.
template <class TParent>
bool CaughtAs(const std::function<void()>& raise, const std::type_info& expected) {
  // True needs two things: the handler for TParent was chosen, and the object seen there still has
  // the expected dynamic type. An exception unrelated to TParent ends in the catch-all and gives
  // false, as does a callable that returns normally. The catch-all has to come last, since C++
  // tries handlers in order.
  try {
    raise();
  } catch (const TParent& e) {
    return typeid(e) == expected;
  } catch (...) {
    return false;
  }
  return false;
}

struct TParentCase {
  const char* name;
  bool caught;
};

TEST(IdExceptionTest, ParentsCatchTheirDescendants) {
  // CaughtAs runs while the array is being initialised, so the throws are over before the loop
  // starts and the rows keep just a name and a verdict. Several rows skip a level, such as the
  // HTTP error caught both as EIdReplyRFCError and as EIdReplyError, and the last two go up to the
  // library's base Exception and to std::exception.
  const TParentCase cases[] = {
      {"EIdNotASocket as EIdSocketError",
       CaughtAs<EIdSocketError>([] { throw EIdNotASocket(10038, "x"); }, typeid(EIdNotASocket))},
      {"EIdConnClosedGracefully as EIdSilentException",
       CaughtAs<EIdSilentException>([] { throw EIdConnClosedGracefully(); },
                                    typeid(EIdConnClosedGracefully))},
      {"EIdPackageSizeTooBig as EIdSocketHandleError",
       CaughtAs<EIdSocketHandleError>([] { throw EIdPackageSizeTooBig(); },
                                      typeid(EIdPackageSizeTooBig))},
      {"EIdInvalidPortRange as EIdSocketHandleError",
       CaughtAs<EIdSocketHandleError>([] { throw EIdInvalidPortRange("x"); },
                                      typeid(EIdInvalidPortRange))},
      {"EIdIPVersionUnsupported as EIdStackError",
       CaughtAs<EIdStackError>([] { throw EIdIPVersionUnsupported(); },
                               typeid(EIdIPVersionUnsupported))},
      {"EIdStackInitializationFailed as EIdStackError",
       CaughtAs<EIdStackError>([] { throw EIdStackInitializationFailed("x"); },
                               typeid(EIdStackInitializationFailed))},
      {"EIdFileNotFound as EIdTCPConnectionError",
       CaughtAs<EIdTCPConnectionError>([] { throw EIdFileNotFound("x"); },
                                       typeid(EIdFileNotFound))},
      {"EIdNoDataToRead as EIdTCPConnectionError",
       CaughtAs<EIdTCPConnectionError>([] { throw EIdNoDataToRead(); }, typeid(EIdNoDataToRead))},
      {"EIdIOHandlerRequiresLargeStream as EIdIOHandler",
       CaughtAs<EIdIOHandler>([] { throw EIdIOHandlerRequiresLargeStream(); },
                              typeid(EIdIOHandlerRequiresLargeStream))},
      {"EIdHTTPProtocolException as EIdReplyRFCError",
       CaughtAs<EIdReplyRFCError>([] { throw EIdHTTPProtocolException(404, "x", "body"); },
                                  typeid(EIdHTTPProtocolException))},
      {"EIdHTTPProtocolException as EIdReplyError",
       CaughtAs<EIdReplyError>([] { throw EIdHTTPProtocolException(404, "x", "body"); },
                               typeid(EIdHTTPProtocolException))},
      {"EIdSocksServerAddressError as EIdSocksError",
       CaughtAs<EIdSocksError>([] { throw EIdSocksServerAddressError(); },
                               typeid(EIdSocksServerAddressError))},
      {"EIdReadTimeout as EIdException",
       CaughtAs<EIdException>([] { throw EIdReadTimeout(); }, typeid(EIdReadTimeout))},
      {"EIdWinsockStubError as quill::Exception",
       CaughtAs<Exception>([] { throw EIdWinsockStubError("t", 0, ""); },
                           typeid(EIdWinsockStubError))},
      {"EIdURIException as std::exception",
       CaughtAs<std::exception>([] { throw EIdURIException("x"); }, typeid(EIdURIException))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.caught);
  }
  // Siblings do not catch each other.
  EXPECT_FALSE(CaughtAs<EIdSocketError>([] { throw EIdStackError(); }, typeid(EIdStackError)));
  // The expected type matches the thrown one, so false can come only from the catch-all, which
  // means the handler for the other branch was passed over.
  EXPECT_FALSE(CaughtAs<EIdTCPConnectionError>([] { throw EIdReadTimeout(); },
                                               typeid(EIdReadTimeout)));
}

TEST(IdExceptionTest, DefaultConstructionUsesTheFixedMessage) {
  struct TCase {
    // An owned copy, because the exceptions in the rows are temporaries that are gone before the
    // loop reads the text.
    std::string actual;
    const char* expected;
  };
  // These texts are fixed output, including their odd wording, so the rows repeat them exactly.
  // The last three rows check the format constants themselves, with the placeholders still
  // unfilled.
  const TCase cases[] = {
      {EIdConnClosedGracefully().Message(), "Connection Closed Gracefully."},
      {EIdRangeException().Message(), "Index out of bounds."},
      {EIdCouldNotBindSocket().Message(),
       "Could not bind socket. Address and port are already in use."},
      {EIdFailedToRetreiveTimeZoneInfo().Message(),
       "Failed attempting to retrieve time zone information."},
      {EIdIPVersionUnsupported().Message(),
       "The requested IPVersion / Address family is not supported."},
      {EIdNotEnoughDataInBuffer().Message(), "Not enough data in buffer."},
      {EIdClosedSocket().Message(), "Disconnected."},
      {EIdReadTimeout().Message(), "Read timed out."},
      {EIdReadLnMaxLineLengthExceeded().Message(), "Max line length exceeded."},
      {EIdIOHandlerPropInvalid().Message(), "IOHandler value is not valid"},
      {EIdNotConnected().Message(), "Not Connected"},
      {EIdConnectTimeout().Message(), "Connect timed out."},
      {EIdMaxCaptureLineExceeded().Message(), "Maximum number of line allowed exceeded"},
      {EIdUnknownProtocol().Message(), "Unknown Protocol"},
      {EIdSocksUDPNotSupportedBySOCKSVersion().Message(),
       "UDP is not support in this SOCKS version."},
      // Classes raised with an empty message, and parents.
      {EIdPortRequired().Message(), ""},
      {EIdHostRequired().Message(), ""},
      {EIdStackError().Message(), ""},
      // A class whose message has placeholders has no default text: it never shows a raw "%s".
      {EIdInvalidIPv6Address().Message(), ""},
      {std::string(EIdInvalidIPv6Address::kMessageFormat), "%s is not a valid IPv6 address"},
      {std::string(EIdFileNotFound::kMessageFormat), "File \"%s\" not found"},
      {std::string(EIdSocketError::kMessageFormat), "Socket Error # %d\r\n%s"},
  };
  for (const auto& c : cases) {
    // The expected text doubles as the label of the row, so rows that expect an empty message show
    // an empty trace.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(IdExceptionTest, FieldsTravelWithTheException) {
  try {
    // The helper is given text alone, so the 10038 checked below can only come from the class
    // itself.
    EIdNotASocket::RaiseWith("x");
  } catch (const EIdSocketError& e) {
    // Raised through the helper, the class still carries its own error number.
    EXPECT_EQ(e.ErrorCode(), 10038);
  }
  try {
    throw EIdSocketError(10061, "Socket Error # 10061\r\nConnection refused.");
  } catch (const EIdException& e) {
    // Caught as the root, then cast down: the pointer form yields null on a mismatch, which the
    // assertion turns into a failure before ErrorCode is read.
    const auto* socketError = dynamic_cast<const EIdSocketError*>(&e);
    ASSERT_NE(socketError, nullptr);
    EXPECT_EQ(socketError->ErrorCode(), 10061);
  }
  try {
    throw EIdHTTPProtocolException(404, "HTTP/1.1 404 Not Found", "<html>gone</html>");
  } catch (const EIdReplyRFCError& e) {
    // The reply code is reachable at the EIdReplyRFCError level, while the body needs the cast to
    // the HTTP class. The reference form of dynamic_cast throws std::bad_cast if the object had
    // been sliced.
    EXPECT_EQ(e.ReplyCode(), 404);
    EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(dynamic_cast<const EIdHTTPProtocolException&>(e).ReplyBody(), "<html>gone</html>");
  }
}

TEST(IdExceptionTest, WinsockStubErrorAppendsTheSystemTextOnlyForAnErrorNumber) {
  // With error number 0 the system text is left out of the message, even though one was passed.
  const EIdWinsockStubError plain("Error on loading Winsock2 library (WS2_32.DLL)", 0, "ignored");
  EXPECT_EQ(plain.Message(), "Error on loading Winsock2 library (WS2_32.DLL)");
  EXPECT_EQ(plain.Win32Error(), 0);

  // With a nonzero number the message becomes the title, then a colon and a space, then the system
  // text. Title, number and system text also stay readable on their own, so callers need not take
  // the message apart.
  const EIdWinsockStubError withCode("Error on call to Winsock2 library function connect", 10093,
                                     "Successful WSAStartup not yet performed.");
  EXPECT_EQ(withCode.Message(),
            "Error on call to Winsock2 library function connect: Successful WSAStartup not yet "
            "performed.");
  EXPECT_EQ(withCode.Title(), "Error on call to Winsock2 library function connect");
  EXPECT_EQ(withCode.Win32Error(), 10093);
  EXPECT_EQ(withCode.Win32ErrorMessage(), "Successful WSAStartup not yet performed.");
}

// Worker threads keep exceptions as std::exception_ptr; the dynamic type must survive that.
TEST(IdExceptionTest, ExceptionPtrKeepsTheDynamicType) {
  // Capture has already left its handler when the rethrow happens, so the exception lives on
  // through kept alone.
  const std::exception_ptr kept = Capture([] { EIdConnClosedGracefully::RaiseWith("bye"); });
  EXPECT_THROW(std::rethrow_exception(kept), EIdConnClosedGracefully);
}

}  // namespace
