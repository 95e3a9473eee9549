/*
 * Tests the buffered reading and writing of TIdIOHandler through TMemoryIOHandler, a transport fed
 * from a script that also records what is sent. Read tests open a handler on a script cut into
 * receive blocks, call a read method, and compare the result, the bytes left unread and the work
 * reports. Write tests compare the list of sends, which shows how the bytes were grouped as well
 * as what they were. The remaining tests inject a failing receive or send, or check open and close
 * state, the intercept, defaults and the process-wide list of handler classes. Settings that shape
 * the script are made before the handler is opened.
 */
#include "Core/IdIOHandler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/IdIntercept.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/support/AppendOnlyStream.h"
#include "tests/support/MemoryIOHandler.h"

using namespace quill;
using quill::test::TAppendOnlyStream;
using quill::test::TMemoryIOHandler;

namespace {

// The LL suffix makes the product 64-bit. Three of these are 3221225472, past the 32-bit signed
// maximum of 2147483647, so counts built from it show up a truncation to 32 bits.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

std::string Text(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What is left to read: the unread bytes of InputBuffer and the script not received yet.
std::string Unread(TMemoryIOHandler& io) {
  // The buffer pointer is null until a handler is first opened. Taking the text also removes it
  // from the buffer, so this helper uses up the input and belongs at the end of a check.
  std::string rest = io.InputBuffer() != nullptr ? io.InputBuffer()->TakeText(-1) : std::string();
  // Testing PendingInput first stops the loop before a receive that could only find the end of the
  // script. A fill that brings nothing ends it too, so it cannot spin.
  while (io.PendingInput() > 0 && io.FillInputBuffer(false, 0, false) > 0) {
    rest += io.InputBuffer()->TakeText(-1);
  }
  return rest;
}

// Returns the whole content whatever the stream's position is, so a test need not rewind after a
// read has left the position at the end.
std::string StreamText(TStringStream& stream) { return stream.DataString(); }

// Records the work reports of a handler.
struct WorkLog {
  // The three callbacks capture this object's address, so a log must stay where it was built and
  // must live as long as the handler can still report work. Assigning them replaces callbacks set
  // earlier on the component.
  explicit WorkLog(TIdComponent& component) {
    component.OnWorkBegin = [this](TObject*, TWorkMode mode, int64_t max) {
      begins.push_back({mode, max});
    };
    // The reported count is a running total, not a step, so the latest value replaces the one
    // before: two lines of 5 and 4 bytes report 5 and then 9.
    component.OnWork = [this](TObject*, TWorkMode mode, int64_t count) { last[mode] = count; };
    component.OnWorkEnd = [this](TObject*, TWorkMode mode) { ++ends[mode]; };
  }
  struct Begin {
    TWorkMode mode;
    int64_t max;
  };
  // Kept as a list so that a test can tell one bracket from two. A max of 0 is what a read of
  // unknown length announces.
  std::vector<Begin> begins;
  // Both arrays are indexed by the work mode itself, which relies on wmRead and wmWrite having the
  // values 0 and 1.
  int64_t last[2] = {0, 0};
  int ends[2] = {0, 0};
};

// A handler opened on a script, delivered in blocks of `split` bytes (0: whole).
std::unique_ptr<TMemoryIOHandler> Opened(std::string_view input, std::size_t split = 0,
                                         bool closeAfter = true) {
  // With closeAfter, a read that outruns the script ends in EIdConnClosedGracefully; without it,
  // the same read ends as a time-out. The script and this choice are set before OpenHandler so
  // that the connection starts with both in place.
  auto io = std::make_unique<TMemoryIOHandler>();
  io->SetInput(input, split);
  io->SetCloseAfterScript(closeAfter);
  io->OpenHandler();
  return io;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// ReadLine

struct LineCase {
  const char* name;
  std::string input;
  std::string terminator;
  // Read one after the other from the same handler, so a line that takes a byte too many or too
  // few also spoils the next one.
  std::vector<std::string> lines;
  std::string rest;
};

// Every case is delivered whole and split into blocks of every size from 1 to its length, so the
// terminator (and a CR before it) falls at every block boundary.
TEST(IOHandlerReadLine, FindsTheLineWhereverTheBlocksSplitIt) {
  // The cases fix the rule for CR: one CR is dropped before a line feed, and no more than one, so
  // "abc\r\r\n" gives "abc\r". Before another terminator CR is data, so "ab\r." read up to "."
  // keeps it. In the last case the unread "ENx" starts like the terminator and still has to stay
  // whole.
  const LineCase cases[] = {
      {.name = "LF", .input = "abc\n", .terminator = "\n", .lines = {"abc"}, .rest = ""},
      {.name = "CR LF", .input = "abc\r\n", .terminator = "\n", .lines = {"abc"}, .rest = ""},
      {.name = "only one CR dropped", .input = "abc\r\r\n", .terminator = "\n", .lines = {"abc\r"},
       .rest = ""},
      {.name = "lone LF", .input = "\n", .terminator = "\n", .lines = {""}, .rest = ""},
      {.name = "lone CR LF", .input = "\r\nx", .terminator = "\n", .lines = {""}, .rest = "x"},
      {.name = "several lines", .input = "one\r\ntwo\nthree\r\nrest", .terminator = "\n",
       .lines = {"one", "two", "three"}, .rest = "rest"},
      {.name = "empty terminator is LF", .input = "a\r\nb\n", .terminator = "",
       .lines = {"a", "b"}, .rest = ""},
      {.name = "dot terminator", .input = "x.y", .terminator = ".", .lines = {"x"}, .rest = "y"},
      {.name = "CR stays before another terminator", .input = "ab\r.", .terminator = ".",
       .lines = {"ab\r"}, .rest = ""},
      {.name = "CR LF terminator", .input = "abc\r\ndef\r\n\r\nz", .terminator = "\r\n",
       .lines = {"abc", "def", ""}, .rest = "z"},
      {.name = "three-byte terminator", .input = "helloENDworldENDENx", .terminator = "END",
       .lines = {"hello", "world"}, .rest = "ENx"},
  };
  for (const LineCase& c : cases) {
    // Split 0 delivers the script in one piece. For "abc\r\n" a split of 4 puts the line feed
    // alone in the second block, after the CR has already been buffered, and a split of 1
    // separates every byte.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(split));
      auto io = Opened(c.input, split);
      for (const std::string& expected : c.lines) {
        EXPECT_EQ(io->ReadLine(c.terminator), expected);
        EXPECT_FALSE(io->LastLineTimedOut());
        EXPECT_FALSE(io->LastLineSplit());
      }
      // A block can carry bytes past the terminator. They belong to the next read, so they have to
      // be found in the buffer or still in the script.
      EXPECT_EQ(Unread(*io), c.rest);
    }
  }
}

// Work counts the bytes a line takes out of the buffer, terminator included, not the bytes
// received. With blocks of 3, six bytes have arrived when "one\r\n" is complete, yet 5 are
// reported; "two\n" then brings the total to 9.
TEST(IOHandlerReadLine, CountsEveryByteOfTheLineAsReadWork) {
  auto io = Opened("one\r\ntwo\n", 3);
  WorkLog work(*io);
  // ReadLine opens no work bracket of its own, so the test opens one to get a running total across
  // two lines.
  io->StartWork(wmRead, 0);
  EXPECT_EQ(io->ReadLine(), "one");
  EXPECT_EQ(work.last[wmRead], 5);
  EXPECT_EQ(io->ReadLine(), "two");
  EXPECT_EQ(work.last[wmRead], 9);
  io->FinishWork(wmRead);
}

struct MaxLineCase {
  const char* name;
  // Counts the bytes of the line without its terminator; 0 removes the limit.
  int32_t maxLength;
  TIdMaxLineAction action;
  std::string input;
  // The lines read with their split flags; an empty optional stands for the exception.
  std::vector<std::optional<std::pair<std::string, bool>>> reads;
};

TEST(IOHandlerReadLine, AppliesTheMaximumLengthWhereverTheBlocksSplitTheLine) {
  using R = std::optional<std::pair<std::string, bool>>;
  // The terminator does not count towards the limit, and neither does a CR that belongs to it. In
  // blocks of 5, "abcd\r\nx\n" first brings "abcd\r": five bytes against a limit of 4, but the
  // line may be neither cut nor refused before the next byte shows whether the CR is part of the
  // ending. In "abc\r\rd\n" the CR is data and fills the fourth place. The 40000-byte line exceeds
  // the default limit of 16384, so it proves that 0 switches the limit off.
  const MaxLineCase cases[] = {
      {.name = "split", .maxLength = 4, .action = maSplit, .input = "abcdefg\n",
       .reads = {R({"abcd", true}), R({"efg", false})}},
      {.name = "exception", .maxLength = 4, .action = maException, .input = "abcdefg\n",
       .reads = {R()}},
      {.name = "exactly the maximum", .maxLength = 4, .action = maException, .input = "abcd\n",
       .reads = {R({"abcd", false})}},
      {.name = "exactly the maximum before CR LF", .maxLength = 4, .action = maException,
       .input = "abcd\r\nx\n", .reads = {R({"abcd", false}), R({"x", false})}},
      {.name = "exactly the maximum before CR LF, split", .maxLength = 4, .action = maSplit,
       .input = "abcd\r\nx\n", .reads = {R({"abcd", false}), R({"x", false})}},
      {.name = "one more before CR LF", .maxLength = 4, .action = maSplit, .input = "abcde\r\n",
       .reads = {R({"abcd", true}), R({"e", false})}},
      {.name = "CR kept in a split line", .maxLength = 4, .action = maSplit, .input = "abc\r\rd\n",
       .reads = {R({"abc\r", true}), R({"\rd", false})}},
      {.name = "no limit", .maxLength = 0, .action = maException,
       .input = std::string(40000, 'x') + "\n", .reads = {R({std::string(40000, 'x'), false})}},
  };
  for (const MaxLineCase& c : cases) {
    // The cap matters for the 40001-byte input, which would otherwise run once for each of its
    // possible block sizes. The other inputs are at most 8 bytes long and still meet all their
    // splits.
    const std::size_t lastSplit = std::min<std::size_t>(c.input.size(), 12);
    for (std::size_t split = 0; split <= lastSplit; ++split) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(split));
      auto io = Opened(c.input, split);
      io->SetMaxLineAction(c.action);
      io->SetMaxLineLength(c.maxLength);
      for (const R& read : c.reads) {
        if (read) {
          EXPECT_EQ(io->ReadLine(), read->first);
          // The flag tells a piece cut at the limit from a real end of line: "abcdefg\n" with a
          // limit of 4 gives "abcd" with the flag set, then "efg" with it clear.
          EXPECT_EQ(io->LastLineSplit(), read->second);
        } else {
          // Caught by hand instead of with EXPECT_THROW because the message text is part of what
          // is checked; ADD_FAILURE covers the path on which nothing is thrown.
          try {
            io->ReadLine();
            ADD_FAILURE() << "no exception";
          } catch (const EIdReadLnMaxLineLengthExceeded& e) {
            EXPECT_EQ(e.Message(), "Max line length exceeded.");
          }
          // Nothing of the line was consumed.
          EXPECT_EQ(Unread(*io), c.input);
        }
      }
    }
  }
}

