#pragma once

// TIdBuffer: the first-in, first-out byte queue of the connection layer.
//
// Bytes enter at the tail (Append) and leave at the head (Consume and the Take... operations); they
// can be searched for a terminator (FindBytes, FindText) without being removed. Reading from the
// head only advances an offset: the consumed room is reclaimed lazily, when the offset passes
// GrowthStep, when an append finds the offset above 0, or when a stream extraction starts.
//
// Every I/O handler owns one buffer for its received input and one while it collects writes. A
// buffer may report every removal to its owner (the handler counts consumed input as read work).
//
// Not thread-safe: a buffer belongs to the one thread that drives its connection.

#include <cstdint>
#include <functional>
#include <string>

#include "Core/Forward.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"
#include "System/IdStreams.h"

namespace quill {

// Called after every Consume with the buffer and the number of bytes removed. The buffer's owner
// binds it at construction; the buffer does not own what the function refers to.
using TIdBufferRemovalNotify = std::function<void(TIdBuffer* Sender, int32_t ByteCount)>;

class QUILL_EXPORT TIdBuffer final {
 public:
  // The spare room added whenever the storage grows, and the head offset above which consumed
  // room is reclaimed.
  static constexpr int32_t kGrowthStep = 2048;
  // The most bytes a buffer can hold.
  static constexpr int32_t kMaxByteCount = 2147483647;

  // An empty buffer. Takes a usage reference on the shared socket stack for its whole life, so
  // that creating a buffer brings the stack up if it is not up yet.
  TIdBuffer();
  explicit TIdBuffer(TIdBufferRemovalNotify RemovalNotify);
  // Drops everything (without notification), then the stack reference.
  ~TIdBuffer();

  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  // Unread bytes.
  int32_t ByteCount() const { return byteCount_; }
  // Length of the backing storage, the buffer's capacity in bytes.
  int32_t StorageLength() const { return static_cast<int32_t>(storage_.size()); }
  // Index in the storage of the first unread byte.
  int32_t HeadOffset() const { return headOffset_; }
  int32_t GrowthStep() const { return growthStep_; }

  // Adds all of Bytes at the tail. On an empty buffer the block becomes the storage as it is: the
  // rvalue form moves it in without copying a byte, the lvalue form copies it once. On a buffer
  // holding bytes, the unread bytes are first moved to the front of the storage; when the rest of
  // the storage cannot take the block, it grows to ByteCount + N + GrowthStep.
  // Throws EIdTooMuchDataInBuffer ("Too much data in buffer.") when ByteCount would pass
  // kMaxByteCount; the buffer is then unchanged.
  void Append(const TBytes& Bytes);
  void Append(TBytes&& Bytes);

  // Drops Count bytes from the head, then calls the removal notification with the number of bytes
  // removed. Dropping all unread bytes releases the storage; when the head offset passes
  // GrowthStep, the unread bytes are moved to the front and spare room above GrowthStep is given
  // back. A Count above ByteCount removes (and reports) ByteCount bytes; a negative Count removes
  // nothing.
  void Consume(int32_t Count);

  // Moves the unread bytes to index 0 of the storage; with AllowShrink, cuts the storage to
  // ByteCount + GrowthStep when more than GrowthStep bytes would be spare.
  void Compact(bool AllowShrink);

  // Drops everything and releases the storage (and a storage kept for recycling). Sends no
  // notification.
  void DiscardAll();

  // Recycling of the storage, for an owner that appends blocks of its own making (the stack
  // handler's receive blocks): with a limit above 0, the storage that a Consume of every unread
  // byte releases is kept aside instead of freed when its allocation holds at most Limit bytes,
  // and TakeReleasedStorage hands it back, with the length it had, for the owner's next block.
  // Receiving into that array again costs neither an allocation nor a zero fill. The buffer itself
  // behaves as without recycling (StorageLength is 0 after such a Consume). 0, the default, frees
  // the storage at once.
  void SetRecycleLimit(int32_t Limit) { recycleLimit_ = Limit; }
  int32_t RecycleLimit() const { return recycleLimit_; }
  // The storage kept aside by the last Consume that emptied the buffer, or an empty array; the
  // buffer holds none afterwards.
  TBytes TakeReleasedStorage();

  // Moves Count bytes (-1 = all) from the head into Dest. With AppendToDest they go after Dest's
  // old end; otherwise they overwrite Dest from index 0, Dest growing to Count only when shorter
  // (a longer Dest keeps its length and its bytes after Count). A Count of 0 or less changes
  // nothing and notifies nothing.
  // Throws EIdNotEnoughDataInBuffer ("Not enough data in buffer. (asked/held)") when Count is
  // above ByteCount; buffer and Dest are then unchanged.
  void TakeBytes(TBytes& Dest, int32_t Count = -1, bool AppendToDest = true);

  // Writes Count bytes (-1 = all) from the head to Stream at its current position, straight from
  // the storage, and removes them. Throws EIdNotEnoughDataInBuffer as TakeBytes does. An exception
  // of the stream propagates and leaves the bytes in the buffer.
  void TakeToStream(TStream& Stream, int32_t Count = -1);

  // Removes Count bytes (-1 = all) from the head and returns them as an 8-bit string, one
  // character per byte. A Count of 0 or less returns "" and removes nothing.
  std::string TakeText(int32_t Count = -1);

  // Position (counted from the first unread byte) of the first occurrence of Pattern at or after
  // StartPos, or -1. An empty buffer answers -1 without looking at the arguments. Otherwise throws
  // EIdException with "Buffer terminator must be specified." for an empty Pattern and with
  // "Buffer start position is invalid." for a StartPos outside 0 .. ByteCount - 1.
  int32_t FindBytes(const TBytes& Pattern, int32_t StartPos) const;
  // FindBytes on the text's 8-bit characters.
  int32_t FindText(const std::string& Pattern, int32_t StartPos) const;

 private:
  // Raises EIdNotEnoughDataInBuffer when Count is above ByteCount.
  void CheckAvailable(int32_t Count) const;
  int32_t Find(const uint8_t* Pattern, std::size_t PatternLength, int32_t StartPos) const;
  // Sets the length of the storage; the allocation itself grows geometrically, so that many small
  // appends to a large buffer stay linear in the bytes appended.
  void SetStorageLength(std::size_t Length);
  // Empties the buffer after its last unread byte was consumed: the storage is kept aside under
  // the recycling rule, else freed.
  void ReleaseStorage();

  // A usage reference on the shared socket stack (System/IdStack.h) for the buffer's life. It is
  // the first member, so that the reference is dropped after everything else of the buffer.
  struct StackUsage {
    StackUsage();
    ~StackUsage();
    StackUsage(const StackUsage&) = delete;
    StackUsage& operator=(const StackUsage&) = delete;
  };

  StackUsage stackUsage_;
  TBytes storage_;
  int32_t growthStep_ = kGrowthStep;
  int32_t headOffset_ = 0;
  TIdBufferRemovalNotify removalNotify_;
  int32_t byteCount_ = 0;
  int32_t recycleLimit_ = 0;
  TBytes released_;  // storage kept for recycling
};

}  // namespace quill
