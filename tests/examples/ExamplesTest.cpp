// Runs each example program as a child process against a loopback server and checks what it did:
// the bytes that reached the server, the file it wrote, what it printed and its exit code. An
// example that stops compiling or starts lying about the library fails here.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/NginxServer.h"
#include "tests/support/ProxyServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"

// Passed to posix_spawn so that the examples run with the test's own environment. POSIX leaves
// declaring it to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quill::test::NginxServer;
using quill::test::TestServer;

// The exit code stays -1 when the pipe or the spawn fails. No finished child can report that
// value, so a check for 0 or 1 cannot pass by mistake.
struct Outcome {
  int exitCode = -1;
  std::string output;  // stdout and stderr, interleaved as written
};

// Runs `program` with `args`; its stdout and stderr are collected through one pipe.
Outcome RunExample(const std::string& program, const std::vector<std::string>& args) {
  Outcome outcome;
  int fds[2];
  // O_CLOEXEC closes both original pipe ends when the child executes its program. The copies made
  // by dup2 do not carry the flag, so its stdout and stderr stay connected to the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, so that vector must be complete before the
  // first one is taken and must stay unchanged until the spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, and takes the program as
  // a path without searching PATH.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // On failure there is no child to wait for, so only the read end is left to close. The error
  // number goes into the output, where a failed assertion prints it.
  if (rc != 0) {
    ::close(fds[0]);
    outcome.output = "spawn failed: " + std::to_string(rc);
    return outcome;
  }
  char block[4096];
  // Reads to end of file before waiting. A child that had filled the pipe would block in its write
  // and never exit if the parent waited first. End of file can come only because the parent has
  // closed its own write end above.
  for (;;) {
    const ssize_t n = ::read(fds[0], block, sizeof block);
    // A signal may interrupt the read without any data being lost, so it is repeated. Other errors
    // end the loop just as end of file does.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(block, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Collects the child so that no zombie is left, and repeats the wait if a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported the way shells do it: an abort, signal 6, gives 134. A
  // crash therefore never looks like the exit code 1 that the tests expect from a handled failure.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// A scratch folder, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string. If it
    // fails, path_ stays empty.
    std::string pattern = (fs::temp_directory_path() / "quill-examples-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The overload with an error code does not throw when something cannot be removed, which matters
  // in a destructor. An empty path means that no folder was made.
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // Two copies would name the same folder, and the first one destroyed would remove it under the
  // other.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string Ok(std::string_view body, std::vector<std::string> headers = {}) {
  return TestServer::Response("HTTP/1.1 200 OK", std::move(headers), body);
}

TEST(ExamplesTest, GetFileSavesTheBodyAndReportsProgressByTenths) {
  NginxServer nginx;
  // 3 MiB is 3145728 bytes, the number spelled out in the expected output below.
  constexpr uint64_t kSize = 3 * 1024 * 1024;
  const uint64_t digest = nginx.WriteLargeFile("big.bin", kSize);
  ScratchFolder scratch;
  const fs::path target = scratch.Path() / "big.bin";

  const Outcome outcome = RunExample(QUILL_EXAMPLE_GET_FILE, {nginx.Url("/big.bin"), target.string()});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  // The exit code and the printed size could be right over a damaged file, so the saved content is
  // compared by digest with what nginx was given to serve.
  EXPECT_EQ(quill::test::FileDigest(target.string()), digest);
  EXPECT_TRUE(Contains(outcome.output, "receiving 3145728 bytes")) << outcome.output;
  // A line at some tenth between the start and the end: which tenths have a line of their own
  // depends on how the body is split into receives (blocks of up to 512 KiB here).
  bool midway = false;
  for (int tenth = 1; tenth <= 9; ++tenth) {
    // The percentage is right-aligned to three characters, hence two blanks before 10 to 90 and
    // one before 100.
    midway = midway || Contains(outcome.output, "progress:  " + std::to_string(tenth * 10) + "%");
  }
  EXPECT_TRUE(midway) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "progress: 100% (3145728 of 3145728 bytes)")) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "HTTP/1.1 200 OK: saved 3145728 bytes")) << outcome.output;
}