// The third argument of ReadLine wins over the property in both directions: 0 lifts a property
// limit of 2, and 3 cuts a line that the default limit would have let through. The action still
// comes from the property.
TEST(IOHandlerReadLine, AnExplicitMaximumOverridesTheProperty) {
  auto io = Opened("abcdef\n");
  io->SetMaxLineLength(2);
  io->SetMaxLineAction(maSplit);
  EXPECT_EQ(io->ReadLine("\n", -1, 0), "abcdef");
  auto other = Opened("abcdef\n");
  other->SetMaxLineAction(maSplit);
  EXPECT_EQ(other->ReadLine("\n", -1, 3), "abc");
  EXPECT_TRUE(other->LastLineSplit());
}

TEST(IOHandlerReadLine, TimesOutWithTheEmptyStringAndKeepsWhatArrived) {
  // When the script runs out and the peer stays open, the memory handler reports a time-out even
  // under the default ReadTimeout of -1, so this test does not hang.
  auto io = Opened("ab", 1, /*closeAfter=*/false);
  EXPECT_EQ(io->ReadLine(), "");
  EXPECT_TRUE(io->LastLineTimedOut());
  // The empty result alone would look like a blank line; LastLineTimedOut is what tells them
  // apart. The two bytes stay buffered, and the next call joins them with "c\r\n" to give "abc".
  EXPECT_EQ(io->InputBuffer()->ByteCount(), 2);
  io->AddInput("c\r\n");
  EXPECT_EQ(io->ReadLine(), "abc");
  EXPECT_FALSE(io->LastLineTimedOut());
}

TEST(IOHandlerReadLine, AZeroTimeoutReturnsOnlyALineThatIsAlreadyBuffered) {
  auto io = Opened("abc\n", 0, /*closeAfter=*/false);
  // The poll brings the whole line, but the time is up: the line waits in the buffer.
  EXPECT_EQ(io->ReadLine("\n", 0), "");
  EXPECT_TRUE(io->LastLineTimedOut());
  EXPECT_EQ(io->InputBuffer()->ByteCount(), 4);
  // This time the four bytes are in the buffer before the call starts, so the line is found
  // without a receive and the zero time-out does not come into play.
  EXPECT_EQ(io->ReadLine("\n", 0), "abc");
  EXPECT_FALSE(io->LastLineTimedOut());
}

TEST(IOHandlerReadLine, ALineThatTricklesInTimesOutOnceItsTimeHasPassed) {
  auto io = Opened("abcdefghij", 1, /*closeAfter=*/false);
  // Ten blocks of one byte with a delay of 20 each would take 200 in total, far beyond the
  // time-out of 30. The time-out has to cover the line as a whole: if it started again with each
  // block, the read would run to the end of the script.
  io->SetReceiveDelay(20);
  EXPECT_EQ(io->ReadLine("\n", 30), "");
  EXPECT_TRUE(io->LastLineTimedOut());
  // It stopped on the clock, not because the script ran out; what arrived stays.
  EXPECT_GE(io->BlocksReceived(), 1);
  // The bounds are loose because the exact number of blocks depends on the clock.
  EXPECT_LT(io->BlocksReceived(), 10);
  // One byte per block makes the two counts comparable: everything received is still in the
  // buffer.
  EXPECT_EQ(io->InputBuffer()->ByteCount(), io->BlocksReceived());
}

TEST(IOHandlerReadLine, APeerThatClosesMidLineRaisesAndLeavesTheBytesReadable) {
  for (std::size_t split : {0, 1, 2}) {
    SCOPED_TRACE(split);
    auto io = Opened("abc", split);
    EXPECT_THROW(io->ReadLine(), EIdConnClosedGracefully);
    EXPECT_TRUE(io->PeerClosed());
    // Open and connected are different questions. The transport is closed as soon as the peer's
    // close is noticed, but IsConnected stays true while unread bytes remain, so a caller looping
    // on it does not lose the last three bytes.
    EXPECT_FALSE(io->IsOpen());
    EXPECT_EQ(io->InputBuffer()->ByteCount(), 3);
    EXPECT_TRUE(io->IsConnected());
    EXPECT_EQ(io->DrainInputAsText(), "abc");
    EXPECT_FALSE(io->IsConnected());
  }
}

// Reading from a handler that was never opened is a programming error and raises an assertion, not
// a time-out or a closed connection that a caller might handle as a network event.
TEST(IOHandlerReadLine, RequiresAnOpenedHandler) {
  TMemoryIOHandler io;
  EXPECT_THROW(io.ReadLine(), EAssertionFailed);
  TBytes bytes;
  EXPECT_THROW(io.ReadBlock(bytes, 1), EAssertionFailed);
}

// The argument limits how many lines are read. With 3, the empty line and the line of blanks are
// skipped and the third comes back trimmed as "abc". With 2, the call gives up with an empty
// string after using up both blank lines, and the third is left untouched, as the untrimmed
// ReadLine shows.
TEST(IOHandlerReadLine, ReadNonEmptyLineSkipsBlankLinesUpToItsLimit) {
  const std::string input = "\r\n  \r\n\t abc \r\n";
  EXPECT_EQ(Opened(input)->ReadNonEmptyLine(3), "abc");
  auto io = Opened(input);
  EXPECT_EQ(io->ReadNonEmptyLine(2), "");
  EXPECT_EQ(io->ReadLine(), "\t abc ");
}

// -----------------------------------------------------------------------------------------------
// ReadTypedLine

TEST(IOHandlerReadTypedLine, EditsAndEchoesTheLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string mask;
    bool echo;
    int32_t tabWidth;
    // -1 sets no limit. A limit applies to the edited line, not to the number of bytes typed.
    int32_t maxLength;
    std::string line;
    std::string echoed;
  };
  // A backspace is echoed as "\b \b", which steps back, blanks the character and steps back again;
  // on an empty line it echoes nothing. A tab fills up to the next multiple of the width, so after
  // "ab" with width 4 it adds two blanks, and with width 0 it is kept as it is. With a maximum of
  // 3, "abcdef" stops at "abc" without echoing the rest, two backspaces leave "a", and "xy"
  // completes "axy". The echo ends with CR LF even when the input ended with a line feed alone.
  const Case cases[] = {
      {.name = "backspace", .input = "ab\bc\r\n", .mask = "", .echo = true, .tabWidth = 8,
       .maxLength = -1, .line = "ac", .echoed = "ab\b \bc\r\n"},
      {.name = "backspace on empty line", .input = "\b\bx\n", .mask = "", .echo = true,
       .tabWidth = 8, .maxLength = -1, .line = "x", .echoed = "x\r\n"},
      {.name = "tab to blanks", .input = "ab\tc\n", .mask = "", .echo = true, .tabWidth = 4,
       .maxLength = -1, .line = "ab  c", .echoed = "ab  c\r\n"},
      {.name = "tab kept", .input = "a\tb\n", .mask = "", .echo = true, .tabWidth = 0,
       .maxLength = -1, .line = "a\tb", .echoed = "a\tb\r\n"},
      {.name = "mask", .input = "pw\x1b\n", .mask = "*", .echo = true, .tabWidth = 8,
       .maxLength = -1, .line = "pw", .echoed = "**\r\n"},
      {.name = "no echo", .input = "abc\n", .mask = "", .echo = false, .tabWidth = 8,
       .maxLength = -1, .line = "abc", .echoed = ""},
      {.name = "at most the maximum", .input = "abcdef\b\bxy\n", .mask = "", .echo = true,
       .tabWidth = 8, .maxLength = 3, .line = "axy", .echoed = "abc\b \b\b \bxy\r\n"},
      {.name = "tab cut at the maximum", .input = "a\tb\n", .mask = "", .echo = false,
       .tabWidth = 8, .maxLength = 3, .line = "a  ", .echoed = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte per block delivers the input the way typing would.
    auto io = Opened(c.input, 1);
    EXPECT_EQ(io->ReadTypedLine(c.mask, c.echo, c.tabWidth, c.maxLength), c.line);
    EXPECT_EQ(io->Written(), c.echoed);
  }
}

