// TIdHTTP against a real nginx on a loopback port: static files byte for byte, HEAD, several
// requests on one connection, a redirect, Basic authentication, gzip on the fly through the zlib
// compressor, and byte ranges.
//
// One nginx serves the whole suite. Its access log names the connection of each request
// ("$connection $connection_requests \"$request\" $status $body_bytes_sent"), which is how the
// tests see whether requests shared a connection.

#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Protocols/IdCompressorZLib.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/support/NginxServer.h"

using namespace quill;
using quill::test::NginxServer;

namespace {

// One line of nginx's access log.
struct LogLine {
  std::string connection;
  int requestNumber = 0;
  std::string request;
  int status = 0;
  int64_t bytesSent = 0;
};

std::vector<LogLine> ParseLog(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    LogLine entry;
    size_t open = line.find('"');
    size_t close = line.rfind('"');
    if (open == std::string::npos || close == open) continue;
    std::istringstream head(line.substr(0, open));
    head >> entry.connection >> entry.requestNumber;
    entry.request = line.substr(open + 1, close - open - 1);
    std::istringstream tail(line.substr(close + 1));
    tail >> entry.status >> entry.bytesSent;
    lines.push_back(entry);
  }
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Document(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "Line " + std::to_string(line) + " of a document that compresses well.\n";
  }
  text.resize(size);
  return text;
}

struct StaticFile {
  const char* name;
  const char* path;
  uint64_t size;
};

const StaticFile kFiles[] = {
    {.name = "empty", .path = "files/empty.bin", .size = 0},
    {.name = "one byte", .path = "files/one.bin", .size = 1},
    {.name = "64 KiB + 1", .path = "files/64k1.bin", .size = 64 * 1024 + 1},
    {.name = "10 MiB", .path = "files/10m.bin", .size = 10 * 1024 * 1024},
};

class IdHTTPNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<NginxServer>();
    for (const StaticFile& file : kFiles) {
      digests_.push_back(server_->WriteLargeFile(file.path, file.size));
    }
    server_->WriteFile("small.txt", "a small static file\n");
    server_->WriteFile("private/secret.txt", "behind Basic authentication\n");
    server_->WriteFile("gz/document.txt", Document(300000));
  }
  static void TearDownTestSuite() {
    server_.reset();
    digests_.clear();
  }

  // A client whose waits are bounded, so that a fault fails the test instead of hanging it.
  static std::unique_ptr<TIdHTTP> Client() {
    auto http = std::make_unique<TIdHTTP>();
    http->SetConnectTimeout(10000);
    http->SetReadTimeout(30000);
    return http;
  }

  static std::string Url(const std::string& path) { return server_->Url("/" + path); }
  static std::string Served(const std::string& path) { return ReadFile(server_->DocRoot() + "/" + path); }
  std::string Scratch(const std::string& name) const { return server_->Folder() + "/" + name; }

  // The log lines written since the last call. nginx writes a request's line after it has sent
  // the response, so a client can be done before the line is there: wait (a bounded time) until
  // `expected` lines have come.
  std::vector<LogLine> NewLogLines(size_t expected = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::string log = server_->AccessLog();
      size_t end = log.rfind('\n');
      end = end == std::string::npos ? 0 : end + 1;  // whole lines only
      std::string fresh = log.substr(std::min(logSeen_, end), end > logSeen_ ? end - logSeen_ : 0);
      std::vector<LogLine> lines = ParseLog(fresh);
      if (lines.size() >= expected || std::chrono::steady_clock::now() >= deadline) {
        logSeen_ = std::max(logSeen_, end);
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Lines of an earlier test may still be on their way: start once the log has been quiet for a
  // moment.
  void SetUp() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t size = server_->AccessLog().size();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      size_t now = server_->AccessLog().size();
      if (now == size) break;
      size = now;
    }
    NewLogLines();
  }

  static inline std::unique_ptr<NginxServer> server_;
  static inline std::vector<uint64_t> digests_;  // FNV-1a 64 of kFiles, in order
  size_t logSeen_ = 0;
};

