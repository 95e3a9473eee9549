#pragma once

// A real nginx for tests: started on a free loopback port with a configuration generated into a
// temporary folder, and stopped (and the folder removed) when the object is destroyed.
//
// The generated server has:
//   - the document root DocRoot() (write files with WriteFile), static files with Range support;
//   - /redirect/<anything>: 302 to /<anything>;
//   - /private/: Basic authentication for the user and password given in Options;
//   - /gz/: gzip on the fly for every type;
//   - with Options::tlsCertFile and tlsKeyFile: https only (TLS 1.2 and 1.3, session tickets and a
//     session cache), Url() an "https://localhost:PORT" URL, and a second log (TlsLog()) of
//     "$connection $ssl_protocol $ssl_cipher $ssl_session_reused" lines;
//   - with Options::alsoIPv6, the same server on [::1] at the same port;
//   - keep-alive without a request limit, and an access log of "$connection $connection_requests
//     \"$request\" $status $body_bytes_sent" lines (AccessLog()), so a test can count connections.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/ServerProcess.h"

namespace quill::test {

class NginxServer {
 public:
  struct Options {
    std::string user = "quill";
    std::string password = "secret";
    // Extra directives placed inside the server block.
    std::string serverConfig{};
    // PEM files of the server's certificate (with its chain) and key: the server speaks https.
    std::string tlsCertFile{};
    std::string tlsKeyFile{};
    // Listens on [::1] at the same port as well.
    bool alsoIPv6 = false;
  };

  // Path of the nginx binary, or empty when nginx is not installed.
  static std::string Binary();

  // Starts nginx and waits until it accepts connections; throws std::runtime_error on failure
  // (with the tail of nginx's error log).
  NginxServer();
  explicit NginxServer(Options options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT<path>", or "https://localhost:PORT<path>" for a TLS server.
  std::string Url(std::string_view path = "/") const;
  bool Tls() const { return tls_; }
  const std::string& DocRoot() const { return root_; }
  const std::string& Folder() const { return folder_; }

  // Writes `content` to DocRoot()/relativePath, creating folders as needed.
  void WriteFile(std::string_view relativePath, std::string_view content) const;
  // Creates DocRoot()/relativePath with WritePatternFile; returns its FNV-1a 64 digest.
  uint64_t WriteLargeFile(std::string_view relativePath, uint64_t size) const;

  // The access log so far (nginx writes it as each request ends).
  std::string AccessLog() const;
  // The TLS log so far (empty for a plain server).
  std::string TlsLog() const;

 private:
  void Start(const Options& options);

  std::string folder_;
  std::string root_;
  uint16_t port_ = 0;
  bool tls_ = false;
  ServerProcess process_;
};

}  // namespace quill::test
