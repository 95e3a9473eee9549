#include "tests/support/LighttpdServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/NginxServer.h"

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

void WriteWhole(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("LighttpdServer: cannot write " + path);
}

// A string in lighttpd's configuration syntax: double quotes, with '"' and '\' escaped.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// MD5 of `text` as 32 lower-case hexadecimal digits (the form of an htdigest line).
std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("LighttpdServer: MD5 failed");
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

std::string LighttpdServer::Binary() {
  for (const char* candidate : {"/usr/sbin/lighttpd", "/usr/bin/lighttpd", "/usr/local/sbin/lighttpd"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

LighttpdServer::LighttpdServer() : LighttpdServer(Options{}) {}

LighttpdServer::LighttpdServer(Options options) : options_(std::move(options)) { Start(); }

void LighttpdServer::Start() {
  std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("LighttpdServer: lighttpd is not installed (scripts/setup.sh)");

  std::string pattern = (fs::temp_directory_path() / "quill-lighttpd-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("LighttpdServer: mkdtemp failed");
  folder_ = name.data();
  root_ = folder_ + "/www";
  fs::create_directories(root_);
  fs::create_directories(folder_ + "/uploads");
  ::chmod(folder_.c_str(), 0755);
  const bool digest = !options_.digestRealm.empty();
  if (digest) {
    const std::string prefix = options_.digestUser + ":" + options_.digestRealm;
    WriteWhole(folder_ + "/htdigest", prefix + ":" + Md5Hex(prefix + ":" + options_.digestPassword) + "\n");
  }

  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream config;
    config << "server.modules = (\"mod_access\", \"mod_accesslog\""
           << (digest ? ", \"mod_auth\", \"mod_authn_file\"" : "") << ")\n"
           << "server.document-root = " << Quoted(root_) << "\n"
           << "server.bind = \"127.0.0.1\"\n"
           << "server.port = " << port_ << "\n"
           << "server.pid-file = " << Quoted(folder_ + "/lighttpd.pid") << "\n"
           << "server.errorlog = " << Quoted(folder_ + "/error.log") << "\n"
           << "server.upload-dirs = (" << Quoted(folder_ + "/uploads") << ")\n"
           << "server.max-keep-alive-idle = " << options_.keepAliveIdle << "\n"
           << "server.max-keep-alive-requests = " << options_.keepAliveRequests << "\n"
           << "server.listen-backlog = 512\n"
           // A piped logger gets each line as its request ends; a log file would be written in
           // batches every few seconds.
           << "accesslog.filename = " << Quoted("|exec /bin/cat >> '" + folder_ + "/access.log'") << "\n"
           << "accesslog.format = \"%{remote}p %k \\\"%r\\\" %s %b\"\n"
           << "mimetype.assign = (\".html\" => \"text/html\", \".txt\" => \"text/plain\", "
           << "\"\" => \"application/octet-stream\")\n";
    if (digest) {
      config << "auth.backend = \"htdigest\"\n"
             << "auth.backend.htdigest.userfile = " << Quoted(folder_ + "/htdigest") << "\n"
             << "auth.require = (" << Quoted(options_.digestPath) << " => (\"method\" => \"digest\", "
             << "\"realm\" => " << Quoted(options_.digestRealm) << ", \"require\" => \"valid-user\"))\n";
    }
    config << options_.extraConfig << "\n";
    WriteWhole(folder_ + "/lighttpd.conf", config.str());

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("LighttpdServer: fork failed");
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string conf = folder_ + "/lighttpd.conf";
      ::execl(binary.c_str(), binary.c_str(), "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    // Most likely the port was taken between our probe and lighttpd's bind: try another.
  }
  std::string log = ReadWhole(folder_ + "/error.log");
  fs::remove_all(folder_);
  throw std::runtime_error("LighttpdServer: lighttpd did not start: " +
                           log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
}

LighttpdServer::~LighttpdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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

std::string LighttpdServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LighttpdServer::WriteFile(std::string_view relativePath, std::string_view content) const {
  WriteWhole(root_ + "/" + std::string(relativePath), content);
}

uint64_t LighttpdServer::WriteLargeFile(std::string_view relativePath, uint64_t size) const {
  std::string path = root_ + "/" + std::string(relativePath);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& byte : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  uint64_t hash = 1469598103934665603ULL;
  uint64_t left = size;
  while (left > 0) {
    std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    out.write(block.data(), static_cast<std::streamsize>(n));
    hash = Fnv1a64(block.data(), n, hash);
    left -= n;
  }
  if (!out) throw std::runtime_error("LighttpdServer: cannot write " + path);
  return hash;
}

std::string LighttpdServer::AccessLog() const { return ReadWhole(folder_ + "/access.log"); }

}  // namespace quill::test
