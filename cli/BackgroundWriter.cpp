#include "cli/BackgroundWriter.h"

#include <algorithm>
#include <cstring>

namespace quill::cli {

TBackgroundWriter::~TBackgroundWriter() {
  try {
    Flush();
  } catch (...) {
    // A failure was reported to whoever still wrote; nobody is left to tell.
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TBackgroundWriter::Write(const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    changed_.wait(lock, [&] { return failure_ || queued_.size() < kSlots; });
    RethrowFailure();
    TSlot& slot = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    lock.unlock();

    // Rep-movsb copies run at a fraction of their speed when source and destination differ by
    // a few bytes within a cache line; the slot's bytes start at the source's offset in its line.
    if (!slot.memory) slot.memory = std::make_unique_for_overwrite<uint8_t[]>(kSlotSize + 2 * kLine);
    const auto base = reinterpret_cast<std::uintptr_t>(slot.memory.get());
    const std::uintptr_t aligned = (base + kLine - 1) & ~(kLine - 1);
    slot.data = reinterpret_cast<uint8_t*>(aligned + (reinterpret_cast<std::uintptr_t>(bytes) & (kLine - 1)));
    slot.length = std::min(count, kSlotSize);
    std::memcpy(slot.data, bytes, slot.length);
    bytes += slot.length;
    count -= slot.length;

    lock.lock();
    queued_.push_back(&slot);
    lock.unlock();
    changed_.notify_all();
  }
}

void TBackgroundWriter::Flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || (queued_.empty() && !busy_); });
  RethrowFailure();
}

void TBackgroundWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) return;
    TSlot* slot = queued_.front();
    busy_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      file_.WriteBuffer(slot->data, static_cast<int64_t>(slot->length));
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    busy_ = false;
    queued_.pop_front();
    if (failure) {
      failure_ = failure;
      queued_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace quill::cli
