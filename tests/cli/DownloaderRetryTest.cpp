// Retries of a download: what is tried again, how each attempt continues the .part file, and
// what the user reads about it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/Downloader.h"
#include "tests/cli/DownloadFixture.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServer.h"

namespace quill::cli {
namespace {

using quill::test::TestConnection;
using quill::test::TestServer;
using namespace quill::cli::test;

// Counts the places where piece starts in text. The search moves on by one character, so
// overlapping matches count: "aa" is found twice in "aaa". An empty piece matches at every
// position and gives text.size() + 1.
std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST_F(DownloadTest, ACutTransferIsRetriedWithRangesAndEndsByteExact) {
  // The first two attempts are cut (a close, then a reset); each continues where the last one
  // stopped, checked by the validator of the answer that started the file.
  const std::string body = Pattern(100000);
  // The server plays a script, one step for each connection. Every attempt opens a new connection,
  // so the index of the connection is also the index of the request checked below.
  TestServer server([&](TestConnection& connection) {
    const std::string request = connection.ReadRequest();
    switch (connection.Index()) {
      case 0:
        connection.Send(
            TestServer::Response("HTTP/1.1 200 OK", {"ETag: \"r1\"", "Content-Length: 100000"}, "", false));
        // The head promises 100000 bytes and only 30000 follow. That gap is how the client can
        // tell a cut from a normal end.
        connection.Send(body.substr(0, 30000));
        connection.Close();
        return;
      case 1:
        connection.Send(TestServer::Response(
            "HTTP/1.1 206 Partial Content",
            {"ETag: \"r1\"", "Content-Range: bytes 30000-99999/100000", "Content-Length: 70000"}, "", false));
        // Bytes 30000 to 64999, which is why the last attempt has to ask from 65000.
        connection.Send(body.substr(30000, 35000));
        // A reset reaches the client as a socket error, where the first cut was an ordinary end of
        // stream. Both must lead to a retry.
        connection.Reset();
        return;
      default:
        connection.Send(TestServer::Response("HTTP/1.1 206 Partial Content",
                                             {"ETag: \"r1\"", "Content-Range: bytes 65000-99999/100000"},
                                             body.substr(65000)));
        // Ending only the sending side lets the client read the body to its end. The bounded wait
        // then leaves it to the client to close first, without holding the server for ever.
        connection.ShutdownWrite();
        connection.WaitForPeerClose(2000);
    }
  });
  TOptions options;
  options.url = server.Url("/cut.bin");
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "cut.bin"), body);
  EXPECT_FALSE(fs::exists(dir_ / "cut.bin.part"));

  const auto requests = server.Requests();
  // An ASSERT, because the checks below index into this list.
  ASSERT_EQ(requests.size(), 3u);
  // Nothing has been saved yet, so the first request asks for the whole file.
  EXPECT_EQ(HeaderOf(requests[0], "Range"), "");
  EXPECT_EQ(HeaderOf(requests[1], "Range"), "bytes=30000-");
  // If-Range makes the server send the range only while the ETag still matches, and the whole file
  // otherwise. Without it, a file changed between two attempts would be joined from two versions.
  EXPECT_EQ(HeaderOf(requests[1], "If-Range"), "\"r1\"");
  EXPECT_EQ(HeaderOf(requests[2], "Range"), "bytes=65000-");
  EXPECT_EQ(HeaderOf(requests[2], "If-Range"), "\"r1\"");
  // Each retry says why, how long it waits and which attempt comes.
  EXPECT_NE(messages_.find("transfer cut at 30000 of 100000 bytes (the server closed the connection early); "
                           "retrying in 5 ms (attempt 2 of 5)"),
            std::string::npos)
      << messages_;
  // 30000 from the first attempt and 35000 from the second: the message counts what the file
  // holds, not what the last attempt brought.
  EXPECT_NE(messages_.find("transfer cut at 65000 of 100000 bytes"), std::string::npos) << messages_;
  // The wait doubles from one retry to the next, here from 5 to 10 ms.
  EXPECT_NE(messages_.find("retrying in 10 ms (attempt 3 of 5)"), std::string::npos) << messages_;
  // The summary counts the whole run: every byte came in it.
  EXPECT_NE(messages_.find("cut.bin' saved [100000/100000] in "), std::string::npos) << messages_;
}

