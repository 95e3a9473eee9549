/*
 * Downloads files over real sockets, from nginx or from a TestServer whose handler scripts the
 * answers, and judges the outcome by exit code, messages, folder contents and the requests the
 * server recorded. A download grows in a file with ".part" added to its name and gets its final
 * name only once it is whole, so many checks look at both names. The fixture supplies dir_, the
 * output folder, and messages_, the text of the run. Passing true as the second argument of Run
 * asks for a resume from an existing .part, and the tests that do so put that file there first, by
 * hand or with a run that is cut off.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "System/IdSys.h"
#include "cli/Downloader.h"
#include "cli/PartFile.h"
#include "tests/cli/DownloadFixture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestServer.h"

namespace quill::cli {
namespace {

using quill::test::NginxServer;
using quill::test::TestConnection;
using quill::test::TestServer;
using namespace quill::cli::test;

// Covers the sizes where a copy loop tends to go wrong: nothing at all, a single byte, 65537 bytes
// (one more than 64 KiB) and 24 MiB, which takes many reads.
TEST_F(DownloadTest, ByteExactFromNginx) {
  NginxServer nginx;
  struct Case {
    const char* name;
    uint64_t size;
  };
  const Case cases[] = {
      {"empty.bin", 0}, {"one.bin", 1}, {"block.bin", 64 * 1024 + 1}, {"big.bin", 24u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest describes the content nginx will serve. Comparing it with the digest of the saved
    // file catches swapped or repeated blocks that the size check would miss.
    const uint64_t digest = nginx.WriteLargeFile(c.name, c.size);
    ASSERT_EQ(Run(nginx.Url(std::string("/") + c.name)), kExitOk) << messages_;
    const fs::path file = dir_ / c.name;
    // Stops the test here if the file is missing, because fs::file_size throws on a path that does
    // not exist.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), c.size);
    EXPECT_EQ(quill::test::FileDigest(file.string()), digest);
    EXPECT_FALSE(fs::exists(dir_ / (std::string(c.name) + ".part")));
    // Both numbers appear because the size was announced. That includes the empty file, which must
    // read [0/0] and not be taken for a file of unknown size.
    EXPECT_NE(messages_.find(FormatEnglish("'%s' saved [%d/%d]", file.string(), c.size, c.size)),
              std::string::npos)
        << messages_;
  }
}

TEST_F(DownloadTest, ResumeFromNginxIsByteExact) {
  NginxServer nginx;
  const uint64_t size = 3u << 20;
  const uint64_t digest = nginx.WriteLargeFile("r.bin", size);
  // The first third of the real file as the .part of an earlier run.
  const std::string whole = ReadFile(fs::path(nginx.DocRoot()) / "r.bin");
  // Leaves exactly 1 MiB of the 3 MiB file, so the resumed run has the last 2 MiB to fetch.
  WriteFile(dir_ / "r.bin.part", whole.substr(0, size / 3));

  ASSERT_EQ(Run(nginx.Url("/r.bin"), true), kExitOk) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "r.bin").string()), digest);
  EXPECT_FALSE(fs::exists(dir_ / "r.bin.part"));
  // The digest alone would also match after a complete new download. The 206 in the log proves
  // that only a range was sent.
  EXPECT_NE(nginx.AccessLog().find("\" 206 "), std::string::npos) << nginx.AccessLog();
}

TEST_F(DownloadTest, TruncatedTransferKeepsThePartAndResumesWithIfRange) {
  const std::string body = Pattern(100000);
  // Counts connections across both runs. It is atomic because the handler works while the test
  // itself is waiting inside Run.
  std::atomic<int> step{0};
  TestServer server([&](TestConnection& connection) {
    // Only the first connection is cut short. If the first Run connected a second time it would
    // get the 206 and could finish the file, so the test relies on that run making one attempt;
    // the count of two requests further down confirms it.
    const int index = step.fetch_add(1);
    connection.ReadRequest();
    if (index == 0) {
      // The head promises the whole body; 40000 bytes come, then the close.
      connection.Send(
          TestServer::Response("HTTP/1.1 200 OK", {"ETag: \"v1\"", "Content-Length: 100000"}, "", false));
      connection.Send(body.substr(0, 40000));
      connection.Close();
    } else {
      // Content-Range counts both ends, so 40000-99999 is 60000 bytes, the same as what
      // body.substr(40000) holds.
      connection.Send(TestServer::Response("HTTP/1.1 206 Partial Content",
                                           {"ETag: \"v1\"", "Content-Range: bytes 40000-99999/100000"},
                                           body.substr(40000)));
      // Ends the sending direction only and then waits for the client to close, so that the client
      // can read the whole answer before the socket goes away.
      connection.ShutdownWrite();
      connection.WaitForPeerClose(2000);
    }
  });

  EXPECT_EQ(Run(server.Url("/data.bin")), kExitNetwork) << messages_;
  // Never renamed, and the .part holds exactly what arrived.
  EXPECT_FALSE(fs::exists(dir_ / "data.bin"));
  ASSERT_TRUE(fs::exists(dir_ / "data.bin.part"));
  EXPECT_EQ(ReadFile(dir_ / "data.bin.part"), body.substr(0, 40000));
  EXPECT_NE(messages_.find("transfer cut at 40000 of 100000 bytes"), std::string::npos) << messages_;
  // The message has to mention the option that continues the download.
  EXPECT_NE(messages_.find("-c"), std::string::npos) << messages_;
  EXPECT_EQ(HeaderOf(server.Requests().at(0), "Range"), "");

  EXPECT_EQ(Run(server.Url("/data.bin"), true), kExitOk) << messages_;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The range starts at the length of the .part file: bytes 0 to 39999 are there, so 40000 is the
  // first one missing.
  EXPECT_EQ(HeaderOf(requests[1], "Range"), "bytes=40000-");
  // The tag from the first answer has outlived the first run and goes back with its quotes. With
  // If-Range a server sends the piece only if its file still matches, and the whole file
  // otherwise, so halves of two versions are not joined.
  EXPECT_EQ(HeaderOf(requests[1], "If-Range"), "\"v1\"");
  EXPECT_EQ(ReadFile(dir_ / "data.bin"), body);
  EXPECT_FALSE(fs::exists(dir_ / "data.bin.part"));
  // The summary counts the whole file in the brackets and this run's share after them: 100000 -
  // 40000 = 60000.
  EXPECT_NE(messages_.find("'" + (dir_ / "data.bin").string() + "' saved [100000/100000], 60000 new bytes"),
            std::string::npos)
      << messages_;
  // The validator stays with the finished file, for a later -c on it.
  char value[64];
  // getxattr returns the length and adds no terminating zero, so the string below is built from
  // pointer and length. A missing attribute gives -1, which the assertion stops before it is used
  // as a size.
  const ssize_t length = ::getxattr((dir_ / "data.bin").c_str(), kValidatorAttribute, value, sizeof value);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(length)), "\"v1\"");
}

// How a resumed request's answers are handled: each row starts from a .part of 4 bytes.
TEST_F(DownloadTest, AnswersToARangeRequest) {
  // In each row exactly one of file and part is set: either the download was finished under its
  // final name or the .part stays behind.
  struct Case {
    const char* name;
    std::string response;
    int exitCode;
    const char* file;     // the final file's content, or nullptr when there must be none
    const char* part;     // the .part file's content, or nullptr when there must be none
    const char* message;  // a piece of the messages
  };
  // The offsets are worked out from the 4 bytes "abcd". Bytes 4-9 of 10 add six and complete the
  // file. A 416 with total 4 equals what is there, so the .part is finished as it stands, while
  // total 3 contradicts it. In the last row bytes 4-5 add two, giving 6 of 10: they are kept for
  // another resume, but the exit code is not success.
  const Case cases[] = {
      {.name = "206 appends",
       .response =
           TestServer::Response("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 4-9/10"}, "EFGHIJ"),
       .exitCode = kExitOk,
       .file = "abcdEFGHIJ",
       .part = nullptr,
       .message = "saved [10/10]"},
      {.name = "200 restarts and says so",
       .response = TestServer::Response("HTTP/1.1 200 OK", {}, "0123456789"),
       .exitCode = kExitOk,
       .file = "0123456789",
       .part = nullptr,
       .message = "restarts from 0"},
      {.name = "416 with the same total is complete",
       .response = TestServer::Response("HTTP/1.1 416 Range Not Satisfiable", {"Content-Range: bytes */4"},
                                        "<html>no</html>"),
       .exitCode = kExitOk,
       .file = "abcd",
       .part = nullptr,
       .message = "already complete"},
      {.name = "416 with another total keeps the part",
       .response = TestServer::Response("HTTP/1.1 416 Range Not Satisfiable", {"Content-Range: bytes */3"},
                                        "<html>no</html>"),
       .exitCode = kExitHttp,
       .file = nullptr,
       .part = "abcd",
       .message = "the server has 3 bytes"},
      {.name = "206 at another offset is refused",
       .response = TestServer::Response("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 0-9/10"},
                                        "0123456789"),
       .exitCode = kExitProtocol,
       .file = nullptr,
       .part = "abcd",
       .message = "bytes from 0"},
      {.name = "an error body is never appended",
       .response = TestServer::Response("HTTP/1.1 404 Not Found", {}, "<html>missing</html>"),
       .exitCode = kExitHttp,
       .file = nullptr,
       .part = "abcd",
       .message = "404 Not Found"},
      {.name = "a short piece is not whole",
       .response =
           TestServer::Response("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 4-5/10"}, "EF"),
       .exitCode = kExitProtocol,
       .file = nullptr,
       .part = "abcdEF",
       .message = "sent 6 of 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use the name f.bin, so a file left by the row before would change the starting
    // point of the next one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteFile(dir_ / "f.bin.part", "abcd");
    // A new server for each row keeps Requests() down to what this row caused.
    TestServer server([&](TestConnection& connection) {
      connection.ReadRequest();
      connection.Send(c.response);
      connection.ShutdownWrite();
      connection.WaitForPeerClose(2000);
    });
    EXPECT_EQ(Run(server.Url("/f.bin"), true), c.exitCode) << messages_;
    // One request must be enough. On a 200 the restart uses the body already on its way instead of
    // asking again, and the refused answers are not retried.
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    EXPECT_EQ(HeaderOf(request, "Range"), "bytes=4-");
    // Without a validator from the run that started the file, none is sent.
    EXPECT_EQ(HeaderOf(request, "If-Range"), "");
    if (c.file) {
      EXPECT_EQ(ReadFile(dir_ / "f.bin"), c.file);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
    }
    if (c.part) {
      EXPECT_EQ(ReadFile(dir_ / "f.bin.part"), c.part);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "f.bin.part"));
    }
    EXPECT_NE(messages_.find(c.message), std::string::npos) << messages_;
  }
}

