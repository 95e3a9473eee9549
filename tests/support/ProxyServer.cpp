#include "tests/support/ProxyServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::test {

namespace fs = std::filesystem;

namespace {

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string ProxyServer::Binary() {
  for (const char* candidate : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

ProxyServer::ProxyServer() : ProxyServer(Options{}) {}

ProxyServer::ProxyServer(Options options) { Start(options); }

void ProxyServer::Start(const Options& options) {
  const std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("ProxyServer: tinyproxy is not installed (scripts/setup.sh)");
  std::string pattern = (fs::temp_directory_path() / "quill-proxy-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("ProxyServer: mkdtemp failed");
  folder_ = pattern;
  ::chmod(folder_.c_str(), 0777);  // tinyproxy may write its log as another user

  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream config;
    config << "Port " << port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 30\n"
           << "LogFile \"" << folder_ << "/proxy.log\"\n"
           << "LogLevel Connect\n"
           << "MaxClients 64\n"
           << "Allow 127.0.0.1\n";
    // tinyproxy runs as root only when told to; as any other user it stays who it is.
    if (::geteuid() == 0) config << "User root\nGroup root\n";
    if (!options.user.empty()) config << "BasicAuth " << options.user << " " << options.password << "\n";
    {
      std::ofstream out(folder_ + "/proxy.conf", std::ios::trunc);
      out << config.str();
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("ProxyServer: fork failed");
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      const int out = ::open((folder_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const std::string conf = folder_ + "/proxy.conf";
      ::execl(binary.c_str(), binary.c_str(), "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port_)) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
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
    // Most likely the port was taken between the probe and tinyproxy's bind: try another.
  }
  const std::string log = ReadWhole(folder_ + "/stderr.log");
  fs::remove_all(folder_);
  throw std::runtime_error("ProxyServer: tinyproxy did not start: " + log);
}

ProxyServer::~ProxyServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string ProxyServer::Log() const { return ReadWhole(folder_ + "/proxy.log"); }

int ProxyServer::CountRequests(const std::string& method) const {
  const std::string log = Log();
  const std::string marker = "): " + method + " ";
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Request (file descriptor") != std::string::npos && line.find(marker) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace quill::test