TEST_F(DownloadTest, ARetryThatGetsTheWholeFileStartsOver) {
  const std::string body = Pattern(50000);
  TestServer server([&](TestConnection& connection) {
    connection.ReadRequest();
    // The first answer breaks off after 20000 of 50000 bytes and, unlike in the test above, has no
    // ETag.
    if (connection.Index() == 0) {
      connection.Send(TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 50000"}, "", false));
      connection.Send(body.substr(0, 20000));
      connection.Close();
      return;
    }
    // The server ignores the range.
    connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, body));
    connection.ShutdownWrite();
    connection.WaitForPeerClose(2000);
  });
  TOptions options;
  options.url = server.Url("/again.bin");
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  // The 200 says that the body starts at byte 0, so the 20000 bytes kept must be dropped.
  // Appending to them would give a file of 70000 bytes.
  EXPECT_EQ(ReadFile(dir_ / "again.bin"), body);
  ASSERT_EQ(server.Requests().size(), 2u);
  // The client still asks for the rest; it is the status of the answer, not the request, that
  // decides whether the file is continued.
  EXPECT_EQ(HeaderOf(server.Requests()[1], "Range"), "bytes=20000-");
  // Without a validator, none is sent.
  EXPECT_EQ(HeaderOf(server.Requests()[1], "If-Range"), "");
  EXPECT_NE(messages_.find("restarts from 0"), std::string::npos) << messages_;
}

