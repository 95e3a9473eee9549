/*
 * Binds a loopback listener, then opens non-blocking connects that nobody accepts until one stays
 * pending; the descriptors stay open until the destructor.
 */
#include "tests/support/FullBacklogListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quill::test {

FullBacklogListener::FullBacklogListener() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  // The zeroed address asked for port 0, so the port the kernel chose is read back; the connects
  // below reuse this address.
  port_ = ntohs(address.sin_port);
  if (::listen(listenFd_, 0) != 0) return;
  // If none of the 16 connects hangs, saturated_ stays false.
  for (int i = 0; i < 16 && !saturated_; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers_.push_back(fd);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc == 0) continue;
    pollfd entry{fd, POLLOUT, 0};
    // A connect that is not done after 300 ms on loopback has had its SYN dropped.
    saturated_ = ::poll(&entry, 1, 300) == 0;
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

}  // namespace quill::test
