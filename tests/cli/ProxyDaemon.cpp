#include "tests/cli/ProxyDaemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::cli::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kDante = "/usr/sbin/danted";

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWhole(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("ProxyDaemon: cannot write " + path);
}

}  // namespace

bool ProxyDaemon::Available(Kind kind) {
  return ::access(kind == Kind::kHttp ? kTinyproxy : kDante, X_OK) == 0;
}

ProxyDaemon::ProxyDaemon(Kind kind, std::string user, std::string password) : kind_(kind) {
  if (!Available(kind))
    throw std::runtime_error("ProxyDaemon: the proxy is not installed (scripts/setup.sh)");
  std::string pattern = (fs::temp_directory_path() / "quill-proxy-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("ProxyDaemon: mkdtemp failed");
  folder_ = pattern;
  const std::string log = folder_ + "/proxy.log";
  const std::string conf = folder_ + "/proxy.conf";

  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream config;
    if (kind == Kind::kHttp) {
      config << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log
             << "\"\nLogLevel Connect\nMaxClients 64\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
      if (!user.empty()) config << "BasicAuth " << user << " " << password << "\n";
    } else {
      config << "logoutput: " << log << "\ninternal: 127.0.0.1 port = " << port_
             << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
             << "user.privileged: root\nuser.unprivileged: root\n"
             << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n"
             << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n";
    }
    WriteWhole(conf, config.str());

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("ProxyDaemon: fork failed");
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (kind == Kind::kHttp) {
        ::execl(kTinyproxy, kTinyproxy, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      } else {
        const std::string pidFile = folder_ + "/danted.pid";
        ::execl(kDante, kDante, "-f", conf.c_str(), "-N", "1", "-p", pidFile.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // Most likely the port was taken between the probe and the proxy's bind: try another.
  }
  const std::string text = ReadWhole(log);
  fs::remove_all(folder_);
  throw std::runtime_error("ProxyDaemon: the proxy did not start: " +
                           text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
}

ProxyDaemon::~ProxyDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string ProxyDaemon::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ProxyDaemon::Log() const { return ReadWhole(folder_ + "/proxy.log"); }

}  // namespace quill::cli::test