// -----------------------------------------------------------------------------------------------
// Blocks and integers

TEST(IOHandlerReadBlock, TakesExactCountsAndFollowsTheAppendRule) {
  // Blocks of 3 match none of the larger counts, so the reads of 5 and 2 have to combine blocks
  // and leave the surplus buffered for the next call.
  auto io = Opened("12345678", 3);
  TBytes dest = {'a', 'b', 'c'};
  io->ReadBlock(dest, 0);
  EXPECT_EQ(Text(dest), "abc");
  io->ReadBlock(dest, 5, true);
  EXPECT_EQ(Text(dest), "abc12345");
  // Without append the bytes go to the front of the array, and the array is not shortened: "67"
  // replaces "ab" and the remaining "c12345" stays.
  io->ReadBlock(dest, 2, false);
  EXPECT_EQ(Text(dest), "67c12345");
  // A negative count other than -1 takes nothing; -1 has a meaning of its own, tested next.
  io->ReadBlock(dest, -5);
  EXPECT_EQ(Text(dest), "67c12345");
  EXPECT_EQ(Text(io->ReadBytes(1)), "8");
}

TEST(IOHandlerReadBlock, AllTakesWhatOneReceiveBrings) {
  auto io = Opened("abcdef", 4, /*closeAfter=*/false);
  TBytes dest;
  // A count of -1 takes what one receive delivers and does not wait for more, so the first call
  // returns "abcd" although "ef" is still to come.
  io->ReadBlock(dest, -1, false);
  EXPECT_EQ(Text(dest), "abcd");
  io->ReadBlock(dest, -1, true);
  EXPECT_EQ(Text(dest), "abcdef");
  // Nothing came: nothing taken, no failure.
  io->ReadBlock(dest, -1, true);
  EXPECT_EQ(Text(dest), "abcdef");
}

TEST(IOHandlerReadBlock, FailsOnTimeOutAndOnClose) {
  // A fixed count is all or nothing. With two of three bytes present the read fails, the two stay
  // in the input buffer for a later read, and the destination is left empty. Whether the peer is
  // silent or gone decides which exception is raised.
  auto silent = Opened("ab", 0, /*closeAfter=*/false);
  TBytes dest;
  try {
    silent->ReadBlock(dest, 3);
    ADD_FAILURE() << "no exception";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ(e.Message(), "Read timed out.");
  }
  EXPECT_EQ(silent->InputBuffer()->ByteCount(), 2);

  auto closing = Opened("ab");
  EXPECT_THROW(closing->ReadBlock(dest, 3), EIdConnClosedGracefully);
  EXPECT_EQ(closing->InputBuffer()->ByteCount(), 2);
  EXPECT_TRUE(dest.empty());
}

TEST(IOHandlerIntegers, ReadAndWriteInNetworkOrderOrHostOrder) {
  // The length is passed explicitly because the text contains zero bytes, at which a plain literal
  // would end. The bytes are 258 in four bytes, a 64-bit value whose halves are 1 and 2, and -2 in
  // four bytes, the highest byte first.
  const std::string wire("\x00\x00\x01\x02\x00\x00\x00\x01\x00\x00\x00\x02\xFF\xFF\xFF\xFE", 16);
  // Blocks of 3 fit no integer size, so the integers have to be assembled across block boundaries.
  auto io = Opened(wire + std::string("\x02\x01\x00\x00", 4) + "Z", 3);
  EXPECT_EQ(io->ReadInteger32(true), 258);
  EXPECT_EQ(io->ReadInteger64(true), 0x0000000100000002LL);
  // Called without an argument to pin the default to network order; in host order the same four
  // bytes would give -16777217 on a little-endian machine.
  EXPECT_EQ(io->ReadInteger32(), -2);
  EXPECT_EQ(io->ReadInteger32(false), 258);  // host order is little-endian here
  EXPECT_EQ(io->ReadByteChar(), 'Z');

  io->WriteInteger32(258, true);
  io->WriteInteger64(0x0000000100000002LL, true);
  io->WriteInteger32(-2);
  io->WriteInteger32(258, false);
  io->WriteChar('Z');
  // The writes mirror the reads above and have to reproduce the script byte for byte, so the two
  // directions cannot drift apart.
  EXPECT_EQ(io->Written(), wire + std::string("\x02\x01\x00\x00", 4) + "Z");
}

// -----------------------------------------------------------------------------------------------
// ReadToStream

// Notes the stream's size at its first write: pre-sizing must have happened by then.
class TSizeWatchingStream : public TStringStream {
 public:
  int64_t Write(const void* buffer, int64_t count) override {
    // Taken before the base class writes, since that write may itself enlarge the stream. Without
    // pre-sizing the value noted would be 0 for an empty stream.
    if (!sizeAtFirstWrite) sizeAtFirstWrite = Size();
    return TStringStream::Write(buffer, count);
  }
  std::optional<int64_t> sizeAtFirstWrite;
};

TEST(IOHandlerReadToStream, ReadsAKnownCountPresizedWhereverTheBlocksSplit) {
  const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string input = "HEAD\r\n" + body + "next";
  for (std::size_t split = 0; split <= 12; ++split) {
    // A RecvBufferSize of 5 forces the 36-byte body through many small receives; the large one
    // lets a whole script arrive at once.
    for (int32_t recv : {5, 32768}) {
      SCOPED_TRACE("blocks of " + std::to_string(split) + ", RecvBufferSize " + std::to_string(recv));
      auto io = Opened(input, split, /*closeAfter=*/false);
      io->SetRecvBufferSize(recv);
      WorkLog work(*io);
      // This read may already pull part or all of the body into the input buffer. Delivered whole,
      // the body then comes entirely from the buffer; in blocks of 1 it has yet to be received.
      // The results must not differ.
      EXPECT_EQ(io->ReadLine(), "HEAD");
      TSizeWatchingStream stream;
      io->ReadToStream(&stream, static_cast<int64_t>(body.size()));
      EXPECT_EQ(StreamText(stream), body);
      EXPECT_EQ(stream.sizeAtFirstWrite, static_cast<int64_t>(body.size()));
      // ReadLine came first and added no bracket, so the single one, its maximum and its total
      // belong to the body alone.
      ASSERT_EQ(work.begins.size(), 1u);
      EXPECT_EQ(work.begins[0].max, static_cast<int64_t>(body.size()));
      EXPECT_EQ(work.last[wmRead], static_cast<int64_t>(body.size()));
      EXPECT_EQ(work.ends[wmRead], 1);
      EXPECT_EQ(Unread(*io), "next");
    }
  }
}

// Pre-sizing is a hint: a stream whose size cannot be set (the base's refusal) still gets every
// byte, of a known count as of a read until the close.
TEST(IOHandlerReadToStream, AStreamThatCannotBeSizedGetsTheBytesAllTheSame) {
  for (std::size_t split : {0, 3}) {
    SCOPED_TRACE("blocks of " + std::to_string(split));
    auto io = Opened("0123456789abc", split, /*closeAfter=*/true);
    TAppendOnlyStream known;
    io->ReadToStream(&known, 10);
    EXPECT_EQ(known.Data(), "0123456789");
    TAppendOnlyStream rest;
    io->ReadToStream(&rest, -1, true);
    EXPECT_EQ(rest.Data(), "abc");
    // Neither kind of read may even attempt a seek that this stream refuses: the bytes are simply
    // written one after the other.
    EXPECT_EQ(known.RefusedSeeks() + rest.RefusedSeeks(), 0);
  }
}

// The stream is written from its current position and ends where the body ends. Ten bytes at
// position 0 cut a 100-byte stream to 10, and three bytes at position 2 turn 22 bytes into
// "xyabc".
TEST(IOHandlerReadToStream, WritesAtThePositionAndCutsTheStreamThere) {
  auto io = Opened("0123456789");
  TStringStream stream(std::string(100, '.'));
  stream.SetPosition(0);
  io->ReadToStream(&stream, 10);
  EXPECT_EQ(StreamText(stream), "0123456789");

  auto second = Opened("abc");
  TStringStream middle("xy" + std::string(20, '.'));
  middle.SetPosition(2);
  second->ReadToStream(&middle, 3);
  EXPECT_EQ(StreamText(middle), "xyabc");
}

