/*
 * Drains HTTP uploads from loopback sockets on one background thread. The constructor binds,
 * listens and starts that thread, which serves a connection to its end before accepting another.
 * Waits for a connection or a request head last at most 100 ms each, so the loops notice the stop
 * flag that the destructor sets before joining.
 */
#include "bench/DiscardServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace quill::bench {

TDiscardServer::TDiscardServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("discard server: no listening socket");
  }
  // The bind left the port at 0, so the kernel picked a free one; Url() needs it read back.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last: the loop uses listenFd_, and a throw above leaves no thread to join.
  thread_ = std::thread([this] { AcceptLoop(); });
}

TDiscardServer::~TDiscardServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the close, so the loop cannot poll a descriptor number that has been reused.
  thread_.join();
  ::close(listenFd_);
}

void TDiscardServer::AcceptLoop() {
  constexpr std::size_t kBlock = 1 << 20;
  auto memory = std::make_unique_for_overwrite<char[]>(kBlock + 4096);
  const auto base = reinterpret_cast<std::uintptr_t>(memory.get());
  // Rounds up to a 4096 boundary, e.g. 0x1010 to 0x2000; the spare 4096 bytes cover the shift.
  char* block = reinterpret_cast<char*>((base + 4095) & ~std::uintptr_t{4095});
  while (!stopping_) {
    pollfd entry{listenFd_, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd, block, kBlock);
    ::close(fd);
  }
}

void TDiscardServer::Serve(int fd, char* block, std::size_t size) {
  std::string head;
  while (!stopping_) {
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, block, size, 0);
      if (n <= 0) return;
      head.append(block, static_cast<std::size_t>(n));
      continue;
    }
    std::string lower = head.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int64_t left = 0;
    const std::size_t at = lower.find("content-length:");
    // 15 is the length of "content-length:"; atoll skips the blank after it.
    if (at != std::string::npos) left = std::atoll(lower.c_str() + at + 15);
    if (lower.find("expect: 100-continue") != std::string::npos) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL) <= 0) return;
    }
    // Body bytes may arrive with the head: 300 bytes with end at 196 hold 100 of them, so a length
    // of 1000 leaves 900.
    left -= static_cast<int64_t>(head.size() - end - 4);
    head.clear();
    while (left > 0) {
      const ssize_t n = ::recv(fd, block, size, 0);
      if (n <= 0) return;
      left -= n;
    }
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    if (::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL) <= 0) return;
  }
}

}  // namespace quill::bench