TEST(ExamplesTest, GetFileFailsWithTheStatusLineOfAnErrorAndSaysSo) {
  NginxServer nginx;
  ScratchFolder scratch;
  // The page does not exist on the server, so the example must turn the 404 into exit code 1 and
  // print the status line it received.
  const Outcome outcome =
      RunExample(QUILL_EXAMPLE_GET_FILE, {nginx.Url("/missing.bin"), (scratch.Path() / "x").string()});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_TRUE(Contains(outcome.output, "server refused: HTTP/1.1 404 Not Found")) << outcome.output;
}

TEST(ExamplesTest, PostSendsTheEncodedFormAndThenTheFileUnchanged) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    return Ok("received " + std::to_string(request.size()) + " bytes");
  }));
  ScratchFolder scratch;
  // Binary content, NUL and CR LF included: the body must go out byte for byte.
  const std::string content = std::string("line one\r\nline two\n", 19) + std::string(1, '\0') +
                              std::string(5000, 'q') + "\xff\xfe end";
  const fs::path file = scratch.Path() / "upload.bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the example opens the file.
  std::ofstream(file, std::ios::binary) << content;

  const Outcome outcome = RunExample(QUILL_EXAMPLE_POST, {server.Url("/submit"), file.string()});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  const std::vector<std::string> requests = server.Requests();
  // Fatal, because the lines below index both requests: the form comes first, then the file.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("POST /submit HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(Contains(requests[0], "Content-Type: application/x-www-form-urlencoded\r\n"));
  // Form encoding turns a blank into a plus, so the real pluses of C++20 must go out as %2B or the
  // server would read them as blanks.
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\nname=Quill+Library&language=C%2B%2B20")) << requests[0];
  EXPECT_TRUE(Contains(requests[1], "Content-Type: application/octet-stream\r\n"));
  EXPECT_TRUE(Contains(requests[1], "Content-Length: " + std::to_string(content.size()) + "\r\n"));
  // The blank line directly before the content and nothing after it show that the body was neither
  // wrapped nor extended.
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\n" + content));
  // The byte count is left out of the expected text, since it covers the whole request and changes
  // with the length of its headers.
  EXPECT_TRUE(Contains(outcome.output, "form: HTTP/1.1 200 OK\nreceived")) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "file: HTTP/1.1 200 OK\nreceived")) << outcome.output;
}

TEST(ExamplesTest, CustomHeadersReachTheServerAndTheResponseHeadersArePrinted) {
  TestServer server(TestServer::Answers([](const std::string&) {
    return Ok("{}", {"Content-Type: application/json", "X-Served-By: scripted"});
  }));
  const Outcome outcome = RunExample(QUILL_EXAMPLE_HEADERS, {server.Url("/api")});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Each line is matched with its CR LF, so a longer value that merely begins with the expected
  // one does not pass.
  for (const char* line : {"User-Agent: quill-example/1.0\r\n", "Accept: application/json\r\n",
                           "Accept-Language: en\r\n", "X-Request-Id: example-42\r\n",
                           "Cache-Control: no-cache\r\n"}) {
    EXPECT_TRUE(Contains(requests[0], line)) << line << " missing in\n" << requests[0];
  }
  // The leading line feed ties the match to the start of an output line.
  EXPECT_TRUE(Contains(outcome.output, "\nX-Served-By: scripted\n")) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "\ncontent type: application/json\n")) << outcome.output;
}

TEST(ExamplesTest, CookiesSetByTheLoginAreSentToTheAccountPage) {
  // The server keeps no login state and judges each request by its text alone. Only a Cookie
  // header with exactly the name and value gets the welcome, so attributes such as Path sent back
  // with it would end in the 403.
  TestServer server(TestServer::Answers([](const std::string& request) {
    if (request.starts_with("GET /login ")) {
      return Ok("logged in", {"Set-Cookie: session=s3cr3t; Path=/; HttpOnly"});
    }
    if (Contains(request, "\r\nCookie: session=s3cr3t\r\n")) return Ok("welcome back");
    return TestServer::Response("HTTP/1.1 403 Forbidden", {}, "who are you?");
  }));
  // The example gets the bare address and adds the paths of the login and account pages itself.
  const Outcome outcome = RunExample(QUILL_EXAMPLE_COOKIES, {"http://127.0.0.1:" + std::to_string(server.Port())});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "cookies for /account: session=s3cr3t")) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "account: HTTP/1.1 200 OK\nwelcome back")) << outcome.output;
}

