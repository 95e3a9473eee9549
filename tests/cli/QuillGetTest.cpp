// The quill-get program itself, run as a child process: exit codes, where messages go, the name
// it picks in the working directory, and the progress bar on a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/ProxyDaemon.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TlsFront.h"

namespace {

namespace fs = std::filesystem;
using quill::test::TestConnection;
using quill::test::TestServer;

const std::string kProgram = std::string(QUILL_BINARY_DIR) + "/cli/quill-get";

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs quill-get with `args` in `folder`; stderr goes to a pseudo-terminal when `terminal` is
// set. The child is killed after 30 seconds, so a hang fails the test instead of blocking it.
// With `closedStdout` the reader of its stdout is gone before it writes.
Outcome RunProgram(const std::vector<std::string>& args, const fs::path& folder, bool terminal = false,
                   long fileSizeLimit = -1, const std::string& input = "", bool closedStdout = false) {
  int inPipe[2] = {-1, -1};  // standard input when `input` is given, else /dev/null
  if (!input.empty() && ::pipe2(inPipe, O_CLOEXEC) != 0) return {};
  int outPipe[2];
  int errFds[2];  // [0] is read by the test, [1] is the child's stderr
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {};
  if (terminal) {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 24;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return {};
    errFds[0] = master;
    errFds[1] = slave;
  } else if (::pipe2(errFds, O_CLOEXEC) != 0) {
    return {};
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errFds[1], STDERR_FILENO);
    if (inPipe[0] >= 0) {
      ::dup2(inPipe[0], STDIN_FILENO);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, STDIN_FILENO);
    }
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    if (fileSizeLimit >= 0) {
      // Writes past the limit fail with EFBIG (the signal that would kill the writer is ignored,
      // and the ignoring is inherited across exec): a full disk, for one process.
      rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_IGN);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(kProgram.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errFds[1]);
  if (inPipe[0] >= 0) {
    // A list of URLs fits the pipe's buffer; the close is its end.
    ::close(inPipe[0]);
    (void)!::write(inPipe[1], input.data(), input.size());
    ::close(inPipe[1]);
  }
  if (closedStdout) {
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
  int open = closedStdout ? 1 : 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of file (or EIO once the terminal's last writer has gone).
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

class QuillGet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-get-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(QuillGet, ExitCodesTellFailuresApart) {
  TestServer server(
      TestServer::Replies({TestServer::Response("HTTP/1.1 404 Not Found", {}, "<h1>gone</h1>")}));
  const quill::test::RefusingPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/x";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {.name = "no URL", .args = {}, .exitCode = 2, .message = "no URL given"},
      {.name = "bad option", .args = {"--bogus", "http://h/"}, .exitCode = 2, .message = "unknown option"},
      {.name = "not http", .args = {"ftp://h/file"}, .exitCode = 2, .message = "only http"},
      {.name = "not a URL", .args = {"http:///no-host"}, .exitCode = 2, .message = "is not an http URL"},
      {.name = "refused", .args = {refused}, .exitCode = 4, .message = "connection refused (127.0.0.1:"},
      {.name = "HTTP error", .args = {server.Url("/missing.bin")}, .exitCode = 8, .message = "404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = RunProgram(c.args, dir_);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    // Messages go to stderr; stdout stays clean for scripts.
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
  // The error body went nowhere, and no empty .part stays behind.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(QuillGet, VersionAndHelpGoToStdout) {
  Outcome version = RunProgram({"-V"}, dir_);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("quill-get ", 0), 0u) << version.out;
  Outcome help = RunProgram({"--help"}, dir_);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--max-redirects"), std::string::npos);
}

TEST_F(QuillGet, NamesTheFileAfterTheUrlInTheWorkingDirectory) {
  TestServer server(TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, "0123456789")}));
  Outcome outcome = RunProgram({server.Url("/dir/report%202024.txt?download=1")}, dir_);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(Read(dir_ / "report 2024.txt"), "0123456789");
  // Without a terminal: the summary line alone, no progress redraws.
  EXPECT_EQ(outcome.err.find('\r'), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.rfind("'report 2024.txt' saved [10/10]", 0), 0u) << outcome.err;
}

