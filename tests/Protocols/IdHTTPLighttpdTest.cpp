// TIdHTTP against a real lighttpd on a loopback port: static files byte for byte over one kept
// connection, a request that lighttpd's idle timer cuts off on a kept connection, lighttpd's 416
// without "Content-Range", and its Digest realm (answered here by hand, which shows the fixture's
// credentials are what it says they are).
//
// lighttpd's access log gives the client port and the request number of each request, which is
// how the tests see whether requests shared a connection.

#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdIntercept.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/support/LighttpdServer.h"
#include "tests/support/NginxServer.h"

using namespace quill;
using quill::test::LighttpdServer;

namespace {

// One line of the fixture's access log.
struct LogLine {
  std::string clientPort;
  int requestNumber = 0;
  std::string request;
  int status = 0;
};

std::vector<LogLine> ParseLog(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    LogLine entry;
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    if (open == std::string::npos || close == open) continue;
    std::istringstream head(line.substr(0, open));
    head >> entry.clientPort >> entry.requestNumber;
    entry.request = line.substr(open + 1, close - open - 1);
    std::istringstream tail(line.substr(close + 1));
    tail >> entry.status;
    lines.push_back(entry);
  }
  return lines;
}

// The log once it holds `count` lines (lighttpd writes a line after the response).
std::vector<LogLine> LogOf(const LighttpdServer& server, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<LogLine> lines = ParseLog(server.AccessLog());
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = ParseLog(server.AccessLog());
  }
  return lines;
}

size_t ConnectionsIn(const std::vector<LogLine>& lines) {
  std::set<std::string> ports;
  for (const LogLine& line : lines) ports.insert(line.clientPort);
  return ports.size();
}

std::unique_ptr<TIdHTTP> Client() {
  auto http = std::make_unique<TIdHTTP>();
  http->SetConnectTimeout(10000);
  http->SetReadTimeout(30000);
  return http;
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The quoted value of `name` in a challenge line (empty when absent).
std::string ChallengeParameter(const std::string& challenge, const std::string& name) {
  const size_t at = challenge.find(name + "=\"");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 2;
  return challenge.substr(start, challenge.find('"', start) - start);
}

TEST(IdHTTPLighttpd, StaticFilesComeByteForByteOverOneConnection) {
  LighttpdServer server;
  const uint64_t digest = server.WriteLargeFile("files/big.bin", 3 * 1024 * 1024 + 17);
  server.WriteFile("small.txt", "a small static file\n");
  auto http = Client();
  TMemoryStream big;
  http->RequestGet(server.Url("/files/big.bin"), &big);
  EXPECT_EQ(big.Size(), 3 * 1024 * 1024 + 17);
  EXPECT_EQ(quill::test::Fnv1a64(big.Memory(), static_cast<size_t>(big.Size())), digest);
  TStringStream small;
  http->RequestGet(server.Url("/small.txt"), &small);
  EXPECT_EQ(small.DataString(), "a small static file\n");
  http->RequestHead(server.Url("/small.txt"));
  EXPECT_EQ(http->CurrentResponse().ContentLength(), 20);

  const std::vector<LogLine> log = LogOf(server, 3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(ConnectionsIn(log), 1u);
  EXPECT_EQ(log[2].requestNumber, 2);
  EXPECT_EQ(log[2].request, "HEAD /small.txt HTTP/1.1");
}

// lighttpd closes a kept connection that has been idle longer than server.max-keep-alive-idle
// without a word. A request that goes out just then finds the connection closed under it: here
// the send of the second request waits, past the client's check of the connection, until the
// server's close is there. A request of an idempotent method (GET, HEAD, and PUT and DELETE, whose
// body can be sent again) is sent once more on a new connection.
TEST(IdHTTPLighttpd, ARequestCutOffByTheIdleTimerIsSentAgainOnANewConnection) {
  LighttpdServer::Options options;
  options.keepAliveIdle = 1;
  LighttpdServer server(options);
  server.WriteFile("first.txt", "the first file\n");
  server.WriteFile("second.txt", "the second file\n");
  size_t logged = 0;
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const bool get = std::string(method) == "GET";
    const bool put = std::string(method) == "PUT";
    TIdIOHandlerStack handler;
    TIdConnectionIntercept intercept;
    handler.SetIntercept(&intercept);
    auto http = Client();
    http->SetIOHandler(&handler);
    bool hold = false;
    bool serverClosed = false;
    intercept.OnSend = [&](TIdConnectionIntercept*, TBytes&) {
      if (!hold) return;
      hold = false;
      // Readable means the server's close has come (lighttpd sends nothing else unasked).
      serverClosed = handler.SocketHandle()->AwaitReadable(10000);
    };
    TStringStream first;
    http->RequestGet(server.Url("/first.txt"), &first);
    EXPECT_EQ(first.DataString(), "the first file\n");
    hold = true;
    TStringStream second;
    TStringStream upload("new content\n");
    // lighttpd without WebDAV refuses to change its files: whatever it answers, the answer came.
    const int16_t refusals[] = {403, 404, 405, 501};
    EXPECT_NO_THROW(http->RunRequest(method, server.Url("/second.txt"), put ? &upload : nullptr,
                                     get || put ? &second : nullptr, refusals));
    EXPECT_TRUE(serverClosed);
    if (get || std::string(method) == "HEAD") {
      EXPECT_EQ(http->CurrentResponse().StatusCode(), 200);
    } else {
      EXPECT_GE(http->CurrentResponse().StatusCode(), 200);
    }
    if (get) {
      EXPECT_EQ(second.DataString(), "the second file\n");
    }
    http->CloseConnection(true);

    logged += 2;
    const std::vector<LogLine> log = LogOf(server, logged);
    ASSERT_EQ(log.size(), logged);
    // The request the server never read is not in its log; the one sent again came on a
    // connection of its own.
    EXPECT_NE(log[logged - 2].clientPort, log[logged - 1].clientPort);
    EXPECT_EQ(log[logged - 1].requestNumber, 0);
    EXPECT_EQ(log[logged - 1].request, std::string(method) + " /second.txt HTTP/1.1");
  }
}

TEST(IdHTTPLighttpd, UnsatisfiableRangeIsA416WithoutContentRange) {
  LighttpdServer server;
  server.WriteFile("small.txt", "a small static file\n");
  auto http = Client();
  http->Request().SetRange("1000-");
  TStringStream body;
  try {
    http->RequestGet(server.Url("/small.txt"), &body);
    ADD_FAILURE() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 416);
  }
  EXPECT_EQ(http->CurrentResponse().AllHeaders().IndexOfName("Content-Range"), -1);
  EXPECT_EQ(http->CurrentResponse().ContentRangeInstanceLength(), 0);
}

