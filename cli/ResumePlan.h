#pragma once

// The resume rules of quill-get: what a "Content-Range" says, where the body of an answer goes
// in the .part file, and which validator a later "If-Range" may carry.
//
// A request that continues a .part file of N > 0 bytes asks for "Range: bytes=N-". Then:
//   206 with "Content-Range: bytes N-.../TOTAL": the body is appended at N;
//   206 with any other start, or a "Content-Range" that does not parse: a protocol error, the
//       body is not read and the .part file is kept unchanged;
//   200: the server ignored the range (or the file changed): the file restarts from 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::cli {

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

}  // namespace quill::cli
