/*
 * Supplies what the server fixtures share: picking loopback ports, handling scratch files and
 * digests, and running one child process. A fixture takes a port from FreeLoopbackPort, writes it
 * into its configuration and calls ServerProcess::Start, which forks, polls the port and then
 * checks through /proc that the listener belongs to the child's process tree. That check makes it
 * possible to tell our server from another program that took the port first. The digest functions
 * share one starting value, so a digest made while writing a file can be compared with one made
 * from reading it.
 */
#include "tests/support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quill::test {

namespace fs = std::filesystem;

namespace {

// Port 0 asks the kernel to choose a port when the address is bound. Address and port are stored
// in network byte order.
sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The inodes of the sockets listening on `port` (any local address, IPv4 or IPv6).
std::vector<std::string> ListeningInodes(uint16_t port) {
  std::vector<std::string> inodes;
  char wanted[8];
  // The tables show ports as four upper-case hex digits, so 8080 is searched for as "1F90". A
  // 16-bit port fits the buffer with its terminator.
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // Where a table cannot be opened, as tcp6 without IPv6, the reads fail and it adds nothing.
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      // State 0A is a listening socket; established connections on the same port are left out. The
      // local field looks like "0100007F:1F90", so the port is what follows the last colon.
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

// Whether process `pid` or one of its descendants holds one of the sockets `inodes`.
bool HeldByProcessTree(pid_t pid, const std::vector<std::string>& inodes) {
  std::vector<pid_t> tree{pid};
  // Parents of every process, to find the descendants of `pid`.
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    // Process folders have names made of digits; the other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t close = text.rfind(')');
    // A process that ended after the folder was listed yields no text and is passed over.
    if (close == std::string::npos) continue;
    // Reading starts after the last parenthesis: "12 (a) b) S 7" leaves "S 7", so the parent is 7.
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  // The list grows while it is walked, so it is indexed: push_back may move the elements and would
  // invalidate iterators. With parents 11 of 10 and 12 of 11, starting at 10 gives 10, 11, 12.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, parent] : parents) {
      if (parent == tree[i]) tree.push_back(child);
    }
  }
  std::error_code error;
  for (const pid_t member : tree) {
    const fs::path fds = fs::path("/proc") / std::to_string(member) / "fd";
    // With the error_code, a member whose fd folder cannot be opened is treated as holding no
    // descriptors.
    for (const auto& fd : fs::directory_iterator(fds, error)) {
      const std::string target = fs::read_symlink(fd.path(), error).string();
      for (const std::string& inode : inodes) {
        // The link of a socket descriptor reads "socket:[inode]", which ties it to the inode found
        // in the tables.
        if (target == "socket:[" + inode + "]") return true;
      }
    }
  }
  return false;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool AcceptsOnLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  // A successful probe is a real connection that carries no data, so the server sees it before any
  // connection of the test.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
  // The same port on ::1, where the machine has IPv6; without it only 127.0.0.1 is held.
  fd6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_loopback;
  // port_ must already be known here, since both addresses have to refuse on the same number.
  address6.sin6_port = htons(port_);
  if (fd6_ >= 0 && ::bind(fd6_, reinterpret_cast<sockaddr*>(&address6), sizeof address6) != 0) {
    ::close(fd6_);
    // -1 marks that ::1 is not held, so the destructor does not close the descriptor a second
    // time.
    fd6_ = -1;
  }
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
  if (fd6_ >= 0) ::close(fd6_);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string MakeScratchFolder(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, hence the mutable string. The folder is open
  // to its owner alone, which is why fixtures widen its mode afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

uint64_t Fnv1a64(const void* data, std::size_t size, uint64_t seed) {
  auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t hash = seed;
  for (std::size_t i = 0; i < size; ++i) {
    // Since the running hash is also the seed, hashing A and then B with A's result equals hashing
    // A and B joined. FileDigest and WritePatternFile rely on this to work in blocks. Zero bytes
    // return the seed unchanged.
    hash ^= bytes[i];
    hash *= 1099511628211ULL;
  }
  return hash;
}

uint64_t FileDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("FileDigest: cannot open " + path);
  std::vector<char> buffer(1 << 20);
  // Must stay equal to the default seed of Fnv1a64 and the start value in WritePatternFile, or
  // digests of equal content would differ.
  uint64_t hash = 1469598103934665603ULL;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("FileDigest: cannot read " + path);
    }
    if (n == 0) break;
    hash = Fnv1a64(buffer.data(), static_cast<std::size_t>(n), hash);
  }
  ::close(fd);
  return hash;
}

uint64_t WritePatternFile(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  // A fixed start makes the content the same on every run. It must not be zero, because the shifts
  // and xors below would then produce nothing but zeros.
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
    // The same 1 MiB block is written repeatedly and the last write is cut short: 2.5 MiB becomes
    // two full blocks and 524288 bytes. Content therefore repeats at every 1 MiB offset.
    std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    out.write(block.data(), static_cast<std::streamsize>(n));
    hash = Fnv1a64(block.data(), n, hash);
    left -= n;
  }
  if (!out) throw std::runtime_error("cannot write " + path);
  return hash;
}

std::string TailOf(const std::string& text, std::size_t count) {
  // With 2500 bytes and a count of 2000, the copy starts at offset 500.
  return text.substr(text.size() > count ? text.size() - count : 0);
}

bool ServerProcess::Start(const std::vector<std::string>& argv, uint16_t port, const std::string& outputPath) {
  // An object tracks one pid, so a process still running from an earlier call is ended first.
  Stop();
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the fork; execv needs the null
  // pointer as the end of the list.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string output = outputPath.empty() ? std::string("/dev/null") : outputPath;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed for " + argv.front());
  if (pid_ == 0) {
    // This branch runs in the child. If the output file cannot be opened, output goes to
    // /dev/null. If execv fails, _exit ends the child without running the parent's exit handlers,
    // and the parent's wait below notices it.
    const int devnull = ::open("/dev/null", O_RDWR);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devnull, 0);
    ::dup2(out >= 0 ? out : devnull, 1);
    ::dup2(out >= 0 ? out : devnull, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (AcceptsOnLoopback(port)) {
      // Another test's server may have taken the port between FreeLoopbackPort and the bind of
      // ours, which then fails: the listener must be our server's.
      if (HeldByProcessTree(pid_, ListeningInodes(port))) return true;
      // The port is held by someone else, so waiting longer is pointless; the child is killed
      // below.
      break;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // waitpid has reaped the child and its pid may be reused, so it must be forgotten before any
      // later Stop.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

void ServerProcess::Stop(std::chrono::milliseconds grace) {
  // This guard matters beyond saving work: kill with -1 or 0 would signal many processes instead
  // of one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Zero means the child is still running. Its pid, or an error such as no such child, ends the
  // loop.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace quill::test
