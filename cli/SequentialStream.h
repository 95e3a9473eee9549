#pragma once

// TSequentialStream: an output that is not a regular file (a device such as /dev/null, a pipe,
// standard output), written in order as the bytes come. It cannot be renamed or resumed, so no
// .part file is made for it; its size is the count written.

#include <cstdint>
#include <string>

#include "System/IdStreams.h"

namespace quill::cli {

class TSequentialStream : public TStream {
 public:
  // `fd` is owned (closed by the destructor) when `owned`; `name` names it in messages, and an
  // empty name stands for standard output, whose failures read "write error: REASON" as with
  // other tools ("write error: Broken pipe" when the reader has gone).
  TSequentialStream(int fd, bool owned, std::string name);
  ~TSequentialStream() override;
  TSequentialStream(const TSequentialStream&) = delete;
  TSequentialStream& operator=(const TSequentialStream&) = delete;

  int64_t Read(void*, int64_t) override { return 0; }
  // Throws EWriteError with the reason.
  int64_t Write(const void* buffer, int64_t count) override;
  // Only the current position is a valid target; anything else throws EStreamError.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return written_; }
  void SetSize(int64_t size) override;

 private:
  std::string ShownName() const { return name_.empty() ? std::string("standard output") : name_; }

  int fd_;
  bool owned_;
  std::string name_;
  int64_t written_ = 0;
};

}  // namespace quill::cli
