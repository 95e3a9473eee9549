#include "Protocols/IdHTTP.h"

// The fault matrix: one table of hostile or broken peers, each run against a real client over
// loopback. A row names what the server does, the operation, the outcome (the exception class
// and its fixed message, or success), what the target file holds afterwards, and whether the
// connection was given up or kept for the next request. After every row the same client fetches
// a small resource from the same server, which proves that the client is still usable, that it
// never reads the leftovers of a broken answer as the next response, and (by counting the
// server's connections) whether the connection was reused.
//
// Every row is bounded: the client has a read time-out, the server's waits are bounded, and the
// row's duration is checked against a generous limit that only a hang can exceed.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdCompressorZLib.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "System/IdSys.h"
#include "Core/IdTlsIOHandler.h"
#include "tests/support/ServerProcess.h"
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
namespace fs = std::filesystem;

// ---- What a row expects --------------------------------------------------------------------------

// What an operation ended with: the class and message of its exception, or success (an empty
// class). `code` is ReplyCode for HTTP error answers and the error number for socket errors.
struct Outcome {
  std::string className;
  std::string message;
  int32_t code = 0;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  if (outcome.className.empty()) return out << "success";
  std::string shown = outcome.message;
  for (size_t at = shown.find("\r\n"); at != std::string::npos; at = shown.find("\r\n", at)) {
    shown.replace(at, 2, "\\r\\n");
  }
  return out << outcome.className << " \"" << shown << "\" (" << outcome.code << ")";
}

const Outcome kSuccess{};

Outcome Raised(std::string className, std::string message, int32_t code = 0) {
  return {std::move(className), std::move(message), code};
}

Outcome Capture(const std::function<void()>& operation) {
  try {
    operation();
    return kSuccess;
  } catch (const EIdHTTPProtocolException& e) {
    return {e.ClassName(), e.Message(), e.ReplyCode()};
  } catch (const EIdSocketError& e) {
    return {e.ClassName(), e.Message(), e.ErrorCode()};
  } catch (const EIdException& e) {
    return {e.ClassName(), e.Message()};
  } catch (const EWriteError& e) {
    return {"EWriteError", e.Message()};
  } catch (const Exception& e) {
    return {"Exception", e.Message()};
  } catch (const std::exception& e) {
    return {"std::exception", e.what()};
  }
}

const std::string kClosedGracefully(EIdConnClosedGracefully::kDefaultMessage);
const Outcome kPeerClosed = Raised("EIdConnClosedGracefully", kClosedGracefully);
const Outcome kReset =
    Raised("EIdSocketError", "Socket Error # 10054\r\nConnection reset by peer.", 10054);
const Outcome kTimedOut = Raised("EIdReadTimeout", std::string(EIdReadTimeout::kDefaultMessage));
const Outcome kBadChunk =
    Raised("EIdHTTPMalformedResponse", std::string(TIdCustomHTTP::kInvalidChunkSize));
const Outcome kInvalidLength =
    Raised("EIdHTTPMalformedResponse", std::string(TIdCustomHTTP::kInvalidContentLength));

// What the connection is after the operation.
enum class After {
  kClosed,    // the client gave it up: the next request opens a new one
  kReusable,  // the next request goes over the same connection
};

// The operation of a row.
enum class Op { kGet, kHead };

// ---- What the server does ------------------------------------------------------------------------

// The row's answer to one request. Returns true to go on serving this connection (the next
// request, or noticing the client's close), false to end it (the descriptor is closed).
using Fault = std::function<bool(TestConnection&, const std::string& request)>;

constexpr std::string_view kNextPath = "/next";
constexpr std::string_view kNextBody = "the next resource";
const std::string kNextResponse = TestServer::Response("HTTP/1.1 200 OK", {}, kNextBody);

// Requests for kNextPath get a small keep-alive answer; every other request is the row's fault.
TestServer::Handler Serve(Fault fault) {
  return [fault](TestConnection& connection) {
    for (;;) {
      std::string request = connection.ReadRequest(8000);
      if (request.empty()) return;  // the client closed the connection
      if (request.rfind("GET " + std::string(kNextPath) + " ", 0) == 0) {
        if (!connection.Send(kNextResponse)) return;
        continue;
      }
      if (!fault(connection, request)) return;
    }
  };
}

// Sends `bytes` and ends the connection with an orderly close.
Fault SendThenClose(std::string bytes) {
  return [bytes](TestConnection& c, const std::string&) {
    c.Send(bytes);
    return false;
  };
}

