/*
 * Keeps the written bytes in a string whose size serves as both position and end.
 */
#include "tests/support/AppendOnlyStream.h"

#include "System/IdRuntime.h"

namespace quill::test {

int64_t TAppendOnlyStream::Read(void* /*buffer*/, int64_t /*count*/) { return 0; }

int64_t TAppendOnlyStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  data_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
  return count;
}

int64_t TAppendOnlyStream::Seek(int64_t offset, TSeekOrigin origin) {
  const auto end = static_cast<int64_t>(data_.size());
  // With 5 bytes held, offset 0 from the current position or the end, and offset 5 from the
  // beginning, return 5.
  const bool here = (origin != soBeginning && offset == 0) || (origin == soBeginning && offset == end);
  if (!here) {
    ++refusedSeeks_;
    throw EStreamError("Stream cannot seek");
  }
  return end;
}

}  // namespace quill::test