TEST(IOHandlerReadToStream, AShortBodyRaisesAfterWritingEverythingThatCame) {
  const std::string sent = "0123456789";
  for (std::size_t split = 0; split <= sent.size(); ++split) {
   for (int32_t recv : {5, 32768}) {
    SCOPED_TRACE("blocks of " + std::to_string(split) + ", RecvBufferSize " + std::to_string(recv));
    auto io = Opened(sent, split);
    io->SetRecvBufferSize(recv);
    WorkLog work(*io);
    TStringStream stream;
    // However the close is noticed (by a read or by the connection test between reads), a count
    // that is not reached is an error.
    EXPECT_THROW(io->ReadToStream(&stream, 25), EIdConnClosedGracefully);
    EXPECT_EQ(StreamText(stream), sent);
    // The stream was sized for 25 bytes in advance and has to be cut back to the 10 that came;
    // otherwise the caller would see 15 bytes that were never sent.
    EXPECT_EQ(stream.Size(), 10);
    // The bracket is closed although the read raised. A level left at 1 would make later work on
    // the same handler look nested.
    EXPECT_EQ(work.ends[wmRead], 1);
    EXPECT_EQ(io->WorkLevel(wmRead), 0);
   }
  }
}

TEST(IOHandlerReadToStream, ReadsUntilTheCloseWithoutAnError) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  for (std::size_t split : {0, 1, 7, 1000, 4096}) {
    SCOPED_TRACE("blocks of " + std::to_string(split));
    auto io = Opened(body, split);
    io->SetRecvBufferSize(512);
    WorkLog work(*io);
    TStringStream stream("leftover bytes beyond what the body will fill");
    stream.SetPosition(0);
    // In until-close mode the count is a hint for the size and not a limit: all 3000 bytes are
    // read although 5 was given.
    io->ReadToStream(&stream, 5, /*AUntilClose=*/true);
    EXPECT_EQ(StreamText(stream), body);
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(body.size()));
    ASSERT_EQ(work.begins.size(), 1u);
    // The length of a body that ends with the connection is not known in advance, so 0 is
    // announced and not the hint.
    EXPECT_EQ(work.begins[0].max, 0);
    EXPECT_EQ(work.last[wmRead], static_cast<int64_t>(body.size()));
    EXPECT_FALSE(io->IsConnected());
  }
}

TEST(IOHandlerReadToStream, UntilCloseCutsAStreamLongerThanTheBody) {
  auto io = Opened("abc");
  TStringStream stream("0123456789");
  stream.SetPosition(0);
  io->ReadToStream(&stream, -1, true);
  EXPECT_EQ(StreamText(stream), "abc");

  // A count given with the until-close mode sizes the stream for it, and the end cuts it back to
  // what came.
  auto hinted = Opened("abc");
  TSizeWatchingStream watched;
  hinted->ReadToStream(&watched, 4096, true);
  EXPECT_EQ(watched.sizeAtFirstWrite, 4096);
  EXPECT_EQ(StreamText(watched), "abc");
  EXPECT_EQ(watched.Size(), 3);
}

TEST(IOHandlerReadToStream, UntilCloseRaisesATimeOutAfterWritingWhatCame) {
  auto io = Opened("abcdef", 2, /*closeAfter=*/false);
  TStringStream stream;
  // A close is the one regular end in this mode. Silence is an error, since the body may be
  // incomplete, but what arrived has already been written.
  EXPECT_THROW(io->ReadToStream(&stream, -1, true), EIdReadTimeout);
  EXPECT_EQ(StreamText(stream), "abcdef");
  EXPECT_EQ(io->WorkLevel(wmRead), 0);
}

TEST(IOHandlerReadToStream, ReadsASizePrefixFirst) {
  struct Case {
    const char* name;
    bool use64;
    std::string input;
    std::string written;
  };
  // Explicit lengths keep the zero bytes of the prefix. In the first case 4 prefix bytes announce
  // 5 bytes, and the "!" that follows must not reach the stream.
  const Case cases[] = {
      {.name = "32-bit", .use64 = false, .input = std::string("\0\0\0\5hello!", 10),
       .written = "hello"},
      {.name = "64-bit", .use64 = true, .input = std::string("\0\0\0\0\0\0\0\3abc", 11),
       .written = "abc"},
      {.name = "zero", .use64 = false, .input = std::string("\0\0\0\0rest", 8), .written = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = Opened(c.input, 1);
    io->SetUse64BitSizes(c.use64);
    TStringStream stream("XYZ");
    stream.SetPosition(1);
    // With no count given, the size is taken from the input first: four bytes, or eight with
    // Use64BitSizes.
    io->ReadToStream(&stream);
    // The stream is cut at the position even for a size of zero, so "XYZ" at position 1 becomes
    // "X".
    EXPECT_EQ(StreamText(stream), "X" + c.written);
  }
}

TEST(IOHandlerReadToStream, ANegativeSizePrefixIsRefused) {
  for (bool use64 : {false, true}) {
    SCOPED_TRACE(use64);
    // Eight bytes of 0xFF give -1 whether the prefix is read as four bytes or as eight. The
    // refusal comes before the stream is touched, so "keep" survives.
    auto io = Opened(std::string(8, '\xFF') + "data");
    io->SetUse64BitSizes(use64);
    TStringStream stream("keep");
    try {
      io->ReadToStream(&stream);
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), "Invalid size prefix.");
    }
    EXPECT_EQ(StreamText(stream), "keep");
  }
}

TEST(IOHandlerReadToStream, CountsAbove2GiBStayWhole) {
  // The body never comes: what is checked is that the count reaches the work report and the
  // stream's size as a 64-bit value.
  const int64_t count = 3 * kGiB + 5;
  auto io = Opened("abc");
  WorkLog work(*io);
  TNullStream stream;
  int64_t sizeSeen = 0;
  // Replaces the OnWork callback that WorkLog installed; its begin and end callbacks stay active.
  // The size is sampled inside the report because the error path cuts the stream back before the
  // call returns.
  io->OnWork = [&](TObject*, TWorkMode, int64_t) { sizeSeen = stream.Size(); };
  EXPECT_THROW(io->ReadToStream(&stream, count), EIdConnClosedGracefully);
  ASSERT_EQ(work.begins.size(), 1u);
  EXPECT_EQ(work.begins[0].max, count);
  EXPECT_EQ(sizeSeen, count);  // presized before the first bytes were written
  EXPECT_EQ(stream.Size(), 3);  // and cut back to what came

  // The same count as a 64-bit prefix: hexadecimal C0000005 is 3 GiB plus 5. It has to survive the
  // path through the prefix as well as the one through the parameter.
  auto prefixed = Opened(std::string("\x00\x00\x00\x00\xC0\x00\x00\x05", 8));
  prefixed->SetUse64BitSizes(true);
  WorkLog prefixedWork(*prefixed);
  TNullStream sink;
  EXPECT_THROW(prefixed->ReadToStream(&sink), EIdConnClosedGracefully);
  ASSERT_EQ(prefixedWork.begins.size(), 1u);
  EXPECT_EQ(prefixedWork.begins[0].max, count);
}

TEST(IOHandlerReadToStream, RequiresAStreamAndAValidCount) {
  auto io = Opened("abc");
  EXPECT_THROW(io->ReadToStream(nullptr, 3), EAssertionFailed);
  TStringStream stream;
  // -1 is the one negative count with a meaning, so -2 is refused as a caller's mistake.
  EXPECT_THROW(io->ReadToStream(&stream, -2), EAssertionFailed);
  TMemoryIOHandler never;
  EXPECT_THROW(never.ReadToStream(&stream, 3), EAssertionFailed);
}

// -----------------------------------------------------------------------------------------------
// CaptureLines, ReadAllRemaining

TEST(IOHandlerCaptureLines, StopsAtTheDelimiterAndUndoesDotStuffing) {
  const std::string input = "first\r\n..dotted\r\n.\r\nafter\r\n";
  for (std::size_t split : {0, 1, 4}) {
    SCOPED_TRACE(split);
    auto io = Opened(input, split);
    WorkLog work(*io);
    TStringList lines;
    // Starts at a value the call cannot return, so the check also shows that the parameter is set.
    int32_t count = -1;
    io->CaptureLines(&lines, count);
    // The delimiter line ends the capture and is not counted as a line, although its bytes count
    // as work: 7 for "first\r\n", 10 for "..dotted\r\n" and 3 for ".\r\n" make 20.
    EXPECT_EQ(count, 2);
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_EQ(lines.Strings(0), "first");
    EXPECT_EQ(lines.Strings(1), ".dotted");
    EXPECT_EQ(work.last[wmRead], 20);  // every byte, the delimiter line included
    // The capture stops right behind the delimiter line, so the connection can go on with the next
    // reply.
    EXPECT_EQ(io->ReadLine(), "after");
  }

  auto io = Opened(input);
  TStringStream stream;
  int32_t count = 0;
  // Without dot transparency the doubled dot is kept. A stream receives the lines with CR LF after
  // each.
  io->CaptureLines(&stream, count, ".", /*AUsesDotTransparency=*/false);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(StreamText(stream), "first\r\n..dotted\r\n");
}

