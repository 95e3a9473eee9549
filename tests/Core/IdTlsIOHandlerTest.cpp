/*
 * Runs the TLS handler against real handshakes on the loopback interface and checks what it
 * accepts, refuses, reports and leaves open. In most tests a plain server sits behind a TLS front
 * that holds the certificate. A handler made by `SecureHandlerFor` connects to the front, and
 * opening it runs the handshake. `TryExchange` then sends one line through and turns a library
 * exception into a value, so a test can compare class and message. Sessions live in a context that
 * handlers with equal settings share, so the resumption tests depend on the order in which
 * handlers connect and close.
 */
#include "Core/IdTlsIOHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/IdIntercept.h"
#include "System/IdException.h"
#include "System/IdSocketHandle.h"
#include "System/IdStreams.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TlsFront.h"

using namespace quill;
using quill::test::TestCertificates;
using quill::test::TestConnection;
using quill::test::TestServer;
using quill::test::TlsFront;

namespace {

using Clock = std::chrono::steady_clock;

// Counts on the steady clock, so a change of the system time during a test cannot bend the limits
// checked with it. Fractions of a millisecond are cut off.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Answers every line with the same line, until the client closes.
TestServer::Handler Echo() {
  // One connection may carry many lines. The line keeps its terminator, so "ping\r\n" goes back as
  // the same six bytes and a blank line is still not empty; only a read that brings nothing ends
  // the loop.
  return [](TestConnection& connection) {
    for (;;) {
      const std::string line = connection.ReadUntil("\n");
      if (line.empty() || !connection.Send(line)) return;
    }
  };
}

// A handler secured for `url` (its host is the one checked) and trusting `caFile`.
std::unique_ptr<TIdTlsIOHandler> SecureHandlerFor(const std::string& url, uint16_t port,
                                                  const std::string& caFile) {
  auto handler = std::make_unique<TIdTlsIOHandler>();
  // The socket goes to the loopback address whatever `url` names. That lets a test use a host such
  // as a.example.com without any name lookup: the URL's host matters for the name sent and
  // checked, not for the connection.
  handler->SetHost("127.0.0.1");
  handler->SetPort(port);
  handler->SetURIToCheck(url);
  handler->SetCAFile(caFile);
  // Both limits keep a stuck test from hanging. Tests about time-outs replace them before they
  // open the handler.
  handler->SetReadTimeout(5000);
  handler->SetConnectTimeout(5000);
  // Comes last, once the URL and the CA file are set. The handler is not open yet, so the
  // handshake waits for `OpenHandler`; on an open connection this same call would start it at
  // once.
  handler->SetPassThrough(false);
  return handler;
}

// Both conditions count: a handler may have no socket handle at all, or a handle that holds no
// socket.
bool IsOpen(const TIdTlsIOHandler& handler) {
  return handler.SocketHandle() != nullptr && handler.SocketHandle()->HasSocket();
}

// The class is kept as the text `ClassName()` gives, so a table of cases can hold the expected
// class as plain data.
struct Failure {
  std::string className;
  std::string message;
};

// Opens the handler and sends a line through; the failure, if any.
std::optional<Failure> TryExchange(TIdTlsIOHandler& handler) {
  // Opening and exchanging share one `try`, because a refusal may show only at the first write or
  // read after the handshake. Exceptions other than `EIdException` pass through and fail the test.
  // After a success the handler stays open, and the caller closes it if it wants another round.
  try {
    handler.OpenHandler();
    handler.WriteLine("ping");
    // An answer that differs is a failure too, though nothing was thrown: its class name is this
    // text and its message is empty.
    if (handler.ReadLine() != "ping") return Failure{"wrong answer", ""};
    return std::nullopt;
  } catch (const EIdException& e) {
    return Failure{e.ClassName(), e.Message()};
  }
}

// GoogleTest builds a new fixture for each test, so each one gets its own authority and its own
// echo server. Fronts are locals of the test bodies and are therefore gone before the server they
// forward to.
class TlsHandlerTest : public ::testing::Test {
 protected:
  TestCertificates certs_;
  TestServer echo_{Echo()};
};

// Each row pairs a certificate with the host in the URL and runs one full connection. An accepted
// row must also show the right server name and protocol; a refused one must give the exact message
// and end closed.
TEST_F(TlsHandlerTest, ChecksTheChainAndTheHostAgainstTheCertificate) {
  // A second authority whose CA file is not given to the handler, so a chain that ends at it has
  // no known issuer.
  TestCertificates otherAuthority;
  struct Case {
    const char* name;
    TestCertificates::Issued cert;
    std::string host;  // in the URL
    bool verify = true;
    // Takes the trust from the hashed folder instead of the CA file.
    bool caFolder = false;
    std::string failure{};  // empty: the exchange works
  };
  // Members a row leaves out keep their defaults, so a row with only a name, a certificate and a
  // host expects a checked connection that works. The last two "co.uk" rows belong together:
  // "*.co.uk" alone does not cover a.co.uk, but the same certificate with the exact name added
  // does.
  const Case cases[] = {
      {.name = "good chain", .cert = certs_.Issue("good"), .host = "localhost"},
      {.name = "trusted through a CA folder",
       .cert = certs_.Issue("folder"),
       .host = "localhost",
       .caFolder = true},
      {.name = "wrong host name",
       .cert = certs_.Issue("other", {.commonName = "other.test", .dnsNames = {"other.test"}}),
       .host = "localhost",
       .failure = "TLS: certificate verify failed for localhost: hostname mismatch"},
      {.name = "expired",
       .cert = certs_.Issue("expired", {.notBeforeDays = -30, .notAfterDays = -1}),
       .host = "localhost",
       .failure = "TLS: certificate verify failed for localhost: certificate has expired"},
      {.name = "self-signed",
       .cert = certs_.Issue("self", {.selfSigned = true}),
       .host = "localhost",
       .failure = "TLS: certificate verify failed for localhost: " +
                  std::string(X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT))},
      {.name = "untrusted authority",
       .cert = otherAuthority.Issue("stranger"),
       .host = "localhost",
       .failure =
           "TLS: certificate verify failed for localhost: unable to get local issuer certificate"},
      {.name = "IP literal with an IP subject name",
       .cert = certs_.Issue("ip", {.commonName = "127.0.0.1", .dnsNames = {}, .ipAddresses = {"127.0.0.1"}}),
       .host = "127.0.0.1"},
      {.name = "IP literal against a certificate of names only",
       .cert = certs_.Issue("names"),
       .host = "127.0.0.1",
       .failure = "TLS: certificate verify failed for 127.0.0.1: IP address mismatch"},
      // RFC 6066 section 3: an absolute name's dot is no part of the name sent or checked.
      {.name = "a trailing dot", .cert = certs_.Issue("dot"), .host = "localhost."},
      {.name = "a wildcard for one label",
       .cert = certs_.Issue("wild", {.commonName = "example.com", .dnsNames = {"*.example.com"}}),
       .host = "a.example.com"},
      {.name = "a wildcard for two labels",
       .cert = certs_.Issue("wild2", {.commonName = "example.com", .dnsNames = {"*.example.com"}}),
       .host = "b.a.example.com",
       .failure = "TLS: certificate verify failed for b.a.example.com: hostname mismatch"},
      {.name = "a wildcard in front of a public suffix",
       .cert = certs_.Issue("suffix", {.commonName = "co.uk", .dnsNames = {"*.co.uk"}}),
       .host = "a.co.uk",
       .failure = "TLS: certificate verify failed for a.co.uk: hostname mismatch"},
      {.name = "a wildcard in front of a public suffix, and the exact name",
       .cert = certs_.Issue("suffix2", {.commonName = "co.uk", .dnsNames = {"*.co.uk", "a.co.uk"}}),
       .host = "a.co.uk"},
      {.name = "self-signed, verification switched off",
       .cert = certs_.Issue("self2", {.selfSigned = true}),
       .host = "localhost",
       .verify = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFront front(echo_.Port(), {.certFile = c.cert.certFile, .keyFile = c.cert.keyFile});
    // With a CA folder the file is left out, so that the folder alone has to supply the trust.
    auto handler = SecureHandlerFor(front.Url("/", c.host), front.Port(), c.caFolder ? "" : certs_.CaFile());
    if (c.caFolder) handler->SetCAPath(certs_.CaFolder());
    handler->SetVerifyPeer(c.verify);
    const std::optional<Failure> failure = TryExchange(*handler);
    if (c.failure.empty()) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so `failure` is
      // not dereferenced while it is empty.
      EXPECT_FALSE(failure.has_value()) << failure->className << ": " << failure->message;
      EXPECT_TRUE(handler->Secured());
      std::string sent = c.host;
      // "localhost." must reach the server as "localhost".
      if (sent.back() == '.') sent.pop_back();
      // The server name extension carries DNS names only, so for an address the front must have
      // seen no name.
      EXPECT_EQ(front.LastServerName(), sent == "127.0.0.1" ? "" : sent);
      // A comparison of text, which works for these names: "TLSv1.3" sorts after "TLSv1.2", while
      // "TLSv1" and "TLSv1.1" sort before it.
      EXPECT_GE(handler->ProtocolName(), std::string("TLSv1.2"));
      EXPECT_FALSE(handler->CipherName().empty());
    } else {
      // Must be an ASSERT, since the next lines dereference the optional. It leaves the whole
      // test, so the cases after a missing failure do not run.
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->className, "EIdTlsVerifyError");
      EXPECT_EQ(failure->message, c.failure);
      // A failed check leaves nothing open.
      EXPECT_FALSE(IsOpen(*handler));
      EXPECT_FALSE(handler->Secured());
    }
  }
}