// Sends `bytes`, gives the client time to take them in, and resets the connection.
Fault SendThenReset(std::string bytes) {
  return [bytes](TestConnection& c, const std::string&) {
    if (!bytes.empty()) {
      c.Send(bytes);
      c.Pause(200);
    }
    c.Reset();
    return false;
  };
}

// Sends `bytes` and keeps the connection open, so that only the client can end it.
Fault SendAndStay(std::string bytes) {
  return [bytes](TestConnection& c, const std::string&) { return c.Send(bytes); };
}

std::string Head(std::string_view statusLine, std::vector<std::string> headers) {
  return TestServer::Response(statusLine, std::move(headers), "", false);
}

std::string ManyHeaderLines(int count) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < count; ++i) head += "X-Filler-" + std::to_string(i) + ": some value\r\n";
  return head + "Content-Length: 5\r\n\r\nhello";
}

std::string GZip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

constexpr int64_t kBombLimit = 1 << 20;

// ---- The rows ------------------------------------------------------------------------------------

// The file the target path holds before each GET. A failure before any body byte leaves it as
// it is; the first body byte starts it afresh from offset 0.
const std::string kOldContents = "previous contents";

struct Row {
  const char* name;
  Fault serve;
  Op op = Op::kGet;
  Outcome expect;
  // The target file afterwards (GET rows).
  std::optional<std::string> file = std::nullopt;
  After after = After::kClosed;
  // Settings of the client beyond the row defaults (read time-out, redirects, credentials).
  std::function<void(TIdHTTP&)> setup = nullptr;
  // Requests the fault takes before the operation ends (several for redirects and retries).
  int faultRequests = 1;
  // A bound that only a hang exceeds.
  int boundMs = 5000;
};

// The client's read time-out in rows that do not set their own: long enough for a loaded CI
// machine, short enough that a client waiting for bytes that never come fails the row quickly.
constexpr int32_t kRowReadTimeout = 3000;