// A scripted forward proxy: it answers itself with the request line it was given, after asking
// for credentials when `credentials` (the Base64 of "user:password") is not empty.
TestServer::Handler ScriptedProxy(std::string credentials) {
  // The credentials are captured by copy because the handler runs after this function has returned
  // and its parameter is gone.
  return TestServer::Answers([credentials](const std::string& request) {
    if (!credentials.empty() &&
        !Contains(request, "\r\nProxy-Authorization: Basic " + credentials + "\r\n")) {
      return TestServer::Response("HTTP/1.1 407 Proxy Authentication Required",
                                  {"Proxy-Authenticate: Basic realm=\"proxy\""}, "credentials!");
    }
    // Everything before the first CR LF is the request line. Sending it back lets the test read in
    // the example's output what the proxy was asked for.
    return Ok("proxied: " + request.substr(0, request.find("\r\n")));
  });
}

TEST(ExamplesTest, ProxyGetsTheWholeUrlAndCredentialsOnlyWhenItAsks) {
  const std::string origin = "http://127.0.0.1:9/page.txt";  // never contacted: the proxy answers
  struct Case {
    const char* name;
    std::vector<std::string> credentials;
    std::string base64;
    std::size_t requests;
  };
  // An open proxy answers the first request. One that asks refuses the first with 407 and serves
  // the repeat that carries the credentials, which makes two.
  const Case cases[] = {
      {.name = "open proxy", .credentials = {}, .base64 = "", .requests = 1},
      {.name = "proxy that asks", .credentials = {"user", "pass"}, .base64 = "dXNlcjpwYXNz",
       .requests = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer proxy(ScriptedProxy(c.base64));
    // The example takes proxy host, proxy port and URL, with user name and password as optional
    // last arguments. The open proxy's row adds none.
    std::vector<std::string> args{"127.0.0.1", std::to_string(proxy.Port()), origin};
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    const Outcome outcome = RunExample(QUILL_EXAMPLE_PROXY, args);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
    // A request to a proxy names the whole URL in its first line, not just the path as a request
    // to the origin would.
    EXPECT_TRUE(Contains(outcome.output, "proxied: GET " + origin + " HTTP/1.1")) << outcome.output;
    const std::vector<std::string> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    // Holds for both rows: even when credentials are on the command line, the first request must
    // go out without them.
    EXPECT_FALSE(Contains(requests[0], "Proxy-Authorization")) << "sent before the proxy asked";
  }
}

TEST(ExamplesTest, ProxyFetchesThroughARealForwardProxy) {
  NginxServer nginx;
  nginx.WriteFile("page.txt", "served by nginx, carried by tinyproxy\n");
  quill::test::ProxyServer proxy;
  const Outcome outcome =
      RunExample(QUILL_EXAMPLE_PROXY, {"127.0.0.1", std::to_string(proxy.Port()), nginx.Url("/page.txt")});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "HTTP/1.1 200 OK\nserved by nginx, carried by tinyproxy\n"))
      << outcome.output;
  // A direct fetch from nginx would print the same page, so the proxy's own count is what proves
  // the route.
  EXPECT_EQ(proxy.CountRequests("GET"), 1) << proxy.Log();
}

