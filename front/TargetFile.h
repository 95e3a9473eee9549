#pragma once

// TTargetFileStream: the stream a download job writes its body into.
//
// The client's reads of a known length first give the stream the length it will have after the
// read, which for a file on disk means a file of the announced length, mostly zeros, until the
// last byte has come. A window closed (or a process ended) in the middle of such a transfer would
// leave a file that looks whole and is not. This stream keeps the file honest instead:
//   - it never grows on request: SetSize to a length beyond the file's is ignored (the bytes come
//     with the writes), so the file is never longer than what was written;
//   - an existing file keeps its old contents until the first body byte arrives; the first write
//     then cuts it at the write's position (offset 0 for a download), so old bytes past the new
//     body never stand behind it;
//   - SetSize to a shorter length cuts the file, as the client does when a read ends.
// Everything else goes to the file as it is. The file stream is owned.

#include <cstdint>
#include <memory>

#include "System/IdStreams.h"

namespace quill {

class TTargetFileStream : public TStream {
 public:
  explicit TTargetFileStream(std::unique_ptr<TFileStream> file);
  ~TTargetFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;

  // The bytes written through this stream so far.
  int64_t WrittenCount() const { return written_; }
  TFileStream& File() { return *file_; }

 private:
  std::unique_ptr<TFileStream> file_;
  int64_t written_ = 0;
  bool cut_ = false;
};

}  // namespace quill