// The front speaks TLS 1.0 and nothing newer, so the two sides share no version and the handshake
// has to fail before any certificate matters.
TEST_F(TlsHandlerTest, RefusesAServerOfTls10Only) {
  const TestCertificates::Issued cert = certs_.Issue("old");
  // Recent OpenSSL releases refuse TLS 1.0 above security level 0. The cipher list lowers the
  // level on the front, so that the refusal tested is the handler's and not the server's own.
  TlsFront front(echo_.Port(), {.certFile = cert.certFile,
                                .keyFile = cert.keyFile,
                                .minVersion = TLS1_VERSION,
                                .maxVersion = TLS1_VERSION,
                                .cipherList = "DEFAULT:@SECLEVEL=0"});
  auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  const std::optional<Failure> failure = TryExchange(*handler);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->className, "EIdTlsError");
  // `rfind` with position 0 can match only at the start, so this reads "begins with". The rest of
  // the message is the reason, which is left open here.
  EXPECT_EQ(failure->message.rfind("TLS: handshake failed for localhost: ", 0), 0u) << failure->message;
  EXPECT_EQ(front.Handshakes(), 0);
  EXPECT_FALSE(IsOpen(*handler));
}

// These servers never speak TLS, so the handler alone must end the handshake, by a limit or by an
// error. In each case the socket must be gone afterwards.
TEST_F(TlsHandlerTest, APeerThatFallsSilentOrClosesInTheHandshakeEndsItWithAClearError) {
  struct Case {
    const char* name;
    TestServer::Handler server;
    // Zero stands for no limit of this kind. The second row shows that the read time-out then
    // bounds the handshake, and that the error is still `EIdConnectTimeout`.
    int32_t connectTimeout;
    int32_t readTimeout;
    std::string className;
    std::string message;
  };
  const Case cases[] = {
      {.name = "silent, connect time-out",
       .server = [](TestConnection& c) { c.Pause(5000); },
       .connectTimeout = 400,
       .readTimeout = 0,
       .className = "EIdConnectTimeout",
       .message = "TLS: handshake with localhost timed out"},
      {.name = "silent, read time-out only",
       .server = [](TestConnection& c) { c.Pause(5000); },
       .connectTimeout = 0,
       .readTimeout = 400,
       .className = "EIdConnectTimeout",
       .message = "TLS: handshake with localhost timed out"},
      {.name = "closes after the client's hello",
       .server =
           [](TestConnection& c) {
             // Five bytes are the length of a TLS record header. Waiting for them makes sure the
             // client has begun its hello, so the close falls inside the handshake.
             c.ReadExactly(5, 2000);
             c.Close();
           },
       .connectTimeout = 3000,
       .readTimeout = 0,
       .className = "EIdTlsError",
       .message = "TLS: handshake failed for localhost: "},
      {.name = "answers with plain text",
       .server =
           [](TestConnection& c) {
             c.ReadExactly(5, 2000);
             // Plain HTTP where the client expects a TLS record, as from a port that was never
             // secured.
             c.Send("HTTP/1.1 400 Bad Request\r\n\r\n");
             c.Close();
           },
       .connectTimeout = 3000,
       .readTimeout = 0,
       .className = "EIdTlsError",
       .message = "TLS: handshake failed for localhost: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler meets this server directly, with no front between them, which is why the URL is
    // put together by hand below.
    TestServer server(c.server);
    auto handler = SecureHandlerFor("https://localhost:" + std::to_string(server.Port()) + "/",
                                    server.Port(), certs_.CaFile());
    handler->SetConnectTimeout(c.connectTimeout);
    handler->SetReadTimeout(c.readTimeout);
    const Clock::time_point start = Clock::now();
    const std::optional<Failure> failure = TryExchange(*handler);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->className, c.className);
    EXPECT_EQ(failure->message.rfind(c.message, 0), 0u) << failure->message;
    // The bound lies between the longest limit in the table (3000) and the silent servers' pause
    // (5000). A handler that merely waited for the server to go away would take about 5000 ms and
    // fail here.
    EXPECT_LT(MsSince(start), 4000) << "the handshake must end at its limit";
    EXPECT_FALSE(IsOpen(*handler));
  }
}

