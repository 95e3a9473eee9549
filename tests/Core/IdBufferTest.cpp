/*
 * Checks how a TIdBuffer stores, hands out and searches its unread bytes, largely through tables
 * of named cases. A typical test fills a fresh buffer, runs one operation or a short script, and
 * compares the unread bytes, the storage length and the head offset with expected values. Where
 * the owner's callback matters, the buffer sits in a NotifiedBuffer, which records the reported
 * counts. Taking bytes out notifies and can change the storage as well, so a check placed after a
 * TakeText sees the effect of that call too. Two small stream classes play devices that refuse or
 * cut short a write.
 */
#include "Core/IdBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "System/IdException.h"
#include "System/IdStreams.h"

using namespace quill;

namespace {

// Copies by length, not up to a terminator, so a std::string with embedded zero bytes arrives
// whole.
TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

// The values count up from first and wrap after 255, so Filled(3, 254) gives 254, 255, 0.
// Neighbouring bytes differ, which makes a shifted or reordered block show up in a comparison.
TBytes Filled(std::size_t count, uint8_t first = 0) {
  TBytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(first + i);
  }
  return bytes;
}

// A buffer whose removal notifications are recorded.
struct NotifiedBuffer {
  // One entry per notification, in order. A notification of zero bytes is recorded as 0, so {} and
  // {0} are different results. Declared before the buffer, so it exists before the callback that
  // writes to it.
  std::vector<int32_t> removed;
  // The callback holds the address of this object, so a NotifiedBuffer has to stay where it was
  // created; a copy would still report to the original.
  TIdBuffer buffer{[this](TIdBuffer* sender, int32_t count) {
    EXPECT_EQ(sender, &buffer);
    removed.push_back(count);
  }};
};

}  // namespace

// How the storage grows, is taken over, compacted and shrunk. Each row drives a fresh buffer
// through a script of appends and consumes and then checks the storage.
TEST(IdBufferStorage, GrowthTakeOverAndCompaction) {
  struct Step {
    enum { kAppend, kConsume } op;
    // Bytes to append or to consume. A script must not consume more than it holds at that point,
    // since the expected bytes are erased by the same count without a check.
    std::size_t count;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int32_t byteCount;
    // The length the buffer reports, that is, consumed bytes before the head, unread bytes and
    // spare room together, not the capacity allocated beneath.
    int32_t storageLength;
    // Index in the storage of the first unread byte; 0 after a compaction or when there is no
    // storage.
    int32_t headOffset;
  };
  // Growth and shrinking both leave 2048 bytes of spare room. Growth: 5 appended and 2 consumed
  // leave 3 unread in a storage of 5; 3 more need 6, which does not fit, so the length becomes 3 +
  // 3 + 2048 = 2054. Shrinking: of 4000 bytes, consuming 2048 leaves the storage alone with the
  // head at 2048, while consuming 2049 moves the 1951 unread bytes to index 0 and cuts the length
  // to 3999.
  const Case cases[] = {
      {.name = "first append takes the block over as storage",
       .steps = {{Step::kAppend, 5}},
       .byteCount = 5,
       .storageLength = 5,
       .headOffset = 0},
      {.name = "an empty block on an empty buffer leaves no storage",
       .steps = {{Step::kAppend, 0}},
       .byteCount = 0,
       .storageLength = 0,
       .headOffset = 0},
      {.name = "append after a consume moves the unread bytes forward and grows by need + 2048",
       .steps = {{Step::kAppend, 5}, {Step::kConsume, 2}, {Step::kAppend, 3}},
       .byteCount = 6,
       .storageLength = 3 + 3 + 2048,
       .headOffset = 0},
      {.name = "append that fits the spare room does not grow",
       .steps = {{Step::kAppend, 5}, {Step::kAppend, 3}, {Step::kAppend, 100}},
       .byteCount = 108,
       .storageLength = 5 + 3 + 2048,
       .headOffset = 0},
      {.name = "an empty block on a non-empty buffer only compacts",
       .steps = {{Step::kAppend, 10}, {Step::kConsume, 4}, {Step::kAppend, 0}},
       .byteCount = 6,
       .storageLength = 10,
       .headOffset = 0},
      {.name = "consuming everything releases the storage",
       .steps = {{Step::kAppend, 5}, {Step::kAppend, 7}, {Step::kConsume, 12}},
       .byteCount = 0,
       .storageLength = 0,
       .headOffset = 0},
      {.name = "consume up to the threshold only advances the head",
       .steps = {{Step::kAppend, 4000}, {Step::kConsume, 2048}},
       .byteCount = 1952,
       .storageLength = 4000,
       .headOffset = 2048},
      {.name = "consume just past the threshold compacts and shrinks",
       .steps = {{Step::kAppend, 4000}, {Step::kConsume, 2049}},
       .byteCount = 1951,
       .storageLength = 1951 + 2048,
       .headOffset = 0},
      {.name = "consume past the threshold shrinks to unread + 2048",
       // 4000 unread at index 0 of a 6048-byte storage, then 3000 consumed.
       .steps = {{Step::kAppend, 2000}, {Step::kConsume, 1000}, {Step::kAppend, 3000},
                 {Step::kConsume, 3000}},
       .byteCount = 1000,
       .storageLength = 3048,
       .headOffset = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdBuffer buffer;
    // Carries the byte sequence on from block to block, so the content of a whole script is one
    // run of values and a swapped or lost block breaks it.
    uint8_t next = 0;
    TBytes expected;
    for (const Step& step : c.steps) {
      if (step.op == Step::kAppend) {
        TBytes block = Filled(step.count, next);
        next = static_cast<uint8_t>(next + step.count);
        // The model is updated before the append, because the block is moved away in the next
        // step.
        expected.insert(expected.end(), block.begin(), block.end());
        buffer.Append(std::move(block));
      } else {
        buffer.Consume(static_cast<int32_t>(step.count));
        expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(step.count));
      }
    }
    // The storage is examined before TakeBytes, which empties the buffer and so would hide the
    // state the script left.
    EXPECT_EQ(buffer.ByteCount(), c.byteCount);
    EXPECT_EQ(buffer.StorageLength(), c.storageLength);
    EXPECT_EQ(buffer.HeadOffset(), c.headOffset);
    TBytes unread;
    buffer.TakeBytes(unread);
    EXPECT_EQ(unread, expected);
  }
}

