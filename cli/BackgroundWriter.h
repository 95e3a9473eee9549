#pragma once

// TBackgroundWriter: writes a file's bytes in order on a thread of its own, so that the disk's
// part of a download (the kernel's copy into the page cache, block allocation) runs beside the
// network's instead of after it. The bytes are copied into a few slots; Write waits only when
// every slot is still queued. A failure of the file (a full disk) is kept and raised by the next
// Write or Flush.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "System/IdStreams.h"

namespace quill::cli {

class TBackgroundWriter {
 public:
  // Bytes per slot and slots: a megabyte in flight at most.
  static constexpr std::size_t kSlotSize = 256 * 1024;
  static constexpr std::size_t kSlots = 4;

  // `file` must outlive the writer.
  explicit TBackgroundWriter(TStream& file) : file_(file) {}
  // Waits for the writes in flight (a failure among them is dropped: nobody is left to tell).
  ~TBackgroundWriter();
  TBackgroundWriter(const TBackgroundWriter&) = delete;
  TBackgroundWriter& operator=(const TBackgroundWriter&) = delete;

  // Copies the bytes and queues them; raises a failure of an earlier write.
  void Write(const void* buffer, std::size_t count);

  // Waits until everything handed over is in the file; raises a failure of the file.
  void Flush();

 private:
  static constexpr std::uintptr_t kLine = 64;

  struct TSlot {
    std::unique_ptr<uint8_t[]> memory;
    uint8_t* data = nullptr;
    std::size_t length = 0;
  };

  void RethrowFailure() {
    if (failure_) std::rethrow_exception(failure_);
  }

  void Run();

  TStream& file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<TSlot, kSlots> slots_;
  std::size_t next_ = 0;       // the slot the next Write fills (slots are used in turn)
  std::deque<TSlot*> queued_;  // filled, waiting for the file, in order
  bool busy_ = false;          // the front slot is being written
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace quill::cli