// Collects what passes through a handler's intercept hooks. The blocks are copied and left
// unchanged, so the traffic stays as it was. The callbacks capture `this`, so a recorder has to
// stay at its address while they are in use.
class Recorder : public TIdConnectionIntercept {
 public:
  Recorder() {
    // Appending makes the result independent of how the bytes were split into blocks.
    OnReceive = [this](TIdConnectionIntercept*, TBytes& block) { received.append(block.begin(), block.end()); };
    OnSend = [this](TIdConnectionIntercept*, TBytes& block) { sent.append(block.begin(), block.end()); };
  }
  std::string received;
  std::string sent;
};

TEST_F(TlsHandlerTest, TheInterceptSeesThePlainBytesBothWays) {
  const TestCertificates::Issued cert = certs_.Issue("plain");
  TlsFront front(echo_.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
  auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  Recorder recorder;
  handler->SetIntercept(&recorder);
  handler->OpenHandler();
  handler->WriteLine("first line");
  EXPECT_EQ(handler->ReadLine(), "first line");
  handler->WriteLine("second");
  EXPECT_EQ(handler->ReadLine(), "second");
  // The text is the unencrypted one, line ends included: `WriteLine` adds "\r\n", and the
  // intercept still sees it on the way back although `ReadLine` strips it.
  EXPECT_EQ(recorder.sent, "first line\r\nsecond\r\n");
  EXPECT_EQ(recorder.received, "first line\r\nsecond\r\n");
  // Closes while the recorder is still alive: it is declared after the handler and so is destroyed
  // before it.
  handler->CloseHandler();
}

// A body without a length ends where the connection ends, so only close_notify tells a complete
// body from one cut short. The same 15 bytes are sent both ways, and only the ending differs.
TEST_F(TlsHandlerTest, AStreamCutWithoutCloseNotifyFailsAReadUntilTheClose) {
  const TestCertificates::Issued cert = certs_.Issue("cut");
  TestServer body([](TestConnection& c) {
    c.ReadUntil("\n");
    c.Send("the whole body?");
    c.Close();
  });
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "cut");
    TlsFront front(body.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile, .closeNotify = closeNotify});
    auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
    handler->OpenHandler();
    handler->WriteLine("GET");
    TMemoryStream stream;
    std::string failure;
    try {
      // No byte count is given (-1), so the read goes on until the connection ends.
      handler->ReadToStream(&stream, -1, true);
    } catch (const EIdException& e) {
      // Kept as text instead of failing at once, because the bytes written before the exception
      // are checked next.
      failure = e.ClassName() + ": " + e.Message();
    }
    // The memory holds no terminating zero, so the size has to be passed along.
    const std::string text(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    // The bytes that came are written either way.
    EXPECT_EQ(text, "the whole body?");
    if (closeNotify) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(failure, "EIdTlsTruncated: TLS: the connection to localhost was cut off (no close_notify)");
    }
    EXPECT_FALSE(IsOpen(*handler));
  }
}

