#pragma once

// An in-process loopback server for tests: it accepts connections on a port of its own choosing and
// runs a scripted handler for each of them on a thread of its own, so a test can send exact bytes in
// chosen blocks, pause, close, reset or never answer, and read back what the client sent.
//
// It speaks plain POSIX sockets and uses nothing of the library, so it can test every layer, the
// socket stack included. Every wait is bounded and every wait ends when the server stops, so a test
// that goes wrong fails instead of hanging.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quill::test {

class TestServer;

// One accepted connection, handed to the handler. Its descriptor is closed when the handler returns
// (unless the handler closed or reset it first).
class TestConnection {
 public:
  TestConnection(TestServer& server, int fd, int index);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  // Index of this connection in accept order, from 0.
  int Index() const { return index_; }

  // Sends all of `bytes`; with `blockSize` > 0 in blocks of that size with `pauseMs` between them.
  // Returns false when the peer has gone away (the handler usually just returns then).
  bool Send(std::string_view bytes, std::size_t blockSize = 0, int pauseMs = 0);

  // Reads until `terminator` has been received (returned bytes include it), the peer closes, the
  // time-out passes or the server stops; whatever was read is returned (empty on close or time-out).
  std::string ReadUntil(std::string_view terminator, int timeoutMs = 5000);

  // Reads exactly `count` bytes or fewer on close or time-out.
  std::string ReadExactly(std::size_t count, int timeoutMs = 5000);

  // Reads one HTTP request: the head up to the empty line, then a body of its "Content-Length" or, for
  // "Transfer-Encoding: chunked", up to the last chunk. The request is logged in the server's
  // Requests(). Empty when the peer closed first.
  std::string ReadRequest(int timeoutMs = 5000);

  // Orderly close (FIN), a reset (RST through SO_LINGER 0), or a half close of the sending side.
  // A reset drops what the peer has not yet acknowledged, so Reset first waits (two seconds at
  // most) until everything sent has reached the peer: the peer reads it all and then meets the
  // reset, however slowly it reads.
  void Close();
  void Reset();
  void ShutdownWrite();

  // Waits until the peer closes (read returns 0 or an error), the time-out passes or the server stops.
  // Returns true when the peer closed.
  bool WaitForPeerClose(int timeoutMs = 5000);

  // Sleeps `ms` milliseconds or until the server stops. Returns false when the server is stopping.
  bool Pause(int ms);

  bool Stopping() const;
  int Fd() const { return fd_; }

 private:
  // Waits for readability; false on time-out or stop.
  bool WaitReadable(int timeoutMs);

  TestServer& server_;
  int fd_;
  int index_;
  std::string pending_;  // bytes read past the last terminator, kept for the next read
};

class TestServer {
 public:
  using Handler = std::function<void(TestConnection&)>;

  enum class Family { IPv4, IPv6 };

  // Binds to port 0 on 127.0.0.1 (or ::1) and starts accepting at once.
  explicit TestServer(Handler handler, Family family = Family::IPv4);
  // Stops accepting, wakes every handler (their waits return), shuts their sockets down and joins.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1" or "::1".
  std::string Host() const;
  // "http://127.0.0.1:PORT" followed by `path` (IPv6 hosts in brackets).
  std::string Url(std::string_view path = "/") const;

  // Connections accepted so far.
  int ConnectionCount() const { return accepted_.load(); }
  // Every request read through TestConnection::ReadRequest, in arrival order.
  std::vector<std::string> Requests() const;
  // Waits until `count` connections have been accepted and their handlers have returned.
  bool WaitForHandlers(int count, int timeoutMs = 5000) const;

  bool Stopping() const { return stopping_.load(); }

  // A handler that answers each request read on a connection with the next response of `responses`
  // (shared across connections, in order); after the last one it closes the connection. With
  // `closeAfterEach` every response is followed by a close.
  static Handler Replies(std::vector<std::string> responses, bool closeAfterEach = false);

  // A handler that answers every request of every connection with `respond(request)`, until the
  // client closes or a send fails.
  static Handler Answers(std::function<std::string(const std::string&)> respond);

  // A handler that reads the request and then never answers (until the server stops).
  static Handler Silent();

  // Builds a response: status line, the given header lines (each without CR LF), a Content-Length
  // for `body` unless `headers` has one or a Transfer-Encoding, the empty line and the body.
  static std::string Response(std::string_view statusLine, std::vector<std::string> headers,
                              std::string_view body, bool addLength = true);

 private:
  friend class TestConnection;
  void AcceptLoop();
  void LogRequest(std::string request);

  Handler handler_;
  Family family_;
  int listenFd_ = -1;
  int wakeRead_ = -1;  // a pipe that becomes readable when the server stops
  int wakeWrite_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> liveFds_;
  std::thread acceptThread_;
};

}  // namespace quill::test
