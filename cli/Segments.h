#pragma once

// Segmented download (-s N / --split N): one file fetched as N byte ranges over N connections.
//
// The ranges are written with positional writes into one FILE.part. Beside it, the state file
// FILE.part.segments records each range and how much of it is in the file; it is written before
// the first byte goes into FILE.part, saved about once a second while the transfer runs and
// whenever a connection ends, and it only ever records bytes that were written already. So a run
// that is killed leaves a state that undercounts, never one that overcounts: `-c` continues each
// range where its state says, fetching again at most the last second's bytes. A FILE.part with
// holes therefore never exists without its state file, and the single-connection resume (which
// takes the length of FILE.part for its contents) is never used on one. FILE.part is renamed to
// FILE only when every range is whole and the file has the announced length (and the checksum
// asked for); the state file is removed after the rename.
//
// Each range is asked for with "Range: bytes=A-B" (and "If-Range" with the validator of the
// first answer, as a single download does); only a 206 whose "Content-Range" starts at A, ends
// at B or before and has the length first announced is written. A 200 (the server ignores
// ranges, or the file changed and "If-Range" did not match), a 416 or a 206 of another length
// stops every connection: the download falls back to one connection from the start and says so. Bytes that come with an
// answer that is not that 206 (the body of a redirect, of an error) never reach the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Downloader.h"
#include "cli/Options.h"

namespace quill::cli {

inline constexpr std::string_view kSegmentsSuffix = ".segments";
// No range is made shorter than this: below it, the cost of a connection outweighs its gain.
inline constexpr int64_t kMinSegmentSize = 1 << 20;

struct TSegment {
  int64_t start = 0;  // the range's first byte
  int64_t end = 0;    // its last byte
  int64_t done = 0;   // bytes from `start` that are in the file

  int64_t Length() const { return end - start + 1; }
  bool Whole() const { return done >= Length(); }
};

struct TSegmentState {
  int64_t total = 0;      // the file's length
  std::string validator;  // sent in "If-Range"; empty when the server gave none
  std::vector<TSegment> segments;

  int64_t Done() const;
  bool Whole() const;
};

// Splits a file of `total` bytes into at most `count` ranges of nearly equal length, none
// shorter than kMinSegmentSize unless the file is (then there is one). With `done` > 0 the first
// `done` bytes are already in the file (a single-connection .part continued with --split): they
// form a whole first range and the rest is split.
TSegmentState PlanSegments(int64_t total, int32_t count, int64_t done = 0);

// The state file's text, and its strict reading: the ranges must follow each other from 0 to
// total - 1, each `done` within its range. Nothing for anything else.
std::string FormatSegmentState(const TSegmentState& state);
std::optional<TSegmentState> ParseSegmentState(std::string_view text);

// Reads the state file at `path`; nothing when it is absent or unreadable.
std::optional<TSegmentState> ReadSegmentState(const std::string& path);
// Replaces the state file at `path` (a temporary file renamed over it, so a kill never leaves
// half a state). Throws EWriteError.
void WriteSegmentState(const std::string& path, const TSegmentState& state);

// What a HEAD request learned about the resource (the probe before a segmented download).
struct TResourceInfo {
  int32_t status = 0;  // 0: no answer
  int64_t length = -1;
  bool acceptsRanges = false;   // "Accept-Ranges: bytes"
  std::string validator;        // ChooseValidator of "ETag" and "Last-Modified"
  std::string disposition;      // the raw "Content-Disposition" value
  std::string lastModified;     // the raw "Last-Modified" value
};

// Downloads options.url into `path` (already chosen; a regular file or absent) over
// options.split connections, or continues the state beside `path` with -c. `info` is the probe's
// answer, a 2xx with a length and "Accept-Ranges: bytes". Falls back to RunDownload where the
// top of this file says. Returns the exit code.
int RunSegmented(const TOptions& options, const TDownloadContext& context, const TResourceInfo& info,
                 const std::string& path);

}  // namespace quill::cli
