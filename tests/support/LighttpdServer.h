#pragma once

// A real lighttpd for tests: started on a free loopback port with a configuration generated into
// a temporary folder, and stopped (and the folder removed) when the object is destroyed.
//
// The generated server has:
//   - the document root DocRoot() (write files with WriteFile / WriteLargeFile), static files with
//     Range support. Unlike nginx, lighttpd answers an unsatisfiable range with a "416" that has
//     no "Content-Range" line;
//   - keep-alive with an idle time-out of Options::keepAliveIdle seconds
//     (server.max-keep-alive-idle). lighttpd checks it about once a second and closes an idle
//     connection without a word, so a client that sends on a kept connection just as the timer
//     runs out finds it closed under its request;
//   - when Options::digestRealm is not empty, Digest authentication (mod_auth, "htdigest" file
//     of one user) for every path under Options::digestPath; the file holds the line
//     user:realm:MD5(user ":" realm ":" password), written by the fixture;
//   - an access log of "<client port> <request number on the connection, from 0> \"<request
//     line>\" <status> <body bytes>" lines (AccessLog()), so a test can count connections.
//
// Starting takes a few milliseconds, stopping about a second and a half (lighttpd notices the
// signal on its next timer tick): share one server across the tests of a suite where you can.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/ServerProcess.h"

namespace quill::test {

class LighttpdServer {
 public:
  struct Options {
    // Seconds a kept-alive connection may stay idle before lighttpd closes it.
    int keepAliveIdle = 30;
    // Requests on one connection before lighttpd closes it (its own default is 1000).
    int keepAliveRequests = 1000;
    // Digest authentication: on when the realm is not empty, for the paths under digestPath.
    std::string digestRealm;
    std::string digestPath = "/digest/";
    std::string digestUser = "quill";
    std::string digestPassword = "secret";
    // Extra lines appended to the generated configuration.
    std::string extraConfig;
  };

  // Path of the lighttpd binary, or empty when lighttpd is not installed.
  static std::string Binary();

  // Starts lighttpd and waits until it accepts connections; throws std::runtime_error on failure
  // (with the tail of lighttpd's error log).
  LighttpdServer();
  explicit LighttpdServer(Options options);
  ~LighttpdServer();
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url(std::string_view path = "/") const;
  const std::string& DocRoot() const { return root_; }
  const std::string& Folder() const { return folder_; }
  const Options& Settings() const { return options_; }

  // Writes `content` to DocRoot()/relativePath, creating folders as needed.
  void WriteFile(std::string_view relativePath, std::string_view content) const;
  // Creates DocRoot()/relativePath with WritePatternFile; returns its FNV-1a 64 digest.
  uint64_t WriteLargeFile(std::string_view relativePath, uint64_t size) const;

  // The access log so far (lighttpd writes a line as each request ends).
  std::string AccessLog() const;

 private:
  void Start();

  Options options_;
  std::string folder_;
  std::string root_;
  uint16_t port_ = 0;
  ServerProcess process_;
};

}  // namespace quill::test