TEST(ExamplesTest, HttpsTrustsTheExtraAuthorityAndRefusesTheServerWithoutIt) {
  quill::test::TestCertificates certificates;
  // Server certificate issued by the test authority, whose own certificate is the file that
  // CaFile() names.
  const auto server = certificates.Issue("server");
  NginxServer::Options options;
  options.tlsCertFile = server.certFile;
  options.tlsKeyFile = server.keyFile;
  NginxServer nginx(options);
  nginx.WriteFile("secret.txt", "over TLS\n");

  // The second argument names the extra authority to accept.
  const Outcome trusted =
      RunExample(QUILL_EXAMPLE_HTTPS, {nginx.Url("/secret.txt"), certificates.CaFile()});
  ASSERT_EQ(trusted.exitCode, 0) << trusted.output;
  EXPECT_TRUE(Contains(trusted.output, "HTTP/1.1 200 OK\nover TLS\n")) << trusted.output;

  // Same server and same URL with only the authority left out, so the different result can come
  // from nothing but the certificate check.
  const Outcome unknown = RunExample(QUILL_EXAMPLE_HTTPS, {nginx.Url("/secret.txt")});
  EXPECT_EQ(unknown.exitCode, 1) << unknown.output;
  EXPECT_TRUE(Contains(unknown.output, "not trusted: TLS: certificate verify failed for localhost"))
      << unknown.output;
  // The page must not appear at all: complaining about the certificate after fetching the content
  // would not be enough.
  EXPECT_FALSE(Contains(unknown.output, "over TLS")) << unknown.output;
}

TEST(ExamplesTest, LogInterceptShowsTheRequestAndResponseAsTheyTravelled) {
  NginxServer nginx;
  // The content has 16 characters, a line feed and one control byte, 18 in all, which is the
  // Content-Length expected below. The log shows the control byte as an escape on a line of its
  // own.
  nginx.WriteFile("hello.txt", "hello, intercept\n\x01");
  const Outcome outcome = RunExample(QUILL_EXAMPLE_LOG_INTERCEPT, {nginx.Url("/hello.txt")});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  for (const char* line : {"-- connected\n", "> GET /hello.txt HTTP/1.1\n", "< HTTP/1.1 200 OK\n",
                           "< Content-Length: 18\n", "< hello, intercept\n", "< \\x01\n",
                           "-- disconnected\n"}) {
    EXPECT_TRUE(Contains(outcome.output, line)) << line << " missing in\n" << outcome.output;
  }
  // The first and last occurrence being the same means exactly one. The loop above has already
  // shown that there is at least one, since two failed searches would compare equal too.
  EXPECT_EQ(outcome.output.find("-- disconnected"), outcome.output.rfind("-- disconnected"))
      << "one connection, one disconnect:\n" << outcome.output;
}

// A listener whose accept queue is full (backlog 0 and one connection already queued): the kernel
// drops further handshakes, so a connect to it hangs until its time-out.
class HangingListener {
 public:
  HangingListener() {
    // The port is left at zero so that the kernel picks a free one. getsockname then writes the
    // chosen port into the same structure, which the connect below uses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Any failed step leaves `filled_` false, and the test checks that before it relies on the
      // listener.
      return;
    }
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this handshake without an accept call, so the connection sits in the
    // queue and takes its one place. The socket must stay open as long as the listener is in use.
    filled_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~HangingListener() {
    // A descriptor of -1 was never opened, as happens to the filler when the constructor returns
    // early.
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  // A copy would close the same descriptors a second time, by when they could belong to something
  // else.
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;
  bool Filled() const { return filled_; }
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  bool filled_ = false;
};

TEST(ExamplesTest, TimeoutsEndWithTheirOwnErrors) {
  HangingListener hanging;
  // Without a full queue the connect would succeed and the example would meet a different
  // time-out, so the test stops here.
  ASSERT_TRUE(hanging.Filled());
  // Accepts the connection and the request but gives no answer, which moves the time-out from the
  // connect to the read.
  TestServer silent(TestServer::Silent());
  const std::string hangingUrl = "http://127.0.0.1:" + std::to_string(hanging.Port()) + "/";
  const Outcome outcome = RunExample(QUILL_EXAMPLE_TIMEOUTS, {hangingUrl, silent.Url("/slow")});
  // Both time-outs are what this example sets out to show, so meeting them counts as success.
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "connect: EIdConnectTimeout \"Connect timed out.\" after"))
      << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "read: EIdReadTimeout \"Read timed out.\" after"))
      << outcome.output;
  EXPECT_EQ(silent.Requests().size(), 1u) << "the request went out before the read timed out";
}

