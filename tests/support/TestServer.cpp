/*
 * Runs a loopback TCP server: an accept thread starts one worker thread per connection, and the
 * worker wraps the socket in a TestConnection, calls the handler and closes the socket. The
 * reading methods share pending_, so bytes received past one terminator begin the next read.
 * Stopping rests on a pipe: one byte is written and never read, so the pipe stays readable and
 * ends the polls of the accept thread and the workers alike. The mutex guards the logged requests
 * and the list of open sockets, which the destructor shuts down before it joins the workers.
 */
#include "tests/support/TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quill::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as wait forever; a passed deadline thus
// becomes a single check that does not block.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string LowerCopy(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Value of the first header `name` (lower case, with the colon) in a request head, or "".
std::string HeaderValue(const std::string& head, std::string_view name) {
  // Lowering keeps the length, so a position found in the copy also holds in head, from which the
  // value is cut with its case intact. The CR LF in front of the key ties the match to the start
  // of a line: "content-length:" is not found inside "X-Content-Length: 5".
  std::string lower = LowerCopy(head);
  std::string key = "\r\n" + std::string(name);
  auto at = lower.find(key);
  if (at == std::string::npos) return {};
  auto start = at + key.size();
  auto end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  auto first = value.find_first_not_of(" \t");
  auto last = value.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

}  // namespace

TestConnection::TestConnection(TestServer& server, int fd, int index)
    : server_(server), fd_(fd), index_(index) {}

TestConnection::~TestConnection() {
  if (fd_ >= 0) Close();
}

bool TestConnection::Stopping() const { return server_.Stopping(); }

