#pragma once

// The command line of quill-get and its exit codes.
//
//   quill-get URL [-o FILE] [-c] [-q] [--max-redirects N] [--connect-timeout MS]
//             [--read-timeout MS] [-u USER:PASSWORD] [-V] [-h]
//
// Long forms: --output, --continue, --quiet, --user, --version, --help; a value may follow its
// option as the next argument or, for long options, after "=" ("--read-timeout=5000"); "-oFILE"
// works too. "--" ends the options. Exactly one URL is taken.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::cli {

// Exit codes. Usage, network and HTTP failures are told apart; the numbers follow wget's, so
// scripts written for it read them the same way.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,   // anything not listed below
  kExitUsage = 2,     // a bad command line or URL
  kExitFile = 3,      // the local file could not be opened, written or renamed
  kExitNetwork = 4,   // resolution, connect, time-out, reset, a transfer cut short
  kExitProtocol = 7,  // an answer that breaks the protocol (bad framing, a wrong Content-Range)
  kExitHttp = 8,      // the server's final answer is not a success, or too many redirects
};

struct TOptions {
  // Redirects followed before the download fails.
  static constexpr int32_t kDefaultMaxRedirects = 15;
  // Milliseconds; 0 waits without limit.
  static constexpr int32_t kDefaultConnectTimeout = 30000;
  static constexpr int32_t kDefaultReadTimeout = 120000;

  std::string url;
  std::string output;  // empty: named after the URL
  bool resume = false;
  bool quiet = false;
  int32_t maxRedirects = kDefaultMaxRedirects;
  int32_t connectTimeout = kDefaultConnectTimeout;
  int32_t readTimeout = kDefaultReadTimeout;
  bool hasCredentials = false;
  std::string username;
  std::string password;
  bool showVersion = false;
  bool showHelp = false;
};

// Parses the arguments after the program name. Returns the options, or nothing with `error` set
// to a one-line reason. -V and -h need no URL.
std::optional<TOptions> ParseArguments(const std::vector<std::string>& args, std::string& error);

// The text of --help.
std::string UsageText();
// "quill-get VERSION".
std::string VersionText();

}  // namespace quill::cli
