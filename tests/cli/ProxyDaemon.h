#pragma once

// A real forward proxy for the tests of quill-get, started on a free loopback port with a
// configuration generated into a temporary folder and stopped (the folder removed) when the object
// is destroyed:
//   - kHttp: tinyproxy, an HTTP proxy (absolute-form requests and CONNECT), optionally asking for
//     Basic credentials (tinyproxy answers a request without them with "401");
//   - kSocks5: dante, a SOCKS 5 server without authentication, reaching 127.0.0.1 and ::1.
// Both accept clients from 127.0.0.0/8 only and log every connection (Log()), so a test can tell
// that a transfer went through the proxy.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/ServerProcess.h"

namespace quill::cli::test {

class ProxyDaemon {
 public:
  enum class Kind { kHttp, kSocks5 };

  // Whether the program is installed.
  static bool Available(Kind kind);

  // Starts the proxy and waits until it accepts connections; throws std::runtime_error with the
  // tail of its log on failure. `user` and `password` (kHttp only) turn on Basic credentials.
  explicit ProxyDaemon(Kind kind, std::string user = {}, std::string password = {});
  ~ProxyDaemon();
  ProxyDaemon(const ProxyDaemon&) = delete;
  ProxyDaemon& operator=(const ProxyDaemon&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string Address() const;
  // The log so far.
  std::string Log() const;

 private:
  Kind kind_;
  std::string folder_;
  uint16_t port_ = 0;
  quill::test::ServerProcess process_;
};

}  // namespace quill::cli::test
