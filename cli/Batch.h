#pragma once

// Several downloads in one run: the URLs of the command line and of -i FILE, -P N at a time.
//
// Each transfer is a download of its own (its own client and connection, on a thread of its own
// when more than one runs), into the name its URL gives; a name that an earlier URL of the same
// run already takes, or (without -c, -N and -nc) a file on disk, gets ".1", ".2", ... appended,
// as wget does, so two URLs never write the same file and no existing file is replaced. Its messages are printed as they come, each marked "[K/N]" with its place in the
// list; on a terminal the running transfers have a line each (TMultiProgress). At the end, when
// any transfer failed, a summary lists every failure with its last message, and the run's exit
// code is the worst of all: as with wget, the lower code wins among 2 to 9 ("usage" before
// "local file" before "network" ... before "checksum"), and any of them before 1.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Downloader.h"
#include "cli/Options.h"

namespace quill::cli {

// The URLs of a list: one a line; blanks around it are dropped, and empty lines and lines that
// start with "#" are skipped. CR LF line ends are taken.
std::vector<std::string> ParseUrlList(std::string_view text);

// The worse of two exit codes (see the top of this file).
int WorseExitCode(int a, int b);

// The local names of a run's URLs (FileNameFromUrl, placed in `directory` when not empty), with
// the later of two equal names numbered. With `avoidExisting` (a run without -c, -N or -nc) a
// name that exists on disk is numbered too, as wget does, so no existing file is overwritten.
std::vector<std::string> BatchFileNames(const std::vector<std::string>& urls, const std::string& directory,
                                        bool avoidExisting = false);

// Runs one download; RunDownload in the program, a stand-in in tests.
using TRunOne = std::function<int(const TOptions&, const TDownloadContext&)>;

// The run's display: where lines go, whether stderr is a terminal and its size.
struct TBatchContext {
  std::function<void(std::string_view)> errorOutput;
  // Handed to every transfer (see TDownloadContext).
  std::function<void(std::string_view)> standardOutput;
  TEnvironment environment;
  int64_t retryUnitMs = 0;
  bool interactive = false;
  int width = 80;
  int rows = 24;
  // The folder URL-derived names are placed in; "" means the working directory.
  std::string directory;
  // The run's cookie jar, handed to every transfer (see TDownloadContext); not owned.
  TIdCookieManager* cookies = nullptr;
};

// Downloads every URL of `urls` with the other settings of `options` (its `url` and `output`
// are not used), `options.parallel` at a time, and returns the worst exit code.
int RunBatch(const TOptions& options, const std::vector<std::string>& urls, const TBatchContext& context,
             const TRunOne& runOne = RunDownload);

}  // namespace quill::cli