std::vector<Row> Rows() {
  const std::string ok5 = Head("HTTP/1.1 200 OK", {"Content-Length: 10"});
  const std::string chunkedHead = Head("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"});
  std::vector<Row> rows = {
      // An orderly close at each point of the answer.
      {.name = "close before the status line", .serve = SendThenClose(""), .expect = kPeerClosed,
       .file = kOldContents},
      {.name = "close inside the status line", .serve = SendThenClose("HTTP/1.1 20"),
       .expect = kPeerClosed, .file = kOldContents},
      {.name = "close in the head",
       .serve = SendThenClose("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Cut: he"),
       .expect = kPeerClosed, .file = kOldContents},
      {.name = "close in a body of known length", .serve = SendThenClose(ok5 + "hello"),
       .expect = kPeerClosed, .file = "hello"},
      {.name = "close right after the head of a body of known length", .serve = SendThenClose(ok5),
       .expect = kPeerClosed, .file = ""},
      {.name = "close in the data of a chunk",
       .serve = SendThenClose(chunkedHead + "5\r\nhello\r\n6\r\nwor"), .expect = kPeerClosed,
       .file = "hellowor"},
      {.name = "close before the last chunk", .serve = SendThenClose(chunkedHead + "5\r\nhello\r\n"),
       .expect = kPeerClosed, .file = "hello"},
      {.name = "close after the head of a HEAD",
       .serve = SendThenClose(Head("HTTP/1.1 200 OK", {"Content-Length: 1000"})), .op = Op::kHead,
       .expect = kSuccess},

      // A reset at the same points.
      {.name = "reset before the status line", .serve = SendThenReset(""), .expect = kReset,
       .file = kOldContents},
      {.name = "reset in the head",
       .serve = SendThenReset("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"), .expect = kReset,
       .file = kOldContents},
      {.name = "reset in a body of known length", .serve = SendThenReset(ok5 + "hello"),
       .expect = kReset, .file = "hello"},
      {.name = "reset in a chunked body", .serve = SendThenReset(chunkedHead + "5\r\nhello\r\n"),
       .expect = kReset, .file = "hello"},
      // The HEAD is whole before the reset comes; the reset then finds an idle connection,
      // which the next request replaces instead of failing on it.
      {.name = "reset after the head of a HEAD",
       .serve = SendThenReset(Head("HTTP/1.1 200 OK", {"Content-Length: 1000"})), .op = Op::kHead,
       .expect = kSuccess},

      // Slow and silent peers against the read time-out.
      {.name = "a byte every 100 ms against a read time-out of 50 ms",
       .serve =
           [](TestConnection& c, const std::string&) {
             c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "hello"), 1, 100);
             return true;
           },
       .expect = kTimedOut, .file = kOldContents,
       .setup = [](TIdHTTP& http) { http.SetReadTimeout(50); }},
      // The read time-out is the longest silence, in the head as in the body: a slow but
      // steady peer is served, however long the whole answer takes.
      {.name = "an answer trickled a byte every 100 ms within the read time-out",
       .serve =
           [](TestConnection& c, const std::string&) {
             return c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "hello"), 1, 100);
           },
       .expect = kSuccess, .file = "hello", .after = After::kReusable,
       .setup = [](TIdHTTP& http) { http.SetReadTimeout(1000); }, .boundMs = 15000},
      {.name = "a body trickled a byte every 100 ms within the read time-out",
       .serve =
           [](TestConnection& c, const std::string&) {
             return c.Send(Head("HTTP/1.1 200 OK", {"Content-Length: 6"})) &&
                    c.Send("steady", 1, 100);
           },
       .expect = kSuccess, .file = "steady", .after = After::kReusable,
       .setup = [](TIdHTTP& http) { http.SetReadTimeout(1000); }},
      {.name = "a peer that accepts and never answers",
       .serve =
           [](TestConnection& c, const std::string&) {
             c.WaitForPeerClose(8000);
             return false;
           },
       .expect = kTimedOut, .file = kOldContents,
       .setup = [](TIdHTTP& http) { http.SetReadTimeout(500); }},

      // Answers that are not HTTP, or too large to be one.
      {.name = "a garbage status line", .serve = SendThenClose("SSH-2.0-OpenSSH_9.2p1\r\n\r\n"),
       .expect = Raised("EIdHTTPMalformedResponse", std::string(TIdCustomHTTP::kInvalidStatusLine)),
       .file = kOldContents},
      {.name = "binary garbage without a line end",
       .serve = SendThenClose(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)),
       .expect = kPeerClosed, .file = kOldContents},
      {.name = "10,000 header lines", .serve = SendAndStay(ManyHeaderLines(10000)),
       .expect = Raised("EIdHTTPMalformedResponse",
                        FormatEnglish(TIdCustomHTTP::kHeaderLineLimitExceeded,
                                      TIdCustomHTTP::kDefaultHeaderLineLimit)),
       .file = kOldContents},
      {.name = "a header line of 1 MiB",
       .serve = SendAndStay("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') +
                            "\r\nContent-Length: 5\r\n\r\nhello"),
       .expect = Raised("EIdReadLnMaxLineLengthExceeded",
                        std::string(EIdReadLnMaxLineLengthExceeded::kDefaultMessage)),
       .file = kOldContents},
      {.name = "a status line of 1 MiB", .serve = SendAndStay("HTTP/1.1 200 " + std::string(1 << 20, 'O')),
       .expect = Raised("EIdReadLnMaxLineLengthExceeded",
                        std::string(EIdReadLnMaxLineLengthExceeded::kDefaultMessage)),
       .file = kOldContents},

      // Chunk sizes that cannot be right. The chunk before the bad size stays written.
      {.name = "a chunk size that overflows 64 bits",
       .serve = SendAndStay(chunkedHead + "5\r\nhello\r\nFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n"),
       .expect = kBadChunk, .file = "hello"},
      {.name = "a chunk size just past 63 bits",
       .serve = SendAndStay(chunkedHead + "5\r\nhello\r\n8000000000000000\r\nabc\r\n0\r\n\r\n"),
       .expect = kBadChunk, .file = "hello"},
      {.name = "a negative chunk size",
       .serve = SendAndStay(chunkedHead + "5\r\nhello\r\n-3\r\nabc\r\n0\r\n\r\n"), .expect = kBadChunk,
       .file = "hello"},
      {.name = "an unreadable chunk size",
       .serve = SendAndStay(chunkedHead + "5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n"), .expect = kBadChunk,
       .file = "hello"},
      {.name = "an empty chunk size line",
       .serve = SendAndStay(chunkedHead + "\r\n5\r\nhello\r\n0\r\n\r\n"), .expect = kBadChunk,
       .file = kOldContents},
      {.name = "chunk data longer than its size",
       .serve = SendAndStay(chunkedHead + "3\r\nhello\r\n0\r\n\r\n"),
       .expect = Raised("EIdHTTPMalformedResponse", std::string(TIdCustomHTTP::kMissingChunkEnd)),
       .file = "hel"},
      {.name = "a chunk extension after the size",
       .serve = SendAndStay(chunkedHead + "5;name=value\r\nhello\r\n0\r\n\r\n"), .expect = kSuccess,
       .file = "hello", .after = After::kReusable},

      // Lengths that cannot be trusted.
      // A length that is not a length frames nothing: the answer is refused before any body
      // byte is taken, even when the peer closes after it.
      {.name = "a negative Content-Length",
       .serve = SendThenClose(Head("HTTP/1.1 200 OK", {"Content-Length: -5"}) + "until close"),
       .expect = kInvalidLength, .file = kOldContents},
      {.name = "a Content-Length with letters after the digits",
       .serve = SendAndStay(Head("HTTP/1.1 200 OK", {"Content-Length: 12abc"}) + "twelve bytes"),
       .expect = kInvalidLength, .file = kOldContents},
      {.name = "a Content-Length of two numbers",
       .serve = SendAndStay(Head("HTTP/1.1 200 OK", {"Content-Length: 1 2"}) + "twelve bytes"),
       .expect = kInvalidLength, .file = kOldContents},
      {.name = "an empty Content-Length",
       .serve = SendThenClose(Head("HTTP/1.1 200 OK", {"Content-Length:"}) + "until close"),
       .expect = kInvalidLength, .file = kOldContents},
      // The error answer is raised as what it is; its body is not read.
      {.name = "an error answer with a Content-Length that is not a length",
       .serve = SendAndStay(Head("HTTP/1.1 404 Not Found", {"Content-Length: 9x"}) + "not here"),
       .expect = Raised("EIdHTTPProtocolException", "HTTP/1.1 404 Not Found", 404),
       .file = kOldContents},
      // A HEAD answer has no body whatever its length says.
      {.name = "a HEAD answer with a Content-Length that is not a length",
       .serve = SendAndStay(Head("HTTP/1.1 200 OK", {"Content-Length: 12abc"})), .op = Op::kHead,
       .expect = kSuccess, .after = After::kReusable},
      {.name = "two different Content-Length lines",
       .serve = SendAndStay(Head("HTTP/1.1 200 OK", {"Content-Length: 5", "Content-Length: 12"}) +
                            "hello, world"),
       .expect = Raised("EIdHTTPMalformedResponse",
                        std::string(TIdCustomHTTP::kConflictingContentLength)),
       .file = kOldContents},
      {.name = "two equal Content-Length lines",
       .serve = SendAndStay(Head("HTTP/1.1 200 OK", {"Content-Length: 5", "Content-Length: 5"}) +
                            "hello"),
       .expect = kSuccess, .file = "hello", .after = After::kReusable},
      // The file is given its announced length before the bytes come, and cut back to what
      // came: no 3 GB file is left behind.
      {.name = "a huge Content-Length and a short body",
       .serve = SendThenClose(Head("HTTP/1.1 200 OK", {"Content-Length: 3000000000"}) + "short"),
       .expect = kPeerClosed, .file = "short"},
      {.name = "an error answer with a hostile Content-Length",
       .serve = SendThenClose(Head("HTTP/1.1 404 Not Found", {"Content-Length: 2000000000"}) +
                              "not here"),
       .expect = Raised("EIdHTTPProtocolException", "HTTP/1.1 404 Not Found", 404),
       .file = kOldContents},

      // Loops: each ends, with its error answer.
      {.name = "interim answers without end",
       .serve =
           [](TestConnection& c, const std::string&) {
             while (c.Send("HTTP/1.1 100 Continue\r\n\r\n")) {
             }
             return false;
           },
       .expect = Raised("EIdHTTPMalformedResponse",
                        FormatEnglish(TIdCustomHTTP::kTooManyInterimResponses,
                                      TIdCustomHTTP::kMaxInterimResponses)),
       .file = kOldContents},
      {.name = "as many interim answers as are taken, then the answer",
       .serve =
           [](TestConnection& c, const std::string&) {
             std::string interim;
             for (int i = 0; i < TIdCustomHTTP::kMaxInterimResponses; ++i) {
               interim += i % 2 == 0 ? "HTTP/1.1 100 Continue\r\n\r\n"
                                     : "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
             }
             return c.Send(interim + TestServer::Response("HTTP/1.1 200 OK", {}, "final"));
           },
       .expect = kSuccess, .file = "final", .after = After::kReusable},
      {.name = "a redirect loop",
       .serve = SendAndStay(
           TestServer::Response("HTTP/1.1 302 Found", {"Location: /loop"}, "moved")),
       // Each redirect followed cuts the target back to where it started.
       .expect = Raised("EIdTooManyRedirects", "HTTP/1.1 302 Found", 302), .file = "",
       .after = After::kReusable,
       .setup = [](TIdHTTP& http) { http.SetHandleRedirects(true); },
       .faultRequests = TIdCustomHTTP::kDefaultRedirectMaximum},
      {.name = "a 401 that never ends",
       .serve = SendAndStay(TestServer::Response(
           "HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"quill\""}, "denied")),
       .expect = Raised("EIdHTTPProtocolException", "HTTP/1.1 401 Unauthorized", 401),
       .file = kOldContents, .after = After::kReusable,
       .setup =
           [](TIdHTTP& http) {
             http.SetHTTPOptions(http.HTTPOptions() | hoInProcessAuth);
             http.Request().SetUsername("quill");
             http.Request().SetPassword("wrong");
           },
       // The refused password goes out once: the first request and its one retry.
       .faultRequests = 2},

      // Without hoInProcessAuth the client prepares the credentials for the next call; the
      // refusal itself is still an error, never the resource.
      {.name = "a 401 to credentials that are not retried",
       .serve = SendAndStay(TestServer::Response(
           "HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"quill\""}, "denied")),
       .expect = Raised("EIdHTTPProtocolException", "HTTP/1.1 401 Unauthorized", 401),
       .file = kOldContents, .after = After::kReusable,
       .setup =
           [](TIdHTTP& http) {
             http.Request().SetUsername("quill");
             http.Request().SetPassword("wrong");
           }},

      // 16 MiB of zeros in 16 KiB of gzip, against a decoder limited to 1 MiB.
      {.name = "a gzip bomb against the decoder's limit",
       .serve = SendAndStay(TestServer::Response("HTTP/1.1 200 OK", {"Content-Encoding: gzip"},
                                                 GZip(std::string(16 << 20, '\0')))),
       .expect = Raised("EIdDecompressedSizeExceeded",
                        FormatEnglish(EIdDecompressedSizeExceeded::kMessageFormat, kBombLimit)),
       // The bytes decoded up to the limit stay written; checked by the row below.
       .file = std::nullopt},
  };
  return rows;
}

