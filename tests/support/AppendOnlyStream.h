#pragma once

// A stream that can only grow at its end, as a pipe, a socket or a hashing sink can: writes
// append, the position can be asked for (and "moved" to where it is), and nothing else. Setting
// the size is the base's refusal ("Stream size cannot be changed"); a seek elsewhere throws
// EStreamError.

#include <cstdint>
#include <string>

#include "System/IdStreams.h"

namespace quill::test {

class TAppendOnlyStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  const std::string& Data() const { return data_; }
  // Seeks refused so far.
  int RefusedSeeks() const { return refusedSeeks_; }

 private:
  std::string data_;
  int refusedSeeks_ = 0;
};

}  // namespace quill::test
