#pragma once

// TIdSplicePipe: moves bytes from a socket to a file inside the kernel, through a pipe of its own
// (splice(2) from the socket into the pipe, then from the pipe to the file at the file's offset),
// so that a body nothing needs to look at never passes through the process's memory.
//
// Results follow the system calls: a count of bytes, 0 at the peer's close, -1 with errno set (a
// socket failure is for the socket stack to turn into its error). Interrupted calls are retried.
// Bytes that reached the pipe but not the file stay there (Pending) until TakePending takes them,
// so that a caller whose file refuses them can write them the ordinary way and report the
// failure as that way does.
//
// Not thread-safe: one pipe serves one transfer at a time.

#include <cstdint>

#include "System/IdExport.h"
#include "System/IdGlobal.h"

namespace quill {

class QUILL_EXPORT TIdSplicePipe {
 public:
  // The pipe asks for this capacity (the system's limit for unprivileged processes by default);
  // when refused it keeps the system's default.
  static constexpr int32_t kWantedCapacity = 1 << 20;

  // Opens the pipe; Valid() is false when the system refuses one.
  TIdSplicePipe();
  ~TIdSplicePipe();
  TIdSplicePipe(const TIdSplicePipe&) = delete;
  TIdSplicePipe& operator=(const TIdSplicePipe&) = delete;

  bool Valid() const { return read_ >= 0; }
  // The most bytes one FromSocket moves.
  int32_t Capacity() const { return capacity_; }
  // Bytes in the pipe that have not reached the file.
  int64_t Pending() const { return pending_; }

  // One splice of at most `count` bytes from `socket` into the empty pipe; waits for the socket
  // as a blocking receive does when it is a blocking socket. Bytes moved, 0 at the peer's close,
  // -1 with errno.
  int64_t FromSocket(int socket, int64_t count);
  // Moves every pending byte to `file` at its offset (which advances). False with errno when the
  // file refuses them; what is left stays pending.
  bool ToFile(int file);
  // Reads every pending byte out of the pipe and returns them (fewer only when a read fails).
  TBytes TakePending();

 private:
  int read_ = -1;
  int write_ = -1;
  int32_t capacity_ = 0;
  int64_t pending_ = 0;
};

}  // namespace quill
