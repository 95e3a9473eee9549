// quill-get's own words for the library's failures: the peer, the host and the time-out named,
// no socket error numbers, no doubled punctuation.

#include "cli/Failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Core/IdIOHandlerStack.h"
#include "Protocols/IdHTTP.h"
#include "System/IdException.h"
#include "cli/Options.h"

namespace quill::cli {
namespace {

// Each row throws one exception and checks the three results of ClassifyFailure: the wording, the
// exit code and the kind. The kind is not implied by the code: 502 and 407 both end in kExitHttp,
// yet the first is transient and the second fatal.
TEST(Failure, MessagesAreWordedForPeople) {
  TFailureSetting peer;
  peer.host = "127.0.0.1";
  peer.port = 22080;
  peer.connectTimeoutMs = 2500;
  peer.readTimeoutMs = 30000;
  // The variants are copies of peer with one field changed, so a difference in wording can only
  // come from that field. An IPv6 address must be put in brackets, or its colons would run into
  // the port.
  TFailureSetting v6 = peer;
  v6.host = "::1";
  TFailureSetting named = peer;
  named.host = "no-such.example";
  // With a tunnel proxy set, the 407 is reported as the proxy's answer and names the proxy instead
  // of the server.
  TFailureSetting tunnel = peer;
  tunnel.tunnelProxy = "127.0.0.1:3128";

  struct Case {
    const char* name;
    // The row stores a function, not an exception object, so that each exception is thrown inside
    // the try block with its own type.
    std::function<void()> raise;
    TFailureSetting setting;
    const char* message;
    int code;
    TFailureKind kind;
  };
  // Numbers and "Socket Error" prefixes from the exceptions must not appear in the messages. The
  // time-outs carry no duration themselves: 30000 and 2500 ms come from the setting and read as 30
  // s and 2.5 s.
  const Case cases[] = {
      {.name = "refused",
       .raise = [] { throw EIdSocketError(10061, "Socket Error # 10061\r\nConnection refused."); },
       .setting = peer,
       .message = "connection refused (127.0.0.1:22080)",
       .code = kExitNetwork,
       .kind = TFailureKind::kConnect},
      {.name = "refused on IPv6",
       .raise = [] { throw EIdSocketError(10061, "Socket Error # 10061\r\nConnection refused."); },
       .setting = v6,
       .message = "connection refused ([::1]:22080)",
       .code = kExitNetwork,
       .kind = TFailureKind::kConnect},
      {.name = "host not found",
       .raise = [] { throw EIdSocketError(11001, "Socket Error # 11001\r\nHost not found."); },
       .setting = named,
       .message = "host not found: no-such.example",
       .code = kExitNetwork,
       .kind = TFailureKind::kConnect},
      // The typed class with the peer it names: that peer (a proxy, say) wins over the client's.
      {.name = "refused, the peer named by the exception",
       .raise =
           [] {
             // The peer is set before the throw, because throw copies the object as it is at that
             // moment.
             EIdConnectionRefused refused(10061, "Socket Error # 10061\r\nConnection refused.", 111);
             refused.SetPeer("proxy.lan", 3128);
             throw refused;
           },
       .setting = peer,
       .message = "connection refused (proxy.lan:3128)",
       .code = kExitNetwork,
       .kind = TFailureKind::kConnect},
      {.name = "host not found, typed",
       .raise = [] { throw EIdHostNotFound(11004, "Socket Error # 11004\r\nNo address."); },
       .setting = named,
       .message = "host not found: no-such.example",
       .code = kExitNetwork,
       .kind = TFailureKind::kConnect},
      {.name = "a reset",
       .raise = [] { throw EIdSocketError(10054, "Socket Error # 10054\r\nConnection reset by peer."); },
       .setting = peer,
       .message = "connection reset by peer (127.0.0.1:22080)",
       .code = kExitNetwork,
       .kind = TFailureKind::kTransient},
      {.name = "read time-out",
       .raise = [] { throw EIdReadTimeout(); },
       .setting = peer,
       .message = "read timed out after 30 s",
       .code = kExitNetwork,
       .kind = TFailureKind::kTransient},
      {.name = "connect time-out",
       .raise = [] { throw EIdConnectTimeout(); },
       .setting = peer,
       .message = "connect timed out after 2.5 s (127.0.0.1:22080)",
       .code = kExitNetwork,
       .kind = TFailureKind::kTransient},
      {.name = "an origin's answer",
       .raise = [] { throw EIdHTTPProtocolException(502, "HTTP/1.1 502 Bad Gateway", ""); },
       .setting = peer,
       .message = "the server answered 'HTTP/1.1 502 Bad Gateway'",
       .code = kExitHttp,
       .kind = TFailureKind::kTransient},
      {.name = "a proxy's refusal of CONNECT",
       .raise = [] { throw EIdHTTPProtocolException(407, "HTTP/1.1 407 Proxy Authentication Required", ""); },
       .setting = tunnel,
       .message = "the proxy answered 'HTTP/1.1 407 Proxy Authentication Required' (proxy 127.0.0.1:3128)",
       .code = kExitHttp,
       .kind = TFailureKind::kFatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached only if the row threw nothing. FAIL returns from the test, so the remaining rows
      // are not run.
      FAIL() << "nothing raised";
    } catch (const std::exception& error) {
      // The exception is caught by reference and so keeps its real type, which a catch by value
      // would cut down to std::exception.
      const TFailure failure = ClassifyFailure(error, c.setting);
      EXPECT_EQ(failure.message, c.message);
      EXPECT_EQ(failure.code, c.code);
      EXPECT_EQ(failure.kind, c.kind);
    }
  }
}

// Milliseconds become seconds with up to three decimals: 2500 is 2.500 and loses two zeros, 30000
// loses the point as well, and 1 needs all three places.
TEST(Failure, SecondsAreShownWithoutTrailingZeros) {
  EXPECT_EQ(SecondsText(30000), "30 s");
  EXPECT_EQ(SecondsText(2500), "2.5 s");
  EXPECT_EQ(SecondsText(250), "0.25 s");
  EXPECT_EQ(SecondsText(1), "0.001 s");
}

}  // namespace
}  // namespace quill::cli
