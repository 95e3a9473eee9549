// quill-get: downloads http and https URLs into files (see cli/Fetch.h for one URL, cli/Batch.h for
// several and cli/Crawler.h for -r).

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdCookieManager.h"
#include "System/IdSys.h"
#include "cli/Batch.h"
#include "cli/CookieJar.h"
#include "cli/Crawler.h"
#include "cli/Downloader.h"
#include "cli/Fetch.h"
#include "cli/Options.h"
#include "cli/ProxySettings.h"
#include "cli/UrlInput.h"

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ctrl-C while the bar is drawn: end its line so the shell's prompt starts on a fresh one, then
// die of the signal as usual (the .part file keeps what was written).
void OnInterrupt(int signal) {
  static const char kNewLine[] = "\n";
  (void)!::write(STDERR_FILENO, kNewLine, 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

int TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

int TerminalRows() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row >= 3) return size.ws_row;
  return 24;
}

// The text of -i FILE ("-": standard input); false with `error` set when it cannot be read.
bool ReadList(const std::string& name, std::string& text, std::string& error) {
  std::ostringstream content;
  if (name == "-") {
    content << std::cin.rdbuf();
  } else {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      error = quill::FormatEnglish("cannot read '%s': %s", name, std::strerror(errno));
      return false;
    }
    content << in.rdbuf();
    if (in.bad()) {
      error = quill::FormatEnglish("cannot read '%s'", name);
      return false;
    }
  }
  text = content.str();
  return true;
}

// Makes `folder` and the folders above it that are missing (-P, as wget does); false with
// `error` set when one cannot be made.
bool MakeFolders(const std::string& folder, std::string& error) {
  for (std::size_t end = 1; end <= folder.size(); ++end) {
    if (end != folder.size() && folder[end] != '/') continue;
    const std::string part = folder.substr(0, end);
    struct stat info {};
    if (::stat(part.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      error = quill::FormatEnglish("cannot use '%s' as a folder: it is a file", part);
      return false;
    }
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      error = quill::FormatEnglish("cannot create the folder '%s': %s", part, std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quill::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto options = ParseArguments(args, error);
  if (!options) {
    WriteAll(STDERR_FILENO, "quill-get: " + error + "\nTry 'quill-get --help'.\n");
    return kExitUsage;
  }
  if (options->showHelp) {
    WriteAll(STDOUT_FILENO, UsageText());
    return kExitOk;
  }
  if (options->showVersion) {
    WriteAll(STDOUT_FILENO, VersionText() + "\n");
    return kExitOk;
  }

  if (options->insecure) {
    WriteAll(STDERR_FILENO,
             "quill-get: warning: --insecure: server certificates are not checked; anyone on the "
             "way can read and change the transfer\n");
  }

  // A reader of standard output that goes away makes the write fail with EPIPE, reported as a
  // write error, instead of killing the program.
  ::signal(SIGPIPE, SIG_IGN);
  const TEnvironment environment = [](const char* name) -> const char* { return std::getenv(name); };
  // The test suite's hook: the first wait between attempts, in milliseconds.
  int64_t retryUnitMs = 0;
  if (const char* unit = std::getenv("QUILL_GET_RETRY_UNIT_MS")) retryUnitMs = std::atoll(unit);

  std::vector<std::string> urls = options->urls;
  if (!options->inputFile.empty()) {
    std::string text;
    if (!ReadList(options->inputFile, text, error)) {
      WriteAll(STDERR_FILENO, "quill-get: " + error + "\n");
      return kExitFile;
    }
    const std::vector<std::string> listed = ParseUrlList(text);
    if (listed.empty()) {
      WriteAll(STDERR_FILENO, quill::FormatEnglish("quill-get: no URL in '%s'\n", options->inputFile));
      return kExitUsage;
    }
    for (const std::string& url : listed) urls.push_back(WithDefaultScheme(url));
  }
  if (!options->directory.empty() && !MakeFolders(options->directory, error)) {
    WriteAll(STDERR_FILENO, "quill-get: " + error + "\n");
    return kExitFile;
  }
  // One cookie jar for the whole run, as wget keeps it: what one URL's answers set goes with the
  // next URL's requests, and --save-cookies writes every cookie of the run at its end.
  quill::TIdCookieManager jar;
  if (!options->loadCookies.empty()) {
    bool absent = false;
    if (!LoadCookies(jar, options->loadCookies, std::time(nullptr), error, absent)) {
      WriteAll(STDERR_FILENO, "quill-get: " + error + "\n");
      return kExitFile;
    }
    if (absent && !options->quiet) {
      WriteAll(STDERR_FILENO, quill::FormatEnglish("quill-get: '%s' does not exist yet: no cookies to send\n",
                                                   options->loadCookies));
    }
  }
  auto saveJar = [&] {
    if (options->saveCookies.empty()) return;
    std::string failure;
    if (!SaveCookies(jar, options->saveCookies, std::time(nullptr), failure)) {
      WriteAll(STDERR_FILENO, "quill-get: " + failure + "\n");
    }
  };
  const bool interactive = !options->quiet && ::isatty(STDERR_FILENO) == 1;
  if (interactive) {
    ::signal(SIGINT, OnInterrupt);
    ::signal(SIGTERM, OnInterrupt);
  }
  if (urls.size() > 1 || !options->inputFile.empty() || options->recursive) {
    TBatchContext batch;
    batch.errorOutput = [](std::string_view text) { WriteAll(STDERR_FILENO, text); };
    batch.standardOutput = [](std::string_view text) { WriteAll(STDOUT_FILENO, text); };
    batch.environment = environment;
    batch.retryUnitMs = retryUnitMs;
    batch.interactive = interactive;
    batch.directory = options->directory;
    if (interactive) {
      batch.width = TerminalWidth();
      batch.rows = TerminalRows();
    }
    batch.cookies = &jar;
    int code = kExitFailure;
    try {
      code = options->recursive ? RunCrawl(*options, urls, options->crawl, batch)
                                : RunBatch(*options, urls, batch, RunFetch);
    } catch (const std::exception& failure) {
      WriteAll(STDERR_FILENO, std::string("quill-get: ") + failure.what() + "\n");
    }
    saveJar();
    return code;
  }

  TDownloadContext context;
  context.errorOutput = [](std::string_view text) { WriteAll(STDERR_FILENO, text); };
  context.standardOutput = [](std::string_view text) { WriteAll(STDOUT_FILENO, text); };
  context.environment = environment;
  context.retryUnitMs = retryUnitMs;
  context.interactive = interactive;
  context.directory = options->directory;
  if (context.interactive) context.width = TerminalWidth();
  context.cookies = &jar;
  int code = kExitFailure;
  try {
    code = RunFetch(*options, context);
  } catch (const std::exception& failure) {
    // RunFetch reports what it expects; anything else still ends with a message, not an abort.
    WriteAll(STDERR_FILENO, std::string("quill-get: ") + failure.what() + "\n");
  }
  saveJar();
  return code;
}
