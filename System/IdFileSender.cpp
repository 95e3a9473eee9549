/*
 * Sends a file range with repeated sendfile calls, each under its own short SIGPIPE block, so the
 * signal mask is restored before the wait in AwaitWritable. The loop advances offset and sent
 * together and ends when count is reached, the file ends or an error cannot be retried. The error
 * number must survive from sendfile through Discard and the restoring of the mask to the checks
 * that follow.
 */
#include "System/IdFileSender.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace quill {

namespace {

// Blocks SIGPIPE in this thread while it lives; Discard() takes off a SIGPIPE raised since.
class TSigPipeBlock {
 public:
  TSigPipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0) pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~TSigPipeBlock() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  TSigPipeBlock(const TSigPipeBlock&) = delete;
  TSigPipeBlock& operator=(const TSigPipeBlock&) = delete;

  void Discard() {
    // SIGPIPE does not queue: with one already pending, the call's own merged into it and there is
    // nothing extra to take off.
    if (!blocked_ || pendingBefore_) return;
    const int saved = errno;
    // A zero time makes sigtimedwait return at once when no signal is pending.
    const timespec now{};
    while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
    errno = saved;
  }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool blocked_ = false;
  bool pendingBefore_ = false;
};

// Waits until `socket` takes bytes; false with errno (ETIMEDOUT at the limit).
bool AwaitWritable(int socket, int32_t timeoutMs) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLOUT;
  for (;;) {
    const int ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready > 0) return true;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace

int64_t IdSendFileToSocket(int socket, int file, int64_t& offset, int64_t count, int32_t timeoutMs) {
  int64_t sent = 0;
  while (sent < count) {
    off_t at = static_cast<off_t>(offset);
    ssize_t n;
    {
      TSigPipeBlock block;
      n = ::sendfile(socket, file, &at, static_cast<size_t>(count - sent));
      if (n < 0 && errno == EPIPE) block.Discard();
    }
    if (n > 0) {
      offset += n;
      sent += n;
      continue;
    }
    if (n == 0) break;  // the file ends here
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // When the wait fails, its errno falls through to the return below.
      if (AwaitWritable(socket, timeoutMs)) continue;
    }
    if (sent > 0) break;  // the failure comes again with the next call
    return -1;
  }
  return sent;
}

}  // namespace quill