TEST_F(IdHTTPNginx, GetWritesStaticFilesByteForByte) {
  auto http = Client();
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const StaticFile& file = kFiles[i];
    SCOPED_TRACE(file.name);
    std::string target = Scratch(std::string("download-") + std::to_string(i));
    {
      TFileStream stream(target, fmCreate);
      http->RequestGet(Url(file.path), &stream);
      EXPECT_EQ(stream.Size(), static_cast<int64_t>(file.size));
    }
    EXPECT_EQ(http->CurrentResponse().StatusCode(), 200);
    EXPECT_EQ(http->CurrentResponse().ContentLength(), static_cast<int64_t>(file.size));
    EXPECT_EQ(quill::test::FileDigest(target), digests_[i]);
  }
}

TEST_F(IdHTTPNginx, HeadReportsTheSizeAndLeavesTheConnectionReadyForTheGet) {
  // The download road: HEAD for the size, then GET of the same URL on the same connection.
  auto http = Client();
  const StaticFile& file = kFiles[3];
  http->RequestHead(Url(file.path));
  EXPECT_EQ(http->CurrentResponse().StatusCode(), 200);
  EXPECT_EQ(http->CurrentResponse().ContentLength(), static_cast<int64_t>(file.size));
  EXPECT_EQ(http->CurrentResponse().AllHeaders().ValueOf("Content-Length"), std::to_string(file.size));
  EXPECT_TRUE(http->IsConnected());

  std::string target = Scratch("after-head");
  {
    TFileStream stream(target, fmCreate);
    http->RequestGet(Url(file.path), &stream);
  }
  EXPECT_EQ(quill::test::FileDigest(target), digests_[3]);

  auto log = NewLogLines(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, "HEAD /" + std::string(file.path) + " HTTP/1.1");
  EXPECT_EQ(log[0].bytesSent, 0);
  EXPECT_EQ(log[1].connection, log[0].connection);
  EXPECT_EQ(log[1].requestNumber, 2);
}

TEST_F(IdHTTPNginx, SeveralRequestsShareOneConnection) {
  auto http = Client();
  TMemoryStream body;
  const std::vector<std::string> paths = {kFiles[2].path, "small.txt", kFiles[1].path, kFiles[0].path,
                                          kFiles[2].path, "small.txt"};
  for (const std::string& path : paths) {
    body.Clear();
    http->RequestGet(Url(path), &body);
    EXPECT_EQ(body.Size(), static_cast<int64_t>(Served(path).size())) << path;
  }
  // An error answer with a body of known length keeps the connection too.
  body.Clear();
  http->RequestGet(Url("missing.txt"), &body, {404});
  EXPECT_EQ(http->CurrentResponse().StatusCode(), 404);
  EXPECT_EQ(body.Size(), 0);
  body.Clear();
  http->RequestGet(Url("small.txt"), &body);

  auto log = NewLogLines(paths.size() + 2);
  ASSERT_EQ(log.size(), paths.size() + 2);
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].request);
    EXPECT_EQ(log[i].connection, log[0].connection);
    EXPECT_EQ(log[i].requestNumber, static_cast<int>(i + 1));
  }
  EXPECT_EQ(log[paths.size()].status, 404);
}