// ---------------------------------------------------------------------------------------------
// The value API's programs

TEST(ExamplesTest, SessionGetPrintsTheReplyAndAnErrorStatusIsNoCrash) {
  NginxServer nginx;
  nginx.WriteFile("page.txt", "a page\n");
  const Outcome ok = RunExample(QUILL_EXAMPLE_SESSION_GET, {nginx.Url("/page.txt")});
  ASSERT_EQ(ok.exitCode, 0) << ok.output;
  // The whole output is compared, so any extra line fails the test.
  EXPECT_EQ(ok.output, "200 OK\na page\n");
  // An error status is still a reply: the status line is printed in the same form as for a
  // success, and only the exit code differs.
  const Outcome missing = RunExample(QUILL_EXAMPLE_SESSION_GET, {nginx.Url("/missing")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(missing.output.starts_with("404 Not Found\n")) << missing.output;
  // Here no reply exists at all, so the example has to report the exception, with the host and
  // port that refused.
  const quill::test::RefusingPort refused;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused.Port()) + "/";
  const Outcome failed = RunExample(QUILL_EXAMPLE_SESSION_GET, {refusedUrl});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(Contains(failed.output, "EIdConnectionRefused: Socket Error # 10061\r\nConnection refused. (host 127.0.0.1, port " +
                                          std::to_string(refused.Port()) + ")"))
      << failed.output;
}

TEST(ExamplesTest, SessionJsonPostSendsTheDocumentWithItsType) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    // The server does the checking. It returns the id only when both the type and the exact
    // document arrived, so the output compared below also proves what was sent.
    const bool json = Contains(request, "\r\nContent-Type: application/json\r\n") &&
                      request.ends_with("\r\n\r\n{\"name\": \"Quill\", \"language\": \"C++20\"}");
    return Ok(json ? "{\"id\": 7}" : "{}", {"Content-Type: application/json"});
  }));
  const Outcome outcome = RunExample(QUILL_EXAMPLE_SESSION_JSON_POST, {server.Url("/items")});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "200 application/json\n{\"id\": 7}\n");
  EXPECT_TRUE(Contains(server.Requests().at(0), "\r\nAccept: application/json\r\n"));
}