// "localhost" served on ::1 alone: the name's IPv6 address is tried beside its IPv4 one.
TEST_F(QuillGet, ReachesLocalhostServedOnIPv6Alone) {
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(
        TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, "six")}),
        TestServer::Family::IPv6);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  const std::string url = "http://localhost:" + std::to_string(server->Port()) + "/v6.txt";
  Outcome outcome = RunProgram({"-q", "-o", "v6.txt", url}, dir_);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(Read(dir_ / "v6.txt"), "six");
}

TEST_F(QuillGet, QuietPrintsNothingOnSuccess) {
  TestServer server(TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, "abc")}));
  Outcome outcome = RunProgram({"-q", "-o", "x.bin", server.Url("/whatever")}, dir_);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(Read(dir_ / "x.bin"), "abc");
}

TEST_F(QuillGet, OutputsThatAreNotRegularFilesAreWrittenInPlace) {
  const std::string body(300000, 'z');
  TestServer server(TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, body),
                                         TestServer::Response("HTTP/1.1 200 OK", {}, "to stdout")}));

  // A pipe (as /dev/null is a device): a .part file renamed over it would replace it.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string drained;
  std::thread reader([&] {
    // Opened without waiting for the writer; reads until the writer has gone, for 30 s at most.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool writerSeen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        drained.append(buffer, static_cast<std::size_t>(n));
        writerSeen = true;
      } else if (n == 0 && writerSeen) {
        break;
      }
    }
    if (fd >= 0) ::close(fd);
  });
  Outcome outcome = RunProgram({"-o", fifo.string(), server.Url("/x")}, dir_);
  reader.join();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(drained.size(), body.size());
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_FALSE(fs::exists(dir_ / "pipe.part"));
  // It cannot be resumed.
  EXPECT_EQ(RunProgram({"-c", "-o", fifo.string(), server.Url("/x")}, dir_).exitCode, 2);

  Outcome out = RunProgram({"-o", "-", server.Url("/y")}, dir_);
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out, "to stdout");
  EXPECT_NE(out.err.find("saved [9/9]"), std::string::npos) << out.err;
}

TEST_F(QuillGet, StandardOutputWithoutAReaderIsAWriteError) {
  // Well past the pipe's buffer, so the write meets the closed end.
  const std::string body(1 << 20, 'p');
  TestServer server(TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, body)}));
  Outcome outcome = RunProgram({"-o", "-", server.Url("/p.bin")}, dir_, false, -1, "", true);
  // The local-file exit code, not a death by SIGPIPE.
  EXPECT_EQ(outcome.exitCode, 3) << outcome.err;
  EXPECT_NE(outcome.err.find("write error: Broken pipe"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("retrying"), std::string::npos) << outcome.err;
}

// Sets an environment variable for the children started in one test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