TEST_F(TlsHandlerTest, AReadOnASilentSecuredConnectionTimesOut) {
  const TestCertificates::Issued cert = certs_.Issue("quiet");
  // The front completes the handshake by itself; the silence begins only with the data behind it.
  TestServer quiet([](TestConnection& c) { c.Pause(5000); });
  TlsFront front(quiet.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
  auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  handler->SetReadTimeout(300);
  handler->OpenHandler();
  const Clock::time_point start = Clock::now();
  EXPECT_THROW(handler->ReadBytes(1), EIdReadTimeout);
  // Well above the limit of 300 ms to allow for a slow machine, yet below the server's pause of
  // 5000 ms, whose end could otherwise pass for a time-out.
  EXPECT_LT(MsSince(start), 3000);
  // Unlike a failed handshake, a read that times out leaves the connection secured.
  EXPECT_TRUE(handler->Secured());
}

TEST_F(TlsHandlerTest, ASecondConnectionToTheSameHostResumesTheSession) {
  const TestCertificates::Issued cert = certs_.Issue("again");
  TlsFront front(echo_.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
  auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The exchange matters as well as the handshake: under TLS 1.3 the server sends its session
    // tickets after the handshake, and the client takes them in while it reads.
    ASSERT_FALSE(TryExchange(*handler).has_value());
    EXPECT_EQ(handler->SessionReused(), round > 0);
    handler->CloseHandler();
  }
  // Resumed handshakes count here too: one full and two resumed make three.
  EXPECT_EQ(front.Handshakes(), 3);
  EXPECT_EQ(front.Resumed(), 2);

  // Another host name is another session.
  handler->SetURIToCheck(front.Url("/", "127.0.0.1"));
  // The certificate names no IP address, so with the check on this exchange would fail before it
  // could show anything about sessions.
  handler->SetVerifyPeer(false);
  ASSERT_FALSE(TryExchange(*handler).has_value());
  EXPECT_FALSE(handler->SessionReused());
}

TEST_F(TlsHandlerTest, ASessionStaysResumableAfterCloseNotifyButNotAfterACut) {
  const TestCertificates::Issued cert = certs_.Issue("closes");
  // Closes after one answer, so that it is the server's side that ends each connection, with or
  // without close_notify as the front is told.
  TestServer once([](TestConnection& c) {
    const std::string line = c.ReadUntil("\n");
    c.Send(line);
    c.Close();
  });
  struct Case {
    const char* name;
    bool closeNotify;
    bool resumed;
  };
  const Case cases[] = {
      {.name = "the server's close_notify", .closeNotify = true, .resumed = true},
      {.name = "cut without close_notify", .closeNotify = false, .resumed = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFront front(once.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile, .closeNotify = c.closeNotify});
    auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      handler->OpenHandler();
      // Round 0 has no session to offer. Rounds 1 and 2 resume only if the connection before them
      // ended with close_notify.
      EXPECT_EQ(handler->SessionReused(), round > 0 && c.resumed);
      handler->WriteLine("ping");
      TMemoryStream echoed;
      // Read until the server's end, which the client sees before it closes.
      try {
        handler->ReadToStream(&echoed, -1, true);
      } catch (const EIdTlsTruncated&) {
        EXPECT_FALSE(c.closeNotify);
      }
      // "ping\r\n" is six bytes, and they arrive whole even when the cut follows.
      EXPECT_EQ(echoed.Size(), 6);
      handler->CloseHandler();
    }
    EXPECT_EQ(front.Resumed(), c.resumed ? 2 : 0);
  }
}

