#include "Core/IdTlsIOHandler.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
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

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Answers every line with the same line, until the client closes.
TestServer::Handler Echo() {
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
  handler->SetHost("127.0.0.1");
  handler->SetPort(port);
  handler->SetURIToCheck(url);
  handler->SetCAFile(caFile);
  handler->SetReadTimeout(5000);
  handler->SetConnectTimeout(5000);
  handler->SetPassThrough(false);
  return handler;
}

bool IsOpen(const TIdTlsIOHandler& handler) {
  return handler.SocketHandle() != nullptr && handler.SocketHandle()->HasSocket();
}

struct Failure {
  std::string className;
  std::string message;
};

// Opens the handler and sends a line through; the failure, if any.
std::optional<Failure> TryExchange(TIdTlsIOHandler& handler) {
  try {
    handler.OpenHandler();
    handler.WriteLine("ping");
    if (handler.ReadLine() != "ping") return Failure{"wrong answer", ""};
    return std::nullopt;
  } catch (const EIdException& e) {
    return Failure{e.ClassName(), e.Message()};
  }
}

class TlsHandlerTest : public ::testing::Test {
 protected:
  TestCertificates certs_;
  TestServer echo_{Echo()};
};

TEST_F(TlsHandlerTest, ChecksTheChainAndTheHostAgainstTheCertificate) {
  TestCertificates otherAuthority;
  struct Case {
    const char* name;
    TestCertificates::Issued cert;
    std::string host;  // in the URL
    bool verify = true;
    bool caFolder = false;
    std::string failure{};  // empty: the exchange works
  };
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
      {.name = "self-signed, verification switched off",
       .cert = certs_.Issue("self2", {.selfSigned = true}),
       .host = "localhost",
       .verify = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFront front(echo_.Port(), {.certFile = c.cert.certFile, .keyFile = c.cert.keyFile});
    auto handler = SecureHandlerFor(front.Url("/", c.host), front.Port(), c.caFolder ? "" : certs_.CaFile());
    if (c.caFolder) handler->SetCAPath(certs_.CaFolder());
    handler->SetVerifyPeer(c.verify);
    const std::optional<Failure> failure = TryExchange(*handler);
    if (c.failure.empty()) {
      EXPECT_FALSE(failure.has_value()) << failure->className << ": " << failure->message;
      EXPECT_TRUE(handler->Secured());
      EXPECT_GE(handler->ProtocolName(), std::string("TLSv1.2"));
      EXPECT_FALSE(handler->CipherName().empty());
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->className, "EIdTlsVerifyError");
      EXPECT_EQ(failure->message, c.failure);
      // A failed check leaves nothing open.
      EXPECT_FALSE(IsOpen(*handler));
      EXPECT_FALSE(handler->Secured());
    }
  }
}

TEST_F(TlsHandlerTest, RefusesAServerOfTls10Only) {
  const TestCertificates::Issued cert = certs_.Issue("old");
  TlsFront front(echo_.Port(), {.certFile = cert.certFile,
                                .keyFile = cert.keyFile,
                                .minVersion = TLS1_VERSION,
                                .maxVersion = TLS1_VERSION,
                                .cipherList = "DEFAULT:@SECLEVEL=0"});
  auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  const std::optional<Failure> failure = TryExchange(*handler);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->className, "EIdTlsError");
  EXPECT_EQ(failure->message.rfind("TLS: handshake failed for localhost: ", 0), 0u) << failure->message;
  EXPECT_EQ(front.Handshakes(), 0);
  EXPECT_FALSE(IsOpen(*handler));
}

TEST_F(TlsHandlerTest, APeerThatFallsSilentOrClosesInTheHandshakeEndsItWithAClearError) {
  struct Case {
    const char* name;
    TestServer::Handler server;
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
    EXPECT_LT(MsSince(start), 4000) << "the handshake must end at its limit";
    EXPECT_FALSE(IsOpen(*handler));
  }
}

class Recorder : public TIdConnectionIntercept {
 public:
  Recorder() {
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
  EXPECT_EQ(recorder.sent, "first line\r\nsecond\r\n");
  EXPECT_EQ(recorder.received, "first line\r\nsecond\r\n");
  handler->CloseHandler();
}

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
      handler->ReadToStream(&stream, -1, true);
    } catch (const EIdException& e) {
      failure = e.ClassName() + ": " + e.Message();
    }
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
  TestServer quiet([](TestConnection& c) { c.Pause(5000); });
  TlsFront front(quiet.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
  auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  handler->SetReadTimeout(300);
  handler->OpenHandler();
  const Clock::time_point start = Clock::now();
  EXPECT_THROW(handler->ReadBytes(1), EIdReadTimeout);
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_TRUE(handler->Secured());
}

TEST_F(TlsHandlerTest, ASecondConnectionToTheSameHostResumesTheSession) {
  const TestCertificates::Issued cert = certs_.Issue("again");
  TlsFront front(echo_.Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
  auto handler = SecureHandlerFor(front.Url(), front.Port(), certs_.CaFile());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(TryExchange(*handler).has_value());
    EXPECT_EQ(handler->SessionReused(), round > 0);
    handler->CloseHandler();
  }
  EXPECT_EQ(front.Handshakes(), 3);
  EXPECT_EQ(front.Resumed(), 2);

  // Another host name is another session.
  handler->SetURIToCheck(front.Url("/", "127.0.0.1"));
  handler->SetVerifyPeer(false);
  ASSERT_FALSE(TryExchange(*handler).has_value());
  EXPECT_FALSE(handler->SessionReused());
}

TEST_F(TlsHandlerTest, SendsTheClientCertificateWhenTheServerRequiresOne) {
  const TestCertificates::Issued server = certs_.Issue("mutual");
  const TestCertificates::Issued client = certs_.Issue("client", {.commonName = "quill client", .dnsNames = {}});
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
    EXPECT_EQ(failure->message.rfind("TLS: cannot use the CA file '", 0), 0u) << failure->message;
    EXPECT_FALSE(IsOpen(*handler));
  }
}

TEST_F(TlsHandlerTest, PassThroughIsPlainAndALiveSecuredConnectionIsNeverMadePlain) {
  {
    SCOPED_TRACE("pass-through by default");
    TIdTlsIOHandler handler;
    EXPECT_TRUE(handler.PassThrough());
    handler.SetHost("127.0.0.1");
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
    handler.SetURIToCheck(front.Url());
    handler.SetReadTimeout(5000);
    handler.OpenHandler();  // plain, as a tunnel is before its "200"
    handler.SetPassThrough(false);
    EXPECT_TRUE(handler.Secured());
    handler.WriteLine("ping");
    EXPECT_EQ(handler.ReadLine(), "ping");
    handler.SetPassThrough(true);
    EXPECT_FALSE(handler.Secured());
    EXPECT_FALSE(IsOpen(handler));
  }
}

TEST(TlsHandlerClassTest, IsListedAmongTheHandlerClassesAndTheStackHandlerStaysTheDefault) {
  TIdTlsIOHandler handler;
  const std::vector<TIdIOHandlerClass> classes = TIdIOHandler::HandlerClassList();
  EXPECT_NE(std::find(classes.begin(), classes.end(), IdTlsIOHandlerClass()), classes.end());
  EXPECT_EQ(TIdIOHandler::DefaultHandlerClass(), IdIOHandlerStackClass());
  EXPECT_EQ(IdTlsIOHandlerClass()->Create()->ClassName(), "TIdTlsIOHandler");
}

}  // namespace