TEST(ExamplesTest, SessionDownloadSavesWithProgressAndCancelsAtItsLimit) {
  NginxServer nginx;
  // 8 MiB is 8388608 bytes, the total in the progress lines below.
  constexpr uint64_t kSize = 8 * 1024 * 1024;
  const uint64_t digest = nginx.WriteLargeFile("big.bin", kSize);
  ScratchFolder scratch;
  const fs::path target = scratch.Path() / "big.bin";
  const Outcome whole = RunExample(QUILL_EXAMPLE_SESSION_DOWNLOAD, {nginx.Url("/big.bin"), target.string()});
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  EXPECT_EQ(quill::test::FileDigest(target.string()), digest);
  EXPECT_TRUE(Contains(whole.output, "progress:  50%")) << whole.output;
  EXPECT_TRUE(Contains(whole.output, "progress: 100% (8388608 of 8388608 bytes)")) << whole.output;
  EXPECT_TRUE(Contains(whole.output, "200 OK: 8388608 bytes")) << whole.output;

  // The third argument is the limit at which the example cancels. 1000000 of 8388608 bytes is
  // about 12 percent, so a line with 100% would mean that the download ran on to its end.
  const fs::path cut = scratch.Path() / "cut.bin";
  const Outcome cancelled =
      RunExample(QUILL_EXAMPLE_SESSION_DOWNLOAD, {nginx.Url("/big.bin"), cut.string(), "1000000"});
  EXPECT_EQ(cancelled.exitCode, 1) << cancelled.output;
  EXPECT_TRUE(Contains(cancelled.output, "cancelled: Operation cancelled.")) << cancelled.output;
  EXPECT_FALSE(Contains(cancelled.output, "progress: 100%")) << cancelled.output;

  // A fresh name, so that a file found there afterwards could only come from this run.
  const fs::path none = scratch.Path() / "none.bin";
  const Outcome missing = RunExample(QUILL_EXAMPLE_SESSION_DOWNLOAD, {nginx.Url("/missing.bin"), none.string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(Contains(missing.output, "404 Not Found")) << missing.output;
  EXPECT_FALSE(fs::exists(none)) << "an error status makes no file";
}

TEST(ExamplesTest, SessionThreadsRunEightClientsAtOnce) {
  NginxServer nginx;
  nginx.WriteFile("small.txt", "small\n");
  // The argument is the number of requests for each client: 8 clients with 25 each make the 200
  // expected below.
  const Outcome outcome = RunExample(QUILL_EXAMPLE_SESSION_THREADS, {nginx.Url("/small.txt"), "25"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "200 succeeded, 0 failed\n");
}

TEST(ExamplesTest, SessionHttpsProvesItsIdentityToAServerThatAsks) {
  quill::test::TestCertificates certificates;
  const auto server = certificates.Issue("server");
  // The client certificate comes from the same authority as the server's, which lets one CA file
  // serve both sides. It names no host, since it identifies a client.
  const auto client = certificates.Issue("client", {.commonName = "quill client", .dnsNames = {}});
  NginxServer::Options options;
  options.tlsCertFile = server.certFile;
  options.tlsKeyFile = server.keyFile;
  // Makes nginx ask for a client certificate and accept only one that leads back to the test
  // authority.
  options.serverConfig = "ssl_client_certificate " + certificates.CaFile() + ";\nssl_verify_client on;\n";
  NginxServer nginx(options);
  nginx.WriteFile("secret.txt", "for known clients\n");
  const Outcome known = RunExample(QUILL_EXAMPLE_SESSION_HTTPS, {nginx.Url("/secret.txt"), certificates.CaFile(),
                                                                 client.certFile, client.keyFile});
  ASSERT_EQ(known.exitCode, 0) << known.output;
  EXPECT_EQ(known.output, "200 OK\nfor known clients\n");
  // Without a certificate nginx answers 400; an authority that is not trusted fails the handshake.
  const auto stranger = certificates.Issue("stranger", {.commonName = "stranger", .dnsNames = {}, .selfSigned = true});
  // The CA file is the same as before, so the example still accepts the server, and only the
  // client's identity can cause the refusal.
  const Outcome refused = RunExample(QUILL_EXAMPLE_SESSION_HTTPS, {nginx.Url("/secret.txt"), certificates.CaFile(),
                                                                   stranger.certFile, stranger.keyFile});
  // Any code but 0 will do, because the refusal may arrive as an error status or as a failed
  // handshake.
  EXPECT_NE(refused.exitCode, 0) << refused.output;
  EXPECT_FALSE(Contains(refused.output, "for known clients")) << refused.output;
}

TEST(ExamplesTest, SessionPutStreamsTheFileWithProgress) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    // Counts the body alone: the total less the headers and the 4 bytes of the blank line. With
    // 100 bytes of headers, 3145832 - 100 - 4 gives 3145728, which is 3 MiB.
    return TestServer::Response("HTTP/1.1 201 Created", {}, "stored " + std::to_string(request.size() - request.find("\r\n\r\n") - 4));
  }));
  ScratchFolder scratch;
  const fs::path file = scratch.Path() / "upload.bin";
  std::ofstream(file, std::ios::binary) << std::string(3 * 1024 * 1024, 'u');
  const Outcome outcome = RunExample(QUILL_EXAMPLE_SESSION_PUT, {server.Url("/store/upload.bin"), file.string()});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "sent: 100%\n")) << outcome.output;
  EXPECT_TRUE(Contains(outcome.output, "201 Created\nstored 3145728")) << outcome.output;
  EXPECT_TRUE(server.Requests().at(0).starts_with("PUT /store/upload.bin HTTP/1.1\r\n"));
}

