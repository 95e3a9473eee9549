/*
 * Passes bytes straight to a descriptor and keeps one running count, written_, that serves as both
 * position and size. Write advances it once the whole buffer is out. Seek and SetSize only compare
 * against it and throw on any other value.
 */
#include "cli/SequentialStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "System/IdSys.h"

namespace quill::cli {

TSequentialStream::TSequentialStream(int fd, bool owned, std::string name)
    : fd_(fd), owned_(owned), name_(std::move(name)) {}

TSequentialStream::~TSequentialStream() {
  if (owned_) ::close(fd_);
}

int64_t TSequentialStream::Write(const void* buffer, int64_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  int64_t left = count;
  while (left > 0) {
    // A call may take fewer bytes than asked, so the loop resumes at the first unsent one.
    const ssize_t n = ::write(fd_, bytes, static_cast<std::size_t>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Copied at once, since building the message could change errno.
      const int error = errno;
      if (name_.empty()) throw EWriteError(FormatEnglish("write error: %s", std::strerror(error)));
      throw EWriteError(FormatEnglish("cannot write '%s': %s", name_, std::strerror(error)));
    }
    bytes += n;
    left -= n;
  }
  written_ += count;
  return count;
}

int64_t TSequentialStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Current position and end coincide here: after 500 bytes, offset 0 from either gives 500.
  const int64_t target = origin == soBeginning ? offset : written_ + offset;
  if (target != written_) throw EStreamError(FormatEnglish("'%s' cannot be rewound", ShownName()));
  return written_;
}

void TSequentialStream::SetSize(int64_t size) {
  if (size != written_) throw EStreamError(FormatEnglish("'%s' cannot be rewound", ShownName()));
}

}  // namespace quill::cli
