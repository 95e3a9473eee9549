// quill-demo-server: a small HTTP/1.1 server on loopback that serves one large generated file at a
// rate slow enough to watch a download fill in, so the downloader shows a real transfer offline.
//
//   quill-demo-server [--port N] [--port-file PATH] [--size BYTES] [--rate BYTES_PER_SECOND]
//
// It answers GET and HEAD for /demo.bin (and "/" with a short text page), keeps connections alive,
// and runs until it is killed. With --port 0 it picks a free port and writes it to --port-file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serves a generated byte pattern over HTTP at a paced rate, with one detached thread per
// connection. The main function turns the command line into settings, opens the listener,
// publishes the port and then only accepts. Each connection thread loops: it cuts one request head
// from the received bytes, answers it, and sends the file body in blocks, sleeping between them. A
// failed read or send ends that connection alone. Each thread works on its own copy of the
// settings, so no locking is needed.
struct Settings {
  uint16_t port = 8080;
  std::string portFile;
  uint64_t size = 512ULL << 20;
  uint64_t rate = 20ULL << 20;
};

// Loops because send may take only part of the data. False means the connection is unusable, and
// an unknown part of the data may already have gone out.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default end the process and every other download with it.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The content of the file is a repeatable pattern, so a download can be checked byte by byte.
void FillPattern(std::vector<char>& block, uint64_t offset) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    uint64_t at = offset + i;
    // The byte depends only on its absolute offset, so block boundaries don't affect the content.
    // The shift term keeps the pattern from repeating every 256 bytes: offset 0 gives 0, while
    // offset 8192 gives 0 + 1 = 1.
    block[i] = static_cast<char>((at * 131 + (at >> 13)) & 0xFF);
  }
}

bool SendBody(int fd, const Settings& settings) {
  using Clock = std::chrono::steady_clock;
  std::vector<char> block(64 * 1024);
  auto start = Clock::now();
  uint64_t sent = 0;
  while (sent < settings.size) {
    // Only the last block can be shorter: a size of 100000 is sent as 65536 and then 34464 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), settings.size - sent));
    block.resize(n);
    FillPattern(block, sent);
    if (!SendAll(fd, block.data(), n)) return false;
    sent += n;
    if (settings.rate > 0) {
      // The deadline is measured from the start for all bytes sent so far, so a late block is
      // caught up and delays don't add up. At the default rate, the first 65536 bytes are due
      // after 3125 microseconds. A rate of 0 skips the pacing and its division.
      auto due = start + std::chrono::microseconds(sent * 1000000 / settings.rate);
      std::this_thread::sleep_until(due);
    }
  }
  return true;
}

// Reads one request head; returns false when the peer closed or sent something unreadable.
bool ReadHead(int fd, std::string& pending, std::string& head) {
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = pending.substr(0, end + 4);
      // Bytes after the blank line stay in pending for the next call, so pipelined requests aren't
      // lost.
      pending.erase(0, end + 4);
      return true;
    }
    // Bounds the memory a head without an end can take. The check runs before each read, so
    // pending can exceed the limit by at most one 4096-byte buffer.
    if (pending.size() > 64 * 1024) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Owns fd and closes it on leaving the loop, so every exit in the loop is a break, not a return.
void Serve(int fd, Settings settings) {
  std::string pending;
  std::string head;
  while (ReadHead(fd, pending, head)) {
    auto lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    auto firstSpace = line.find(' ');
    auto secondSpace = line.find(' ', firstSpace + 1);
    // With no first space, the second search wraps round to position 0 and finds nothing either,
    // so testing both here is early enough.
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) break;
    std::string method = line.substr(0, firstSpace);
    std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    bool isHead = method == "HEAD";
    std::string reply;
    if ((method == "GET" || isHead) && target == "/demo.bin") {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(settings.size) + "\r\n\r\n";
      if (!SendAll(fd, reply.data(), reply.size())) break;
      // A body cut short can't be followed by another response, because the client still counts
      // bytes towards Content-Length; the connection has to end.
      if (!isHead && !SendBody(fd, settings)) break;
      continue;
    }
    std::string body;
    std::string status = "200 OK";
    if (method != "GET" && !isHead) {
      status = "405 Method Not Allowed";
      body = "Only GET and HEAD are served.\n";
    } else if (target == "/") {
      body = "Quill demo server: GET /demo.bin for a " + std::to_string(settings.size) + "-byte file.\n";
    } else {
      status = "404 Not Found";
      body = "Not found.\n";
    }
    // HEAD gets the Content-Length that GET would have, but no body.
    reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + (isHead ? std::string() : body);
    if (!SendAll(fd, reply.data(), reply.size())) break;
  }
  ::close(fd);
}

bool ParseNumber(const char* text, uint64_t& value) {
  char* end = nullptr;
  // strtoull sets errno on overflow but doesn't clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  // Refuses empty text and trailing characters such as "80x"; value is then left unchanged.
  if (errno != 0 || end == text || *end != '\0') return false;
  value = parsed;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quill-demo-server [--port N] [--port-file PATH] [--size BYTES] "
               "[--rate BYTES_PER_SECOND]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Every option takes a value, so an option in last place is an error.
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    uint64_t number = 0;
    // A bad or too large number fails this condition and falls through to the usage message.
    if (option == "--port" && ParseNumber(value, number) && number <= 65535) {
      settings.port = static_cast<uint16_t>(number);
    } else if (option == "--port-file") {
      settings.portFile = value;
    } else if (option == "--size" && ParseNumber(value, number)) {
      settings.size = number;
    } else if (option == "--rate" && ParseNumber(value, number)) {
      settings.rate = number;
    } else {
      return Usage();
    }
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(settings.port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "quill-demo-server: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(settings.port), std::strerror(errno));
    return 1;
  }
  // Reads the bound address back, since with port 0 the system picks the port and settings.port
  // stays 0.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  unsigned port = ntohs(address.sin_port);
  // Runs after listen, so whoever reads the port from the file can connect at once.
  if (!settings.portFile.empty()) {
    // Written to a temporary name and renamed, so a reader never sees a half-written number.
    std::string temporary = settings.portFile + ".tmp";
    std::ofstream(temporary) << port << "\n";
    std::rename(temporary.c_str(), settings.portFile.c_str());
  }
  std::fprintf(stderr, "quill-demo-server: serving http://127.0.0.1:%u/demo.bin (%llu bytes at %llu bytes/s)\n",
               port, static_cast<unsigned long long>(settings.size),
               static_cast<unsigned long long>(settings.rate));

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted concerns one attempt
      // only. Other errors end the process, and the detached threads with it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "quill-demo-server: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread(Serve, fd, settings).detach();
  }
}
