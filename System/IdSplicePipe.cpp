/*
 * Moves socket bytes to a file through a kernel pipe, with pending_ tracking what the pipe holds:
 * FromSocket adds to it, ToFile and TakePending subtract only what each call moved.
 */
#include "System/IdSplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quill {

TIdSplicePipe::TIdSplicePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  read_ = ends[0];
  write_ = ends[1];
  // A larger pipe moves more per call; the default (16 pages) would take sixteen times the calls.
  const int granted = ::fcntl(write_, F_SETPIPE_SZ, kWantedCapacity);
  capacity_ = granted > 0 ? granted : ::fcntl(write_, F_GETPIPE_SZ);
  if (capacity_ <= 0) capacity_ = 1 << 16;
}

TIdSplicePipe::~TIdSplicePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

int64_t TIdSplicePipe::FromSocket(int socket, int64_t count) {
  // Capped at the room left: with capacity 65536 and 60000 pending, at most 5536. A full pipe
  // would yield 0, just like the peer's close, so drain it first.
  const auto want = static_cast<size_t>(std::clamp<int64_t>(count, 0, capacity_ - pending_));
  ssize_t n;
  do {
    n = ::splice(socket, nullptr, write_, nullptr, want, SPLICE_F_MOVE | SPLICE_F_MORE);
  } while (n < 0 && errno == EINTR);
  if (n > 0) pending_ += n;
  return n;
}

bool TIdSplicePipe::ToFile(int file) {
  while (pending_ > 0) {
    const ssize_t n = ::splice(read_, nullptr, file, nullptr, static_cast<size_t>(pending_), SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A splice that returns 0 sets no errno, so the caller gets one here.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    pending_ -= n;
  }
  return true;
}

TBytes TIdSplicePipe::TakePending() {
  TBytes bytes(static_cast<std::size_t>(pending_));
  std::size_t have = 0;
  // Stops at the pending count: the write end is still open, so reading an empty pipe would block.
  while (have < bytes.size()) {
    const ssize_t n = ::read(read_, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    pending_ -= n;
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace quill