TEST(IOHandlerCaptureLines, HonoursTheLineLimit) {
  // Two lines and the delimiter pass a limit of 2, since the delimiter line is not charged against
  // it. The third line in the next case is what raises.
  auto atLimit = Opened("a\nb\n.\n");
  atLimit->SetCaptureLineLimit(2);
  TStringList lines;
  int32_t count = 0;
  atLimit->CaptureLines(&lines, count);
  EXPECT_EQ(count, 2);

  auto over = Opened("a\nb\nc\n.\n");
  over->SetCaptureLineLimit(2);
  WorkLog work(*over);
  TStringList more;
  try {
    over->CaptureLines(&more, count);
    ADD_FAILURE() << "no exception";
  } catch (const EIdMaxCaptureLineExceeded& e) {
    EXPECT_EQ(e.Message(), "Maximum number of line allowed exceeded");
  }
  // Lines captured before the limit was hit stay in the list, and the work bracket is closed in
  // spite of the exception.
  EXPECT_EQ(more.Count(), 2);
  EXPECT_EQ(work.ends[wmRead], 1);
}

TEST(IOHandlerCaptureLines, RefusesOtherDestinationsAndSilentPeers) {
  auto io = Opened("a\n.\n");
  int32_t count = 7;
  TComponent notAList;
  try {
    io->CaptureLines(&notAList, count);
    ADD_FAILURE() << "no exception";
  } catch (const EIdObjectTypeNotSupported& e) {
    EXPECT_EQ(e.Message(), "Object type not supported.");
  }
  // The count is reset from 7 to 0 before the destination is refused, so a caller that catches the
  // exception does not read a stale value.
  EXPECT_EQ(count, 0);
  EXPECT_THROW(io->CaptureLines(static_cast<TStream*>(nullptr), count), EIdObjectTypeNotSupported);

  // A peer that stops sending is a time-out, not an endless run of empty lines (nor the empty
  // delimiter).
  auto silent = Opened("a\r\n", 0, /*closeAfter=*/false);
  TStringList lines;
  EXPECT_THROW(silent->CaptureLines(&lines, count, ""), EIdReadTimeout);
  // The line that came before the silence has already been added and is kept.
  EXPECT_EQ(lines.Count(), 1);
}

TEST(IOHandlerReadAllRemaining, ReadsUntilTheCloseAndSwallowsFailures) {
  auto io = Opened("one\ntwo\nthree", 3);
  // In blocks of 3 this read leaves "tw" in the input buffer. ReadAllRemaining has to start with
  // those bytes and count them as work, which gives 9 for "two\nthree".
  EXPECT_EQ(io->ReadLine(), "one");
  WorkLog work(*io);
  EXPECT_EQ(io->ReadAllRemaining(), "two\nthree");
  EXPECT_EQ(work.last[wmRead], 9);
  EXPECT_EQ(work.ends[wmRead], 1);

  auto failing = Opened("abcdef", 2);
  // The first two receives bring "abcd" and the third fails. The text so far is returned and no
  // exception reaches the caller, so a complete result cannot be told from a cut one here.
  failing->FailReceiveAt(3);
  EXPECT_EQ(failing->ReadAllRemaining(), "abcd");
}

// -----------------------------------------------------------------------------------------------
// Writes and the write buffer

TEST(IOHandlerWrite, TextAndLines) {
  auto io = Opened("");
  // Empty text causes no send at all, while an empty line still sends its CR LF. Outside a write
  // buffer each of the other calls is one send.
  io->WriteText("");
  EXPECT_TRUE(io->Sends().empty());
  io->WriteLine("");
  io->WriteLine("GET / HTTP/1.1");
  io->WriteText("x");
  EXPECT_EQ(io->Sends(), (std::vector<std::string>{"\r\n", "GET / HTTP/1.1\r\n", "x"}));
}

TEST(IOHandlerWrite, TheBufferSendsInThresholdBlocksAndOnClose) {
  auto io = Opened("");
  // With a threshold of 10, writing 25 bytes sends two blocks of 10 and holds back 5. The flush of
  // 2 then takes bytes from the front, and closing sends the last 3.
  io->OpenWriteBuffer(10);
  io->WriteText(std::string(25, 'x'));
  EXPECT_EQ(io->Sends(), (std::vector<std::string>{std::string(10, 'x'), std::string(10, 'x')}));
  EXPECT_EQ(io->WriteBuffer()->ByteCount(), 5);
  io->FlushWriteBuffer(2);
  EXPECT_EQ(io->Sends().back(), "xx");
  io->CloseWriteBuffer();
  EXPECT_EQ(io->Sends().back(), "xxx");
  EXPECT_FALSE(io->IsWriteBuffering());
  EXPECT_EQ(io->Written(), std::string(25, 'x'));
}

TEST(IOHandlerWrite, ARequestHeadLeavesInOneSend) {
  auto io = Opened("");
  // Without a threshold nothing leaves before the close, however much is written, so the head goes
  // out as one block.
  io->OpenWriteBuffer();
  io->WriteLine("GET / HTTP/1.1");
  io->WriteLine("Host: example");
  io->WriteLine();
  EXPECT_TRUE(io->Sends().empty());
  io->CloseWriteBuffer();
  EXPECT_EQ(io->Sends(), (std::vector<std::string>{"GET / HTTP/1.1\r\nHost: example\r\n\r\n"}));
  io->WriteText("after");
  EXPECT_EQ(io->Sends().back(), "after");
}

TEST(IOHandlerWrite, CancelAndNestingDropPendingBytes) {
  auto io = Opened("");
  io->OpenWriteBuffer();
  io->WriteText(std::string(100, 'a'));
  io->CancelWriteBuffer();
  EXPECT_TRUE(io->Sends().empty());
  EXPECT_FALSE(io->IsWriteBuffering());

  // Buffering does not nest: opening again discards "outer", and a single close ends it, which is
  // why "inner" is the one block sent.
  io->OpenWriteBuffer();
  io->WriteText("outer");
  io->OpenWriteBuffer();  // empties the outer buffer
  io->WriteText("inner");
  io->CloseWriteBuffer();  // ends buffering for the outer code too
  EXPECT_EQ(io->Sends(), (std::vector<std::string>{"inner"}));
  EXPECT_FALSE(io->IsWriteBuffering());

  io->OpenWriteBuffer();
  io->WriteText("abc");
  // Asking for 4 bytes when 3 are buffered raises and sends nothing. The buffer is then cleared so
  // that closing it has nothing left to send, and the count of sends stays at 1.
  EXPECT_THROW(io->FlushWriteBuffer(4), EIdNotEnoughDataInBuffer);
  io->ClearWriteBuffer();
  io->CloseWriteBuffer();
  EXPECT_EQ(io->Sends().size(), 1u);
}

TEST(IOHandlerWrite, WriteStringsCollectsEverythingIntoOneSend) {
  auto io = Opened("");
  TStringList lines;
  lines.Add("a");
  lines.Add("b");
  io->WriteStrings(&lines, /*AWriteCount=*/true);
  // The number of lines goes first as a 4-byte integer in network order, in the same send as the
  // lines: 4 + 3 + 3 = 10 bytes.
  EXPECT_EQ(io->Sends(), (std::vector<std::string>{std::string("\0\0\0\2a\r\nb\r\n", 10)}));
  EXPECT_THROW(io->WriteStrings(nullptr), EAssertionFailed);
}

TEST(IOHandlerWrite, TheInterceptSeesAndMaySwapEverySend) {
  auto io = Opened("");
  TIdConnectionIntercept intercept;
  std::vector<std::string> seen;
  // The block is passed by reference, and what the callback leaves in it is what goes out.
  intercept.OnSend = [&](TIdConnectionIntercept*, TBytes& block) {
    seen.push_back(Text(block));
    block = TextToBytes("<" + Text(block) + ">");
  };
  io->SetIntercept(&intercept);
  io->WriteText("one");
  io->OpenWriteBuffer();
  io->WriteLine("two");
  io->WriteLine("three");
  io->CloseWriteBuffer();
  // The intercept works on sends and not on write calls: two lines collected in the buffer reach
  // it as one block, so it adds one pair of brackets around both.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two\r\nthree\r\n"}));
  EXPECT_EQ(io->Written(), "<one><two\r\nthree\r\n>");
}

TEST(IOHandlerWrite, SendingAfterThePeerClosedRaises) {
  auto io = Opened("");
  // The close becomes known through a receive. Tests that open on the same empty script but do not
  // receive can still write; after this call a write raises and nothing is sent.
  EXPECT_EQ(io->FillInputBuffer(false, 0, false), 0);
  EXPECT_TRUE(io->PeerClosed());
  EXPECT_THROW(io->WriteLine("late"), EIdConnClosedGracefully);
  EXPECT_TRUE(io->Written().empty());
}