TEST_F(TlsHandlerTest, AResumedHandshakeIsCheckedAgainstTheHostAgain) {
  // A certificate for 127.0.0.1 alone, on a server that listens on [::1] too.
  const TestCertificates::Issued cert =
      certs_.Issue("v4", {.commonName = "127.0.0.1", .dnsNames = {}, .ipAddresses = {"127.0.0.1"}});
  TlsFront front(echo_.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile, .alsoIPv6 = true});
  const std::string port = std::to_string(front.Port());
  auto first = SecureHandlerFor(front.Url("/", "127.0.0.1"), front.Port(), certs_.CaFile());
  ASSERT_FALSE(TryExchange(*first).has_value());
  first->CloseHandler();
  // The second handler has the same CA file and settings, so it will use this same context and
  // find the session planted in it.
  const std::shared_ptr<TIdTlsContext> context = first->Context();
  ASSERT_NE(context, nullptr);
  SSL_SESSION* session = context->FindSession(TIdTlsContext::SessionKey("127.0.0.1", port, ""));
  ASSERT_NE(session, nullptr);
  // The session filed under the other address by mistake, as a client would that saved it under
  // the key of the next URL: the server resumes it, and only the check after the handshake
  // stands between the client and a host the certificate does not name.
  const std::string wrongKey = TIdTlsContext::SessionKey("::1", port, "");
  context->KeepSession(wrongKey, session);

  // The URL needs brackets around the address; the session key and the socket host take it without
  // them.
  auto second = SecureHandlerFor("https://[::1]:" + port + "/", front.Port(), certs_.CaFile());
  second->SetHost("::1");
  second->SetIPVersion(Id_IPv6);
  const std::optional<Failure> failure = TryExchange(*second);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->className, "EIdTlsVerifyError");
  EXPECT_EQ(failure->message, "TLS: certificate verify failed for ::1: IP address mismatch");
  // The server counts its handshake once it has read the client's last message: it may do so
  // only after the client has given up.
  for (int i = 0; i < 200 && front.Resumed() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(front.Resumed(), 1) << "the server did not resume the session: the test shows nothing";
  EXPECT_FALSE(IsOpen(*second));
  // The session is forgotten for that key.
  EXPECT_EQ(context->FindSession(wrongKey), nullptr);
}

