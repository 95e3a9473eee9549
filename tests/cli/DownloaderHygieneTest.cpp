// What quill-get takes from the user and the server and what it gives back: URLs with blanks and
// credentials, server texts that reach the terminal, answers that are not HTTP, and -c on a file
// that is already there.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

TEST_F(DownloadTest, UrlCredentialsAnswerTheirOriginAndAreNeverShown) {
  TestServer other(
      TestServer::Answers([](const std::string&) { return TestServer::Response("HTTP/1.1 200 OK", {}, "moved"); }));
  TestServer server(TestServer::Answers([&](const std::string& request) {
    if (request.rfind("GET /away", 0) == 0) {
      return TestServer::Response("HTTP/1.1 302 Found", {"Location: " + other.Url("/there.txt")}, "");
    }
    if (request.rfind("GET /missing", 0) == 0)
      return TestServer::Response("HTTP/1.1 404 Not Found", {}, "no");
    // The credentials answer the server's challenge (wget's rule): nothing goes before it.
    if (HeaderOf(request, "Authorization").empty()) {
      return TestServer::Response("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"in\""}, "");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {}, "inside");
  }));
  // "p@ss w" percent-encoded in the URL, as a user must write it.
  const std::string base = "http://quill:p%40ss%20w@127.0.0.1:" + std::to_string(server.Port());

  TOptions options;
  options.url = base + "/inside.txt";
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "inside.txt"), "inside");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(HeaderOf(server.Requests()[0], "Authorization"), "");
  EXPECT_EQ(HeaderOf(server.Requests()[1], "Authorization"), "Basic cXVpbGw6cEBzcyB3");  // quill:p@ss w
  // The request line carries no user information.
  EXPECT_EQ(server.Requests()[1].rfind("GET /inside.txt HTTP/1.1\r\n", 0), 0u) << server.Requests()[1];

  // A redirect to another origin takes no credentials along.
  options.url = base + "/away";
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(other.Requests()[0], "Authorization"), "");

  // A failure names the URL with the password masked.
  options.url = base + "/missing.bin";
  EXPECT_EQ(Run(options), kExitHttp) << messages_;
  EXPECT_NE(messages_.find("http://quill:***@127.0.0.1:"), std::string::npos) << messages_;
  EXPECT_EQ(messages_.find("p%40ss"), std::string::npos) << messages_;
  EXPECT_EQ(messages_.find("p@ss"), std::string::npos) << messages_;
}

TEST_F(DownloadTest, ServerTextNeverReachesTheTerminalRaw) {
  TestServer server(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 404 Not\x1b]0;owned\x07 Found\x1b[2J", {}, "no");
  }));
  EXPECT_EQ(Run(server.Url("/x.bin")), kExitHttp) << messages_;
  EXPECT_EQ(messages_.find('\x1b'), std::string::npos) << messages_;
  EXPECT_EQ(messages_.find('\x07'), std::string::npos) << messages_;
  EXPECT_NE(messages_.find("404 Not\\033]0;owned\\007 Found\\033[2J"), std::string::npos) << messages_;
}

TEST_F(DownloadTest, BlanksAndBytesOutsideAsciiInTheUrlAreEncoded) {
  TestServer server(
      TestServer::Answers([](const std::string&) { return TestServer::Response("HTTP/1.1 200 OK", {}, "menu"); }));
  EXPECT_EQ(Run(server.Url("/my dir/caf\xc3\xa9 menu.txt")), kExitOk) << messages_;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].rfind("GET /my%20dir/caf%C3%A9%20menu.txt HTTP/1.1\r\n", 0), 0u)
      << server.Requests()[0];
  // The file keeps the name as it was typed.
  EXPECT_EQ(ReadFile(dir_ / "caf\xc3\xa9 menu.txt"), "menu");
}

TEST_F(DownloadTest, AnAnswerThatIsNotHttpIsAProtocolErrorAndNeverSaved) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {.name = "another protocol", .answer = "SSH-2.0-OpenSSH_9.2\r\n"},
      {.name = "text without a head", .answer = "hello world\r\n"},
      {.name = "no status code", .answer = "HTTP/1.1 OK\r\nContent-Length: 4\r\n\r\nbody"},
      {.name = "a status that looks right after another word", .answer = "ICY 200 OK\r\n\r\nstream bytes"},
      {.name = "a status out of range", .answer = "HTTP/1.1 999 Odd\r\nContent-Length: 4\r\n\r\nbody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](TestConnection& connection) {
      connection.ReadRequest();
      connection.Send(c.answer);
      connection.Close();
    });
    EXPECT_EQ(Run(server.Url("/g.bin")), kExitProtocol) << messages_;
    EXPECT_EQ(Entries(), std::vector<std::string>{"out"});
  }
}