TEST(IOHandlerWriteFromStream, CountsSelectWhatIsSent) {
  struct Case {
    const char* name;
    int64_t position;
    int64_t count;
    std::string sent;
  };
  // A count of 0 sends the whole stream from its start and ignores the position, a positive count
  // starts at the position, and -1 sends what lies from there to the end.
  const Case cases[] = {
      {.name = "whole stream from its start", .position = 4, .count = 0, .sent = "0123456789"},
      {.name = "count from the position", .position = 4, .count = 3, .sent = "456"},
      {.name = "rest from the position", .position = 4, .count = -1, .sent = "456789"},
      {.name = "rest at the end", .position = 10, .count = -1, .sent = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = Opened("");
    io->SetSendBufferSize(4);
    WorkLog work(*io);
    TStringStream stream("0123456789");
    stream.SetPosition(c.position);
    io->WriteFromStream(&stream, c.count);
    EXPECT_EQ(io->Written(), c.sent);
    // Sent in blocks of SendBufferSize bytes (the last one shorter), each inside the work bracket.
    for (std::size_t i = 0; i < io->Sends().size(); ++i) {
      // The last term is the length of the final block: 10 bytes leave as 4, 4 and 2, since (10 -
      // 1) % 4 + 1 is 2. When nothing is sent the loop body does not run, so the subtraction from
      // an empty size is not evaluated.
      EXPECT_EQ(io->Sends()[i].size(), i + 1 < io->Sends().size() ? 4u : (c.sent.size() - 1) % 4 + 1);
    }
    EXPECT_FALSE(io->IsWriteBuffering());
    ASSERT_EQ(work.begins.size(), 1u);
    // The number announced is the resolved one, not the 0 or -1 passed in. An empty rest still
    // opens and closes one bracket with a maximum of 0.
    EXPECT_EQ(work.begins[0].max, static_cast<int64_t>(c.sent.size()));
    EXPECT_EQ(work.last[wmWrite], static_cast<int64_t>(c.sent.size()));
    EXPECT_EQ(work.ends[wmWrite], 1);
  }
}

TEST(IOHandlerWriteFromStream, WritesTheCountFirstWhenAsked) {
  auto io = Opened("");
  TStringStream stream("abc");
  // The prefix has the width chosen by Use64BitSizes, 4 bytes here and 8 below, in network order
  // and ahead of the data.
  io->WriteFromStream(&stream, 0, true);
  EXPECT_EQ(io->Written(), std::string("\0\0\0\3abc", 7));

  auto wide = Opened("");
  wide->SetUse64BitSizes(true);
  TStringStream second("abc");
  wide->WriteFromStream(&second, 0, true);
  EXPECT_EQ(wide->Written(), std::string("\0\0\0\0\0\0\0\3abc", 11));
}

TEST(IOHandlerWriteFromStream, AShortStreamSendsNothingAtAll) {
  auto io = Opened("");
  io->SetSendBufferSize(4);
  WorkLog work(*io);
  TStringStream stream("0123456789");
  try {
    // The stream holds 10 bytes and 20 are asked for. This is detected before anything leaves, so
    // the peer does not receive a prefix that promises bytes which will not follow.
    io->WriteFromStream(&stream, 20, true);
    ADD_FAILURE() << "no exception";
  } catch (const EIdNoDataToRead& e) {
    EXPECT_EQ(e.Message(), "No data to read.");
  }
  EXPECT_TRUE(io->Sends().empty());
  EXPECT_FALSE(io->IsWriteBuffering());
  EXPECT_EQ(work.ends[wmWrite], 1);
}

// A source that says how far ahead of the bytes sent it has been read, and can claim more bytes
// than it delivers.
class TCountingSource : public TStream {
 public:
  // A negative delivers means that the source is honest and yields its full size. The sent
  // callback is asked again at each read, so it can follow a handler that is sending meanwhile.
  TCountingSource(int64_t size, const std::function<int64_t()>& sent, int64_t delivers = -1)
      : size_(size), delivers_(delivers < 0 ? size : delivers), sent_(sent) {}

  int64_t Read(void* buffer, int64_t count) override {
    // Measured before the read moves the position: it is the number of bytes already taken from
    // the source but not yet sent, in other words what the writer is holding.
    maxLead_ = std::max(maxLead_, position_ - sent_());
    // The outer max covers a position beyond the bytes that can be delivered, for instance after a
    // seek to the claimed end; the read then returns 0 instead of a negative count.
    const int64_t n = std::max<int64_t>(0, std::min(count, delivers_ - position_));
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) bytes[i] = ByteAt(position_ + i);
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Seeks are not bounded, and the end is the claimed size, so a writer that measures the stream
    // by seeking sees the claim and not what will be delivered.
    position_ = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : size_ + offset;
    return position_;
  }
  int64_t Size() override { return size_; }

  // The pattern repeats after 251 bytes, which does not divide a block of 4096, so neighbouring
  // blocks differ: index 0 gives 0 and index 4096 gives 58. Blocks that are swapped, doubled or
  // lost therefore change the content.
  static uint8_t ByteAt(int64_t index) { return static_cast<uint8_t>(index * 7 % 251); }
  static std::string Content(int64_t size) {
    std::string text(static_cast<std::size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>(ByteAt(i));
    return text;
  }
  // The most bytes read past those sent at any read.
  int64_t MaxLead() const { return maxLead_; }

 private:
  int64_t size_;
  int64_t delivers_;
  int64_t position_ = 0;
  int64_t maxLead_ = 0;
  std::function<int64_t()> sent_;
};

TEST(IOHandlerWriteFromStream, ALargeSourceLeavesInBlocksAsItIsRead) {
  constexpr int64_t kSize = 1 << 20;
  constexpr int32_t kBlock = 4096;
  struct Case {
    const char* name;
    bool callerBuffer;
    bool writeCount;
  };
  const Case cases[] = {
      {.name = "own buffer", .callerBuffer = false, .writeCount = false},
      {.name = "with the count first", .callerBuffer = false, .writeCount = true},
      {.name = "in the caller's buffer with a threshold of a block", .callerBuffer = true,
       .writeCount = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = Opened("");
    io->SetSendBufferSize(kBlock);
    // Makes the count prefix 8 bytes wide in the case that asks for it; the other cases send no
    // prefix.
    io->SetUse64BitSizes(true);
    std::string expected;
    if (c.callerBuffer) {
      // The caller's own threshold sends its blocks as they fill.
      io->OpenWriteBuffer(kBlock);
      io->WriteText("head ");
      expected = "head ";
    }
    // 1 << 20 is hexadecimal 100000, hence the single 0x10 in the sixth of the eight bytes.
    if (c.writeCount) expected += std::string("\0\0\0\0\0\x10\0\0", 8);
    expected += TCountingSource::Content(kSize);
    TCountingSource source(kSize, [&] { return static_cast<int64_t>(io->Written().size()); });
    io->WriteFromStream(&source, 0, c.writeCount);
    // Never more than a block read ahead of what has been sent: the memory of one block.
    EXPECT_LE(source.MaxLead(), 2 * kBlock);
    // The data alone makes 1048576 / 4096 = 256 blocks.
    EXPECT_GE(io->Sends().size(), static_cast<std::size_t>(kSize / kBlock));
    // The leading bytes share the first block with the data: after an 8-byte prefix it carries
    // 4088 bytes of the stream, after "head " 4091. Just the last send may be shorter.
    for (std::size_t i = 0; i + 1 < io->Sends().size(); ++i) {
      ASSERT_EQ(io->Sends()[i].size(), static_cast<std::size_t>(kBlock)) << i;
    }
    if (c.callerBuffer) {
      // What is short of a block waits for the caller's close.
      EXPECT_TRUE(io->IsWriteBuffering());
      io->CloseWriteBuffer();
    }
    EXPECT_FALSE(io->IsWriteBuffering());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of a megabyte.
    EXPECT_TRUE(io->Written() == expected);
  }
}

// A source that delivers less than its size claims fails at the read that comes up short: the
// blocks sent before it have left, the rest is dropped and buffering ends.
TEST(IOHandlerWriteFromStream, ASourceThatEndsBeforeItsSizeStopsAtTheShortRead) {
  auto io = Opened("");
  io->SetSendBufferSize(4);
  WorkLog work(*io);
  // The source claims 20 bytes and yields 10. With blocks of 4 the reads bring 4, 4 and 2; the
  // third falls short, so 8 bytes have been sent and the last 2 are dropped.
  TCountingSource source(20, [&] { return static_cast<int64_t>(io->Written().size()); }, 10);
  EXPECT_THROW(io->WriteFromStream(&source, 0, false), EIdNoDataToRead);
  EXPECT_EQ(io->Written(), TCountingSource::Content(8));
  EXPECT_FALSE(io->IsWriteBuffering());
  EXPECT_EQ(work.ends[wmWrite], 1);
}

TEST(IOHandlerWriteFromStream, LeavesACallersOpenBufferToTheCaller) {
  auto io = Opened("");
  io->OpenWriteBuffer();
  io->WriteText("head ");
  TStringStream stream("body");
  // A buffer that is already open is used as it stands: the call neither flushes nor closes it, so
  // the stream joins the text written before in one send.
  io->WriteFromStream(&stream);
  EXPECT_TRUE(io->Sends().empty());
  EXPECT_TRUE(io->IsWriteBuffering());
  io->CloseWriteBuffer();
  EXPECT_EQ(io->Sends(), (std::vector<std::string>{"head body"}));
}

// A buffer the caller opened without a threshold sends nothing before the caller's flush, however
// large the stream, and the caller's cancel drops every byte of it.
TEST(IOHandlerWriteFromStream, ACallersBufferKeepsEverythingUntilItsFlushOrCancel) {
  constexpr int64_t kSize = 100'000;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "closed");
    auto io = Opened("");
    io->SetSendBufferSize(4096);
    WorkLog work(*io);
    io->OpenWriteBuffer();
    io->WriteText("head ");
    // The lead over the sent bytes is not examined here, so the callback returns a constant.
    TCountingSource source(kSize, [] { return int64_t{0}; });
    io->WriteFromStream(&source, 0, false);
    EXPECT_TRUE(io->Sends().empty());
    EXPECT_TRUE(io->IsWriteBuffering());
    EXPECT_EQ(work.last[wmWrite], kSize);  // counted as written, in the caller's buffer
    if (cancel) {
      io->CancelWriteBuffer();
      EXPECT_TRUE(io->Written().empty());
    } else {
      io->CloseWriteBuffer();
      EXPECT_TRUE(io->Written() == "head " + TCountingSource::Content(kSize));
    }
    EXPECT_FALSE(io->IsWriteBuffering());
  }
}

// A transport that sends through the base SendRaw and reports nothing itself.
class TQuietSender : public TMemoryIOHandler {
 public:
  // Calls the base class by name, passing over what TMemoryIOHandler does with a send. The bytes
  // are collected here and read back through Sent(). They are copied after the base call because
  // the buffer is passed by reference and may have been changed by it.
  void SendRaw(TBytes& ABuffer) override {
    TIdIOHandler::SendRaw(ABuffer);
    sent_.append(ABuffer.begin(), ABuffer.end());
  }
  const std::string& Sent() const { return sent_; }

 private:
  std::string sent_;
};

// The work of WriteFromStream is the stream's bytes: the total reaches the announced count and
// never passes it, with a size prefix too, whether or not the transport reports its sends.
TEST(IOHandlerWriteFromStream, WorkCountsTheStreamsBytesWithinTheAnnouncedCount) {
  struct Case {
    const char* name;
    bool quietTransport;
    bool writeCount;
    bool use64BitSizes;
  };
  const Case cases[] = {
      {.name = "reporting transport", .quietTransport = false, .writeCount = false,
       .use64BitSizes = false},
      {.name = "reporting transport, 4-byte prefix", .quietTransport = false, .writeCount = true,
       .use64BitSizes = false},
      {.name = "reporting transport, 8-byte prefix", .quietTransport = false, .writeCount = true,
       .use64BitSizes = true},
      {.name = "quiet transport", .quietTransport = true, .writeCount = false,
       .use64BitSizes = false},
      {.name = "quiet transport, 4-byte prefix", .quietTransport = true, .writeCount = true,
       .use64BitSizes = false},
  };
  constexpr int64_t kSize = 10'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because Opened creates a plain TMemoryIOHandler and could not supply the quiet
    // transport.
    std::unique_ptr<TMemoryIOHandler> io =
        c.quietTransport ? std::make_unique<TQuietSender>() : std::make_unique<TMemoryIOHandler>();
    io->OpenHandler();
    io->SetSendBufferSize(1024);
    io->SetUse64BitSizes(c.use64BitSizes);
    int64_t highest = 0;
    int64_t announced = -1;
    io->OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t max) {
      if (mode == wmWrite) announced = max;
    };
    io->OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
      // Keeps the highest total instead of the last one, so a report that passes the announced
      // count at some point is caught even if a later one is lower.
      if (mode == wmWrite) highest = std::max(highest, count);
    };
    TCountingSource source(kSize, [] { return int64_t{0}; });
    io->WriteFromStream(&source, 0, c.writeCount);
    // The prefix is sent but is not part of the work: with 8 prefix bytes 10008 bytes leave, while
    // both the announced and the reached count stay at 10000.
    EXPECT_EQ(announced, kSize);
    EXPECT_EQ(highest, kSize);
    const std::size_t prefix = c.writeCount ? (c.use64BitSizes ? 8 : 4) : 0;
    const std::string& sent =
        c.quietTransport ? static_cast<TQuietSender&>(*io).Sent() : io->Written();
    EXPECT_EQ(sent.size(), prefix + static_cast<std::size_t>(kSize));
  }
}

