/*
 * Runs a private tinyproxy for a test, from a configuration written into a scratch folder, and
 * counts the requests it logged. Construction tries several ports until ServerProcess confirms
 * that the proxy itself is listening. The log file in the folder is the source for both Log() and
 * CountRequests(), so they reflect what tinyproxy has written up to that call.
 */
#include "tests/support/ProxyServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace quill::test {

namespace fs = std::filesystem;

std::string ProxyServer::Binary() {
  for (const char* candidate : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

ProxyServer::ProxyServer() : ProxyServer(Options{}) {}

ProxyServer::ProxyServer(Options options) { Start(options); }

void ProxyServer::Start(const Options& options) {
  const std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("ProxyServer: tinyproxy is not installed (scripts/setup.sh)");
  folder_ = MakeScratchFolder("quill-proxy-");
  ::chmod(folder_.c_str(), 0777);  // tinyproxy may write its log as another user

  for (int attempt = 0; attempt < 5; ++attempt) {
    // The configuration names the port, so it is written again on each attempt.
    port_ = FreeLoopbackPort();
    std::ostringstream config;
    config << "Port " << port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 30\n"
           << "LogFile \"" << folder_ << "/proxy.log\"\n"
           << "LogLevel Connect\n"
           << "MaxClients 64\n"
           << "Allow 127.0.0.1\n";
    // tinyproxy runs as root only when told to; as any other user it stays who it is.
    if (::geteuid() == 0) config << "User root\nGroup root\n";
    // Without a user no BasicAuth line is written, and a password given alone has no effect.
    if (!options.user.empty()) config << "BasicAuth " << options.user << " " << options.password << "\n";
    WriteWholeFile(folder_ + "/proxy.conf", config.str());
    // The -d option keeps tinyproxy in the foreground, so the forked pid is the proxy's own. Its
    // output goes to stderr.log, which supplies the text of the exception below.
    if (process_.Start({binary, "-d", "-c", folder_ + "/proxy.conf"}, port_, folder_ + "/stderr.log")) return;
    // Most likely the port was taken between the probe and tinyproxy's bind: try another.
  }
  const std::string log = ReadWholeFile(folder_ + "/stderr.log");
  fs::remove_all(folder_);
  throw std::runtime_error("ProxyServer: tinyproxy did not start: " + log);
}

ProxyServer::~ProxyServer() {
  // Stop before removing the folder, which holds the log the running proxy writes to.
  process_.Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string ProxyServer::Log() const { return ReadWholeFile(folder_ + "/proxy.log"); }

int ProxyServer::CountRequests(const std::string& method) const {
  const std::string log = Log();
  // For "GET" the marker is "): GET ", which matches the method just after the descriptor number.
  // The closing parenthesis and the blanks keep the same word elsewhere in a line, or a longer
  // method name, from counting.
  const std::string marker = "): " + method + " ";
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Request (file descriptor") != std::string::npos && line.find(marker) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace quill::test
