// The request a download sends and what it does with the answer beyond the body: header lines,
// -I, --limit-rate, cookie files, -N and --digest, against nginx, lighttpd and the scripted server.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "System/IdSys.h"
#include "cli/Downloader.h"
#include "tests/cli/DownloadFixture.h"
#include "tests/support/LighttpdServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestServer.h"

namespace quill::cli {
namespace {

using quill::test::LighttpdServer;
using quill::test::NginxServer;
using quill::test::TestServer;
using namespace quill::cli::test;

// One server answers every case with the same one-byte body, and each case reads back the request
// as the server received it. Expected values are prefixes, so "quill-get/" matches whatever
// version follows it.
TEST_F(DownloadTest, HeaderLinesAndTheUserAgent) {
  TestServer server(
      TestServer::Answers([](const std::string&) { return TestServer::Response("HTTP/1.1 200 OK", {}, "x"); }));
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    const char* userAgent;  // -A, or nullptr
    // Header name and the start of the value it must have.
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {.name = "the default agent",
       .headers = {},
       .userAgent = nullptr,
       .expected = {{"User-Agent", "quill-get/"}, {"Accept", "*/*"}}},
      {.name = "-A", .headers = {}, .userAgent = "fetcher/2.0", .expected = {{"User-Agent", "fetcher/2.0"}}},
      {.name = "added lines",
       .headers = {"X-Trace: 42", "Referer: http://example.org/"},
       .userAgent = nullptr,
       .expected = {{"X-Trace", "42"}, {"Referer", "http://example.org/"}}},
      {.name = "a line the request writes itself is replaced, not doubled",
       .headers = {"User-Agent: by-header/1", "Accept: text/plain"},
       .userAgent = nullptr,
       .expected = {{"User-Agent", "by-header/1"}, {"Accept", "text/plain"}}},
      // curl's rule: -H sends what it is given, instead of the client's own line.
      {.name = "Host and Accept-Encoding replace the defaults",
       .headers = {"Host: x", "Accept-Encoding: gzip"},
       .userAgent = nullptr,
       .expected = {{"Host", "x"}, {"Accept-Encoding", "gzip"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives the cases and its list of requests grows, so each case counts from where
    // it began: the third starts at 2 and must end at 3.
    const std::size_t before = server.Requests().size();
    TOptions options;
    options.url = server.Url("/h.txt");
    options.headers = c.headers;
    // The flag tells a given agent from the default one. The test on the pointer also matters by
    // itself, since a std::string must not be assigned a null pointer.
    if (c.userAgent) {
      options.hasUserAgent = true;
      options.userAgent = c.userAgent;
    }
    ASSERT_EQ(Run(options), kExitOk) << messages_;
    // One run makes exactly one request. This has to be an ASSERT, because back() below needs a
    // list that is not empty.
    ASSERT_EQ(server.Requests().size(), before + 1);
    const std::string request = server.Requests().back();
    for (const auto& [name, value] : c.expected) {
      // The prefix check below would accept "gzip, deflate" for "gzip", so these two are also
      // compared whole.
      if (name == "Host" || name == "Accept-Encoding") {
        EXPECT_EQ(HeaderOf(request, name), value) << request;  // exactly, nothing added
      }
      EXPECT_EQ(HeaderOf(request, name).rfind(value, 0), 0u) << request;
      // Exactly one line of that name.
      const std::string line = "\r\n" + name + ":";
      // The first and the last match are the same only when there is no second one. The leading
      // line break ties the name to the start of a line, so the same text inside a value does not
      // count. A missing header would give npos twice and pass here; the prefix check above is
      // what catches that.
      EXPECT_EQ(request.find(line), request.rfind(line)) << request;
    }
  }
}

TEST_F(DownloadTest, HeadPrintsTheHeadAndSavesNothing) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    // rfind with position 0 can match only at the very start, so comparing its result with 0 is a
    // "starts with" test. The same idiom is used throughout these tests.
    if (request.rfind("HEAD /missing", 0) == 0)
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n");
    // A HEAD answer states the length a GET would have but carries no body, so the client must not
    // wait for the 1234 bytes. The raw escape byte in X-Note is there for the output check below.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Note: a\x1b[31mred\r\n\r\n");
  }));
  TOptions options;
  options.url = server.Url("/file.bin");
  options.head = true;
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(server.Requests().at(0).rfind("HEAD /file.bin HTTP/1.1\r\n", 0), 0u);
  // The escape byte is printed as the four characters \033, so a header from the server cannot
  // recolour the user's terminal. Everything else, the CRLF line ends included, comes out
  // unchanged.
  EXPECT_EQ(output_, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Note: a\\033[31mred\r\n\r\n");
  // "out" is still the only entry, so neither file.bin nor a .part has appeared beside it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"out"});

  options.url = server.Url("/missing.bin");
  EXPECT_EQ(Run(options), kExitHttp) << messages_;
  // The head of a failed answer is printed too, although the exit code reports the error. Matching
  // at position 0 also shows that the first run's output is no longer in front of it.
  EXPECT_EQ(output_.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << output_;
  EXPECT_EQ(Entries(), std::vector<std::string>{"out"});
}

TEST_F(DownloadTest, LimitRateHoldsTheRateAsked) {
  // 600 KiB at 200 KiB/s: three seconds, long beside the limiter's tenth of a second of burst.
  NginxServer nginx;
  // 614400 bytes, to be fetched at the 204800 bytes per second set below.
  const uint64_t size = 600 * 1024;
  const uint64_t digest = nginx.WriteLargeFile("slow.bin", size);
  TOptions options;
  options.url = nginx.Url("/slow.bin");
  options.limitRate = 200 * 1024;
  // A steady clock is not moved by changes to the system time. The span covers the whole run,
  // connection included, which can only make the measured rate lower than the transfer's own.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(quill::test::FileDigest((dir_ / "slow.bin").string()), digest);
  const double rate = static_cast<double>(size) / seconds;
  // Never more than 10 % above the limit; below it only as far as a loaded machine may lag.
  EXPECT_LE(rate, 1.10 * static_cast<double>(options.limitRate)) << seconds << " s";
  // In time, the two bounds allow about 2.7 s (614400 / 225280) to 5 s (614400 / 122880). The
  // lower one catches a limiter that throttles far too much.
  EXPECT_GE(rate, 0.60 * static_cast<double>(options.limitRate)) << seconds << " s";
}

// Three stages share one server and one options object: a run that saves cookies, a run that loads
// them from the edited jar, and runs whose jar is missing or unreadable.
TEST_F(DownloadTest, CookiesGoRoundTheirFile) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    if (request.rfind("GET /login", 0) == 0) {
      // One cookie without a lifetime, which lasts for the session, and one with a lifetime of a
      // day, so that both kinds are seen in the saved file.
      return TestServer::Response(
          "HTTP/1.1 200 OK",
          {"Set-Cookie: session=s3cr3t; Path=/", "Set-Cookie: theme=dark; Path=/; Max-Age=86400"}, "in");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {}, "page");
  }));
  const std::string jar = (root_ / "jar.txt").string();
  TOptions options;
  options.url = server.Url("/login");
  options.saveCookies = jar;
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  const std::string saved = ReadFile(jar);
  EXPECT_EQ(saved.rfind("# Netscape HTTP Cookie File\n", 0), 0u) << saved;
  // The tab-separated fields are domain, whether subdomains match, path, whether HTTPS is
  // required, expiry, name and value. A session cookie is saved with expiry 0. The theme line
  // below is checked by its end only, since its expiry depends on when the test runs.
  EXPECT_NE(saved.find("127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\ts3cr3t\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\ttheme\tdark\n"), std::string::npos) << saved;
  struct stat info {};
  ASSERT_EQ(::stat(jar.c_str(), &info), 0);
  // st_mode holds the file type as well, so the mask leaves the permission bits alone. 0600 lets
  // only the owner read and write the jar.
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // cookies are credentials

  // A hand-written line beside them, and one that has expired.
  WriteFile(jar, saved + "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tlang\ten\n" +
                     "127.0.0.1\tFALSE\t/\tFALSE\t1000\told\tgone\n" +
                     "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\thid\t1\n");
  options.url = server.Url("/page.txt");
  // The options are reused, so without this the second run would write the jar as well as read it.
  options.saveCookies.clear();
  options.loadCookies = jar;
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  const std::string cookie = HeaderOf(server.Requests().back(), "Cookie");
  // The order of the pairs in the header is not part of the test, so each is looked for by itself.
  // "hid" shows that a line starting with #HttpOnly_ is read as a cookie, although other lines
  // starting with # are comments.
  for (const char* pair : {"session=s3cr3t", "theme=dark", "lang=en", "hid=1"}) {
    EXPECT_NE(cookie.find(pair), std::string::npos) << pair << " in " << cookie;
  }
  // Expiry 1000 lies in 1970, so this cookie is left out, while the 0 of "session" and "hid" does
  // not count as expired.
  EXPECT_EQ(cookie.find("old="), std::string::npos) << cookie;

  // A cookie file that is not there yet is an empty jar, with a notice; one that cannot be read
  // is a local-file error.
  options.loadCookies = (root_ / "no-such-jar.txt").string();
  EXPECT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_NE(messages_.find("no-such-jar.txt' does not exist yet: no cookies to send"), std::string::npos)
      << messages_;
  // The run before sent four cookies, so an empty result shows that none of them carries over to a
  // run with another jar.
  EXPECT_EQ(HeaderOf(server.Requests().back(), "Cookie"), "");
  // A folder can be opened by path but not read as a file. Unlike a file without read permission,
  // it also fails when the tests run as root.
  fs::create_directories(root_ / "a-folder");
  options.loadCookies = (root_ / "a-folder").string();
  EXPECT_EQ(Run(options), kExitFile) << messages_;
}

