#pragma once

// An in-process TLS server for tests that sits in front of a plain loopback server (a TestServer
// or an nginx): each connection it accepts is secured with OpenSSL and relayed byte for byte to a
// new connection to the upstream port, both ways. So a scripted plain server keeps its exact
// blocks, pauses, closes and resets over TLS: an upstream close becomes close_notify and a close
// (or, with Options::closeNotify false, a bare close that cuts the TLS stream), an upstream reset a
// reset. Options choose the certificate, the protocol versions (a server of TLS 1.0 only, for one)
// and a required client certificate.
//
// Every wait is bounded and the destructor stops every relay, so a test that goes wrong fails
// instead of hanging.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quill::test {

class TlsFront {
 public:
  struct Options {
    std::string certFile{};
    std::string keyFile{};
    // OpenSSL protocol versions (TLS1_VERSION, TLS1_2_VERSION, ...); 0 leaves OpenSSL's bound.
    int minVersion = 0;
    int maxVersion = 0;
    // OpenSSL's cipher list for TLS 1.2 and older ("DEFAULT:@SECLEVEL=0" lets TLS 1.0 through).
    std::string cipherList{};
    // An upstream close ends the TLS stream with close_notify; false cuts it without one.
    bool closeNotify = true;
    // Non-empty: client certificates are required and checked against this CA file.
    std::string clientCaFile{};
    // Listens on [::1] at the same port as well (the constructor throws when it cannot).
    bool alsoIPv6 = false;
  };

  TlsFront(uint16_t upstreamPort, Options options);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t Port() const { return port_; }
  // "https://<host>:PORT" followed by `path`.
  std::string Url(std::string_view path = "/", std::string_view host = "localhost") const;

  // Handshakes completed, and how many of them resumed a session.
  int Handshakes() const { return handshakes_.load(); }
  int Resumed() const { return resumed_.load(); }
  // Whether the last completed handshake came with a client certificate.
  bool LastHadClientCertificate() const { return lastClientCert_.load(); }
  // The server name (SNI) of the last completed handshake; empty when it sent none.
  std::string LastServerName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastServerName_;
  }

 private:
  void AcceptLoop();
  void Relay(int clientFd);

  Options options_;
  uint16_t upstreamPort_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int listenFd6_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::atomic<bool> lastClientCert_{false};
  mutable std::mutex mutex_;
  std::string lastServerName_;
  std::vector<std::thread> workers_;
  std::vector<int> liveFds_;
  std::thread acceptThread_;
};

}  // namespace quill::test