TEST_F(DownloadTest, ContinuingAFileThatIsAlreadyThere) {
  // -c with FILE present and no FILE.part continues FILE itself (wget's rule).
  struct Case {
    const char* name;
    const char* validator;  // stored with FILE, or nullptr
    std::string get;        // the answer to the ranged GET
    int64_t headLength;     // the length a HEAD answers, -1 when no HEAD is expected
    int exitCode;
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {.name = "206 appends, and says that nothing checks it",
       .validator = nullptr,
       .get = TestServer::Response("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 4-9/10"}, "EFGHIJ"),
       .headLength = -1,
       .exitCode = kExitOk,
       .file = "abcdEFGHIJ",
       .message = "no validator is stored with it"},
      {.name = "a stored validator goes in If-Range",
       .validator = "\"v7\"",
       .get = TestServer::Response("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 4-9/10"}, "EFGHIJ"),
       .headLength = -1,
       .exitCode = kExitOk,
       .file = "abcdEFGHIJ",
       .message = "continuing"},
      {.name = "200 never cuts the file back",
       .validator = "\"v7\"",
       .get = TestServer::Response("HTTP/1.1 200 OK", {}, "a new version"),
       .headLength = -1,
       .exitCode = kExitFailure,
       .file = "abcd",
       .message = "cannot resume: the server sent the whole file instead of the rest"},
      // Read to the close, the answer goes on past its range: nothing of that reaches the file,
      // which the next -c could not continue otherwise.
      {.name = "206 without a length never writes past its range",
       .validator = nullptr,
       .get = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\n\r\nEFGHIJ" + std::string(500, 'x'),
       .headLength = -1,
       .exitCode = kExitOk,
       .file = "abcdEFGHIJ",
       .message = "the server sent more than the range it announced, which ends at 10; the rest is dropped"},
      {.name = "416 with the same total is complete",
       .validator = nullptr,
       .get = TestServer::Response("HTTP/1.1 416 Range Not Satisfiable", {"Content-Range: bytes */4"}, "no"),
       .headLength = -1,
       .exitCode = kExitOk,
       .file = "abcd",
       .message = "already complete"},
      {.name = "416 without Content-Range, a HEAD of the same size",
       .validator = nullptr,
       .get = TestServer::Response("HTTP/1.1 416 Requested Range Not Satisfiable", {}, "no"),
       .headLength = 4,
       .exitCode = kExitOk,
       .file = "abcd",
       .message = "already complete"},
      {.name = "416 without Content-Range, a HEAD of another size",
       .validator = nullptr,
       .get = TestServer::Response("HTTP/1.1 416 Requested Range Not Satisfiable", {}, "no"),
       .headLength = 3,
       .exitCode = kExitHttp,
       .file = "abcd",
       .message = "the server has 3 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path file = dir_ / "f.bin";
    WriteFile(file, "abcd");
    if (c.validator) {
      ASSERT_EQ(::setxattr(file.c_str(), kValidatorAttribute, c.validator, std::strlen(c.validator), 0), 0);
    }
    TestServer server(TestServer::Answers([&](const std::string& request) {
      if (request.rfind("HEAD ", 0) == 0) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.headLength) + "\r\n\r\n";
      }
      return c.get;
    }));
    TOptions options;
    options.url = server.Url("/f.bin");
    options.resume = true;
    options.tries = 1;
    EXPECT_EQ(Run(options), c.exitCode) << messages_;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.headLength >= 0 ? 2u : 1u);
    EXPECT_EQ(HeaderOf(requests[0], "Range"), "bytes=4-");
    EXPECT_EQ(HeaderOf(requests[0], "If-Range"), c.validator ? c.validator : "");
    if (c.headLength >= 0) {
      EXPECT_EQ(requests[1].rfind("HEAD /f.bin ", 0), 0u) << requests[1];
      EXPECT_EQ(HeaderOf(requests[1], "Range"), "");
    }
    EXPECT_EQ(ReadFile(file), c.file);
    // FILE is continued itself: no .part appears beside it.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"out", "out/f.bin"}));
    EXPECT_NE(messages_.find(c.message), std::string::npos) << messages_;
    // A file the server will not continue is never one to "run again with -c".
    EXPECT_EQ(messages_.find("run again with -c"), std::string::npos) << messages_;
  }
}

TEST_F(DownloadTest, ContinuingACompleteFileFromNginx) {
  NginxServer nginx;
  const uint64_t digest = nginx.WriteLargeFile("done.bin", 200000);
  ASSERT_EQ(Run(nginx.Url("/done.bin")), kExitOk) << messages_;
  // The validator of the download stays with the file, and -c checks with it.
  EXPECT_EQ(Run(nginx.Url("/done.bin"), true), kExitOk) << messages_;
  EXPECT_NE(messages_.find("already complete"), std::string::npos) << messages_;
  EXPECT_EQ(messages_.find("no validator"), std::string::npos) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "done.bin").string()), digest);
}

}  // namespace
}  // namespace quill::cli
