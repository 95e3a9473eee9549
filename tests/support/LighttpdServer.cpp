/*
 * Runs a lighttpd process out of one scratch folder that holds its configuration, document root,
 * uploads, password file and logs. The constructor does the whole start: it prepares the folder
 * once, then writes a configuration and launches the binary for one candidate port after another
 * until a start succeeds. The file helpers work below the document root, and the access log is
 * read back from the same folder. The destructor stops the process and then deletes the folder.
 */
#include "tests/support/LighttpdServer.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>


namespace quill::test {

namespace fs = std::filesystem;

namespace {

// A string in lighttpd's configuration syntax: double quotes, with '"' and '\' escaped.
std::string Quoted(std::string_view text) {
  // For example, a"b becomes "a\"b" with its outer quotes. Paths and realms pass through here so
  // that such characters cannot end the string early.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// MD5 of `text` as 32 lower-case hexadecimal digits (the form of an htdigest line).
std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("LighttpdServer: MD5 failed");
  }
  std::string hex;
  // Two digits and the terminating zero that snprintf writes.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

std::string LighttpdServer::Binary() {
  for (const char* candidate : {"/usr/sbin/lighttpd", "/usr/bin/lighttpd", "/usr/local/sbin/lighttpd"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

LighttpdServer::LighttpdServer() : LighttpdServer(Options{}) {}

// The process starts inside the constructor, so an object that exists has a running server and a
// valid port.
LighttpdServer::LighttpdServer(Options options) : options_(std::move(options)) { Start(); }

void LighttpdServer::Start() {
  std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("LighttpdServer: lighttpd is not installed (scripts/setup.sh)");

  folder_ = MakeScratchFolder("quill-lighttpd-");
  root_ = folder_ + "/www";
  fs::create_directories(root_);
  fs::create_directories(folder_ + "/uploads");
  ::chmod(folder_.c_str(), 0755);
  const bool digest = !options_.digestRealm.empty();
  if (digest) {
    // With user quill, realm r and password secret, the line is quill:r: followed by the MD5 of
    // quill:r:secret.
    const std::string prefix = options_.digestUser + ":" + options_.digestRealm;
    WriteWholeFile(folder_ + "/htdigest", prefix + ":" + Md5Hex(prefix + ":" + options_.digestPassword) + "\n");
  }

  // Only the port changes between attempts, so the folders and the password file are made once
  // above, while the configuration is written anew each time.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream config;
    config << "server.modules = (\"mod_access\", \"mod_accesslog\""
           << (digest ? ", \"mod_auth\", \"mod_authn_file\"" : "") << ")\n"
           << "server.document-root = " << Quoted(root_) << "\n"
           << "server.bind = \"127.0.0.1\"\n"
           << "server.port = " << port_ << "\n"
           << "server.pid-file = " << Quoted(folder_ + "/lighttpd.pid") << "\n"
           << "server.errorlog = " << Quoted(folder_ + "/error.log") << "\n"
           << "server.upload-dirs = (" << Quoted(folder_ + "/uploads") << ")\n"
           << "server.max-keep-alive-idle = " << options_.keepAliveIdle << "\n"
           << "server.max-keep-alive-requests = " << options_.keepAliveRequests << "\n"
           << "server.listen-backlog = 512\n"
           // A piped logger gets each line as its request ends; a log file would be written in
           // batches every few seconds.
           << "accesslog.filename = " << Quoted("|exec /bin/cat >> '" + folder_ + "/access.log'") << "\n"
           << "accesslog.format = \"%{remote}p %k \\\"%r\\\" %s %b\"\n"
           << "mimetype.assign = (\".html\" => \"text/html\", \".txt\" => \"text/plain\", "
           << "\"\" => \"application/octet-stream\")\n";
    if (digest) {
      config << "auth.backend = \"htdigest\"\n"
             << "auth.backend.htdigest.userfile = " << Quoted(folder_ + "/htdigest") << "\n"
             << "auth.require = (" << Quoted(options_.digestPath) << " => (\"method\" => \"digest\", "
             << "\"realm\" => " << Quoted(options_.digestRealm) << ", \"require\" => \"valid-user\"))\n";
    }
    // Comes last, after the generated settings it may build on.
    config << options_.extraConfig << "\n";
    WriteWholeFile(folder_ + "/lighttpd.conf", config.str());

    // -D keeps lighttpd in the foreground, so the process started here is the server itself and
    // not a parent that exits after forking.
    if (process_.Start({binary, "-D", "-f", folder_ + "/lighttpd.conf"}, port_)) return;
    // Most likely the port was taken between our probe and lighttpd's bind: try another.
  }
  // The log has to be read before the folder goes. The folder is removed here because a
  // constructor that throws never reaches the destructor.
  std::string log = ReadWholeFile(folder_ + "/error.log");
  fs::remove_all(folder_);
  throw std::runtime_error("LighttpdServer: lighttpd did not start: " +
                           TailOf(log));
}

LighttpdServer::~LighttpdServer() {
  // The process goes first, since it and its piped logger use files in the folder. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  process_.Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string LighttpdServer::Url(std::string_view path) const {
  // The path is joined directly to the port, so it needs its leading slash; an empty path gives
  // the bare origin.
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LighttpdServer::WriteFile(std::string_view relativePath, std::string_view content) const {
  WriteWholeFile(root_ + "/" + std::string(relativePath), content);
}

uint64_t LighttpdServer::WriteLargeFile(std::string_view relativePath, uint64_t size) const {
  return WritePatternFile(root_ + "/" + std::string(relativePath), size);
}

// Lines pass through the separate cat process, so one can show up shortly after the client already
// has its answer.
std::string LighttpdServer::AccessLog() const { return ReadWholeFile(folder_ + "/access.log"); }

}  // namespace quill::test
