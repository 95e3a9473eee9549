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
// (kept with the .part file as an extended attribute, so it goes where the file goes). Then:
//   206 with "Content-Range: bytes N-.../TOTAL": the body is appended at N;
//   206 with any other start, or a "Content-Range" that does not parse: a protocol error, the
//       body is not read and the .part file is kept unchanged;
//   200: the server ignored the range (or the file changed): the file restarts from 0, and a
//       notice says so;
//   416 with "Content-Range: bytes */N": the .part file was already whole; it is renamed;
//   any other answer: an error, the .part file unchanged.
// An error body (of any answer that is not a success) never reaches the file.
//
// Progress: the count shown is one 64-bit count of the body bytes handed to the file in this run
// (the figure the connection's read work reports for the body); bytes that were on disk before a
// resume are shown apart from it.
//
// Naming: without -o, the file is named after the last path segment of the URL that was given
// (a redirect target never chooses the name, as with wget), percent-decoded and then made safe:
// no "/" or "\" and no control bytes (each becomes "_"), never "." or ".." and never empty
// ("index.html" instead), at most kMaxNameLength bytes. So a server cannot choose where the file
// is written.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/Options.h"

namespace quill::cli {

// The longest file name made from a URL: NAME_MAX (255) less the ".part" suffix.
inline constexpr std::size_t kMaxNameLength = 250;
inline constexpr std::string_view kPartSuffix = ".part";
// The receive block of the connection. Measured on loopback against nginx (1 GiB, medians): 32 KiB,
// the library's default, reaches about half the busy receive loop's rate, 512 KiB about nine
// tenths; 1 MiB is no faster and takes the peak memory past 8 MiB.
inline constexpr int32_t kRecvBufferSize = 512 * 1024;
// The extended attribute that keeps the validator of a .part file.
inline constexpr const char* kValidatorAttribute = "user.quill.validator";

// The safe local name for a URL (see the top of this file).
std::string FileNameFromUrl(std::string_view url);

// "bytes START-END/TOTAL", "bytes START-END/*" or "bytes */TOTAL", read strictly: digits only,
// START <= END, END < TOTAL when both are known. Unknown parts are -1.
struct TContentRange {
  int64_t start = -1;
  int64_t end = -1;
  int64_t total = -1;
};
std::optional<TContentRange> ParseContentRange(std::string_view value);

// What to do with a final 2xx answer. `offset` is the length of the .part file that the request
// asked to continue (0 for a fresh download).
struct TBodyPlan {
  enum TAction : uint8_t {
    kWrite,    // write the body at `position`
    kRestart,  // the server sent the whole file: truncate to 0 and write from there
    kRefuse,   // do not read the body: `error` says why
  };
  TAction action = kWrite;
  int64_t position = 0;
  // The length the file must have when the body is whole; -1 when the answer does not tell.
  int64_t expectedSize = -1;
  std::string error;
};
// `status` is the answer's status code, `contentRange` the raw "Content-Range" value (may be
// empty) and `contentLength` the announced body length (-1 when unknown).
TBodyPlan PlanBody(int64_t offset, int32_t status, std::string_view contentRange, int64_t contentLength);

// The validator to send in "If-Range" later: a strong "ETag" if there is one (a weak one may not
// be used there), else the "Last-Modified" text; empty when neither is usable.
std::string ChooseValidator(std::string_view etag, std::string_view lastModified);

// Where the messages of a download go (stderr in the program) and how it reads the clock.
struct TDownloadContext {
  std::function<void(std::string_view)> errorOutput;
  // Whether to draw the progress bar (a terminal on stderr and not -q) and its width.
  bool interactive = false;
  int width = 80;
  // The folder a URL-derived name is placed in; "" means the working directory.
  std::string directory;
  // The I/O handler's receive block size; 0 means kRecvBufferSize.
  int32_t recvBufferSize = 0;
};

// Runs the download the options describe and returns its exit code. Every message (notices,
// the summary, errors) goes to context.errorOutput, one line each; -q keeps only errors.
int RunDownload(const TOptions& options, const TDownloadContext& context);

}  // namespace quill::cli