TEST_F(IdHTTPNginx, RedirectIsFollowedOnlyWhenAsked) {
  {
    SCOPED_TRACE("HandleRedirects on");
    auto http = Client();
    http->SetHandleRedirects(true);
    TMemoryStream body;
    http->RequestGet(Url("redirect/small.txt"), &body);
    EXPECT_EQ(http->CurrentResponse().StatusCode(), 200);
    EXPECT_EQ(http->RedirectCounter(), 1);
    TStringStream text;
    body.SaveToStream(text);
    EXPECT_EQ(text.DataString(), Served("small.txt"));
    auto log = NewLogLines(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 302);
    EXPECT_EQ(log[1].request, "GET /small.txt HTTP/1.1");
    // nginx's redirect body has a length: the client drains it and reuses the connection.
    EXPECT_EQ(log[1].connection, log[0].connection);
  }
  {
    SCOPED_TRACE("HandleRedirects off");
    auto http = Client();
    TMemoryStream body;
    try {
      http->RequestGet(Url("redirect/small.txt"), &body);
      ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ReplyCode(), 302);
      EXPECT_EQ(e.Message(), "HTTP/1.1 302 Moved Temporarily");
      EXPECT_NE(e.ReplyBody().find("302"), std::string::npos);
    }
    EXPECT_EQ(http->CurrentResponse().Location(), Url("small.txt"));
    EXPECT_EQ(body.Size(), 0);
    EXPECT_EQ(NewLogLines(1).size(), 1u);
  }
}

TEST_F(IdHTTPNginx, NamesWithBlanksAnd8BitBytesAreFetched) {
  // Sent as they are typed, nginx refuses such a request line with 400; percent-encoded it finds
  // the file, decoding the target as curl's and wget's requests are decoded.
  server_->WriteFile("names/my file caf\xc3\xa9.txt", "found by its name\n");
  auto http = Client();
  TStringStream body;
  http->RequestGet(Url("names/my file caf\xc3\xa9.txt"), &body);
  EXPECT_EQ(http->CurrentResponse().StatusCode(), 200);
  EXPECT_EQ(body.DataString(), "found by its name\n");
  auto log = NewLogLines(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, "GET /names/my%20file%20caf%C3%A9.txt HTTP/1.1");
}

TEST_F(IdHTTPNginx, BasicAuthentication) {
  const std::string url = Url("private/secret.txt");
  const std::string secret = Served("private/secret.txt");
  const struct {
    const char* name;
    const char* user;
    const char* password;
    bool upFront;        // BasicAuthentication set: credentials go with the first request
    bool inProcess;      // hoInProcessAuth: a 401 is answered within the operation
    int status;          // final status (401 raises)
    std::vector<int> logged;
  } cases[] = {
      {.name = "no credentials", .user = "", .password = "", .upFront = false, .inProcess = true,
       .status = 401, .logged = {401}},
      {.name = "credentials sent up front", .user = "quill", .password = "secret", .upFront = true,
       .inProcess = false, .status = 200, .logged = {200}},
      {.name = "challenge answered", .user = "quill", .password = "secret", .upFront = false,
       .inProcess = true, .status = 200, .logged = {401, 200}},
      // A refused password is not sent a second time (a lockout counter would count each).
      {.name = "wrong password, sent once", .user = "quill", .password = "wrong",
       .upFront = false, .inProcess = true, .status = 401, .logged = {401, 401}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = Client();
    http->Request().SetUsername(c.user);
    http->Request().SetPassword(c.password);
    http->Request().SetBasicAuthentication(c.upFront);
    if (c.inProcess) http->SetHTTPOptions(http->HTTPOptions() | hoInProcessAuth);
    TStringStream body;
    if (c.status == 200) {
      http->RequestGet(url, &body);
      EXPECT_EQ(body.DataString(), secret);
    } else {
      try {
        http->RequestGet(url, &body);
        ADD_FAILURE() << "no exception";
      } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ReplyCode(), c.status);
        EXPECT_EQ(e.Message(), "HTTP/1.1 401 Unauthorized");
      }
      EXPECT_EQ(body.DataString(), "");
      EXPECT_EQ(http->CurrentResponse().WWWAuthenticate().Text(), "Basic realm=\"quill\"\r\n");
    }
    std::vector<int> statuses;
    for (const LogLine& line : NewLogLines(c.logged.size())) statuses.push_back(line.status);
    EXPECT_EQ(statuses, c.logged);
  }
}

