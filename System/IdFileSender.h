#pragma once

// IdSendFileToSocket: sends part of a file to a connected socket inside the kernel (sendfile(2)),
// so that an upload nothing needs to look at never passes through the process's memory.
//
// A send to a peer that has gone raises SIGPIPE on Linux, and sendfile has no MSG_NOSIGNAL: the
// signal is blocked in the calling thread for the duration of each call, and one the call raised
// is taken off again before the mask is restored, so a closed peer is an error number (EPIPE) as
// it is for every other send of the stack. A signal of that kind already pending before the call
// is left alone.
//
// Interrupted calls are retried; a socket that would block is waited on with poll(2) up to the
// given time-out.

#include <cstdint>

#include "System/IdExport.h"

namespace quill {

// Sends up to `count` bytes of `file`, starting at `offset` (advanced by what was sent; the file's
// own offset is not used), to `socket`. Returns the bytes sent (fewer than asked only when the
// file ends or the socket accepted part before failing), 0 when the file has no byte at `offset`,
// -1 with errno when nothing was sent: the socket's failure, ETIMEDOUT when a socket that would
// block did not take bytes within `timeoutMs` (negative: no limit), EINVAL or ENOSYS when this
// pair of descriptors cannot be used so.
QUILL_EXPORT int64_t IdSendFileToSocket(int socket, int file, int64_t& offset, int64_t count,
                                        int32_t timeoutMs);

}  // namespace quill