TEST(ExamplesTest, SessionErrorsTellEveryFailureApart) {
  // Each address below provokes one kind of failure, and the example receives them in the fixed
  // order of its arguments.
  const quill::test::RefusingPort refused;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused.Port()) + "/";
  TestServer silent(TestServer::Silent());
  // Every answer points to /loop again, so the chain ends only when the client's own limit stops
  // it.
  TestServer loop(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 302 Found", {"Location: /loop"}, "");
  }));
  // Promises 50 bytes but sends 4, so the client has to notice that the body was cut off.
  TestServer cut(TestServer::Replies({"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhalf"}));
  TestServer missing(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 404 Not Found", {}, "no");
  }));
  // No lookup can succeed: a DNS label may have at most 63 characters, this one has 70, and the
  // .invalid domain is reserved for names that do not exist.
  const std::string unknown = "http://" + std::string(70, 'q') + ".invalid/";
  const Outcome outcome = RunExample(QUILL_EXAMPLE_SESSION_ERRORS, {refusedUrl, unknown, silent.Url("/"), loop.Url("/"),
                                                                    cut.Url("/"), missing.Url("/")});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  // The plain literals are wrapped in std::string because all elements of the braced list must
  // have one type for the loop to deduce it.
  for (const std::string& line :
       {"refused: Socket Error # 10061\r\nConnection refused. (host 127.0.0.1, port " + std::to_string(refused.Port()) + ")\n",
        "no such host: " + std::string(70, 'q') + ".invalid\n", std::string("read timed out: Read timed out.\n"),
        "too many redirects: HTTP/1.1 302 Found (too many redirects: 6, last from host 127.0.0.1, port " +
            std::to_string(loop.Port()) + ")\n",
        std::string("cut off: Connection Closed Gracefully.\n"), std::string("status 404 Not Found\n")}) {
    EXPECT_TRUE(Contains(outcome.output, line)) << line << " missing in\n" << outcome.output;
  }
}

TEST(ExamplesTest, SessionCookiesCarryTheLoginToTheAccount) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    // The login needs no cookie and hands one out. The account page is served only to a request
    // that brings it back.
    if (request.starts_with("GET /login ")) return Ok("in", {"Set-Cookie: session=s3cr3t; Path=/; HttpOnly"});
    if (Contains(request, "\r\nCookie: session=s3cr3t\r\n")) return Ok("welcome back");
    return TestServer::Response("HTTP/1.1 403 Forbidden", {}, "who are you?");
  }));
  const Outcome outcome = RunExample(QUILL_EXAMPLE_SESSION_COOKIES, {"http://127.0.0.1:" + std::to_string(server.Port())});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "account: 200 OK\nwelcome back\n");
}

TEST(ExamplesTest, SessionBasicAuthSendsTheHeaderAndTheCredentials) {
  NginxServer nginx;
  nginx.WriteFile("private/report.txt", "the report\n");
  const Outcome outcome = RunExample(QUILL_EXAMPLE_SESSION_BASIC_AUTH, {nginx.Url("/private/report.txt"), "quill", "secret"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "200 OK\nthe report\n");
  // Same page and user with another password: the 401 shows that the page is protected, and so
  // that the success above came from the credentials.
  const Outcome wrong = RunExample(QUILL_EXAMPLE_SESSION_BASIC_AUTH, {nginx.Url("/private/report.txt"), "quill", "nope"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_TRUE(wrong.output.starts_with("401 Unauthorized\n")) << wrong.output;
}

TEST(ExamplesTest, ReadmeExampleFetchesAPage) {
  NginxServer nginx;
  nginx.WriteFile("index.html", "<p>hello from nginx</p>\n");
  const Outcome outcome = RunExample(QUILL_README_EXAMPLE, {nginx.Url("/index.html")});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "200 OK\n<p>hello from nginx</p>\n");
  // A failure is caught and printed, never an end in terminate.
  const quill::test::RefusingPort refused;
  const Outcome failed =
      RunExample(QUILL_README_EXAMPLE, {"http://127.0.0.1:" + std::to_string(refused.Port()) + "/"});
  // An uncaught exception would abort the program, which RunExample reports as 134, so exit code 1
  // shows that the example handled the failure itself.
  EXPECT_EQ(failed.exitCode, 1) << failed.output;
  EXPECT_TRUE(Contains(failed.output, "EIdConnectionRefused: Socket Error # 10061")) << failed.output;
}

}  // namespace