TEST(IOHandlerWriteFromStream, StreamsAbove2GiBNeedLargeSizes) {
  auto io = Opened("");
  TNullStream big;
  // The null stream stores a size and no data, so a 3 GiB source costs no memory.
  big.SetSize(3 * kGiB);
  // A 4-byte prefix cannot carry this size as a signed number, so the call is refused before a
  // byte is sent or a buffer is left open.
  EXPECT_THROW(io->WriteFromStream(&big, 0, true), EIdIOHandlerRequiresLargeStream);
  EXPECT_TRUE(io->Sends().empty());
  EXPECT_FALSE(io->IsWriteBuffering());
  // Without a size prefix nothing limits the count (the sink then delivers nothing).
  EXPECT_THROW(io->WriteFromStream(&big, 0, false), EIdNoDataToRead);

  // With 64-bit sizes the whole count is announced (the sink then delivers nothing).
  io->SetUse64BitSizes(true);
  WorkLog work(*io);
  EXPECT_THROW(io->WriteFromStream(&big, 0, true), EIdNoDataToRead);
  ASSERT_EQ(work.begins.size(), 1u);
  EXPECT_EQ(work.begins[0].max, 3 * kGiB);
  // Not even the size prefix leaves, because the first read already comes up short and the pending
  // buffer is dropped with the prefix in it.
  EXPECT_TRUE(io->Sends().empty());
}

TEST(IOHandlerWriteFromStream, SendFileSendsTheWholeFile) {
  // A writable array and not a pointer to a literal, since mkstemp replaces the X characters in
  // place.
  char path[] = "/tmp/quill-iohandler-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content(70000, 'q');
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  auto io = Opened("");
  EXPECT_EQ(io->SendFile(path), 70000);
  EXPECT_EQ(io->Written(), content);
  // In blocks of SendBufferSize bytes.
  EXPECT_EQ(io->Sends().size(), 3u);
  EXPECT_EQ(io->Sends()[0].size(), 32768u);
  // Removes the temporary file and at the same time prepares the next check, which needs a path
  // that does not exist.
  unlink(path);

  try {
    io->SendFile(path);
    ADD_FAILURE() << "no exception";
  } catch (const EIdFileNotFound& e) {
    EXPECT_EQ(e.Message(), "File \"" + std::string(path) + "\" not found");
  }
}

// -----------------------------------------------------------------------------------------------
// The intercept on the receiving side

// The download counts its progress in the intercept: every block must pass it exactly once, in
// order, before it is buffered, whichever read (or connection test) received it.
TEST(IOHandlerIntercept, EveryReceivedBlockPassesOnceInOrderBeforeItIsBuffered) {
  const std::string body(5000, 'b');
  // The letter b occurs in the body and nowhere else in the script, so the swap to B below changes
  // the body and leaves the status line, the header and the tail comparable as they are.
  const std::string input = "status\r\nheader: x\r\n\r\n" + body + "tail";
  for (std::size_t split : {1, 3, 64, 1000}) {
    SCOPED_TRACE("blocks of " + std::to_string(split));
    auto io = Opened(input, split);
    io->SetRecvBufferSize(700);
    TIdConnectionIntercept intercept;
    std::string seen;
    int32_t blocks = 0;
    intercept.OnReceive = [&](TIdConnectionIntercept*, TBytes& block) {
      ++blocks;
      // The block is recorded before it is changed, so the recording can be compared with the
      // original script.
      seen += Text(block);
      for (uint8_t& b : block) b = static_cast<uint8_t>(b == 'b' ? 'B' : b);
    };
    io->SetIntercept(&intercept);
    EXPECT_EQ(io->ReadLine(), "status");
    EXPECT_EQ(io->ReadLine(), "header: x");
    EXPECT_EQ(io->ReadLine(), "");
    TStringStream stream;
    io->ReadToStream(&stream, static_cast<int64_t>(body.size()));
    // The bytes that were read are the ones the intercept left.
    EXPECT_EQ(StreamText(stream), std::string(body.size(), 'B'));
    EXPECT_EQ(Text(io->ReadBytes(4)), "tail");
    EXPECT_FALSE(io->IsConnected());
    EXPECT_EQ(seen, input);
    // A block passed twice or not at all would make the two counts differ, even where the recorded
    // text happened to look right.
    EXPECT_EQ(blocks, io->BlocksReceived());
  }
}

// -----------------------------------------------------------------------------------------------
// Fail the n-th receive