// The block is const, so the buffer has to copy it. The first append meets an empty buffer and the
// second a non-empty one, which covers both ways of storing a copied block.
TEST(IdBufferStorage, CopiedAppendLeavesTheCallersBlockIntact) {
  TIdBuffer buffer;
  const TBytes block = Bytes("hello");
  buffer.Append(block);
  buffer.Append(block);
  EXPECT_EQ(block, Bytes("hello"));
  EXPECT_EQ(buffer.TakeText(), "hellohello");
}

TEST(IdBufferStorage, ManySmallAppendsKeepOrderAndTheExactLengthRule) {
  // The length follows the rule exactly whatever the allocation does beneath it.
  TIdBuffer buffer;
  std::string expected;
  int64_t length = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string piece = std::to_string(i) + ",";
    // Both values are read before the append, because the rule depends on the state the append
    // finds. Nothing is consumed in this test, so all the room beyond the unread bytes lies behind
    // them.
    const int64_t before = buffer.ByteCount();
    const int64_t spare = buffer.StorageLength() - before;
    buffer.Append(Bytes(piece));
    // True in the first round alone: "0," is taken over and gives length 2. The next piece "1,"
    // finds no spare room, so the length becomes 2 + 2 + 2048 = 2052 and then stays until a piece
    // no longer fits.
    if (before == 0) {
      length = static_cast<int64_t>(piece.size());
    } else if (static_cast<int64_t>(piece.size()) > spare) {
      length = before + static_cast<int64_t>(piece.size()) + 2048;
    }
    // An assertion, so that a wrong length stops at the first bad append instead of repeating for
    // the remaining rounds.
    ASSERT_EQ(buffer.StorageLength(), length) << "after append " << i;
    expected += piece;
  }
  EXPECT_EQ(buffer.TakeText(), expected);
}

// Five bytes are still unread when the buffer is discarded, yet the record holds just the 1 from
// the Consume before it.
TEST(IdBufferStorage, DiscardAllReleasesAndDoesNotNotify) {
  NotifiedBuffer b;
  b.buffer.Append(Bytes("abcdef"));
  b.buffer.Consume(1);
  b.buffer.DiscardAll();
  EXPECT_EQ(b.buffer.ByteCount(), 0);
  EXPECT_EQ(b.buffer.StorageLength(), 0);
  EXPECT_EQ(b.buffer.HeadOffset(), 0);
  EXPECT_EQ(b.removed, (std::vector<int32_t>{1}));
}