TEST_F(QuillGet, RetriesACutTransferAndSaysWhy) {
  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  TestServer server([&](TestConnection& connection) {
    const std::string request = connection.ReadRequest();
    if (connection.Index() < 2) {
      // 50000 bytes an attempt, then a reset.
      connection.Send(
          connection.Index() == 0
              ? TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 200000", "ETag: \"t\""}, "", false)
              : TestServer::Response(
                    "HTTP/1.1 206 Partial Content",
                    {"Content-Length: 150000", "ETag: \"t\"", "Content-Range: bytes 50000-199999/200000"}, "",
                    false));
      connection.Send(body.substr(static_cast<std::size_t>(connection.Index()) * 50000, 50000));
      connection.Reset();
      return;
    }
    connection.Send(TestServer::Response("HTTP/1.1 206 Partial Content",
                                         {"Content-Range: bytes 100000-199999/200000"}, body.substr(100000)));
    connection.ShutdownWrite();
    connection.WaitForPeerClose(2000);
  });
  // The suite's hook makes the waits 5 ms long instead of 1 s, 2 s.
  ScopedVariable unit("QUILL_GET_RETRY_UNIT_MS", "5");
  Outcome outcome = RunProgram({"-o", "r.bin", server.Url("/r.bin")}, dir_);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(Read(dir_ / "r.bin"), body);
  EXPECT_NE(outcome.err.find("retrying in 5 ms (attempt 2 of 5)"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("retrying in 10 ms (attempt 3 of 5)"), std::string::npos) << outcome.err;
  // Standard output cannot be rewound: the retry asks for the rest and appends it.
  TestServer piped([&](TestConnection& connection) {
    const std::string request = connection.ReadRequest();
    if (connection.Index() == 0) {
      connection.Send(TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 200000"}, "", false));
      connection.Send(body.substr(0, 50000));
      connection.Reset();
      return;
    }
    connection.Send(request.find("\r\nRange: bytes=50000-\r\n") == std::string::npos
                        ? TestServer::Response("HTTP/1.1 400 Bad Request", {}, "")
                        : TestServer::Response("HTTP/1.1 206 Partial Content",
                                               {"Content-Range: bytes 50000-199999/200000"},
                                               body.substr(50000)));
    connection.ShutdownWrite();
    connection.WaitForPeerClose(2000);
  });
  Outcome out = RunProgram({"-o", "-", piped.Url("/r.bin")}, dir_);
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_TRUE(out.out == body) << out.out.size();
  EXPECT_NE(out.err.find("retrying"), std::string::npos) << out.err;

  // --tries 1: the first cut ends the run, and the .part keeps what came.
  fs::remove(dir_ / "r.bin");
  TestServer once([&](TestConnection& connection) {
    connection.ReadRequest();
    connection.Send(TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 200000"}, "", false));
    connection.Send(body.substr(0, 50000));
    connection.Reset();
  });
  Outcome single = RunProgram({"--tries", "1", "-o", "r.bin", once.Url("/r.bin")}, dir_);
  EXPECT_EQ(single.exitCode, 4) << single.err;
  EXPECT_EQ(single.err.find("retrying"), std::string::npos) << single.err;
  EXPECT_EQ(fs::file_size(dir_ / "r.bin.part"), 50000u);
}

TEST_F(QuillGet, TakesItsProxyFromTheEnvironment) {
  if (!quill::cli::test::ProxyDaemon::Available(quill::cli::test::ProxyDaemon::Kind::kHttp)) {
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  quill::test::NginxServer nginx;
  nginx.WriteFile("env.txt", "through the proxy");
  quill::cli::test::ProxyDaemon proxy(quill::cli::test::ProxyDaemon::Kind::kHttp);
  {
    ScopedVariable variable("http_proxy", "http://" + proxy.Address());
    Outcome outcome = RunProgram({nginx.Url("/env.txt")}, dir_);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(Read(dir_ / "env.txt"), "through the proxy");
    EXPECT_NE(proxy.Log().find("GET " + nginx.Url("/env.txt")), std::string::npos) << proxy.Log();
    // no_proxy sends the host past it.
    ScopedVariable bypass("no_proxy", "127.0.0.1");
    const std::size_t logged = proxy.Log().size();
    Outcome direct = RunProgram({"-o", "direct.txt", nginx.Url("/env.txt")}, dir_);
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_EQ(proxy.Log().find("env.txt", logged), std::string::npos) << proxy.Log();
  }
  // A proxy variable that cannot be used stops the run instead of going direct.
  ScopedVariable broken("http_proxy", "ftp://" + proxy.Address());
  Outcome refused = RunProgram({"-o", "no.txt", nginx.Url("/env.txt")}, dir_);
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "no.txt"));
}

TEST_F(QuillGet, AFileThatCannotBeWrittenFailsTheDownload) {
  const std::string body(3000000, 'w');
  TestServer server(TestServer::Replies({TestServer::Response("HTTP/1.1 200 OK", {}, body)}));
  Outcome outcome = RunProgram({"-o", "full.bin", server.Url("/full.bin")}, dir_, false, 1000000);
  EXPECT_EQ(outcome.exitCode, 3) << outcome.err;
  EXPECT_NE(outcome.err.find("File too large"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("saved"), std::string::npos) << outcome.err;
  EXPECT_FALSE(fs::exists(dir_ / "full.bin"));
  // What did fit stays for a resume.
  ASSERT_TRUE(fs::exists(dir_ / "full.bin.part"));
  EXPECT_LE(fs::file_size(dir_ / "full.bin.part"), 1000000u);
  EXPECT_EQ(Read(dir_ / "full.bin.part"), body.substr(0, fs::file_size(dir_ / "full.bin.part")));
}

TEST_F(QuillGet, DrawsAProgressBarOnATerminal) {
  // 2 MB in 64 KiB blocks, 20 ms apart: about 0.6 s, enough for several redraws.
  const std::string body(2000000, 'q');
  TestServer server([&](TestConnection& connection) {
    connection.ReadRequest();
    connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, body), 64 * 1024, 20);
    connection.ShutdownWrite();
    connection.WaitForPeerClose(5000);
  });
  Outcome outcome = RunProgram({"-o", "p.bin", server.Url("/p.bin")}, dir_, true);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(fs::file_size(dir_ / "p.bin"), body.size());
  // Redrawn in place, ending at 100 % with a line end, then the summary.
  EXPECT_GE(std::count(outcome.err.begin(), outcome.err.end(), '\r'), 3) << outcome.err;
  EXPECT_NE(outcome.err.find("100% ["), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("1.9 MiB / 1.9 MiB"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("'p.bin' saved [2000000/2000000]"), std::string::npos) << outcome.err;
  // Never wider than the terminal (100 columns, one kept free).
  std::string line;
  for (char c : outcome.err) {
    if (c == '\r' || c == '\n') {
      EXPECT_LE(line.size(), 99u) << line;
      line.clear();
    } else {
      line.push_back(c);
    }
  }
}

// Several URLs, some from standard input, four at a time: every good one is saved byte-exact, the
// failing one is summarised, and the exit code is its.
TEST_F(QuillGet, ParallelDownloadsWithAFailingUrl) {
  quill::test::NginxServer nginx;
  std::vector<uint64_t> digests;
  for (int i = 0; i < 5; ++i) {
    digests.push_back(
        nginx.WriteLargeFile("p" + std::to_string(i) + ".bin", 200000 + static_cast<uint64_t>(i)));
  }
  const std::string list = "# from stdin\n" + nginx.Url("/p2.bin") + "\n" + nginx.Url("/nothing.bin") +
                           "\n\n" + nginx.Url("/p3.bin") + "\r\n" + nginx.Url("/p4.bin") + "\n";
  Outcome outcome =
      RunProgram({"-j", "4", nginx.Url("/p0.bin"), nginx.Url("/p1.bin"), "-i", "-"}, dir_, false, -1, list);
  EXPECT_EQ(outcome.exitCode, 8) << outcome.err;
  for (int i = 0; i < 5; ++i) {
    const fs::path file = dir_ / ("p" + std::to_string(i) + ".bin");
    ASSERT_TRUE(fs::exists(file)) << outcome.err;
    EXPECT_EQ(quill::test::FileDigest(file.string()), digests[static_cast<std::size_t>(i)]);
  }
  EXPECT_FALSE(fs::exists(dir_ / "nothing.bin"));
  EXPECT_NE(outcome.err.find("quill-get: 1 of 6 downloads failed:\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("[4/6] " + nginx.Url("/nothing.bin")), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

TEST_F(QuillGet, ParallelTransfersEachHaveALineOnATerminal) {
  // Two slow transfers at once: while both run, the block shows a line for each and the counts,
  // redrawn in place from the block's first line.
  const std::string body(1000000, 'z');
  TestServer server([&](TestConnection& connection) {
    connection.ReadRequest();
    connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, body), 50000, 30);
    connection.ShutdownWrite();
    connection.WaitForPeerClose(5000);
  });
  Outcome outcome = RunProgram({"-j", "2", server.Url("/left.bin"), server.Url("/right.bin")}, dir_, true);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(fs::file_size(dir_ / "left.bin"), body.size());
  EXPECT_EQ(fs::file_size(dir_ / "right.bin"), body.size());
  EXPECT_NE(outcome.err.find("[0/2 done] 2 running"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("\r\033[2A\033[J"), std::string::npos) << outcome.err;
  const auto left = outcome.err.find("left.bin ");
  ASSERT_NE(left, std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("% [", left), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("right.bin "), std::string::npos) << outcome.err;
  // The run's last words stand below the block, which is gone (the terminal ends lines in CR LF).
  const std::string tail = "\033[Jquill-get: all 2 downloads saved\r\n";
  ASSERT_GE(outcome.err.size(), tail.size());
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - tail.size()), tail) << outcome.err;
}

TEST_F(QuillGet, HeadsOfSeveralUrlsAtOnceStayWhole) {
  quill::test::NginxServer nginx;
  std::vector<std::string> args = {"-I", "-j", "4"};
  for (int i = 0; i < 8; ++i) {
    nginx.WriteFile("h" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(100 + i), 'h'));
    args.push_back(nginx.Url("/h" + std::to_string(i) + ".txt"));
  }
  Outcome outcome = RunProgram(args, dir_);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // Each head is whole: its status line, its lines, its empty line, never another's lines inside.
  std::istringstream heads(outcome.out);
  std::string line;
  int statusLines = 0;
  bool inHead = false;
  while (std::getline(heads, line)) {
    if (line.rfind("HTTP/1.1 200", 0) == 0) {
      EXPECT_FALSE(inHead) << outcome.out;
      inHead = true;
      ++statusLines;
    } else if (line == "\r") {
      inHead = false;
    }
  }
  EXPECT_EQ(statusLines, 8) << outcome.out;
  EXPECT_NE(outcome.err.find("all 8 answered"), std::string::npos) << outcome.err;
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(QuillGet, AnEmptyListIsAUsageError) {
  Outcome outcome = RunProgram({"-i", "-"}, dir_, false, -1, "# nothing\n");
  EXPECT_EQ(outcome.exitCode, 2);
  EXPECT_NE(outcome.err.find("no URL in '-'"), std::string::npos) << outcome.err;
  Outcome missing = RunProgram({"-i", "no-such-list"}, dir_);
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("cannot read 'no-such-list'"), std::string::npos) << missing.err;
}

