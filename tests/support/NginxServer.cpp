/*
 * Runs a private nginx for a test. Construction makes a scratch folder holding a document root, a
 * password file and a generated configuration, then launches the binary through ServerProcess and
 * waits until it accepts connections. The folder, port and TLS flag settled there are what the
 * later calls use to build URLs, add content and read logs while the server runs. Destruction
 * stops the process first and then deletes the folder.
 */
#include "tests/support/NginxServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quill::test {

namespace fs = std::filesystem;

std::string NginxServer::Binary() {
  // The paths are tried in this order and the first executable one wins; PATH is not searched.
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

NginxServer::NginxServer() : NginxServer(Options{}) {}

NginxServer::NginxServer(Options options) { Start(options); }

void NginxServer::Start(const Options& options) {
  std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("NginxServer: nginx is not installed (scripts/setup.sh)");

  folder_ = MakeScratchFolder("quill-nginx-");
  root_ = folder_ + "/www";
  fs::create_directories(root_);
  // Parent of the five temp paths in the configuration. nginx creates the last level itself, such
  // as tmp/body, but not the folder above it.
  fs::create_directories(folder_ + "/tmp");
  // Workers may run as another user than the test: let them read the folder.
  ::chmod(folder_.c_str(), 0755);
  // The {PLAIN} scheme lets nginx compare the password as written, so no hash has to be computed
  // here.
  WriteWholeFile(folder_ + "/htpasswd", options.user + ":{PLAIN}" + options.password + "\n");

  tls_ = !options.tlsCertFile.empty();
  std::string tlsConfig;
  if (tls_) {
    tlsConfig = "    ssl_certificate " + options.tlsCertFile + ";\n" +
                "    ssl_certificate_key " + options.tlsKeyFile + ";\n" +
                "    ssl_protocols TLSv1.2 TLSv1.3;\n" +
                "    ssl_session_cache shared:quill:1m;\n" +
                "    ssl_session_tickets on;\n" +
                // A server-level access_log replaces the inherited one: both are named here.
                "    access_log " + folder_ + "/access.log quill;\n" +
                "    access_log " + folder_ + "/tls.log quilltls;\n";
  }
  // The port is written into the configuration, so each attempt picks a new port and overwrites
  // nginx.conf; the folder and password file are reused.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream config;
    // "daemon off" keeps the master as the process that was forked, so its pid can be watched and
    // signalled. The locations set no root of their own: a file for /gz/a.txt must be written as
    // gz/a.txt under the document root, and likewise for /private/. tlsConfig is empty for a plain
    // server and then adds nothing.
    config << "worker_processes 1;\n"
           << "daemon off;\n"
           << (::geteuid() == 0 ? "user root;\n" : "")
           << "pid " << folder_ << "/nginx.pid;\n"
           << "error_log " << folder_ << "/error.log warn;\n"
           << "events { worker_connections 512; }\n"
           << "http {\n"
           << "  log_format quill '$connection $connection_requests \"$request\" $status $body_bytes_sent';\n"
           << "  log_format quilltls '$connection $ssl_protocol $ssl_cipher $ssl_session_reused';\n"
           << "  access_log " << folder_ << "/access.log quill;\n"
           << "  client_body_temp_path " << folder_ << "/tmp/body;\n"
           << "  proxy_temp_path " << folder_ << "/tmp/proxy;\n"
           << "  fastcgi_temp_path " << folder_ << "/tmp/fastcgi;\n"
           << "  uwsgi_temp_path " << folder_ << "/tmp/uwsgi;\n"
           << "  scgi_temp_path " << folder_ << "/tmp/scgi;\n"
           << "  types { text/html html; text/plain txt; text/css css; image/png png; application/octet-stream bin; }\n"
           << "  default_type application/octet-stream;\n"
           << "  sendfile on;\n"
           << "  tcp_nopush on;\n"
           << "  keepalive_requests 1000000;\n"
           << "  keepalive_timeout 60s;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << " backlog=512;\n"
           << (options.alsoIPv6 ? "    listen [::1]:" + std::to_string(port_) + (tls_ ? " ssl" : "") + ";\n"
                                : std::string())
           << tlsConfig
           << "    server_name localhost;\n"
           << "    root " << root_ << ";\n"
           << "    location /redirect/ { rewrite ^/redirect/(.*)$ /$1 redirect; }\n"
           << "    location /private/ { auth_basic \"quill\"; auth_basic_user_file " << folder_
           << "/htpasswd; }\n"
           << "    location /gz/ { gzip on; gzip_types *; gzip_min_length 0; gzip_proxied any; }\n"
           << "    " << options.serverConfig << "\n"
           << "  }\n"
           << "}\n";
    WriteWholeFile(folder_ + "/nginx.conf", config.str());

    // The -e option sends messages logged before the configuration is read to the same error.log
    // that is quoted on failure.
    if (process_.Start({binary, "-p", folder_, "-e", folder_ + "/error.log", "-c", folder_ + "/nginx.conf"},
                       port_)) {
      return;
    }
    // Most likely the port was taken between our probe and nginx's bind: try another.
  }
  // The log must be read before its folder goes. The folder is removed by hand because a
  // constructor that throws does not run the destructor.
  std::string log = ReadWholeFile(folder_ + "/error.log");
  fs::remove_all(folder_);
  throw std::runtime_error("NginxServer: nginx did not start: " + TailOf(log));
}

NginxServer::~NginxServer() {
  // The explicit stop is needed: process_ would otherwise be destroyed after this body, with nginx
  // still using the folder. The error_code overload keeps a failed removal from throwing out of a
  // destructor.
  process_.Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string NginxServer::Url(std::string_view path) const {
  if (tls_) return "https://localhost:" + std::to_string(port_) + std::string(path);
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string NginxServer::TlsLog() const { return tls_ ? ReadWholeFile(folder_ + "/tls.log") : std::string(); }

void NginxServer::WriteFile(std::string_view relativePath, std::string_view content) const {
  WriteWholeFile(root_ + "/" + std::string(relativePath), content);
}

uint64_t NginxServer::WriteLargeFile(std::string_view relativePath, uint64_t size) const {
  return WritePatternFile(root_ + "/" + std::string(relativePath), size);
}

std::string NginxServer::AccessLog() const { return ReadWholeFile(folder_ + "/access.log"); }

}  // namespace quill::test