TEST_F(TlsHandlerTest, HandlersWithTheSameSettingsShareOneContextAndItsSessions) {
  const TestCertificates::Issued cert = certs_.Issue("shared");
  TlsFront front(echo_.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
  auto a = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  auto b = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  auto other = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  // Set before the handler opens, so that its first handshake already runs under a context of its
  // own.
  other->SetVerifyPeer(false);
  // The order counts: `a` must finish first to leave a session behind for `b` to resume.
  ASSERT_FALSE(TryExchange(*a).has_value());
  ASSERT_FALSE(TryExchange(*b).has_value());
  ASSERT_FALSE(TryExchange(*other).has_value());
  EXPECT_EQ(a->Context(), b->Context());
  EXPECT_NE(a->Context(), other->Context());
  // b resumed the session a was given; a session made without a check is never offered to a
  // handler that checks, nor the other way round.
  EXPECT_FALSE(a->SessionReused());
  EXPECT_TRUE(b->SessionReused());
  EXPECT_FALSE(other->SessionReused());

  // A CA file that changes on disk is read again: the next handshake has a new context.
  const std::shared_ptr<TIdTlsContext> before = a->Context();
  TestCertificates stranger;
  // The path stays the same and only the content changes, so a handler that went by the file name
  // alone would still trust the old authority.
  std::filesystem::copy_file(stranger.CaFile(), certs_.CaFile(),
                             std::filesystem::copy_options::overwrite_existing);
  // A new context is taken only with a new handshake, so the open connection has to end first.
  a->CloseHandler();
  const std::optional<Failure> failure = TryExchange(*a);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message,
            "TLS: certificate verify failed for localhost: unable to get local issuer certificate");
  EXPECT_NE(a->Context(), before);
}

