/*
 * Runs tinyproxy or danted as a child process for a test. The constructor writes a configuration
 * for a free loopback port and starts the program on it, moving to another port when that fails.
 * Configuration and log share one scratch folder, which lasts until the destructor has stopped the
 * process.
 */
#include "tests/cli/ProxyDaemon.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quill::cli::test {

namespace fs = std::filesystem;
using quill::test::FreeLoopbackPort;
using quill::test::MakeScratchFolder;
using quill::test::ReadWholeFile;
using quill::test::TailOf;
using quill::test::WriteWholeFile;

namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kDante = "/usr/sbin/danted";

}  // namespace

bool ProxyDaemon::Available(Kind kind) {
  return ::access(kind == Kind::kHttp ? kTinyproxy : kDante, X_OK) == 0;
}

ProxyDaemon::ProxyDaemon(Kind kind, std::string user, std::string password) : kind_(kind) {
  // Checked before the folder is made, so this throw leaves nothing behind.
  if (!Available(kind))
    throw std::runtime_error("ProxyDaemon: the proxy is not installed (scripts/setup.sh)");
  folder_ = MakeScratchFolder("quill-proxy-");
  const std::string log = folder_ + "/proxy.log";
  const std::string conf = folder_ + "/proxy.conf";

  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream config;
    if (kind == Kind::kHttp) {
      config << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log
             << "\"\nLogLevel Connect\nMaxClients 64\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
      // Without a user no credentials are asked for, even if a password was given; the SOCKS
      // branch ignores both.
      if (!user.empty()) config << "BasicAuth " << user << " " << password << "\n";
    } else {
      config << "logoutput: " << log << "\ninternal: 127.0.0.1 port = " << port_
             // ::1 as well, so a test can reach a server on [::1] through it.
             << "\nexternal: 127.0.0.1\nexternal: ::1\nsocksmethod: none\nclientmethod: none\n"
             << "user.privileged: root\nuser.unprivileged: root\n"
             << "client pass { from: 127.0.0.0/8 to: 0/0 log: connect }\n"
             << "socks pass { from: 127.0.0.0/8 to: 0/0 log: connect }\n";
    }
    WriteWholeFile(conf, config.str());

    // With -d tinyproxy stays in the foreground, so the started child is the proxy itself and not
    // a parent that exits.
    std::vector<std::string> argv = {kTinyproxy, "-d", "-c", conf};
    if (kind != Kind::kHttp) argv = {kDante, "-f", conf, "-N", "1", "-p", folder_ + "/danted.pid"};
    if (process_.Start(argv, port_)) return;
    // Most likely the port was taken between the probe and the proxy's bind: try another.
  }
  // Read first, since the log lies in the folder removed next. The destructor does not run for a
  // constructor that throws, so the cleanup has to happen here.
  const std::string text = ReadWholeFile(log);
  fs::remove_all(folder_);
  throw std::runtime_error("ProxyDaemon: the proxy did not start: " +
                           TailOf(text));
}

ProxyDaemon::~ProxyDaemon() {
  // Stopped first, as the proxy logs into the folder.
  process_.Stop();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(folder_, ignored);
}

std::string ProxyDaemon::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ProxyDaemon::Log() const { return ReadWholeFile(folder_ + "/proxy.log"); }

}  // namespace quill::cli::test
