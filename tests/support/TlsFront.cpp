#include "tests/support/TlsFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace quill::test {

namespace {

SSL_CTX* Ctx(void* ctx) { return static_cast<SSL_CTX*>(ctx); }

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SetTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void ResetClose(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace

TlsFront::TlsFront(uint16_t upstreamPort, Options options)
    : options_(std::move(options)), upstreamPort_(upstreamPort) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("TlsFront: SSL_CTX_new failed");
  ctx_ = ctx;
  if (!options_.cipherList.empty()) SSL_CTX_set_cipher_list(ctx, options_.cipherList.c_str());
  if (options_.minVersion != 0) SSL_CTX_set_min_proto_version(ctx, options_.minVersion);
  if (options_.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, options_.maxVersion);
  if (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // A constructor that throws gets no destructor call, so the context is freed by hand before
    // each throw from here on.
    SSL_CTX_free(ctx);
    throw std::runtime_error("TlsFront: cannot load " + options_.certFile);
  }
  if (!options_.clientCaFile.empty()) {
    SSL_CTX_load_verify_locations(ctx, options_.clientCaFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // OpenSSL needs a session id context to resume sessions when client certificates are verified.
  // The - 1 leaves out the closing NUL.
  static const unsigned char kContext[] = "quill-test";
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);

  // With [::1] as well, the port taken on 127.0.0.1 may be held on [::1] by another program:
  // another port is tried then.
  for (int attempt = 0;; ++attempt) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
      ::close(listenFd_);
      SSL_CTX_free(ctx);
      throw std::runtime_error("TlsFront: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (!options_.alsoIPv6) break;
    listenFd6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(listenFd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    // Both listeners must share one port, as Url() puts the same port_ behind any host.
    address6.sin6_port = htons(port_);
    if (listenFd6_ >= 0 && ::bind(listenFd6_, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0 &&
        ::listen(listenFd6_, 64) == 0) {
      break;
    }
    if (listenFd6_ >= 0) ::close(listenFd6_);
    listenFd6_ = -1;
    ::close(listenFd_);
    // attempt runs from 0 to 20, so 21 tries are made before giving up.
    if (attempt == 20) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("TlsFront: cannot listen on [::1]");
    }
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TlsFront::~TlsFront() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (listenFd6_ >= 0) ::shutdown(listenFd6_, SHUT_RDWR);
  acceptThread_.join();
  {
    // The accept thread has been joined, so the list gains no more sockets. The lock ends before
    // the workers are joined, since each takes it on its way out.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  ::close(listenFd_);
  if (listenFd6_ >= 0) ::close(listenFd6_);
  SSL_CTX_free(Ctx(ctx_));
}

std::string TlsFront::Url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void TlsFront::AcceptLoop() {
  while (!stopping_) {
    pollfd waiting[2] = {{listenFd_, POLLIN, 0}, {listenFd6_, POLLIN, 0}};
    // The 100 ms limit lets the loop notice stopping_ when nobody connects. Without an IPv6
    // listener the second entry holds -1, is not polled and is skipped below.
    if (::poll(waiting, listenFd6_ >= 0 ? 2 : 1, 100) <= 0) continue;
    for (const pollfd& listener : waiting) {
      if (listener.fd < 0 || (listener.revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      liveFds_.push_back(fd);
      workers_.emplace_back([this, fd] { Relay(fd); });
    }
  }
}

void TlsFront::Relay(int clientFd) {
  // OpenSSL writes to its socket with write(2): a client that has gone would raise SIGPIPE. The
  // signal is blocked on this thread only (it is directed at the writing thread), so the library's
  // own care to never raise it stays tested.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Bounded waits: no relay outlives a test by more than a few seconds.
  SetTimeouts(clientFd, 10000);
  SSL* ssl = SSL_new(Ctx(ctx_));
  SSL_set_fd(ssl, clientFd);
  int upstream = -1;
  // Each path out of the relay ends here. The descriptor leaves liveFds_ before it is closed, so
  // the destructor cannot shut down a socket that got the same number. SSL_free does not close a
  // socket given by SSL_set_fd, so that is done here.
  auto finish = [&](bool reset) {
    if (upstream >= 0) ::close(upstream);
    SSL_free(ssl);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase(liveFds_, clientFd);
    }
    if (reset) {
      ResetClose(clientFd);
    } else {
      ::close(clientFd);
    }
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    finish(false);
    return;
  }
  ++handshakes_;
  if (SSL_session_reused(ssl) == 1) ++resumed_;
  // The certificate comes with a reference of its own that must be released; X509_free accepts
  // null, the result when the client sent none.
  X509* peer = SSL_get1_peer_certificate(ssl);
  lastClientCert_ = peer != nullptr;
  X509_free(peer);
  {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(mutex_);
    lastServerName_ = name != nullptr ? name : "";
  }

  upstream = ConnectLoopback(upstreamPort_);
  if (upstream < 0) {
    // With no upstream the client sees a good handshake and then a TLS close without data.
    SSL_shutdown(ssl);
    finish(false);
    return;
  }
  char buffer[16384];
  bool reset = false;
  while (!stopping_) {
    // Bytes already decrypted inside ssl no longer make the socket readable, so polling then could
    // stall although data is at hand.
    if (SSL_pending(ssl) == 0) {
      pollfd fds[2] = {{clientFd, POLLIN, 0}, {upstream, POLLIN, 0}};
      const int ready = ::poll(fds, 2, 200);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n > 0) {
          if (SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
          continue;
        }
        // The upstream's end: a reset is passed on as a reset, a close as the TLS close.
        reset = n < 0 && errno == ECONNRESET;
        // With closeNotify off the socket closes without the TLS alert, which a client can tell
        // from a proper end as a cut-off stream.
        if (!reset && options_.closeNotify) SSL_shutdown(ssl);
        break;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      const int error = SSL_get_error(ssl, n);
      // A receive that runs into the socket's time-out, or a record without application data, is
      // no end of the connection; the loop goes back to waiting.
      if (error == SSL_ERROR_WANT_READ) continue;
      ERR_clear_error();
      // The client's end: the upstream sees a close.
      break;
    }
    const char* data = buffer;
    ssize_t left = n;
    // send may take part of the data: if 10000 of 16384 bytes go out, data moves on and 6384 are
    // left.
    while (left > 0) {
      const ssize_t sent = ::send(upstream, data, static_cast<size_t>(left), MSG_NOSIGNAL);
      if (sent <= 0) break;
      data += sent;
      left -= sent;
    }
  }
  ERR_clear_error();
  finish(reset);
}

}  // namespace quill::test
