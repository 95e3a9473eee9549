#pragma once

// TPartFile: the FILE.part a download writes before it is renamed to FILE, and the validator kept
// with it.
//
// A regular file opened for reading and writing and locked against a second download into the
// same file (flock, taken without waiting). It is opened without truncation: a fresh download
// removes a stale .part and creates a new file, because on ext4 a file truncated to 0 and written
// again is flushed to disk by its close (the "replace by truncate" safeguard), which costs a
// download of a large file a noticeable part of its time for nothing.
//
// The validator ("ETag" or "Last-Modified" of the answer that started the file) is kept as an
// extended attribute, so it goes where the file goes.

#include <cstdint>
#include <string>
#include <string_view>

#include "System/IdStreams.h"

namespace quill::cli {

inline constexpr std::string_view kPartSuffix = ".part";
// The extended attribute that keeps the validator of a .part file.
inline constexpr const char* kValidatorAttribute = "user.quill.validator";

class TPartFile : public TStream {
 public:
  // Opens `path` (creating it when absent) and locks it. With `fresh`, an existing file is
  // replaced by an empty one. Throws EFOpenError with the reason.
  TPartFile(const std::string& path, bool fresh);
  ~TPartFile() override { Close(); }
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;

  int Handle() const { return fd_; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;

 private:
  // Failures of the open give the descriptor up; later ones keep it (the file stays usable for
  // what was written).
  template <class TError>
  [[noreturn]] void Raise(const char* what);
  void Close();

  std::string name_;
  int fd_ = -1;
};

// The validator kept with the file at `path`; empty when there is none or it cannot stand in a
// header line.
std::string ReadValidator(const std::string& path);
// Keeps `value` with the open file `fd` (an empty value removes it). Best effort: a file system
// without user attributes resumes without "If-Range".
void WriteValidator(int fd, const std::string& value);

}  // namespace quill::cli
