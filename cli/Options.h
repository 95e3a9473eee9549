#pragma once

// The command line of quill-get and its exit codes.
//
//   quill-get URL [-o FILE] [-c] [-q] [--max-redirects N] [--connect-timeout MS]
//             [--read-timeout MS] [-u USER:PASSWORD] [-V] [-h]
//   quill-get URL... [-i FILE] [-P N] [-s N] [--checksum ALGO=HEX] [--content-disposition]
//
// Long forms: --output, --continue, --quiet, --user, --version, --help, --input-file,
// --parallel, --split; a value may follow its option as the next argument or, for long options,
// after "=" ("--read-timeout=5000"); "-oFILE" works too. "--" ends the options. Several URLs (or
// -i) make a batch (cli/Batch.h); -o and --checksum name one file and take one URL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/Checksum.h"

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
  kExitChecksum = 9,  // the file is whole but does not match --checksum (FILE.part is kept)
};

struct TOptions {
  // Redirects followed before the download fails.
  static constexpr int32_t kDefaultMaxRedirects = 15;
  // Milliseconds; 0 waits without limit.
  static constexpr int32_t kDefaultConnectTimeout = 30000;
  static constexpr int32_t kDefaultReadTimeout = 120000;
  // The most transfers at once (-P) and connections of one transfer (-s).
  static constexpr int32_t kMaxParallel = 64;
  static constexpr int32_t kMaxSplit = 16;

  std::string url;                // the URL when exactly one is given
  std::vector<std::string> urls;  // every URL of the command line, in order
  std::string inputFile;          // -i: a file of URLs, "-" for standard input
  std::string output;  // empty: named after the URL
  bool resume = false;
  bool quiet = false;
  int32_t maxRedirects = kDefaultMaxRedirects;
  int32_t connectTimeout = kDefaultConnectTimeout;
  int32_t readTimeout = kDefaultReadTimeout;
  bool hasCredentials = false;
  std::string username;
  std::string password;
  int32_t parallel = 1;  // transfers at once
  int32_t split = 1;     // connections of one transfer
  std::optional<TChecksum> checksum;
  bool contentDisposition = false;  // name the file after the server's "Content-Disposition"
  bool showVersion = false;
  bool showHelp = false;
};

// Parses the arguments after the program name. Returns the options, or nothing with `error` set
// to a one-line reason. -V and -h need no URL, -i FILE stands for URLs (read by the caller).
std::optional<TOptions> ParseArguments(const std::vector<std::string>& args, std::string& error);

// The text of --help.
std::string UsageText();
// "quill-get VERSION".
std::string VersionText();

}  // namespace quill::cli