// The same options run three times against one file: the first run fetches it and takes over its
// date, the second finds it unchanged, and the third finds it newer.
TEST_F(DownloadTest, TimestampingAsksIfModifiedSince) {
  NginxServer nginx;
  nginx.WriteFile("news.txt", "first");
  const std::string served = nginx.DocRoot() + "/news.txt";
  utimbuf old{1600000000, 1600000000};  // 2020-09-13
  // nginx takes Last-Modified from the file's modification time, so setting that time sets the
  // date the client sees.
  ASSERT_EQ(::utime(served.c_str(), &old), 0);

  TOptions options;
  options.url = nginx.Url("/news.txt");
  options.timestamping = true;
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  // The file takes the server's date, so that the next run compares with it.
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "news.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1600000000);

  ASSERT_EQ(Run(options), kExitOk) << messages_;
  // The saved copy carries exactly the server's time, so equal times count as "not older" and
  // nothing is fetched.
  EXPECT_NE(messages_.find("not older than the server's file: not downloaded"), std::string::npos)
      << messages_;
  // The server still holds "first" as well, so the content alone could not tell a skipped download
  // from a repeated one. The message above does that.
  EXPECT_EQ(ReadFile(dir_ / "news.txt"), "first");
  EXPECT_FALSE(fs::exists(dir_ / "news.txt.part"));

  // A newer file on the server is fetched again.
  nginx.WriteFile("news.txt", "second");
  // A fixed date, later than the first one, in place of the time at which the test happened to
  // write the file.
  utimbuf newer{1700000000, 1700000000};
  ASSERT_EQ(::utime(served.c_str(), &newer), 0);
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "news.txt"), "second");
}