TEST_F(IdHTTPNginx, GzipOnTheFlyIsDecodedThroughTheCompressor) {
  const std::string document = Served("gz/document.txt");
  {
    SCOPED_TRACE("with the compressor");
    auto http = Client();
    TIdCompressorZLib compressor;
    http->SetCompressor(&compressor);
    TStringStream body;
    http->RequestGet(Url("gz/document.txt"), &body);
    EXPECT_EQ(http->CurrentResponse().ContentEncoding(), "gzip");
    EXPECT_TRUE(body.DataString() == document) << body.Size() << " bytes";
    auto log = NewLogLines(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_LT(log[0].bytesSent, static_cast<int64_t>(document.size()) / 4);  // compressed on the wire

    // The decoder's limit reaches the caller as its own exception; the client stays usable.
    compressor.SetMaxDecompressedSize(1000);
    TStringStream limited;
    EXPECT_THROW(http->RequestGet(Url("gz/document.txt"), &limited), EIdDecompressedSizeExceeded);
    EXPECT_LE(limited.Size(), 1000);
    compressor.SetMaxDecompressedSize(TIdCompressorZLib::kDefaultMaxDecompressedSize);
    TStringStream again;
    http->RequestGet(Url("gz/document.txt"), &again);
    EXPECT_TRUE(again.DataString() == document);
  }
  {
    SCOPED_TRACE("without a compressor");
    auto http = Client();
    TStringStream body;
    http->RequestGet(Url("gz/document.txt"), &body);
    EXPECT_EQ(http->CurrentResponse().ContentEncoding(), "");
    EXPECT_TRUE(body.DataString() == document);
  }
  {
    SCOPED_TRACE("compressor destroyed before the request");
    auto http = Client();
    {
      TIdCompressorZLib compressor;
      http->SetCompressor(&compressor);
    }
    EXPECT_EQ(http->Compressor(), nullptr);
    TStringStream body;
    http->Request().SetAcceptEncoding("");
    http->RequestGet(Url("gz/document.txt"), &body);
    EXPECT_TRUE(body.DataString() == document);
  }
}

TEST_F(IdHTTPNginx, RangeRequests) {
  const StaticFile& file = kFiles[2];
  const std::string whole = Served(file.path);
  const int64_t size = static_cast<int64_t>(whole.size());
  const struct {
    const char* name;
    const char* range;
    int64_t start;
    int64_t end;
  } cases[] = {
      {.name = "first bytes", .range = "0-99", .start = 0, .end = 99},
      {.name = "middle", .range = "1000-1999", .start = 1000, .end = 1999},
      {.name = "open end", .range = "65000-", .start = 65000, .end = size - 1},
      {.name = "suffix", .range = "-100", .start = size - 100, .end = size - 1},
      {.name = "last byte", .range = "65536-65536", .start = 65536, .end = 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = Client();
    http->Request().SetRange(c.range);
    TStringStream body;
    http->RequestGet(Url(file.path), &body);
    TIdHTTPResponse& response = http->CurrentResponse();
    EXPECT_EQ(response.StatusCode(), 206);
    EXPECT_EQ(response.ContentRangeStart(), c.start);
    EXPECT_EQ(response.ContentRangeEnd(), c.end);
    EXPECT_EQ(response.ContentRangeInstanceLength(), size);
    EXPECT_EQ(response.ContentLength(), c.end - c.start + 1);
    EXPECT_TRUE(body.DataString() == whole.substr(static_cast<size_t>(c.start),
                                                  static_cast<size_t>(c.end - c.start + 1)));
  }
  {
    SCOPED_TRACE("unsatisfiable");
    auto http = Client();
    http->Request().SetRange("999999-");
    TStringStream body;
    try {
      http->RequestGet(Url(file.path), &body);
      ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ReplyCode(), 416);
    }
    EXPECT_EQ(http->CurrentResponse().ContentRangeInstanceLength(), size);
  }
}

}  // namespace