// Runs a status line and a body read with the n-th receive failing, for every n until the reads
// pass untouched. After each failure nothing may be lost: the bytes are in the stream, in the
// buffer or still to come, the work bracket is closed, and running the rest again completes the
// reads with exactly the bytes that were sent.
TEST(IOHandlerFaults, AFailedReceiveLosesNothingAndTheReadCanBeRepeated) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += static_cast<char>('A' + i % 26);
  const std::string input = "HTTP/1.1 200 OK\r\n" + body;
  for (std::size_t split : {1, 7, 50}) {
    bool passed = false;
    for (int32_t n = 1; !passed; ++n) {
      SCOPED_TRACE("blocks of " + std::to_string(split) + ", receive " + std::to_string(n) + " fails");
      // Ends the loop if the reads never get through untouched, for instance because the fault
      // fires whatever n is.
      ASSERT_LT(n, 1000);
      auto io = Opened(input, split, /*closeAfter=*/false);
      io->SetRecvBufferSize(16);
      io->FailReceiveAt(n);
      // Stays empty if the status line itself failed, which tells the handler below which of the
      // two reads has to be repeated.
      std::optional<std::string> status;
      TStringStream stream;
      try {
        status = io->ReadLine();
        io->ReadToStream(&stream, static_cast<int64_t>(body.size()));
        passed = true;
        // Fewer receives than n means that the fault was not reached, so the shorter positions
        // have all been tried and the loop can stop.
        EXPECT_LT(io->ReceiveCalls(), n);
      } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), 10054);
        EXPECT_EQ(io->WorkLevel(wmRead), 0);
        const int64_t written = stream.Size();
        const auto buffered = static_cast<int64_t>(io->InputBuffer()->ByteCount());
        // A ReadLine that fails consumes nothing: the whole script is either buffered or still
        // pending, and calling it again returns the complete line.
        if (!status) {
          EXPECT_EQ(written, 0);
          EXPECT_EQ(buffered + static_cast<int64_t>(io->PendingInput()),
                    static_cast<int64_t>(input.size()));
          status = io->ReadLine();
        } else {
          // The status line is gone by now, so the bytes written, buffered and pending have to add
          // up to the 200 bytes of the body.
          EXPECT_EQ(written + buffered + static_cast<int64_t>(io->PendingInput()),
                    static_cast<int64_t>(body.size()));
        }
        // The position stands behind the last byte written, so it gives the rest to ask for: with
        // 48 bytes in the stream, 152 more are read and appended there. If the status line failed,
        // it is 0 and the full body is read.
        io->ReadToStream(&stream, static_cast<int64_t>(body.size()) - stream.Position());
      }
      EXPECT_EQ(status, "HTTP/1.1 200 OK");
      EXPECT_EQ(StreamText(stream), body);
    }
  }
}

TEST(IOHandlerFaults, AFailedSendInsideWriteFromStreamIsReported) {
  auto io = Opened("");
  io->FailSendAt(1);
  TStringStream stream("payload");
  EXPECT_THROW(io->WriteFromStream(&stream), EIdSocketError);
  EXPECT_FALSE(io->IsWriteBuffering());
  // The same stream can be sent again without rewinding, because a count of 0 starts at the
  // beginning wherever the failed attempt left the position.
  io->WriteFromStream(&stream);
  EXPECT_EQ(io->Written(), "payload");
}

// -----------------------------------------------------------------------------------------------
// Open, close, intercept property, defaults

TEST(IOHandlerState, OpenStartsAfreshAndCloseKeepsTheInput) {
  TMemoryIOHandler io;
  // Before the first open there is no input buffer at all, so code that looks at it directly has
  // to allow for null; InputIsEmpty and IsConnected can be asked at this stage.
  EXPECT_EQ(io.InputBuffer(), nullptr);
  EXPECT_TRUE(io.InputIsEmpty());
  EXPECT_FALSE(io.IsConnected());
  io.SetInput("abc\ndef");
  io.SetCloseAfterScript(true);
  io.OpenHandler();
  EXPECT_TRUE(io.IsOpen());
  EXPECT_EQ(io.ReadLine(), "abc");
  io.CloseHandler();
  EXPECT_FALSE(io.IsOpen());
  // Closing ends the transport but keeps bytes already received, so the second line can still be
  // read.
  EXPECT_EQ(io.DrainInputAsText(), "def");

  io.SetInput("xyz");
  io.OpenHandler();
  io.FillInputBuffer(false, 0, false);
  // The first fill brings "xyz" and the second finds the script at its end, which is when the
  // close is noticed. The close setting made at the start of the test still applies.
  io.FillInputBuffer(false, 0, false);
  EXPECT_TRUE(io.PeerClosed());
  io.OpenHandler();  // unread bytes of the last connection are gone, the close forgotten
  EXPECT_FALSE(io.PeerClosed());
  EXPECT_TRUE(io.InputIsEmpty());
  EXPECT_TRUE(io.IsOpen());
}

TEST(IOHandlerState, TheInterceptIsToldOfTheCloseAndForgottenWhenDestroyed) {
  auto intercept = std::make_unique<TIdConnectionIntercept>();
  int disconnects = 0;
  intercept->OnDisconnect = [&](TIdConnectionIntercept*) { ++disconnects; };
  {
    TMemoryIOHandler io;
    io.SetIntercept(intercept.get());
    // Setting the same intercept again must not double the notice: one close still gives one call.
    io.SetIntercept(intercept.get());
    io.OpenHandler();
    io.CloseHandler();
    EXPECT_EQ(disconnects, 1);
  }
  // The handler had already been closed, and its destruction reports a further close, so a
  // callback on disconnect has to cope with being called more than once.
  EXPECT_EQ(disconnects, 2);  // destruction closes the handler

  TMemoryIOHandler io;
  io.SetIntercept(intercept.get());
  // The intercept goes first this time. The handler must drop its pointer, or the open and close
  // that follow would use a destroyed object.
  intercept.reset();
  EXPECT_EQ(io.Intercept(), nullptr);
  io.OpenHandler();
  io.CloseHandler();
}

TEST(IOHandlerState, Defaults) {
  TMemoryIOHandler io;
  // Tests above rely on these values where they set none of their own, such as the block sizes of
  // SendFile.
  EXPECT_EQ(io.MaxLineLength(), 16384);
  EXPECT_EQ(io.MaxLineAction(), maException);
  EXPECT_EQ(io.RecvBufferSize(), 32768);
  EXPECT_EQ(io.SendBufferSize(), 32768);
  EXPECT_EQ(io.ReadTimeout(), -1);
  EXPECT_EQ(io.CaptureLineLimit(), -1);
  EXPECT_FALSE(io.Use64BitSizes());
  EXPECT_EQ(io.ConnectTimeout(), 0);
  EXPECT_EQ(io.Port(), 0);
  EXPECT_TRUE(io.Host().empty());
  io.SetDestination("host:80");
  EXPECT_EQ(io.Destination(), "host:80");  // a stored text in the base handler
}

// -----------------------------------------------------------------------------------------------
// Handler classes

namespace {
// Has static storage because its address is handed to the class list, which still contains it
// after the registering test has ended.
const TIdIOHandlerClassInfo kMemoryClass{"TMemoryIOHandler", &CreateIOHandlerOf<TMemoryIOHandler>};
}  // namespace

TEST(IOHandlerClasses, TheStackHandlerIsTheDefault) {
  ASSERT_NE(TIdIOHandler::DefaultHandlerClass(), nullptr);
  EXPECT_STREQ(TIdIOHandler::DefaultHandlerClass()->Name, "TIdIOHandlerStack");
  TComponent owner;
  // Given an owner, the handler is attached to that component, which then counts it among its own;
  // the test does not delete it. Passing a null owner is refused, and the form without an argument
  // serves callers that want no owner.
  TIdIOHandler* handler = TIdIOHandler::MakeDefaultHandler(&owner);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->ClassName(), "TIdIOHandlerStack");
  EXPECT_EQ(handler->Owner(), &owner);
  EXPECT_EQ(owner.ComponentCount(), 1);
  EXPECT_THROW(TIdIOHandler::MakeDefaultHandler(nullptr), EAssertionFailed);
  EXPECT_EQ(TIdIOHandler::MakeDefaultHandler()->ClassName(), "TIdIOHandlerStack");
}

TEST(IOHandlerClasses, RegisteringAndReplacingTheDefault) {
  // The default class and the list are shared by the whole process. The old default is kept so
  // that it can be put back, as other tests expect TIdIOHandlerStack.
  const TIdIOHandlerClass stack = TIdIOHandler::DefaultHandlerClass();
  const std::size_t before = TIdIOHandler::HandlerClassList().size();
  TIdIOHandler::RegisterHandlerClass(stack);
  // Registering a class that is already listed adds no second entry.
  EXPECT_EQ(TIdIOHandler::HandlerClassList().size(), before);

  TIdIOHandler::SetDefaultHandlerClass(&kMemoryClass);
  // Making an unlisted class the default also registers it. Switching back leaves it in the list,
  // so the size stays at one more than before.
  EXPECT_EQ(TIdIOHandler::HandlerClassList().size(), before + 1);
  EXPECT_EQ(TIdIOHandler::MakeDefaultHandler()->ClassName(), "TMemoryIOHandler");
  TIdIOHandler::SetDefaultHandlerClass(stack);
  EXPECT_EQ(TIdIOHandler::HandlerClassList().size(), before + 1);
  EXPECT_EQ(TIdIOHandler::DefaultHandlerClass(), stack);
}