bool TestConnection::WaitReadable(int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.wakeRead_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // The stop pipe wins when both are ready, so a stopping server ends a read even while the peer
    // is still sending.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

bool TestConnection::Pause(int ms) {
  pollfd fd = {server_.wakeRead_, POLLIN, 0};
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int rc = ::poll(&fd, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc == 0 && !Stopping();
  }
}

bool TestConnection::Send(std::string_view bytes, std::size_t blockSize, int pauseMs) {
  if (fd_ < 0) return false;
  // A block size of 0 means one block of everything. With 10 bytes and a size of 4 the blocks are
  // 4, 4 and 2, with a pause after the first and the second but none after the last.
  if (blockSize == 0) blockSize = bytes.size();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    std::size_t block = std::min(blockSize, bytes.size() - sent);
    std::size_t done = 0;
    while (done < block) {
      // send may take part of the block, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // peer into an error instead of a SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data() + sent + done, block - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    sent += block;
    if (pauseMs > 0 && sent < bytes.size() && !Pause(pauseMs)) return false;
  }
  return true;
}

std::string TestConnection::ReadUntil(std::string_view terminator, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string data = std::move(pending_);
  pending_.clear();
  std::size_t searchFrom = 0;
  for (;;) {
    auto at = data.find(terminator, searchFrom);
    if (at != std::string::npos) {
      pending_ = data.substr(at + terminator.size());
      data.resize(at + terminator.size());
      return data;
    }
    // The terminator may be split between two receives, so the tail that could hold its start is
    // searched again. With a 4-byte terminator and 10 bytes read, the next search starts at 7.
    searchFrom = data.size() >= terminator.size() ? data.size() - terminator.size() + 1 : 0;
    // On a time-out, a stop or a close the bytes read so far are dropped, not put back into
    // pending_.
    if (!WaitReadable(RemainingMs(deadline))) return {};
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string TestConnection::ReadExactly(std::size_t count, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string data = std::move(pending_);
  pending_.clear();
  while (data.size() < count) {
    if (!WaitReadable(RemainingMs(deadline))) break;
    char buffer[16384];
    std::size_t want = std::min(sizeof buffer, count - data.size());
    ssize_t n = ::recv(fd_, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (data.size() > count) {
    pending_ = data.substr(count);
    data.resize(count);
  }
  return data;
}

// Each read inside gets the full timeoutMs, so a request that trickles in may take longer in
// total. A body cut short is still logged and returned with what arrived.
std::string TestConnection::ReadRequest(int timeoutMs) {
  std::string head = ReadUntil("\r\n\r\n", timeoutMs);
  if (head.empty()) return {};
  std::string request = head;
  std::string length = HeaderValue(head, "content-length:");
  if (!length.empty()) {
    request += ReadExactly(static_cast<std::size_t>(std::stoull(length)), timeoutMs);
  } else if (LowerCopy(HeaderValue(head, "transfer-encoding:")).find("chunked") != std::string::npos) {
    for (;;) {
      std::string sizeLine = ReadUntil("\r\n", timeoutMs);
      if (sizeLine.empty()) break;
      request += sizeLine;
      // The size is hexadecimal, and parsing stops at the first character that is no hex digit,
      // such as the CR or the semicolon of an extension: "1a" gives 26, and 28 bytes are read
      // below to take in the CR LF after the data.
      std::size_t size = std::stoul(sizeLine, nullptr, 16);
      if (size == 0) {
        request += ReadUntil("\r\n", timeoutMs);  // the empty line after the last chunk
        break;
      }
      request += ReadExactly(size + 2, timeoutMs);
    }
  }
  server_.LogRequest(request);
  return request;
}

void TestConnection::Close() {
  if (fd_ < 0) return;
  {
    // The descriptor leaves the list before it is closed. In the other order its number could be
    // reused for a new socket, which the destructor would then shut down.
    std::lock_guard<std::mutex> lock(server_.mutex_);
    auto& fds = server_.liveFds_;
    fds.erase(std::remove(fds.begin(), fds.end(), fd_), fds.end());
  }
  ::close(fd_);
  fd_ = -1;
}

void TestConnection::Reset() {
  if (fd_ < 0) return;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (int queued = 0; ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Linger switched on with a time of 0 makes the close in Close() send a reset instead of a FIN,
  // so the option must be set before that call.
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  Close();
}

void TestConnection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TestConnection::WaitForPeerClose(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Anything the peer still sends is read and thrown away, since the end of the stream shows up
  // only after the data in front of it. A receive error counts as a close too.
  pending_.clear();
  for (;;) {
    if (!WaitReadable(RemainingMs(deadline))) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

TestServer::TestServer(Handler handler, Family family) : handler_(std::move(handler)), family_(family) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("TestServer: pipe failed");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  int domain = family_ == Family::IPv4 ? AF_INET : AF_INET6;
  listenFd_ = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("TestServer: socket failed");
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc;
  if (family_ == Family::IPv4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(std::string("TestServer: bind/listen failed: ") + std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = family_ == Family::IPv4 ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

// The accept thread is joined first, so no connection can be added after the sockets are shut
// down. The lock is released before the workers are joined, because they take it to log a request
// and to close their connection.
TestServer::~TestServer() {
  stopping_ = true;
  char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    // Handlers blocked in send() are not woken by the pipe; shutting their sockets down does it.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void TestServer::AcceptLoop() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  while (!stopping_) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || fds[1].revents != 0) break;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    int index = accepted_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      liveFds_.push_back(fd);
      workers_.emplace_back([this, fd, index] {
        {
          // The inner block ends the connection before finished_ is raised, so when
          // WaitForHandlers returns true the counted sockets are already closed.
          TestConnection connection(*this, fd, index);
          try {
            handler_(connection);
          } catch (...) {
            // A handler's failure shows in the client's result; the server keeps running.
          }
        }
        finished_.fetch_add(1);
      });
    }
  }
}

void TestServer::LogRequest(std::string request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
}

std::vector<std::string> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TestServer::WaitForHandlers(int count, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (finished_.load() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string TestServer::Host() const { return family_ == Family::IPv4 ? "127.0.0.1" : "::1"; }

std::string TestServer::Url(std::string_view path) const {
  std::string host = family_ == Family::IPv4 ? Host() : "[" + Host() + "]";
  return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

TestServer::Handler TestServer::Replies(std::vector<std::string> responses, bool closeAfterEach) {
  // Held by shared pointers, so the calls on all connections and the copies of the handler draw
  // from one list. fetch_add gives each request its own index even when two connections ask at the
  // same moment.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(responses));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [shared, next, closeAfterEach](TestConnection& connection) {
    for (;;) {
      std::string request = connection.ReadRequest();
      if (request.empty()) return;
      std::size_t index = next->fetch_add(1);
      // With three responses, a fourth request on any connection gets index 3 and its connection
      // is closed unanswered.
      if (index >= shared->size()) return;
      if (!connection.Send((*shared)[index])) return;
      if (closeAfterEach || index + 1 == shared->size()) {
        // Let the client read what was sent before the close arrives.
        connection.ShutdownWrite();
        connection.WaitForPeerClose(2000);
        return;
      }
    }
  };
}

TestServer::Handler TestServer::Answers(std::function<std::string(const std::string&)> respond) {
  return [respond = std::move(respond)](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      if (!connection.Send(respond(request))) return;
    }
  };
}

TestServer::Handler TestServer::Silent() {
  return [](TestConnection& connection) {
    connection.ReadRequest();
    // The peer's close is not looked for, so this handler lasts until the server stops, and
    // WaitForHandlers does not count it before then.
    while (connection.Pause(50)) {
    }
  };
}

std::string TestServer::Response(std::string_view statusLine, std::vector<std::string> headers,
                                 std::string_view body, bool addLength) {
  bool hasFraming = false;
  for (const auto& header : headers) {
    std::string lower = LowerCopy(header);
    if (lower.rfind("content-length:", 0) == 0 || lower.rfind("transfer-encoding:", 0) == 0) {
      hasFraming = true;
    }
  }
  std::string out(statusLine);
  out += "\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  if (addLength && !hasFraming) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace quill::test