// A server that ignores "If-Modified-Since" and answers 200: its "Last-Modified" decides (wget's
// "Server ignored If-Modified-Since"). Without -N the saved file takes that time too, unless
// --no-use-server-timestamps.
TEST_F(DownloadTest, TimestampsOfAServerThatIgnoresTheCondition) {
  // The server in each case sends this date and the body "new" whatever the request says, so the
  // client itself has to compare the date with the local file.
  const std::string modified = "Last-Modified: Sun, 13 Sep 2020 12:26:40 GMT";  // 1600000000
  struct Case {
    const char* name;
    bool timestamping;
    bool serverTimes;
    std::time_t local;  // the time of the file there before, 0 for none
    // The content expected afterwards, which also tells what happened: "old" means the local file
    // was kept, "new" that the answer's body replaced it.
    const char* file;
    std::time_t time;  // of the file afterwards; 0: now-ish
  };
  // The first three cases put the local time after, at and before 1600000000. An equal time keeps
  // the local file, just as a later one does.
  const Case cases[] = {
      {.name = "-N, the local file is newer",
       .timestamping = true, .serverTimes = true, .local = 1700000000, .file = "old", .time = 1700000000},
      {.name = "-N, the same time", .timestamping = true, .serverTimes = true, .local = 1600000000, .file = "old",
       .time = 1600000000},
      {.name = "-N, the local file is older",
       .timestamping = true, .serverTimes = true, .local = 1500000000, .file = "new", .time = 1600000000},
      {.name = "no -N: the server's time", .timestamping = false, .serverTimes = true, .local = 0, .file = "new",
       .time = 1600000000},
      {.name = "--no-use-server-timestamps", .timestamping = false, .serverTimes = false, .local = 0, .file = "new",
       .time = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so that a local time of 0 really means no file, and a
    // t.txt saved by one case is not there for the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path file = dir_ / "t.txt";
    if (c.local != 0) {
      WriteFile(file, "old");
      // The two values are the access and the modification time; only the second is compared.
      utimbuf times{c.local, c.local};
      ASSERT_EQ(::utime(file.c_str(), &times), 0);
    }
    TestServer server(TestServer::Answers(
        [&](const std::string&) { return TestServer::Response("HTTP/1.1 200 OK", {modified}, "new"); }));
    TOptions options;
    options.url = server.Url("/t.txt");
    options.tries = 1;
    options.timestamping = c.timestamping;
    options.useServerTimestamps = c.serverTimes;
    ASSERT_EQ(Run(options), kExitOk) << messages_;
    if (c.timestamping) {
      // Each case with -N has a local file, so there is a date to send and the condition must be
      // in the request. Without it, the server would not have ignored anything.
      EXPECT_NE(HeaderOf(server.Requests()[0], "If-Modified-Since"), "");
    }
    EXPECT_EQ(ReadFile(file), c.file);
    EXPECT_FALSE(fs::exists(dir_ / "t.txt.part"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    if (c.time != 0) {
      EXPECT_EQ(info.st_mtime, c.time);
    } else {
      // Without the server's time the file keeps the time at which it was written. That is not
      // known in advance, but it is well past 1600000000, the value it would have if the option
      // had no effect.
      EXPECT_GT(info.st_mtime, 1700000000);
    }
    // The field is a char pointer, so it is made a std::string to compare the text and not the
    // address. The notice is expected only where the answer's body was not used.
    if (std::string(c.file) == "old") {
      EXPECT_NE(messages_.find("the server ignored If-Modified-Since"), std::string::npos) << messages_;
    }
  }
}

// -u sends nothing before the server's challenge and then answers it with the scheme asked for
// (Basic here); --auth-no-challenge and --basic send Basic with the first request (wget).
// -v shows every request and response head as it goes, the credentials masked; -S the response
// heads alone.
TEST_F(DownloadTest, VerboseAndServerResponseShowTheHeads) {
  // A request without credentials gets 401, one with them gets 200, so every run makes two
  // exchanges and its messages can show two heads.
  TestServer server(TestServer::Answers([](const std::string& request) {
    if (HeaderOf(request, "Authorization").empty()) {
      return TestServer::Response("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, "");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {"X-Note: seen"}, "in");
  }));
  struct Case {
    const char* name;
    bool verbose;
    bool serverResponse;
    // Texts that must appear, in this order.
    std::vector<std::string> shown;
    // Texts that must not appear anywhere in the messages.
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {.name = "-v",
       .verbose = true,
       .serverResponse = false,
       .shown = {"> GET /v.txt HTTP/1.1\n", "> Host: 127.0.0.1:", "< HTTP/1.1 401 Unauthorized\n",
                 "> Authorization: Basic ***\n", "< HTTP/1.1 200 OK\n", "< X-Note: seen\n"},
       .hidden = {"cXVpbGw6c2VjcmV0"}},
      {.name = "-S",
       .verbose = false,
       .serverResponse = true,
       .shown = {"  HTTP/1.1 401 Unauthorized\n", "  HTTP/1.1 200 OK\n", "  X-Note: seen\n"},
       .hidden = {"> ", "Authorization"}},
      {.name = "neither", .verbose = false, .serverResponse = false, .shown = {}, .hidden = {"X-Note", "> "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOptions options;
    options.url = server.Url("/v.txt");
    options.hasCredentials = true;
    options.username = "quill";
    options.password = "secret";
    options.verbose = c.verbose;
    options.serverResponse = c.serverResponse;
    options.tries = 1;
    ASSERT_EQ(Run(options), kExitOk) << messages_;
    // The search for each text starts where the one before was found, which checks the order: with
    // -v, the masked Authorization line has to come after the 401 that asked for it.
    std::size_t at = 0;
    for (const std::string& text : c.shown) {
      // In the order of the exchange.
      const std::size_t found = messages_.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << " in " << messages_;
      // After a miss the position stays where it was. Moving it to npos would make every later
      // text fail too and hide which one is really missing.
      if (found != std::string::npos) at = found;
    }
    // For -v the hidden text is the encoded credentials, the same string that the server in the
    // next test requires after "Basic ". For -S the "> " shows that no request line is printed.
    for (const std::string& text : c.hidden) EXPECT_EQ(messages_.find(text), std::string::npos) << text;
    fs::remove(dir_ / "v.txt");
  }
}

TEST_F(DownloadTest, CredentialsWaitForTheChallengeUnlessAskedNotTo) {
  struct Case {
    const char* name;
    bool authNoChallenge;
    // Requests the server must see: two when the first is sent bare and refused with 401, one when
    // the credentials go along at once.
    std::size_t requests;
  };
  const Case cases[] = {
      {.name = "answer the challenge", .authNoChallenge = false, .requests = 2},
      {.name = "--auth-no-challenge", .authNoChallenge = true, .requests = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so the count of requests starts at zero. It serves the file
    // for exactly one Authorization value and challenges anything else.
    TestServer server(TestServer::Answers([](const std::string& request) {
      if (HeaderOf(request, "Authorization") != "Basic cXVpbGw6c2VjcmV0") {
        return TestServer::Response("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, "no");
      }
      return TestServer::Response("HTTP/1.1 200 OK", {}, "in");
    }));
    TOptions options;
    options.url = server.Url("/b.txt");
    options.hasCredentials = true;
    options.username = "quill";
    options.password = "secret";
    options.authNoChallenge = c.authNoChallenge;
    // One attempt is enough even for the case with two requests: answering a challenge belongs to
    // the same attempt and does not use up a retry.
    options.tries = 1;
    ASSERT_EQ(Run(options), kExitOk) << messages_;
    EXPECT_EQ(ReadFile(dir_ / "b.txt"), "in");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The count alone does not show what the first request held, so that is checked as well.
    EXPECT_EQ(HeaderOf(requests[0], "Authorization"), c.authNoChallenge ? "Basic cXVpbGw6c2VjcmV0" : "");
    fs::remove(dir_ / "b.txt");
  }
}

// Three runs reuse one options object: plain credentials against a Digest server, the same with
// --digest, and then --digest against a server that offers Basic only.
TEST_F(DownloadTest, CredentialsAnswerTheChallengeAndDigestOnlyDigest) {
  LighttpdServer::Options settings;
  // Only the realm is set here. The user and password given below must match those LighttpdServer
  // itself sets up.
  settings.digestRealm = "files";
  LighttpdServer lighttpd(settings);
  lighttpd.WriteFile("digest/d.txt", "behind digest");

  TOptions options;
  options.url = lighttpd.Url("/digest/d.txt");
  options.hasCredentials = true;
  options.username = "quill";
  options.password = "secret";
  options.tries = 1;
  // -u answers the challenge the server sends (wget): Digest here.
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "d.txt"), "behind digest");
  // Without this the next check could be met by the file the first run left.
  fs::remove(dir_ / "d.txt");
  options.digest = true;
  ASSERT_EQ(Run(options), kExitOk) << messages_;
  EXPECT_EQ(ReadFile(dir_ / "d.txt"), "behind digest");

  // With --digest nothing goes out before the challenge, and a Basic challenge is not answered.
  TestServer basicOnly(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"b\""}, "no");
  }));
  options.url = basicOnly.Url("/b.txt");
  EXPECT_EQ(Run(options), kExitHttp) << messages_;
  // A loop over no requests would pass unnoticed, but the kExitHttp above means that a server did
  // answer, so there is at least one to look at.
  for (const std::string& request : basicOnly.Requests()) EXPECT_EQ(HeaderOf(request, "Authorization"), "");
}

TEST_F(DownloadTest, ContinuingACompleteFileFromLighttpd) {
  // lighttpd's 416 has no Content-Range: a HEAD settles it.
  LighttpdServer lighttpd;
  const uint64_t digest = lighttpd.WriteLargeFile("whole.bin", 150000);
  ASSERT_EQ(Run(lighttpd.Url("/whole.bin")), kExitOk) << messages_;
  // The second argument asks to continue. All 150000 bytes are there already, so there is nothing
  // from offset 150000 on for the server to send.
  ASSERT_EQ(Run(lighttpd.Url("/whole.bin"), true), kExitOk) << messages_;
  EXPECT_NE(messages_.find("already complete"), std::string::npos) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "whole.bin").string()), digest);
  // The same for a .part that holds the whole file.
  fs::rename(dir_ / "whole.bin", dir_ / "whole.bin.part");
  ASSERT_EQ(Run(lighttpd.Url("/whole.bin"), true), kExitOk) << messages_;
  EXPECT_NE(messages_.find("already complete"), std::string::npos) << messages_;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "whole.bin").string()), digest);
  // The complete .part must be renamed into place, not left beside the finished file.
  EXPECT_FALSE(fs::exists(dir_ / "whole.bin.part"));
  // A file that is longer than the server's is not taken for complete.
  WriteFile(dir_ / "whole.bin", ReadFile(dir_ / "whole.bin") + "extra");
  // The local file now has 150005 bytes. Being at least as long as the server's is not enough:
  // only an equal length means complete, and a longer file must be some other content.
  EXPECT_EQ(Run(lighttpd.Url("/whole.bin"), true), kExitHttp) << messages_;
  EXPECT_NE(messages_.find("the server has 150000 bytes"), std::string::npos) << messages_;
}

}  // namespace
}  // namespace quill::cli
