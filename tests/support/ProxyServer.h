#pragma once

// A real forward proxy for tests: tinyproxy, started on a free loopback port with a configuration
// generated into a temporary folder, and stopped (and the folder removed) when the object goes.
//
// It forwards plain requests ("GET http://host/..."), opens "CONNECT" tunnels to any port (so an
// https client reaches a TLS server on loopback through it), and with Options::user set asks for
// Basic proxy credentials ("407"). Only 127.0.0.1 may use it. Log() holds tinyproxy's log at the
// connect level: one "Request (file descriptor N): <request line>" line per request it is given,
// so a test can count its "CONNECT" requests and the connections they came on.
//
//   quill::test::ProxyServer proxy;                      // throws std::runtime_error on failure
//   http.ProxyParams().SetProxyServer("127.0.0.1");
//   http.ProxyParams().SetProxyPort(proxy.Port());
//   ... proxy.Log() ...

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/ServerProcess.h"

namespace quill::test {

class ProxyServer {
 public:
  struct Options {
    // Non-empty: Basic proxy credentials are required.
    std::string user{};
    std::string password{};
  };

  // Path of the tinyproxy binary, or empty when it is not installed.
  static std::string Binary();

  ProxyServer();
  explicit ProxyServer(Options options);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& Folder() const { return folder_; }
  // tinyproxy's log so far.
  std::string Log() const;
  // How many requests of the log start with `method` ("CONNECT", "GET").
  int CountRequests(const std::string& method) const;

 private:
  void Start(const Options& options);

  std::string folder_;
  uint16_t port_ = 0;
  ServerProcess process_;
};

}  // namespace quill::test