// A segmented download killed mid-way (SIGKILL: nothing is tidied up) and continued with -c: the
// state beside the .part lets each range go on, and the file is byte-exact.
TEST_F(QuillGet, ASplitDownloadKilledMidwayIsContinued) {
  quill::test::NginxServer::Options options;
  options.serverConfig = "location /slow/ { limit_rate 512k; }";
  quill::test::NginxServer nginx(options);
  const uint64_t size = 8u << 20;
  const uint64_t digest = nginx.WriteLargeFile("slow/k.bin", size);

  const pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::execl(kProgram.c_str(), kProgram.c_str(), "-s", "4", nginx.Url("/slow/k.bin").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed once the state has recorded bytes in every range (about a second in, of four).
  const fs::path state = dir_ / "k.bin.part.segments";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool everyRangeStarted = false;
  while (!everyRangeStarted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream lines(Read(state));
    std::string line;
    int started = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("range ", 0) == 0 && line.substr(line.rfind(' ') + 1) != "0") ++started;
    }
    everyRangeStarted = started == 4;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(everyRangeStarted) << Read(state);
  ASSERT_TRUE(fs::exists(dir_ / "k.bin.part"));
  EXPECT_FALSE(fs::exists(dir_ / "k.bin"));

  Outcome outcome = RunProgram({"-c", nginx.Url("/slow/k.bin")}, dir_);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(quill::test::FileDigest((dir_ / "k.bin").string()), digest);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_NE(outcome.err.find("bytes already there"), std::string::npos) << outcome.err;
  // The second run asked for less than the whole file: the ranges went on, none started over.
  int64_t second = 0;
  std::istringstream log(nginx.AccessLog());
  std::string line;
  int gets = 0;
  while (std::getline(log, line)) {
    if (line.find("\"GET /slow/k.bin") == std::string::npos) continue;
    if (++gets > 4) second += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(gets, 8) << nginx.AccessLog();
  EXPECT_GT(second, 0);
  EXPECT_LT(second, static_cast<int64_t>(size) - (1 << 20)) << nginx.AccessLog();
}

// https: certificates checked by default, --cacert, --capath, -k with its warning, the exit code
// of a failed check, and redirects between http and https.
TEST_F(QuillGet, HttpsDownloadsCheckCertificatesAsTheOptionsSay) {
  quill::test::TestCertificates certs;
  const quill::test::TestCertificates::Issued cert = certs.Issue("localhost");
  const std::string redirect = "location = /go { return 302 $arg_to; }";
  quill::test::NginxServer secure(
      {.serverConfig = redirect, .tlsCertFile = cert.certFile, .tlsKeyFile = cert.keyFile});
  quill::test::NginxServer plain({.serverConfig = redirect});
  const std::string body(100000, 's');
  secure.WriteFile("/s.bin", body);
  plain.WriteFile("/p.txt", "plain text");
  const std::string url = secure.Url("/s.bin");
  const std::string byAddress = "https://127.0.0.1:" + std::to_string(secure.Port()) + "/s.bin";
  const std::string ca = certs.CaFile();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string file;      // what -o's file holds afterwards; empty: it does not exist
    std::string err{};     // a part of stderr
    bool warning = false;  // the --insecure warning is on stderr
  };
  const Case cases[] = {
      {.name = "--cacert", .args = {"--cacert", ca, "-o", "a.bin", url}, .exitCode = 0, .file = body},
      {.name = "--capath",
       .args = {"--capath", certs.CaFolder(), "-o", "b.bin", url},
       .exitCode = 0,
       .file = body},
      {.name = "a --cacert that cannot be read",
       .args = {"--cacert", certs.Folder() + "/missing.pem", "-o", "m.bin", url},
       .exitCode = 5,
       .file = "",
       .err = "TLS: cannot use the CA file '" + certs.Folder() + "/missing.pem': No such file or directory"},
      {.name = "a --capath that cannot be read",
       .args = {"--capath", certs.Folder() + "/missing", "-o", "n.bin", url},
       .exitCode = 5,
       .file = "",
       .err = "TLS: cannot use the CA folder '" + certs.Folder() + "/missing': No such file or directory"},
      {.name = "untrusted",
       .args = {"-o", "c.bin", url},
       .exitCode = 5,
       .file = "",
       .err = "TLS: certificate verify failed for localhost: unable to get local issuer certificate"},
      {.name = "an IP literal the certificate does not name",
       .args = {"--cacert", ca, "-o", "d.bin", byAddress},
       .exitCode = 5,
       .file = "",
       .err = "TLS: certificate verify failed for 127.0.0.1: IP address mismatch"},
      {.name = "--insecure", .args = {"--insecure", "-o", "e.bin", url}, .exitCode = 0, .file = body, .warning = true},
      {.name = "--insecure",
       .args = {"--insecure", "-o", "f.bin", byAddress},
       .exitCode = 0,
       .file = body,
       .warning = true},
      {.name = "http to https",
       .args = {"--cacert", ca, "-o", "g.bin", plain.Url("/go?to=" + url)},
       .exitCode = 0,
       .file = body},
      {.name = "https to http",
       .args = {"--cacert", ca, "-o", "h.txt", secure.Url("/go?to=" + plain.Url("/p.txt"))},
       .exitCode = 0,
       .file = "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunProgram(c.args, dir_);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    const fs::path file = dir_ / c.args[c.args.size() - 2];
    if (c.file.empty()) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(Read(file), c.file);
    }
    if (!c.err.empty()) {
      EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(outcome.err.find("warning: --insecure") != std::string::npos, c.warning) << outcome.err;
  }
}

// One nginx port on 127.0.0.1 and [::1] whose certificate names localhost and 127.0.0.1 but not
// ::1, and a redirect from the one to the other: the TLS session made with 127.0.0.1 never carries
// [::1] past its check, directly, through an http proxy's CONNECT or through SOCKS 5.
TEST_F(QuillGet, AnHttpsRedirectToAnAddressTheCertificateDoesNotNameFailsOnEveryRoute) {
  using quill::cli::test::ProxyDaemon;
  quill::test::TestCertificates certs;
  const quill::test::TestCertificates::Issued cert =
      certs.Issue("v4", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  quill::test::NginxServer nginx({.serverConfig = "location = /r { return 302 https://[::1]:$server_port/file; }",
                                  .tlsCertFile = cert.certFile,
                                  .tlsKeyFile = cert.keyFile,
                                  .alsoIPv6 = true});
  nginx.WriteFile("/file", "the file");
  const std::string v4 = "https://127.0.0.1:" + std::to_string(nginx.Port());
  ProxyDaemon http(ProxyDaemon::Kind::kHttp);
  ProxyDaemon socks(ProxyDaemon::Kind::kSocks5);
  struct Case {
    const char* name;
    std::vector<std::string> route;
  };
  const Case cases[] = {
      {.name = "direct", .route = {}},
      {.name = "CONNECT", .route = {"--proxy", "http://" + http.Address()}},
      {.name = "SOCKS 5", .route = {"--socks5", socks.Address()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.route;
    for (const std::string& arg : {std::string("--tries"), std::string("1"), std::string("--cacert"),
                                   certs.CaFile(), std::string("-o"), std::string("r.bin")}) {
      args.push_back(arg);
    }
    // The route itself works: the address the certificate names is fetched.
    std::vector<std::string> first = args;
    first.back() = "f.bin";
    first.push_back(v4 + "/file");
    const Outcome fetched = RunProgram(first, dir_);
    EXPECT_EQ(fetched.exitCode, 0) << fetched.err;
    EXPECT_EQ(Read(dir_ / "f.bin"), "the file");
    args.push_back(v4 + "/r");
    const Outcome outcome = RunProgram(args, dir_);
    EXPECT_EQ(outcome.exitCode, 5) << outcome.err;
    EXPECT_NE(outcome.err.find("TLS: certificate verify failed for ::1: IP address mismatch"), std::string::npos)
        << outcome.err;
    EXPECT_FALSE(fs::exists(dir_ / "r.bin"));
    fs::remove(dir_ / "f.bin");
  }
  EXPECT_NE(socks.Log().find("::1"), std::string::npos) << socks.Log();
}

// An answer read until the close whose TLS stream is cut (no close_notify) is a transfer cut
// short, never a whole file; with close_notify it is whole.
TEST_F(QuillGet, AnHttpsBodyUntilTheCloseCutWithoutCloseNotifyIsNotSaved) {
  quill::test::TestCertificates certs;
  const quill::test::TestCertificates::Issued cert = certs.Issue("localhost");
  TestServer server([](TestConnection& connection) {
    connection.ReadRequest();
    connection.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it?");
    connection.Close();
  });
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "cut");
    quill::test::TlsFront front(server.Port(),
                                {.certFile = cert.certFile, .keyFile = cert.keyFile, .closeNotify = closeNotify});
    const std::string name = closeNotify ? "whole.txt" : "cut.txt";
    const Outcome outcome =
        RunProgram({"--tries", "1", "--cacert", certs.CaFile(), "-o", name, front.Url("/x")}, dir_);
    if (closeNotify) {
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
      EXPECT_EQ(Read(dir_ / name), "all of it?");
    } else {
      EXPECT_EQ(outcome.exitCode, 4) << outcome.err;
      EXPECT_NE(outcome.err.find("no close_notify"), std::string::npos) << outcome.err;
      EXPECT_FALSE(fs::exists(dir_ / name));
    }
  }
}

// One jar for the run: a cookie the first URL's answer sets goes with the second URL's request,
// and --save-cookies writes the cookies of every URL; a --load-cookies file that is not there yet
// is an empty jar, so the same file can be loaded and saved from the first run on.
TEST_F(QuillGet, CookiesAreOneJarForTheWholeRun) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    if (request.find(" /first ") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 200 OK", {"Set-Cookie: one=1; Path=/"}, "a");
    }
    if (request.find(" /second ") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 200 OK", {"Set-Cookie: two=2; Path=/"}, "b");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {}, "c");
  }));
  const std::string jar = (dir_ / "jar.txt").string();
  Outcome outcome = RunProgram({"--load-cookies", jar, "--save-cookies", jar, server.Url("/first"),
                                server.Url("/second"), server.Url("/third")},
                               dir_);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("does not exist yet"), std::string::npos) << outcome.err;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("Cookie: one=1"), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find("one=1"), std::string::npos) << requests[2];
  EXPECT_NE(requests[2].find("two=2"), std::string::npos) << requests[2];
  // The last URL set none: the jar still holds every cookie of the run.
  const std::string saved = Read(jar);
  EXPECT_NE(saved.find("\tone\t1"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\ttwo\t2"), std::string::npos) << saved;

  // The next run starts from that jar.
  Outcome again = RunProgram({"-q", "--load-cookies", jar, "-O", "again", server.Url("/third")}, dir_);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_NE(server.Requests().back().find("two=2"), std::string::npos) << server.Requests().back();
}

// --json: one line per URL on standard output as it ends, the messages staying on stderr.
TEST_F(QuillGet, JsonWritesALinePerUrl) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    if (request.find(" /gone ") != std::string::npos) return TestServer::Response("HTTP/1.1 404 Not Found", {}, "no");
    if (request.find(" /move ") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 302 Found", {"Location: /here.bin"}, "");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {}, "twelve bytes");
  }));
  Outcome outcome = RunProgram({"--json", "-t", "1", server.Url("/move"), server.Url("/gone")}, dir_);
  EXPECT_EQ(outcome.exitCode, 8) << outcome.err;
  std::istringstream lines(outcome.out);
  std::string first;
  std::string second;
  std::string third;
  ASSERT_TRUE(std::getline(lines, first)) << outcome.out;
  ASSERT_TRUE(std::getline(lines, second)) << outcome.out;
  EXPECT_FALSE(std::getline(lines, third)) << outcome.out;
  // One transfer at a time: in the order of the URLs.
  EXPECT_NE(first.find("\"url\":\"" + server.Url("/move") + "\",\"final_url\":\"" + server.Url("/here.bin") +
                       "\",\"file\":\"move\",\"status\":200,\"bytes\":12,"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("\"error\":null,\"exit_code\":0}"), std::string::npos) << first;
  EXPECT_NE(second.find("\"status\":404,\"bytes\":0,"), std::string::npos) << second;
  EXPECT_NE(second.find("\"error\":\"" + server.Url("/gone") + ": the server answered 'HTTP/1.1 404 Not Found'\","
                        "\"exit_code\":8}"),
            std::string::npos)
      << second;
  EXPECT_EQ(RunProgram({"--json", "-o", "-", server.Url("/x")}, dir_).exitCode, 2);
}

}  // namespace


