// quill-get: downloads one http URL into a file (see cli/Downloader.h for the rules it keeps).

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Downloader.h"
#include "cli/Options.h"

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

  TDownloadContext context;
  context.errorOutput = [](std::string_view text) { WriteAll(STDERR_FILENO, text); };
  context.interactive = !options->quiet && ::isatty(STDERR_FILENO) == 1;
  if (context.interactive) {
    context.width = TerminalWidth();
    ::signal(SIGINT, OnInterrupt);
    ::signal(SIGTERM, OnInterrupt);
  }
  try {
    return RunDownload(*options, context);
  } catch (const std::exception& failure) {
    // RunDownload reports what it expects; anything else still ends with a message, not an abort.
    WriteAll(STDERR_FILENO, std::string("quill-get: ") + failure.what() + "\n");
    return kExitFailure;
  }
}
