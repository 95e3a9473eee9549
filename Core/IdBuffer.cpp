#include "Core/IdBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "System/IdException.h"
#include "System/IdStack.h"
#include "System/IdSys.h"

namespace quill {

namespace {

constexpr std::string_view kBufferMissingTerminator = "Buffer terminator must be specified.";
constexpr std::string_view kBufferInvalidStartPos = "Buffer start position is invalid.";

}  // namespace

TIdBuffer::StackUsage::StackUsage() {
  try {
    AcquireStack();
  } catch (...) {
    // A failed creation of the stack leaves the usage counted, and no destructor runs for a
    // member whose constructor throws: without this the count would never return to 0, and no
    // later buffer or component would get a stack.
    ReleaseStack();
    throw;
  }
}

TIdBuffer::StackUsage::~StackUsage() { ReleaseStack(); }

TIdBuffer::TIdBuffer() : TIdBuffer(TIdBufferRemovalNotify()) {}

TIdBuffer::TIdBuffer(TIdBufferRemovalNotify RemovalNotify) : removalNotify_(std::move(RemovalNotify)) {
  DiscardAll();
}

TIdBuffer::~TIdBuffer() {
  // The stack reference goes with stackUsage_, the first member, after everything else.
  DiscardAll();
}

void TIdBuffer::SetStorageLength(std::size_t Length) {
  if (Length > storage_.capacity()) {
    // The rule for the length is exact; the allocation below it grows geometrically. Without that,
    // every GrowthStep bytes of small appends would copy the whole buffer once more.
    const std::size_t doubled =
        std::min<std::size_t>(storage_.capacity() * 2, std::size_t{kMaxByteCount});
    storage_.reserve(std::max(Length, doubled));
  }
  storage_.resize(Length);
}

void TIdBuffer::Append(const TBytes& Bytes) {
  const int64_t n = static_cast<int64_t>(Bytes.size());
  if (int64_t{kMaxByteCount} - n < byteCount_) {
    throw EIdTooMuchDataInBuffer();
  }
  if (byteCount_ == 0) {
    headOffset_ = 0;
    storage_ = Bytes;
    byteCount_ = static_cast<int32_t>(n);
    return;
  }
  Compact(false);
  if (n > int64_t{StorageLength()} - byteCount_ - headOffset_) {
    // Within GrowthStep of the limit the spare room is cut, so that the length stays a valid
    // 32-bit count (ByteCount + N never passes the limit).
    const int64_t length = std::min(int64_t{byteCount_} + n + growthStep_, int64_t{kMaxByteCount});
    SetStorageLength(static_cast<std::size_t>(length));
  }
  if (n > 0) {
    std::memcpy(storage_.data() + headOffset_ + byteCount_, Bytes.data(), static_cast<std::size_t>(n));
  }
  byteCount_ += static_cast<int32_t>(n);
}

void TIdBuffer::Append(TBytes&& Bytes) {
  if (byteCount_ == 0 && static_cast<uint64_t>(Bytes.size()) <= uint64_t{kMaxByteCount}) {
    // Take the caller's block over as the storage: nothing is copied.
    headOffset_ = 0;
    byteCount_ = static_cast<int32_t>(Bytes.size());
    storage_ = std::move(Bytes);
    return;
  }
  Append(static_cast<const TBytes&>(Bytes));
}

void TIdBuffer::Consume(int32_t Count) {
  // Callers check the count first; a count outside 0 .. ByteCount is cut to what the buffer holds,
  // so that the head never leaves the storage and the owner is told what was really removed.
  const int32_t removed = std::clamp(Count, int32_t{0}, byteCount_);
  if (removed < byteCount_) {
    headOffset_ += removed;
    byteCount_ -= removed;
    if (headOffset_ > growthStep_) {
      Compact(true);
    }
  } else {
    ReleaseStorage();
  }
  if (removalNotify_) {
    removalNotify_(this, removed);
  }
}

void TIdBuffer::Compact(bool AllowShrink) {
  if (headOffset_ <= 0) {
    return;
  }
  if (byteCount_ > 0) {
    std::memmove(storage_.data(), storage_.data() + headOffset_, static_cast<std::size_t>(byteCount_));
  }
  headOffset_ = 0;
  if (AllowShrink && int64_t{StorageLength()} - byteCount_ > growthStep_) {
    storage_.resize(static_cast<std::size_t>(byteCount_) + static_cast<std::size_t>(growthStep_));
    // Give the memory back too once most of the allocation lies unused, as after a large burst
    // has been read.
    if (storage_.capacity() / 2 > storage_.size()) {
      storage_.shrink_to_fit();
    }
  }
}

void TIdBuffer::DiscardAll() {
  TBytes().swap(storage_);
  TBytes().swap(released_);
  headOffset_ = 0;
  byteCount_ = 0;
}

void TIdBuffer::ReleaseStorage() {
  if (recycleLimit_ > 0 && storage_.capacity() <= static_cast<std::size_t>(recycleLimit_)) {
    released_.swap(storage_);
  }
  TBytes().swap(storage_);
  headOffset_ = 0;
  byteCount_ = 0;
}

TBytes TIdBuffer::TakeReleasedStorage() {
  TBytes released;
  released.swap(released_);
  return released;
}

void TIdBuffer::CheckAvailable(int32_t Count) const {
  if (Count > byteCount_) {
    EIdNotEnoughDataInBuffer::RaiseWith(
        FormatEnglish("%s (%d/%d)", EIdNotEnoughDataInBuffer::kDefaultMessage, Count, byteCount_));
  }
}

void TIdBuffer::TakeBytes(TBytes& Dest, int32_t Count, bool AppendToDest) {
  if (Count == -1) {
    Count = byteCount_;
  }
  if (Count <= 0) {
    return;
  }
  CheckAvailable(Count);
  const std::size_t n = static_cast<std::size_t>(Count);
  std::size_t destIndex = 0;
  if (AppendToDest) {
    destIndex = Dest.size();
    Dest.resize(destIndex + n);
  } else if (Dest.size() < n) {
    Dest.resize(n);
  }
  std::memcpy(Dest.data() + destIndex, storage_.data() + headOffset_, n);
  Consume(Count);
}

void TIdBuffer::TakeToStream(TStream& Stream, int32_t Count) {
  if (Count == -1) {
    Count = byteCount_;
  }
  Compact(true);
  CheckAvailable(Count);
  if (Count > 0 && !storage_.empty()) {
    Stream.WriteBuffer(storage_.data(), Count);
  }
  Consume(Count);
}

std::string TIdBuffer::TakeText(int32_t Count) {
  if (Count == -1) {
    Count = byteCount_;
  }
  if (Count <= 0) {
    return std::string();
  }
  // Built straight from the storage: one allocation and one copy per line read.
  CheckAvailable(Count);
  std::string text(reinterpret_cast<const char*>(storage_.data() + headOffset_),
                   static_cast<std::size_t>(Count));
  Consume(Count);
  return text;
}

int32_t TIdBuffer::Find(const uint8_t* Pattern, std::size_t PatternLength, int32_t StartPos) const {
  if (byteCount_ <= 0) {
    return -1;
  }
  if (PatternLength == 0) {
    EIdException::RaiseWith(std::string(kBufferMissingTerminator));
  }
  if (StartPos < 0 || StartPos > byteCount_ - 1) {
    EIdException::RaiseWith(std::string(kBufferInvalidStartPos));
  }
  if (PatternLength > static_cast<std::size_t>(byteCount_ - StartPos)) {
    return -1;
  }
  // The first byte is found with memchr and the rest compared at each hit: the terminators the
  // handlers search for (LF, CR LF) are short, and memchr scans many bytes per step.
  const uint8_t* const unread = storage_.data() + headOffset_;
  const uint8_t* p = unread + StartPos;
  const uint8_t* const lastStart = unread + (static_cast<std::size_t>(byteCount_) - PatternLength);
  while (p <= lastStart) {
    const void* hit = std::memchr(p, Pattern[0], static_cast<std::size_t>(lastStart - p) + 1);
    if (hit == nullptr) {
      return -1;
    }
    p = static_cast<const uint8_t*>(hit);
    if (std::memcmp(p + 1, Pattern + 1, PatternLength - 1) == 0) {
      return static_cast<int32_t>(p - unread);
    }
    ++p;
  }
  return -1;
}

int32_t TIdBuffer::FindBytes(const TBytes& Pattern, int32_t StartPos) const {
  return Find(Pattern.data(), Pattern.size(), StartPos);
}

int32_t TIdBuffer::FindText(const std::string& Pattern, int32_t StartPos) const {
  // The text's characters are its bytes, so the search runs on them directly.
  return Find(reinterpret_cast<const uint8_t*>(Pattern.data()), Pattern.size(), StartPos);
}

}  // namespace quill
