#pragma once

// The download of quill-get: one URL into one file, with resume, honest progress and exit codes.
//
// The file rule: the body goes into FILE.part and is renamed to FILE only when it is whole (its
// length matches "Content-Length", or the "Content-Range" total of a resumed answer; a body
// without a length is whole when its framing ended properly). A failed run leaves FILE.part with
// exactly the bytes that arrived and FILE untouched, so a cut file never passes for a complete
// one and `-c` can pick up where the run stopped. An output that is not a regular file ("-" for
// standard output, or an existing device or pipe such as /dev/null) is written in place instead:
// renaming a .part file over /dev/null would replace the device. It cannot be resumed.
//
// Resume (`-c`): an existing FILE.part of N > 0 bytes is continued with "Range: bytes=N-", and
// with "If-Range" when the answer that started it carried a strong "ETag" or a "Last-Modified"
// (see cli/PartFile.h). The answer is planned by cli/ResumePlan.h; besides its rules:
//   200 restarts the file from 0, and a notice says so;
//   416 with "Content-Range: bytes */N": the .part file was already whole; it is renamed;
//   any other answer: an error, the .part file unchanged.
// An error body (of any answer that is not a success) never reaches the file.
//
// Progress: the count shown is one 64-bit count of the body bytes handed to the file in this run
// (the figure the connection's read work reports for the body); bytes that were on disk before a
// resume are shown apart from it.
//
// Naming: without -o, the file is named as cli/FileNaming.h says.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/JsonReport.h"
#include "cli/Options.h"
#include "cli/ProxySettings.h"

namespace quill {
class TIdCookieManager;
class TIdHTTP;
}  // namespace quill

namespace quill::cli {

// The receive block of the connection. Measured on loopback against nginx (1 GiB, medians): 32 KiB,
// the library's default, reaches about half the busy receive loop's rate, 512 KiB about nine
// tenths; 1 MiB is no faster and takes the peak memory past 8 MiB.
inline constexpr int32_t kRecvBufferSize = 512 * 1024;

// What a download found out, for a caller that goes on from it (recursive download).
struct TDownloadResult {
  int32_t status = 0;        // the final answer's status; 0 when none came
  std::string contentType;   // its "Content-Type" (parameters included)
  std::string location;      // with stopAtRedirect: the redirect's "Location", as sent
  bool saved = false;        // the body is in the output file now
  bool notModified = false;  // -N: the local file is not older, and was kept
};

// Where the messages of a download go (stderr in the program), and what it reads from its
// surroundings.
struct TDownloadContext {
  std::function<void(std::string_view)> errorOutput;
  // Where -I prints the response head (stdout in the program).
  std::function<void(std::string_view)> standardOutput;
  // The environment (proxy variables); empty: none is read.
  TEnvironment environment;
  // The first wait between two attempts in milliseconds (it doubles from there); 0 means a
  // second. Tests make it short.
  int64_t retryUnitMs = 0;
  // Whether to draw the progress bar (a terminal on stderr and not -q) and its width.
  bool interactive = false;
  int width = 80;
  // The folder a URL-derived name is placed in; "" means the working directory.
  std::string directory;
  // --content-disposition without a name from the HEAD: the answer's "Content-Disposition", when
  // it offers a name, names the file at the end (in the folder of the name given, and never over
  // an existing file).
  bool nameFromAnswer = false;
  // The I/O handler's receive block size; 0 means kRecvBufferSize.
  int32_t recvBufferSize = 0;
  // Told when a body starts (the bytes on disk before it, the whole length or -1) and as this
  // run's count of body bytes grows; a run of several downloads draws its lines from them.
  std::function<void(int64_t resumed, int64_t total)> onBodyStart;
  std::function<void(int64_t received)> onBodyProgress;
  // The run's cookie jar, shared by its downloads so that what one URL's answers set goes with
  // the next URL's requests (the caller loads and saves it, and keeps it for the whole run);
  // null: the download keeps a jar of its own for --load-cookies and --save-cookies.
  TIdCookieManager* cookies = nullptr;
  // --json: what the download fills in for its line (see cli/JsonReport.h); null: nothing.
  TDownloadReport* report = nullptr;
  // A client the caller keeps for several downloads in turn, set up with ConfigureClient, so the
  // next URL of the same server goes over the same connection; null: the download makes its own.
  // Only URLs of one origin and without credentials of their own may share it.
  TIdHTTP* client = nullptr;
  // Filled in as the download ends, when set.
  TDownloadResult* result = nullptr;
  // A redirect is not followed: the download ends at it without saving anything and without an
  // error, its target in result->location, for the caller to judge by its own rules.
  bool stopAtRedirect = false;
};

// Runs the download the options describe and returns its exit code. Every message (notices,
// the summary, errors) goes to context.errorOutput, one line each; -q keeps only errors.
int RunDownload(const TOptions& options, const TDownloadContext& context);

}  // namespace quill::cli