namespace {

// -r from the command line: the layout options, -k, and another host only with --span-hosts -D.
TEST_F(QuillGet, CopiesASiteRecursively) {
  quill::test::NginxServer nginx;
  const std::string port = std::to_string(nginx.Port());
  const std::string far = "http://localhost:" + port + "/pub/far.html";
  nginx.WriteFile("pub/index.html", "<a href=a.html>a</a> <a href=\"" + far + "\">far</a> <a href=../up.html>up</a>");
  nginx.WriteFile("pub/a.html", "<a href=index.html>home</a>");
  nginx.WriteFile("pub/far.html", "far");
  nginx.WriteFile("up.html", "above");

  Outcome outcome =
      RunProgram({"-rnp", "-nH", "--cut-dirs=1", "-k", "-j", "4", "-P", "mirror", nginx.Url("/pub/")}, dir_);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(Read(dir_ / "mirror" / "a.html"), "<a href=index.html>home</a>");
  EXPECT_EQ(Read(dir_ / "mirror" / "index.html"),
            "<a href=a.html>a</a> <a href=\"" + far + "\">far</a> <a href=\"" + nginx.Url("/up.html") + "\">up</a>");
  EXPECT_FALSE(fs::exists(dir_ / "mirror" / "robots.txt"));  // nginx has none to save
  EXPECT_FALSE(fs::exists(dir_ / "mirror" / "far.html"));
  EXPECT_NE(outcome.err.find("2 files saved"), std::string::npos) << outcome.err;

  Outcome spanning = RunProgram({"-r", "-np", "--span-hosts", "-D", "localhost", "-k", nginx.Url("/pub/")}, dir_);
  ASSERT_EQ(spanning.exitCode, 0) << spanning.err;
  EXPECT_EQ(Read(dir_ / ("localhost:" + port) / "pub" / "far.html"), "far");
  EXPECT_EQ(Read(dir_ / ("127.0.0.1:" + port) / "pub" / "index.html"),
            "<a href=a.html>a</a> <a href=\"../../localhost%3A" + port + "/pub/far.html\">far</a> <a href=\"" +
                nginx.Url("/up.html") + "\">up</a>");
}

}  // namespace