// Recycling: only the storage that an emptying Consume releases is kept, only within the limit,
// and only until it is taken or the buffer is discarded; the buffer itself behaves as without it.
TEST(IdBufferStorage, RecyclingKeepsOnlyAReleasedStorageWithinTheLimit) {
  // A row describes a 100-byte block that is consumed wholly or in part and perhaps discarded;
  // kept tells whether TakeReleasedStorage then has something to give.
  struct Case {
    const char* name;
    int32_t limit;
    bool consumeAll;
    bool discard;
    bool kept;
  };
  // The limit is inclusive: a storage of 100 bytes is kept at limit 100 and dropped at 99. Limit 0
  // turns recycling off for it.
  const Case cases[] = {
      {.name = "off", .limit = 0, .consumeAll = true, .discard = false, .kept = false},
      {.name = "within the limit", .limit = 100, .consumeAll = true, .discard = false, .kept = true},
      {.name = "above the limit", .limit = 99, .consumeAll = true, .discard = false, .kept = false},
      {.name = "buffer not emptied", .limit = 100, .consumeAll = false, .discard = false,
       .kept = false},
      {.name = "discarded after", .limit = 100, .consumeAll = true, .discard = true, .kept = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifiedBuffer b;
    b.buffer.SetRecycleLimit(c.limit);
    TBytes block = Filled(100);
    // Noted before the block is moved in. Finding the same address at the end shows that the array
    // went through the append and the release without being copied.
    const uint8_t* const array = block.data();
    b.buffer.Append(std::move(block));
    b.buffer.Consume(c.consumeAll ? 100 : 40);
    if (c.discard) b.buffer.DiscardAll();
    // A kept storage no longer counts as the buffer's own, so the length is 0 after full
    // consumption whether or not it was kept. Consuming 40 stays below the compaction threshold,
    // hence the full 100.
    EXPECT_EQ(b.buffer.StorageLength(), c.consumeAll ? 0 : 100);
    EXPECT_EQ(b.buffer.ByteCount(), c.consumeAll ? 0 : 60);
    EXPECT_EQ(b.removed, (std::vector<int32_t>{c.consumeAll ? 100 : 40}));

    TBytes released = b.buffer.TakeReleasedStorage();
    if (c.kept) {
      // The same array, with the length it had.
      EXPECT_EQ(released.data(), array);
      EXPECT_EQ(released.size(), 100U);
    } else {
      EXPECT_TRUE(released.empty());
    }
    // The first call handed the storage over, so a second one finds nothing, whatever the row.
    EXPECT_TRUE(b.buffer.TakeReleasedStorage().empty());
  }
}

// Counts are clamped to the unread range: -3 acts as 0 and 10 acts as the 4 bytes present. The
// callback is called in both cases, with the clamped count.
TEST(IdBufferStorage, ConsumeOutsideTheUnreadRangeStaysInsideTheStorage) {
  NotifiedBuffer b;
  b.buffer.Append(Bytes("abcd"));
  b.buffer.Consume(-3);
  EXPECT_EQ(b.buffer.ByteCount(), 4);
  EXPECT_EQ(b.buffer.HeadOffset(), 0);
  b.buffer.Consume(10);
  EXPECT_EQ(b.buffer.ByteCount(), 0);
  EXPECT_EQ(b.buffer.StorageLength(), 0);
  // The owner hears what was really removed.
  EXPECT_EQ(b.removed, (std::vector<int32_t>{0, 4}));
}

// The Take... operations: what they move, what they leave, and what they tell the owner.
TEST(IdBufferTake, CountsDestinationsAndNotifications) {
  struct Case {
    const char* name;
    std::string content;
    std::function<std::string(TIdBuffer&)> take;  // returns what was taken
    // The whole destination after the call, so rows that start with a filled destination include
    // what it held before: "xy" plus three taken bytes gives "xyabc".
    std::string taken;
    std::string left;
    // Taking 0 bytes differs between the operations: TakeBytes and TakeText send no notification
    // at all, {}, while TakeToStream sends one with count 0, {0}.
    std::vector<int32_t> removed;
  };
  const Case cases[] = {
      {.name = "TakeBytes -1 takes all",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { TBytes d; b.TakeBytes(d); return std::string(d.begin(), d.end()); },
       .taken = "abcdef",
       .left = "",
       .removed = {6}},
      {.name = "TakeBytes 0 changes nothing",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { TBytes d = Bytes("x"); b.TakeBytes(d, 0); return std::string(d.begin(), d.end()); },
       .taken = "x",
       .left = "abcdef",
       .removed = {}},
      {.name = "TakeBytes -1 on an empty buffer changes nothing",
       .content = "",
       .take = [](TIdBuffer& b) { TBytes d = Bytes("x"); b.TakeBytes(d, -1); return std::string(d.begin(), d.end()); },
       .taken = "x",
       .left = "",
       .removed = {}},
      {.name = "TakeBytes appends after the destination's end",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { TBytes d = Bytes("xy"); b.TakeBytes(d, 3); return std::string(d.begin(), d.end()); },
       .taken = "xyabc",
       .left = "def",
       .removed = {3}},
      {.name = "TakeBytes without appending overwrites the head of a longer destination",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { TBytes d = Bytes("0123456789"); b.TakeBytes(d, 4, false); return std::string(d.begin(), d.end()); },
       .taken = "abcd456789",
       .left = "ef",
       .removed = {4}},
      {.name = "TakeBytes without appending grows a shorter destination",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { TBytes d = Bytes("01"); b.TakeBytes(d, 4, false); return std::string(d.begin(), d.end()); },
       .taken = "abcd",
       .left = "ef",
       .removed = {4}},
      {.name = "TakeText of a part",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { return b.TakeText(2); },
       .taken = "ab",
       .left = "cdef",
       .removed = {2}},
      {.name = "TakeText 0 removes nothing",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { return b.TakeText(0); },
       .taken = "",
       .left = "abcdef",
       .removed = {}},
      {.name = "TakeText keeps every byte value",
       .content = std::string("\0\xff\r\n", 4),
       .take = [](TIdBuffer& b) { return b.TakeText(); },
       .taken = std::string("\0\xff\r\n", 4),
       .left = "",
       .removed = {4}},
      {.name = "TakeToStream of a part",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { TStringStream s; b.TakeToStream(s, 5); return s.DataString(); },
       .taken = "abcde",
       .left = "f",
       .removed = {5}},
      {.name = "TakeToStream of 0 writes nothing and still notifies",
       .content = "abcdef",
       .take = [](TIdBuffer& b) { TStringStream s; b.TakeToStream(s, 0); return s.DataString(); },
       .taken = "",
       .left = "abcdef",
       .removed = {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifiedBuffer b;
    b.buffer.Append(Bytes(c.content));
    EXPECT_EQ(c.take(b.buffer), c.taken);
    // Compared before the TakeText below, which would add the count of the remaining bytes to the
    // record.
    EXPECT_EQ(b.removed, c.removed);
    EXPECT_EQ(b.buffer.TakeText(), c.left);
  }
}

// Seven bytes go in at position 2 of an 8-byte stream: they replace "CDEFGH" and extend it by one,
// so both its length and its position end at 9.
TEST(IdBufferTake, TakeToStreamWritesAtTheStreamPositionFromACompactedHead) {
  NotifiedBuffer b;
  b.buffer.Append(Bytes("0123456789"));
  b.buffer.Consume(3);  // the head now lies at offset 3
  TStringStream stream("ABCDEFGH");
  stream.SetPosition(2);
  b.buffer.TakeToStream(stream);
  EXPECT_EQ(b.buffer.ByteCount(), 0);
  EXPECT_EQ(stream.DataString(), "AB3456789");
  EXPECT_EQ(stream.Position(), 9);
  EXPECT_EQ(b.removed, (std::vector<int32_t>{3, 7}));
}

// The message gives the requested count, then the available one. Six bytes less two consumed leave
// 4, so asking for 10 reads "(10/4)"; consumed bytes do not count as available.
TEST(IdBufferTake, NotEnoughDataNamesBothCountsAndLeavesTheBytes) {
  struct Case {
    const char* name;
    std::function<void(TIdBuffer&)> take;
  };
  const Case cases[] = {
      {.name = "TakeBytes", .take = [](TIdBuffer& b) { TBytes d = Bytes("keep"); b.TakeBytes(d, 10); }},
      {.name = "TakeText", .take = [](TIdBuffer& b) { (void)b.TakeText(10); }},
      {.name = "TakeToStream", .take = [](TIdBuffer& b) { TStringStream s; b.TakeToStream(s, 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifiedBuffer b;
    b.buffer.Append(Bytes("xxabcd"));
    b.buffer.Consume(2);
    // Drops the 2 reported by the Consume above, so that an empty record below speaks for the
    // failed take alone.
    b.removed.clear();
    try {
      c.take(b.buffer);
      ADD_FAILURE() << "no exception";
    } catch (const EIdNotEnoughDataInBuffer& e) {
      EXPECT_STREQ(e.what(), "Not enough data in buffer. (10/4)");
    }
    EXPECT_TRUE(b.removed.empty());
    EXPECT_EQ(b.buffer.TakeText(), "abcd");
  }
}

// A stream that refuses every write.
class FailingStream : public TStringStream {
 public:
  // Throws before storing anything, the case of a stream that reports its failure by exception.
  int64_t Write(const void*, int64_t) override { throw EWriteError("Stream write error: disk full"); }
};

// A device that fills up after two bytes: later writes take nothing.
class FullStream : public TStringStream {
 public:
  // Reports a shortfall through the returned count instead of an exception: on an empty stream a
  // request for 4 bytes is cut to 2. The max keeps the room from turning negative if the stream
  // were already longer than two bytes.
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t room = std::max<int64_t>(0, 2 - Size());
    return TStringStream::Write(buffer, std::min(count, room));
  }
};

TEST(IdBufferTake, StreamFailureKeepsTheBytesAndSendsNoNotification) {
  NotifiedBuffer b;
  b.buffer.Append(Bytes("abcdef"));
  FailingStream failing;
  EXPECT_THROW(b.buffer.TakeToStream(failing, 4), EWriteError);
  // A stream that takes fewer bytes than given fails the extraction too, rather than losing the
  // bytes it did not take.
  FullStream full;
  // Four bytes are offered and two accepted, so TakeToStream itself has to notice the short count
  // and throw. The buffer still holds all six bytes afterwards.
  EXPECT_THROW(b.buffer.TakeToStream(full, 4), EWriteError);
  EXPECT_TRUE(b.removed.empty());
  EXPECT_EQ(b.buffer.TakeText(), "abcdef");
}

TEST(IdBufferAppend, TheLimitOfUnreadBytes) {
  // The limit is 2147483647 unread bytes, so this test holds 2 GiB for a moment. The first block
  // is allocated with room up to the limit, so that the growth below copies nothing.
  constexpr int32_t kMax = TIdBuffer::kMaxByteCount;
  NotifiedBuffer b;
  TBytes nearlyFull;
  nearlyFull.reserve(static_cast<std::size_t>(kMax));
  nearlyFull.resize(static_cast<std::size_t>(kMax) - 10);
  // The other bytes are zeros from resize, so this marker at index kMax - 11 can be found again by
  // the search below, which also crosses the join between the first and second block.
  nearlyFull.back() = 'z';
  b.buffer.Append(std::move(nearlyFull));
  // Within GrowthStep of the limit the spare room is cut: the length stays a valid count.
  b.buffer.Append(Bytes("12345"));
  // The second append finds no spare room, and adding the usual 2048 would give more than kMax, so
  // the length stops at kMax, leaving room for 5 more bytes.
  ASSERT_EQ(b.buffer.ByteCount(), kMax - 5);
  EXPECT_EQ(b.buffer.StorageLength(), kMax);
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved block" : "copied block");
    // Made anew in both rounds, since the moving round may leave it empty. Six bytes are one more
    // than the remaining room, so both ways of appending must refuse without changing the count.
    TBytes six = Bytes("abcdef");
    try {
      if (moved) {
        b.buffer.Append(std::move(six));
      } else {
        b.buffer.Append(six);
      }
      ADD_FAILURE() << "no exception";
    } catch (const EIdTooMuchDataInBuffer& e) {
      EXPECT_STREQ(e.what(), "Too much data in buffer.");
    }
    EXPECT_EQ(b.buffer.ByteCount(), kMax - 5);
  }
  // Exactly up to the limit is fine; then not one byte more.
  b.buffer.Append(Bytes("67890"));
  // The five bytes fill the spare room exactly, so the storage need not grow.
  EXPECT_EQ(b.buffer.ByteCount(), kMax);
  EXPECT_THROW(b.buffer.Append(Bytes("x")), EIdTooMuchDataInBuffer);
  // The buffer is still readable as before: its bytes are where they were.
  EXPECT_EQ(b.buffer.FindText("z1", 0), kMax - 11);
  // Removes the leading zeros and leaves the marker with the two short blocks, 1 + 5 + 5 = 11
  // bytes. The refused blocks must have left no trace among them.
  b.buffer.Consume(kMax - 11);
  EXPECT_EQ(b.buffer.TakeText(), "z1234567890");
  EXPECT_EQ(b.removed, (std::vector<int32_t>{kMax - 11, 11}));
}

// Searching: positions counted from the first unread byte, start positions, argument checks.
TEST(IdBufferFind, PositionsAndArgumentChecks) {
  struct Case {
    const char* name;
    std::string content;
    // Kept small, so the consume moves the head forward without compacting and the search has to
    // work from an offset other than 0.
    int32_t consumed = 0;  // bytes consumed before the search, to move the head away from index 0
    std::string pattern;
    int32_t start = 0;
    int32_t expected = -1;         // ignored when error is set
    const char* error = nullptr;   // expected message of an EIdException, or nullptr
  };
  // A valid start lies between 0 and ByteCount - 1, so 6 is refused for a six-byte content. The
  // emptiness test comes ahead of the argument checks: on an empty buffer a start of 100 or an
  // empty pattern yields -1 instead of an error. With 3 bytes consumed from "xxxab\ncd" the line
  // feed at storage index 5 is reported as 2.
  const Case cases[] = {
      {.name = "LF from 0", .content = "ab\r\ncd", .pattern = "\n", .start = 0, .expected = 3},
      {.name = "LF from 3", .content = "ab\r\ncd", .pattern = "\n", .start = 3, .expected = 3},
      {.name = "LF from 4", .content = "ab\r\ncd", .pattern = "\n", .start = 4, .expected = -1},
      {.name = "CR LF", .content = "ab\r\ncd", .pattern = "\r\n", .start = 0, .expected = 2},
      {.name = "pattern at the very end", .content = "ab\r\ncd", .pattern = "cd", .start = 0, .expected = 4},
      {.name = "pattern is the whole buffer", .content = "abc", .pattern = "abc", .start = 0, .expected = 0},
      {.name = "pattern longer than the rest", .content = "abcde", .pattern = "de!", .start = 4, .expected = -1},
      {.name = "pattern longer than the buffer", .content = "ab", .pattern = "abc", .start = 0, .expected = -1},
      {.name = "a partial match before the real one", .content = "aab\naab\r\n", .pattern = "b\r", .start = 0, .expected = 6},
      {.name = "position counts from the head", .content = "xxxab\ncd", .consumed = 3, .pattern = "\n", .start = 0, .expected = 2},
      {.name = "bytes before the head are not seen", .content = "\nxab", .consumed = 1, .pattern = "\n", .start = 0, .expected = -1},
      {.name = "empty buffer ignores an empty pattern", .content = "", .pattern = "", .start = 0, .expected = -1},
      {.name = "empty buffer ignores a bad start", .content = "", .pattern = "\n", .start = 100, .expected = -1},
      {.name = "empty pattern", .content = "abc", .pattern = "", .start = 0, .error = "Buffer terminator must be specified."},
      {.name = "start at ByteCount", .content = "ab\r\ncd", .pattern = "\n", .start = 6, .error = "Buffer start position is invalid."},
      {.name = "negative start", .content = "ab", .pattern = "a", .start = -1, .error = "Buffer start position is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdBuffer buffer;
    buffer.Append(Bytes(c.content));
    buffer.Consume(c.consumed);
    // Searching removes nothing, so both forms run on the same buffer and must agree on position
    // and on error text.
    for (bool asText : {true, false}) {
      SCOPED_TRACE(asText ? "FindText" : "FindBytes");
      auto find = [&] {
        return asText ? buffer.FindText(c.pattern, c.start) : buffer.FindBytes(Bytes(c.pattern), c.start);
      };
      if (c.error != nullptr) {
        try {
          (void)find();
          ADD_FAILURE() << "no exception";
        } catch (const EIdException& e) {
          // Caught through the base class, so the message is what tells a bad terminator from a
          // bad start position.
          EXPECT_STREQ(e.what(), c.error);
        }
      } else {
        EXPECT_EQ(find(), c.expected);
      }
    }
  }
}

TEST(IdBufferLifetime, DestructionDoesNotNotify) {
  // Declared outside the inner scope so that it outlives the buffer and could still receive a
  // notification from its destructor. Three bytes are unread at that moment, and they vanish
  // unreported.
  std::vector<int32_t> removed;
  {
    TIdBuffer buffer([&](TIdBuffer*, int32_t count) { removed.push_back(count); });
    buffer.Append(Bytes("abc"));
  }
  EXPECT_TRUE(removed.empty());
}