// The system's authorities: read from the hashed folder (SSL_CERT_DIR here, the system's folder by
// default) one at a time as chains need them; a folder without hashed names leaves them to the
// bundle file.
TEST_F(TlsHandlerTest, TheSystemAuthoritiesComeFromTheHashedFolder) {
  const TestCertificates::Issued cert = certs_.Issue("system");
  TlsFront front(echo_.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
  const std::string empty = certs_.Folder() + "/empty";
  std::filesystem::create_directories(empty);
  struct Case {
    const char* name;
    std::string folder;
    bool trusted;
  };
  const Case cases[] = {
      {.name = "the authority in the hashed folder", .folder = certs_.CaFolder(), .trusted = true},
      {.name = "a folder without hashed names", .folder = empty, .trusted = false},
  };
  // The variable belongs to the whole process. The destructor clears it on any way out of the
  // test, an exception included, so that later tests do not inherit the folder.
  struct Unset {
    ~Unset() { ::unsetenv("SSL_CERT_DIR"); }
  } unset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_DIR", c.folder.c_str(), 1);
    // Neither a CA file nor a CA folder is set on the handler, which leaves the system's
    // authorities as the source of trust.
    auto handler = SecureHandlerFor(front.Url(), front.Port(), "");
    const std::optional<Failure> failure = TryExchange(*handler);
    // The text is also needed when a failure was expected and none came; then there is no message,
    // hence the check before the dereference.
    EXPECT_EQ(failure.has_value(), !c.trusted) << (failure ? failure->message : "");
    if (failure) {
      EXPECT_EQ(failure->message,
                "TLS: certificate verify failed for localhost: unable to get local issuer certificate");
    }
  }
}

TEST_F(TlsHandlerTest, SendsTheClientCertificateWhenTheServerRequiresOne) {
  const TestCertificates::Issued server = certs_.Issue("mutual");
  const TestCertificates::Issued client = certs_.Issue("client", {.commonName = "quill client", .dnsNames = {}});
  // Naming a client CA makes the front demand a certificate. The client's comes from the same
  // authority, so it is accepted.
  TlsFront front(echo_.Port(),
                 {.certFile = server.certFile, .keyFile = server.keyFile, .clientCaFile = certs_.CaFile()});
  {
    SCOPED_TRACE("without a certificate");
    auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
    // With TLS 1.3 the refusal comes after the client's side of the handshake: as the server's
    // alert or, when the request was already sent, as a reset.
    EXPECT_TRUE(TryExchange(*handler).has_value());
  }
  {
    SCOPED_TRACE("with one");
    auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
    handler->SetCertFile(client.certFile);
    handler->SetKeyFile(client.keyFile);
    const std::optional<Failure> failure = TryExchange(*handler);
    EXPECT_FALSE(failure.has_value()) << failure->message;
    EXPECT_TRUE(front.LastHadClientCertificate());
  }
  {
    SCOPED_TRACE("a key file that is missing");
    auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
    handler->SetCertFile(client.certFile);
    // The certificate itself is readable, so the error has to come from the key. It arises on the
    // client's side, and no socket may remain.
    handler->SetKeyFile(certs_.Folder() + "/missing.key");
    const std::optional<Failure> failure = TryExchange(*handler);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message.rfind("TLS: cannot use the key '", 0), 0u) << failure->message;
    EXPECT_FALSE(IsOpen(*handler));
  }
  {
    SCOPED_TRACE("a CA file that is missing");
    auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.Folder() + "/missing.pem");
    const std::optional<Failure> failure = TryExchange(*handler);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message,
              "TLS: cannot use the CA file '" + certs_.Folder() + "/missing.pem': No such file or directory");
    EXPECT_FALSE(IsOpen(*handler));
  }
  {
    SCOPED_TRACE("a CA folder that is missing, or a file");
    // The second entry exists but is a regular file, so the two entries lead to different system
    // errors in the message.
    for (const std::string& folder : {certs_.Folder() + "/missing", certs_.CaFile()}) {
      auto handler = SecureHandlerFor(front.Url(), front.Port(), "");
      handler->SetCAPath(folder);
      const std::optional<Failure> failure = TryExchange(*handler);
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->message,
                "TLS: cannot use the CA folder '" + folder + "': " +
                    (folder == certs_.CaFile() ? "Not a directory" : "No such file or directory"));
      EXPECT_FALSE(IsOpen(*handler));
    }
  }
}

