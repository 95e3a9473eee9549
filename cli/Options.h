#pragma once

// The command line of quill-get and its exit codes.
//
//   quill-get [options] URL...
//
// The options are listed by UsageText, grouped by topic, and read as getopt_long reads them:
// short options may be bundled ("-qc", "-cO FILE"; the first that takes a value takes the rest of
// the word, or the next argument when nothing is left: "-oFILE", "-o FILE"); a long option may be
// shortened to any prefix that names one option alone ("--contin"), and takes its value after "="
// or as the next argument ("--read-timeout=5", "--read-timeout 5"). Options and URLs may come in
// any order; "--" ends the options. As with wget, "-n" is followed by letters that each turn
// something off ("-nc": --no-clobber). Several URLs (or -i) make a batch (cli/Batch.h); -o and
// --checksum name one file and take one URL.
//
// The letters follow wget where wget has one (-O, -P, -T, -U, -S, -nc), then curl's (-H for
// --header, -x, -I), and aria2's -j for parallel transfers. -r, -l, -D, -A, -R, -e, -k, -m and
// the -n letters H and p belong to recursive download.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Checksum.h"
#include "cli/CrawlRules.h"

namespace quill::cli {

// Exit codes. Usage, network and HTTP failures are told apart; the numbers follow wget's, so
// scripts written for it read them the same way.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,   // anything not listed below
  kExitUsage = 2,     // a bad command line or URL
  kExitFile = 3,      // the local file could not be opened, written or renamed
  kExitNetwork = 4,   // resolution, connect, time-out, reset, a transfer cut short
  kExitTls = 5,       // https: the certificate did not pass the check, or no secure connection
  kExitProtocol = 7,  // an answer that breaks the protocol (bad framing, a wrong Content-Range)
  kExitHttp = 8,      // the server's final answer is not a success, or too many redirects
  kExitChecksum = 9,  // the file is whole but does not match --checksum (FILE.part is kept)
};

struct TOptions {
  // Redirects followed before the download fails.
  static constexpr int32_t kDefaultMaxRedirects = 15;
  // Milliseconds (given in seconds on the command line); 0 waits without limit.
  static constexpr int32_t kDefaultConnectTimeout = 30000;
  static constexpr int32_t kDefaultReadTimeout = 120000;
  // The most transfers at once (-j) and connections of one transfer (-s).
  static constexpr int32_t kMaxParallel = 64;
  static constexpr int32_t kMaxSplit = 16;

  std::string url;                // the URL when exactly one is given
  std::vector<std::string> urls;  // every URL of the command line, in order
  std::string inputFile;          // -i: a file of URLs, "-" for standard input
  std::string output;             // -o, -O; empty: named after the URL
  std::string directory;          // -P: the folder a name the tool chose is placed in
  bool resume = false;
  bool quiet = false;
  bool noClobber = false;  // -nc: a name the tool chose that exists already is not downloaded
  int32_t maxRedirects = kDefaultMaxRedirects;
  int32_t connectTimeout = kDefaultConnectTimeout;  // milliseconds
  int32_t readTimeout = kDefaultReadTimeout;        // milliseconds
  int32_t maxTime = 0;  // --max-time in milliseconds: the whole download; 0: no limit
  bool hasCredentials = false;
  std::string username;
  std::string password;
  int32_t parallel = 1;  // transfers at once
  int32_t split = 1;     // connections of one transfer
  std::optional<TChecksum> checksum;
  bool contentDisposition = false;  // name the file after the server's "Content-Disposition"

  // Retries of transient failures (see cli/RetryPolicy.h): attempts in all (1: no retry), the
  // longest wait between two in seconds, and whether a refused connection or an unknown host
  // counts as transient.
  static constexpr int32_t kDefaultTries = 5;
  static constexpr int32_t kDefaultRetryWait = 30;
  int32_t tries = kDefaultTries;  // 0: without end (-t 0, -t inf)
  int32_t retryWait = kDefaultRetryWait;
  bool retryConnRefused = false;

  // Proxies (see cli/ProxySettings.h). `proxy` is used when `hasProxy` (an empty one means none,
  // whatever the environment says); `noProxy` replaces the environment's no_proxy when
  // `hasNoProxy`; `socks5` is HOST:PORT.
  bool hasProxy = false;
  std::string proxy;
  bool hasNoProxy = false;
  std::string noProxy;
  std::string socks5;

  // The request.
  std::vector<std::string> headers;  // "Name: value" lines, no CR or LF
  bool hasUserAgent = false;
  std::string userAgent;
  bool head = false;        // -I: print the response head, save nothing
  int64_t limitRate = 0;    // bytes per second; 0: no limit
  std::string loadCookies;  // Netscape cookies.txt files; empty: none
  std::string saveCookies;
  bool timestamping = false;  // -N
  // https (see Core/IdTlsIOHandler.h): extra trusted certificates (a PEM file, a hashed folder)
  // besides the system's store; `insecure` (-k) accepts any certificate.
  std::string caFile;
  std::string caPath;
  bool insecure = false;
  bool digest = false;        // --digest: the credentials answer a Digest challenge, never Basic
  // --auth-no-challenge, --basic: Basic credentials go with the first request, before any
  // challenge (otherwise they answer the server's challenge, Basic or Digest).
  bool authNoChallenge = false;
  bool verbose = false;          // -v: every request and response head on stderr
  bool serverResponse = false;   // -S: every response head on stderr
  bool json = false;             // --json: a line of JSON on stdout per URL
  bool useServerTimestamps = true;  // the saved file takes the server's Last-Modified
  // Recursive download (-r, -m; see cli/Crawler.h): the depth, the hosts, the names, robots.txt,
  // the layout of the files, -k and the waits.
  bool recursive = false;
  TCrawlSettings crawl;
  bool showVersion = false;
  bool showHelp = false;
};

// "100", "64k", "1.5M" (k = 1024, M = 1048576) as bytes per second; false when it is not a
// positive rate.
bool ParseRate(std::string_view text, int64_t& bytesPerSecond);

// Seconds with decimals ("30", "0.5", "2.25") as milliseconds (at least 1 for a value above 0);
// false when it is not such a number or passes 2^31-1 ms.
bool ParseSeconds(std::string_view text, int32_t& milliseconds);

// Parses the arguments after the program name. Returns the options, or nothing with `error` set
// to a one-line reason. -V and -h need no URL, -i FILE stands for URLs (read by the caller).
std::optional<TOptions> ParseArguments(const std::vector<std::string>& args, std::string& error);

// The text of --help.
std::string UsageText();
// "quill-get VERSION".
std::string VersionText();

}  // namespace quill::cli