// --max-time holds the whole download: a body that drips within every read time-out is stopped,
// and no retry follows (a retry would start the clock again).
TEST_F(DownloadTest, MaxTimeEndsADripFeedWithoutARetry) {
  TestServer server([](TestConnection& connection) {
    connection.ReadRequest();
    if (!connection.Send(TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 1000"}, "", false))) return;
    // At most 300 bytes, one every 50 ms, which would take about 15 s. The limit of 0.6 s strikes
    // after some dozen of the 1000 bytes promised.
    for (int i = 0; i < 300; ++i) {
      // A failed send means the client has gone, and leaving at once keeps the test from lasting
      // the full 15 s.
      if (!connection.Send("x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  TOptions options;
  options.url = server.Url("/drip.bin");
  // In milliseconds; the message gives it in seconds.
  options.maxTime = 600;
  EXPECT_EQ(Run(options), kExitNetwork) << messages_;
  EXPECT_NE(messages_.find("the download took longer than --max-time 0.6 s"), std::string::npos) << messages_;
  // The number of tries is left at its default, which would allow more attempts, so it is the time
  // limit that rules them out.
  EXPECT_EQ(messages_.find("retrying"), std::string::npos) << messages_;
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DownloadTest, QuietRetriesSilentlyAndTriesWithoutEnd) {
  // Nine busy answers, then the file: -t 0 goes on past the default five attempts, and -q
  // prints nothing of the retries (cron mails every line).
  struct Case {
    const char* name;
    bool quiet;
    const char* expected;  // a line the run prints, or "" for none at all
  };
  const Case cases[] = {
      {.name = "quiet", .quiet = true, .expected = ""},
      {.name = "not quiet", .quiet = false, .expected = "(attempt 10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so it is destroyed after it and the handler's reference stays
    // valid. It is atomic because the handler runs beside the test's own thread, which is busy in
    // Run.
    std::atomic<int> count{0};
    TestServer server(TestServer::Answers([&count](const std::string&) {
      // fetch_add returns the value before the addition, so the values 0 to 8 give the nine busy
      // answers and the tenth request gets the file.
      if (count.fetch_add(1) < 9) return TestServer::Response("HTTP/1.1 503 Service Unavailable", {}, "busy");
      return TestServer::Response("HTTP/1.1 200 OK", {}, "at last");
    }));
    TOptions options;
    options.url = server.Url("/busy.txt");
    options.tries = 0;
    // No pause between attempts, otherwise the doubling waits would add up over nine retries.
    options.retryWait = 0;
    options.quiet = c.quiet;
    ASSERT_EQ(Run(options), kExitOk) << messages_;
    EXPECT_EQ(ReadFile(dir_ / "busy.txt"), "at last");
    EXPECT_EQ(server.Requests().size(), 10u);
    if (c.quiet) {
      // Empty as a whole, so the closing summary is silent too, not just the retries.
      EXPECT_EQ(messages_, "");
    } else {
      // With no limit there is no total to name, so the text is "(attempt 10)" without an "of".
      EXPECT_NE(messages_.find(c.expected), std::string::npos) << messages_;
    }
    // The next case saves to the same name and has to start without it.
    std::remove((dir_ / "busy.txt").c_str());
  }
}

TEST_F(DownloadTest, TransientAnswersAreRetriedHonouringRetryAfter) {
  // One prepared reply for each request, in this order: a busy answer that names a wait, one that
  // does not, and then the file.
  TestServer server(TestServer::Replies(
      {TestServer::Response("HTTP/1.1 503 Service Unavailable", {"Retry-After: 3"}, "busy"),
       TestServer::Response("HTTP/1.1 429 Too Many Requests", {}, "slow down"),
       TestServer::Response("HTTP/1.1 200 OK", {}, "finally")},
      true));
  TOptions options;
  options.url = server.Url("/busy.txt");
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "busy.txt"), "finally");
  EXPECT_EQ(server.Requests().size(), 3u);
  // "Retry-After: 3" is three units (5 ms each in these tests); then the doubled wait goes on.
  EXPECT_NE(messages_.find(
                "the server answered 'HTTP/1.1 503 Service Unavailable'; retrying in 15 ms (attempt 2 of 5)"),
            std::string::npos)
      << messages_;
  // The wait after the second failure is 10 ms, the usual doubling of 5. The 15 ms taken from
  // Retry-After applies once and is not itself doubled to 30.
  EXPECT_NE(messages_.find("'HTTP/1.1 429 Too Many Requests'; retrying in 10 ms (attempt 3 of 5)"),
            std::string::npos)
      << messages_;
  // An error body never reaches the file.
  EXPECT_EQ(messages_.find("busy\n"), std::string::npos);
}

TEST_F(DownloadTest, WhatIsNotRetried) {
  // Kept for the whole test, since both refused cases connect to this port.
  const quill::test::RefusingPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/x";
  struct Case {
    const char* name;
    std::string response;  // empty: the refused port
    int tries;
    bool retryConnRefused;
    int exitCode;
    // Requests seen by the case's own server, which is 0 for the refused cases, as they connect
    // elsewhere.
    std::size_t requests;
    // How often the messages announce a retry. It is one less than the attempts made, so three
    // tries give 2; for a refused connection this is the only trace of the attempts.
    std::size_t retries;
  };
  // The protocol error comes from "zz", which stands where a chunked body must give its size in
  // hexadecimal. The same server would send the same bytes again, so a retry could not help.
  const Case cases[] = {
      {.name = "404 is final",
       .response = TestServer::Response("HTTP/1.1 404 Not Found", {}, "gone"),
       .tries = 5,
       .retryConnRefused = false,
       .exitCode = kExitHttp,
       .requests = 1,
       .retries = 0},
      {.name = "a protocol error is final",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       .tries = 5,
       .retryConnRefused = false,
       .exitCode = kExitProtocol,
       .requests = 1,
       .retries = 0},
      {.name = "--tries 1 means one attempt",
       .response = TestServer::Response("HTTP/1.1 503 Service Unavailable", {}, "busy"),
       .tries = 1,
       .retryConnRefused = false,
       .exitCode = kExitHttp,
       .requests = 1,
       .retries = 0},
      {.name = "503 until the attempts run out",
       .response = TestServer::Response("HTTP/1.1 503 Service Unavailable", {}, "busy"),
       .tries = 3,
       .retryConnRefused = false,
       .exitCode = kExitHttp,
       .requests = 3,
       .retries = 2},
      {.name = "a refused connection is final",
       .response = "",
       .tries = 5,
       .retryConnRefused = false,
       .exitCode = kExitNetwork,
       .requests = 0,
       .retries = 0},
      {.name = "unless --retry-connrefused",
       .response = "",
       .tries = 3,
       .retryConnRefused = true,
       .exitCode = kExitNetwork,
       .requests = 0,
       .retries = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](TestConnection& connection) {
      connection.ReadRequest();
      connection.Send(c.response);
      connection.ShutdownWrite();
      connection.WaitForPeerClose(2000);
    });
    TOptions options;
    // An empty response selects the port where nothing listens. The server is still started, but
    // this case never contacts it.
    options.url = c.response.empty() ? refused : server.Url("/n.bin");
    options.tries = c.tries;
    options.retryConnRefused = c.retryConnRefused;
    EXPECT_EQ(Run(options), c.exitCode) << messages_;
    EXPECT_EQ(server.Requests().size(), c.requests);
    EXPECT_EQ(Count(messages_, "retrying in"), c.retries) << messages_;
    EXPECT_FALSE(fs::exists(dir_ / "n.bin"));
    // This holds for the chunked case too: its 200 head was accepted, but no byte of a body came,
    // so no .part may stay behind.
    EXPECT_FALSE(fs::exists(dir_ / "n.bin.part"));
  }
}

// Three attempts bring 30000 of 40000 bytes and the run fails. A second run with -c then continues
// from the .part that the first one left.
TEST_F(DownloadTest, AttemptsThatRunOutKeepWhatArrived) {
  const std::string body = Pattern(40000);
  TestServer server([&](TestConnection& connection) {
    const std::string request = connection.ReadRequest();
    // 10000 bytes an attempt, then a cut.
    const int start = connection.Index() * 10000;
    connection.Send(
        connection.Index() == 0
            ? TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 40000", "ETag: \"e\""}, "", false)
            : TestServer::Response("HTTP/1.1 206 Partial Content",
                                   {"ETag: \"e\"", "Content-Length: " + std::to_string(40000 - start),
                                    "Content-Range: bytes " + std::to_string(start) + "-39999/40000"},
                                   "", false));
    // Each connection sends the next 10000 bytes and closes. The second, for example, has start
    // 10000 and promises 30000 bytes for 10000-39999, so it is cut as well. The fourth starts at
    // 30000 and promises just the 10000 bytes it sends, so it is complete.
    connection.Send(body.substr(static_cast<std::size_t>(start), 10000));
    connection.Close();
  });
  TOptions options;
  options.url = server.Url("/four.bin");
  options.tries = 3;
  EXPECT_EQ(Run(options), kExitNetwork) << messages_;
  EXPECT_EQ(server.Requests().size(), 3u);
  // The data survives the failed run under the .part name, joined without a gap or an overlap from
  // three answers.
  EXPECT_EQ(ReadFile(dir_ / "four.bin.part"), body.substr(0, 30000));
  EXPECT_NE(messages_.find("transfer cut at 30000 of 40000 bytes"), std::string::npos) << messages_;
  EXPECT_NE(messages_.find("keeps 30000 bytes: run again with -c"), std::string::npos) << messages_;

  // -c with a fourth attempt finishes it.
  options.resume = true;
  // One attempt is enough, as only the last 10000 bytes are missing. The server goes on counting
  // connections across runs, so this one gets index 3 and the range that fits the .part.
  options.tries = 1;
  EXPECT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "four.bin"), body);
}

}  // namespace
}  // namespace quill::cli