TEST_F(TlsHandlerTest, PassThroughIsPlainAndALiveSecuredConnectionIsNeverMadePlain) {
  {
    SCOPED_TRACE("pass-through by default");
    // Built directly, since `SecureHandlerFor` would switch pass-through off and hide the default.
    TIdTlsIOHandler handler;
    EXPECT_TRUE(handler.PassThrough());
    handler.SetHost("127.0.0.1");
    // Connects to the echo server itself; a front would take the plain line for a broken
    // handshake.
    handler.SetPort(echo_.Port());
    ASSERT_FALSE(TryExchange(handler).has_value());
    EXPECT_FALSE(handler.Secured());
  }
  {
    SCOPED_TRACE("secured on an open plain connection, then told to go plain");
    const TestCertificates::Issued cert = certs_.Issue("switch");
    TlsFront front(echo_.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
    TIdTlsIOHandler handler;
    handler.SetHost("127.0.0.1");
    handler.SetPort(front.Port());
    handler.SetCAFile(certs_.CaFile());
    // The host to check must be known before pass-through is switched off, because that call runs
    // the handshake.
    handler.SetURIToCheck(front.Url());
    handler.SetReadTimeout(5000);
    handler.OpenHandler();  // plain, as a tunnel is before its "200"
    // The handshake takes place inside this call, over the socket that is already open.
    handler.SetPassThrough(false);
    EXPECT_TRUE(handler.Secured());
    handler.WriteLine("ping");
    EXPECT_EQ(handler.ReadLine(), "ping");
    // Going back to plain drops the connection instead of continuing on it without encryption, so
    // the next open has to start afresh.
    handler.SetPassThrough(true);
    EXPECT_FALSE(handler.Secured());
    EXPECT_FALSE(IsOpen(handler));
  }
}

// Needs no certificates and no server, so it stands outside the fixture.
TEST(TlsHandlerClassTest, IsListedAmongTheHandlerClassesAndTheStackHandlerStaysTheDefault) {
  TIdTlsIOHandler handler;
  const std::vector<TIdIOHandlerClass> classes = TIdIOHandler::HandlerClassList();
  EXPECT_NE(std::find(classes.begin(), classes.end(), IdTlsIOHandlerClass()), classes.end());
  // A program gets TLS only by choosing this class; being listed does not change what is created
  // by default.
  EXPECT_EQ(TIdIOHandler::DefaultHandlerClass(), IdIOHandlerStackClass());
  EXPECT_EQ(IdTlsIOHandlerClass()->Create()->ClassName(), "TIdTlsIOHandler");
}

}  // namespace