TEST_F(DownloadTest, AServerCannotChooseWhereTheFileGoes) {
  // The URL's last segment decodes to a path; a redirect then points at another one. The file
  // lands in the folder under the URL's own name, made safe, and nothing is written elsewhere.
  TestServer server([&](TestConnection& connection) {
    // Serves several requests on one connection, since the client may follow the redirect without
    // reconnecting. An empty request ends the handler.
    for (;;) {
      std::string request = connection.ReadRequest();
      if (request.empty()) return;
      // The redirect's dot segments are removed before it is sent: it asks for "/escaped.txt".
      if (request.rfind("GET /escaped.txt ", 0) == 0) {
        connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "payload"));
      } else {
        connection.Send(
            TestServer::Response("HTTP/1.1 302 Found", {"Location: /final/../../../escaped.txt"}, ""));
      }
    }
  });
  // The segment decodes to "../../escaped.txt". Each slash becomes an underscore, which leaves one
  // plain file name with harmless dots in it.
  EXPECT_EQ(Run(server.Url("/..%2F..%2Fescaped.txt")), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / ".._.._escaped.txt"), "payload");
  // Entries lists from the folder above dir_, as the "out" entry shows, so the exact comparison
  // also catches a file written next to the output folder.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"out", "out/.._.._escaped.txt"}));

  // A last segment of ".." offers no usable file name, so the name falls back to index.html.
  EXPECT_EQ(Run(server.Url("/..")), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "index.html"), "payload");
}