// ---- Running a row -------------------------------------------------------------------------------

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quill-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string TargetPath() const { return folder_ + "/target.bin"; }

  std::string folder_;
};

// Runs one row: the operation, then the follow-up request over the same client. With `certs` the
// row runs over https: the scripted server sits behind a TLS front (which keeps its blocks,
// closes and resets) and the client has a TLS handler trusting the certificates' authority.
void RunRow(const Row& row, const std::string& targetPath, TIdCompressorZLib& compressor,
            const TestCertificates* certs = nullptr) {
  SCOPED_TRACE(row.name);
  TestServer server(Serve(row.serve));
  std::unique_ptr<TlsFront> front;
  std::unique_ptr<TIdTlsIOHandler> tls;
  if (certs != nullptr) {
    const std::string pem = certs->Folder() + "/localhost.pem";
    front = std::make_unique<TlsFront>(
        server.Port(), TlsFront::Options{.certFile = pem, .keyFile = certs->Folder() + "/localhost.key"});
    tls = std::make_unique<TIdTlsIOHandler>();
    tls->SetCAFile(certs->CaFile());
  }
  auto url = [&](std::string_view path) { return front ? front->Url(path) : server.Url(path); };
  TIdHTTP http;
  if (tls) http.SetIOHandler(tls.get());
  http.SetReadTimeout(kRowReadTimeout);
  http.SetCompressor(&compressor);
  if (row.setup) row.setup(http);

  WriteWholeFile(targetPath, kOldContents);
  const auto start = Clock::now();
  Outcome outcome;
  if (row.op == Op::kHead) {
    outcome = Capture([&] { http.RequestHead(url("/fault")); });
  } else {
    TFileStream file(targetPath, fmOpenReadWrite | fmShareExclusive);
    outcome = Capture([&] { http.RequestGet(url("/fault"), &file); });
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(outcome, row.expect);
  EXPECT_LT(elapsed.count(), row.boundMs) << "the operation took " << elapsed.count() << " ms";
  if (row.file) {
    EXPECT_EQ(ReadWholeFile(targetPath), *row.file);
  }
  EXPECT_EQ(static_cast<int>(server.Requests().size()), row.faultRequests);

  // The connection the fault came on: given up by the client (the server sees it end), or kept.
  const int connections = server.ConnectionCount();
  if (row.after == After::kClosed) {
    EXPECT_TRUE(server.WaitForHandlers(connections, 5000))
        << "the fault's connection is still open";
  }
  TStringStream next;
  EXPECT_EQ(Capture([&] { http.RequestGet(url(kNextPath), &next); }), kSuccess);
  EXPECT_EQ(next.DataString(), kNextBody);
  EXPECT_EQ(server.ConnectionCount() - connections, row.after == After::kClosed ? 1 : 0)
      << (row.after == After::kClosed ? "the broken connection was reused"
                                      : "a sound connection was given up");
}

TEST_F(FaultMatrix, EveryRowEndsAsDesignedAndLeavesTheClientUsable) {
  const int descriptors = OpenDescriptors();
  TIdCompressorZLib compressor;
  compressor.SetMaxDecompressedSize(kBombLimit);
  for (const Row& row : Rows()) RunRow(row, TargetPath(), compressor);
  EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors leaked";
}

// The same rows over https: a fault looks the same through TLS (an orderly close arrives as
// close_notify, a reset as a reset), so every row ends as it does over plain HTTP.
TEST_F(FaultMatrix, EveryRowEndsAsDesignedOverHttpsToo) {
  TestCertificates certs;
  certs.Issue("localhost");
  const int descriptors = OpenDescriptors();
  TIdCompressorZLib compressor;
  compressor.SetMaxDecompressedSize(kBombLimit);
  for (const Row& row : Rows()) RunRow(row, TargetPath(), compressor, &certs);
  EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors leaked";
}

// The bomb row's file: what was decoded before the refusal, never more than the limit.
TEST_F(FaultMatrix, GzipBombLeavesAtMostTheLimitWritten) {
  TestServer server(TestServer::Replies({TestServer::Response(
      "HTTP/1.1 200 OK", {"Content-Encoding: gzip"}, GZip(std::string(16 << 20, 'z')))}));
  TIdCompressorZLib compressor;
  compressor.SetMaxDecompressedSize(kBombLimit);
  TIdHTTP http;
  http.SetReadTimeout(kRowReadTimeout);
  http.SetCompressor(&compressor);
  {
    TFileStream file(TargetPath(), fmCreate);
    EXPECT_EQ(Capture([&] { http.RequestGet(server.Url("/bomb"), &file); }).className,
              "EIdDecompressedSizeExceeded");
  }
  const std::string written = ReadWholeFile(TargetPath());
  EXPECT_LE(static_cast<int64_t>(written.size()), kBombLimit);
  EXPECT_EQ(written.find_first_not_of('z'), std::string::npos);
}

// Peers that are not there: no server at all, no such host.
TEST_F(FaultMatrix, RefusedPortAndUnknownHostFailBeforeAnyRequest) {
  const quill::test::RefusingPort refused;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused.Port()) + "/";

  // A label longer than 63 characters cannot be put in a DNS query, so the resolver fails the
  // name at once without asking anyone: the test stays off the network.
  const std::string unknownUrl = "http://" + std::string(70, 'q') + ".invalid/";

  struct Case {
    const char* name;
    std::string url;
    Outcome expect;
  } cases[] = {
      {.name = "refused port", .url = refusedUrl,
       .expect = Raised("EIdConnectionRefused", "Socket Error # 10061\r\nConnection refused.", 10061)},
      {.name = "unknown host", .url = unknownUrl,
       .expect = Raised("EIdHostNotFound", "Socket Error # 11001\r\nHost not found.", 11001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool withConnectTimeout : {false, true}) {
      SCOPED_TRACE(withConnectTimeout ? "connect on a connect thread" : "direct connect");
      TIdHTTP http;
      if (withConnectTimeout) http.SetConnectTimeout(2000);
      WriteWholeFile(TargetPath(), kOldContents);
      {
        TFileStream file(TargetPath(), fmOpenReadWrite | fmShareExclusive);
        const auto start = Clock::now();
        EXPECT_EQ(Capture([&] { http.RequestGet(c.url, &file); }), c.expect);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
      }
      EXPECT_EQ(ReadWholeFile(TargetPath()), kOldContents);
      EXPECT_FALSE(http.IsConnected());
    }
  }
}

}  // namespace