TEST(IdHTTPLighttpd, DigestRealmTakesTheConfiguredCredentials) {
  LighttpdServer::Options options;
  options.digestRealm = "quill realm";
  options.digestUser = "reader";
  options.digestPassword = "open sesame";
  LighttpdServer server(options);
  server.WriteFile("digest/secret.txt", "behind Digest authentication\n");
  server.WriteFile("public.txt", "for everyone\n");

  auto http = Client();
  TStringStream open;
  http->RequestGet(server.Url("/public.txt"), &open);
  EXPECT_EQ(open.DataString(), "for everyone\n");

  TStringStream refused;
  http->RequestGet(server.Url("/digest/secret.txt"), &refused, {401});
  ASSERT_EQ(http->CurrentResponse().StatusCode(), 401);
  const std::string challenge = http->CurrentResponse().AllHeaders().ValueOf("WWW-Authenticate");
  ASSERT_EQ(challenge.rfind("Digest ", 0), 0u) << challenge;
  EXPECT_EQ(ChallengeParameter(challenge, "realm"), "quill realm");
  const std::string nonce = ChallengeParameter(challenge, "nonce");
  ASSERT_FALSE(nonce.empty()) << challenge;

  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    const std::string uri = "/digest/secret.txt";
    const std::string cnonce = "0a4f113b";
    const std::string ha1 =
        Md5Hex(options.digestUser + ":" + options.digestRealm + ":" + (right ? options.digestPassword : "guess"));
    const std::string ha2 = Md5Hex("GET:" + uri);
    const std::string answer = Md5Hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
    auto again = Client();
    again->Request().CustomHeaders().SetValueOf(
        "Authorization", "Digest username=\"" + options.digestUser + "\", realm=\"" + options.digestRealm +
                             "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"" +
                             cnonce + "\", response=\"" + answer + "\"");
    TStringStream body;
    again->RequestGet(server.Url(uri), &body, {401});
    EXPECT_EQ(again->CurrentResponse().StatusCode(), right ? 200 : 401);
    if (right) {
      EXPECT_EQ(body.DataString(), "behind Digest authentication\n");
    }
  }
}

}  // namespace