TEST_F(DownloadTest, RedirectLimit) {
  std::atomic<int> requests{0};
  TestServer server([&](TestConnection& connection) {
    for (;;) {
      std::string request = connection.ReadRequest();
      if (request.empty()) return;
      // Counts from 1, so requests 1, 2 and 3 are redirected and request 4 gets the file.
      const int n = requests.fetch_add(1) + 1;
      // Three redirects, then the file.
      if (n % 4 != 0) {
        connection.Send(
            TestServer::Response("HTTP/1.1 302 Found", {FormatEnglish("Location: /hop%d", n)}, "moved"));
      } else {
        connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "arrived"));
      }
    }
  });
  TOptions options;
  options.url = server.Url("/start.bin");
  options.maxRedirects = 2;
  EXPECT_EQ(Run(options), kExitHttp) << messages_;
  EXPECT_NE(messages_.find("more than 2 redirects"), std::string::npos) << messages_;
  // The start and two followed hops make three requests. The third answer is a redirect as well,
  // and it must be refused without a fourth request.
  EXPECT_EQ(requests.load(), 3);
  // Nothing is left behind: no file, and no empty .part.
  EXPECT_EQ(Entries(), std::vector<std::string>{"out"});

  // Puts the server back at the start of its cycle. Without this the next request would be number
  // 4 and get the file with no redirect at all.
  requests = 0;
  options.maxRedirects = 3;
  EXPECT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(requests.load(), 4);
  // The name comes from the URL that was asked for, not from the last hop.
  EXPECT_EQ(ReadFile(dir_ / "start.bin"), "arrived");
}

TEST_F(DownloadTest, APartFileInUseIsRefusedAndAStaleOneReplaced) {
  TestServer server(TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, "fresh")}));
  // Another download holds the .part file.
  WriteFile(dir_ / "p.bin.part", "stale bytes of an earlier run");
  // A flock lock belongs to the open file description, so a second open of the same file conflicts
  // even within one process. That lets the test play the other download itself. Closing this
  // descriptor releases the lock, which has to happen before the second Run.
  const int holder = ::open((dir_ / "p.bin.part").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Run(server.Url("/p.bin")), kExitFile) << messages_;
  EXPECT_NE(messages_.find("in use by another download"), std::string::npos) << messages_;
  // Unchanged content shows that the file is not emptied before the lock is held; otherwise a
  // refused run would destroy the other download's data.
  EXPECT_EQ(ReadFile(dir_ / "p.bin.part"), "stale bytes of an earlier run");
  ::close(holder);

  // Without -c a stale .part is not continued: the download starts from nothing.
  EXPECT_EQ(Run(server.Url("/p.bin")), kExitOk) << messages_;
  // "fresh" is shorter than the stale text, so any old bytes left after it would show up here.
  EXPECT_EQ(ReadFile(dir_ / "p.bin"), "fresh");
  EXPECT_FALSE(fs::exists(dir_ / "p.bin.part"));
}

TEST_F(DownloadTest, ChunkedBodyAndCredentials) {
  TestServer server([&](TestConnection& connection) {
    connection.ReadRequest();
    // Two chunks of 5 and 6 bytes make the 11 bytes of "hello world", and the chunk of size 0 ends
    // the body. The sizes and line ends must not reach the file.
    connection.Send(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    connection.ShutdownWrite();
    connection.WaitForPeerClose(2000);
  });
  TOptions options;
  options.url = server.Url("/c.txt");
  options.hasCredentials = true;
  options.username = "quill";
  options.password = "secret";
  options.authNoChallenge = true;  // Basic with the first request
  EXPECT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "c.txt"), "hello world");
  // A single request proves that the credentials went out at once, without waiting for a 401.
  ASSERT_EQ(server.Requests().size(), 1u);
  // The expected value is the Base64 form of "quill:secret", the user name and password joined by
  // a colon.
  EXPECT_EQ(HeaderOf(server.Requests()[0], "Authorization"), "Basic cXVpbGw6c2VjcmV0");
  // The size was not announced: the summary gives the bytes saved alone.
  EXPECT_NE(messages_.find("saved [11]"), std::string::npos) << messages_;
}

TEST_F(DownloadTest, FailuresMapToExitCodes) {
  // "zz" is not a hexadecimal chunk size, so the body cannot be delimited. That counts as a
  // protocol error although the status line said 200.
  TestServer garbage([](TestConnection& connection) {
    connection.ReadRequest();
    connection.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n");
    connection.ShutdownWrite();
    connection.WaitForPeerClose(2000);
  });
  EXPECT_EQ(Run(garbage.Url("/g.bin")), kExitProtocol) << messages_;
  EXPECT_FALSE(fs::exists(dir_ / "g.bin"));

  TestServer silent(TestServer::Silent());
  TOptions options;
  options.url = silent.Url("/s.bin");
  // The limit is in milliseconds, and the message below shows it as 0.3 s. With a single try the
  // silence is reported after one time-out instead of being repeated.
  options.readTimeout = 300;
  options.tries = 1;
  // RunDownload is called directly here, so the test has to clear the text of the previous run and
  // supply the message sink and the output folder itself.
  messages_.clear();
  TDownloadContext context;
  context.errorOutput = [this](std::string_view text) { messages_ += text; };
  context.directory = dir_.string();
  EXPECT_EQ(RunDownload(options, context), kExitNetwork) << messages_;
  // quill-get's words, with the limit that struck and no doubled full stop.
  EXPECT_NE(messages_.find("s.bin: read timed out after 0.3 s\n"), std::string::npos) << messages_;

  // A folder where the .part file would go cannot be opened as a file.
  fs::create_directories(dir_ / "busy.bin.part");
  TestServer ok(TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, "x")}));
  EXPECT_EQ(Run(ok.Url("/busy.bin")), kExitFile) << messages_;
}

}  // namespace
}  // namespace quill::cli
