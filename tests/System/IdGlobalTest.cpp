/*
 * Tests the global helpers for byte arrays, text, IPv6 addresses, tick counts and threads against
 * literal expected values. The index base differs between helpers: byte offsets and array indexes
 * start at 0, while character positions start at 1, with 0 standing for not found where a position
 * is returned. Bad input is also handled in different ways, from an assertion failure or a range
 * exception to an empty or false result, and the tables fix which applies where. Most cases are
 * independent, but the thread naming test must leave the main thread's name alone, because a later
 * test reads it.
 */
#include "System/IdGlobal.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "System/IdException.h"
#include "System/IdRuntime.h"
#include "System/IdStreams.h"

using namespace quill;

namespace {

// ---------------------------------------------------------------------------------------------
// Byte arrays

TEST(IdGlobalBytesTest, IntegersKeepHostOrder) {
  // Host order here means least significant byte first: 0x01020304 is stored as 04 03 02 01. The
  // literals therefore assume a little-endian machine.
  EXPECT_EQ(Int32ToBytes(0x01020304), (TBytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(BytesToInt32(TBytes{0x04, 0x03, 0x02, 0x01}), 0x01020304);
  EXPECT_EQ(UInt16ToBytes(0xA1B2), (TBytes{0xB2, 0xA1}));
  EXPECT_EQ(UInt32ToBytes(0xFFFFFFFEu), (TBytes{0xFE, 0xFF, 0xFF, 0xFF}));
  // In two's complement -2 is FE in the lowest byte and FF in the other seven.
  EXPECT_EQ(Int64ToBytes(-2), (TBytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(BytesToInt64(Int64ToBytes(INT64_MIN + 5)), INT64_MIN + 5);
  EXPECT_EQ(ByteToBytes(0xFF), TBytes{0xFF});
  EXPECT_EQ(CharToBytes('A'), TBytes{0x41});

  // Reading at an index inside a larger array.
  const TBytes frame = {0xEE, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
  // Index 1 picks 34 12, giving 0x1234, and index 3 picks 78 56 34 12, giving 0x12345678. Both
  // offsets are odd, so the reads must not depend on alignment.
  EXPECT_EQ(BytesToUInt16(frame, 1), 0x1234);
  EXPECT_EQ(BytesToInt32(frame, 3), 0x12345678);
  EXPECT_EQ(BytesToChar(frame, 0), '\xEE');

  TBytes target(6, 0);
  // The value comes first and the offset last. Two bytes at offset 4 end exactly at the array's
  // size of 6, the highest offset that fits.
  PutUInt16At(0xBEEF, target, 4);
  PutUInt32At(0x11223344u, target, 0);
  EXPECT_EQ(target, (TBytes{0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE}));
  // Replaces bytes 0 to 3 and leaves EF BE behind them untouched.
  PutUInt32First(target, 0xAABBCCDDu);
  EXPECT_EQ(target, (TBytes{0xDD, 0xCC, 0xBB, 0xAA, 0xEF, 0xBE}));

  // One byte more than an address needs, so that reading can start at 1. Word 7 then begins at 1 +
  // 2 * 7 = 15 and uses the last byte, 16.
  TBytes sixteen(17);
  for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<uint8_t>(i);
  TIdIPv6Address words{};
  BytesToIPv6Words(sixteen, 1, words);
  EXPECT_EQ(words[0], BytesToUInt16(sixteen, 1));
  EXPECT_EQ(words[7], BytesToUInt16(sixteen, 15));
}

// A broken "requires" rule is loud: EAssertionFailed, and the arrays stay as they were.
TEST(IdGlobalBytesTest, BrokenRequirementsAreAssertionFailures) {
  const TBytes three = {1, 2, 3};
  const TBytes four = {1, 2, 3, 4};
  // Shared by the rows as a marker: a helper that wrote some bytes before noticing the broken rule
  // would change the nines.
  TBytes dest = {9, 9, 9};
  TIdIPv6Address words{};
  struct TCase {
    const char* name;
    std::function<void()> call;
  };
  // Many rows miss the limit by a single byte: CopyBytes from index 1 with count 3 needs four
  // source bytes and has three. The huge offset is there because INT32_MAX plus the four bytes to
  // write no longer fits in 32 bits. CharCountFrom fails at index 0 because its positions start at
  // 1.
  const TCase cases[] = {
      {"BytesToInt32 of three bytes", [&] { (void)BytesToInt32(three); }},
      {"BytesToInt32 one past", [&] { (void)BytesToInt32(four, 1); }},
      {"BytesToInt64 of four bytes", [&] { (void)BytesToInt64(four); }},
      {"BytesToUInt16 at the last byte", [&] { (void)BytesToUInt16(three, 2); }},
      {"BytesToUInt16 negative index", [&] { (void)BytesToUInt16(three, -1); }},
      {"BytesToChar at the end", [&] { (void)BytesToChar(three, 3); }},
      {"BytesToIPv6Words of 15 bytes", [&] { BytesToIPv6Words(TBytes(15), 0, words); }},
      {"CopyBytes past the source", [&] { CopyBytes(three, 1, dest, 0, 3); }},
      {"CopyBytes negative source index", [&] { CopyBytes(three, -1, dest, 0, 1); }},
      {"CopyBytes negative count", [&] { CopyBytes(three, 0, dest, 0, -1); }},
      {"CopyBytes into a short destination", [&] { CopyBytes(four, 0, dest, 0, 4); }},
      {"CopyBytes past the destination's end", [&] { CopyBytes(three, 0, dest, 1, 3); }},
      {"SliceBytes past the end", [&] { (void)SliceBytes(three, 2, 2); }},
      {"PutUInt32First of three bytes", [&] { PutUInt32First(dest, 1); }},
      {"PutUInt16At the last byte", [&] { PutUInt16At(1, dest, 2); }},
      {"PutUInt32At huge offset", [&] { PutUInt32At(1, dest, INT32_MAX); }},
      {"ByteCountFrom negative index", [&] { (void)ByteCountFrom(three, -1, -1); }},
      {"CharCountFrom index 0", [&] { (void)CharCountFrom("abc", -1, 0); }},
      {"WriteTextToStream without a stream",
       [&] { WriteTextToStream(static_cast<TStream*>(nullptr), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const EAssertionFailed& e) {
      EXPECT_NE(e.Message().find("Assertion failure"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(dest, (TBytes{9, 9, 9}));
  }
}

TEST(IdGlobalBytesTest, CopyAndSlice) {
  const TBytes source = {10, 11, 12, 13, 14};
  TBytes dest(4, 0);
  // The arguments are source, source index, destination, destination index and count, so 11, 12,
  // 13 land at positions 1 to 3 and the leading 0 stays.
  CopyBytes(source, 1, dest, 1, 3);
  EXPECT_EQ(dest, (TBytes{0, 11, 12, 13}));
  CopyBytes(source, 5, dest, 4, 0);  // an empty copy at both ends is fine
  // The count comes before the index: two bytes starting at 3. An index equal to the size is
  // accepted when the count is 0, as the next check shows.
  EXPECT_EQ(SliceBytes(source, 2, 3), (TBytes{13, 14}));
  EXPECT_EQ(SliceBytes(source, 0, 5), TBytes{});

  // Overlapping ranges of one array move like memmove, in both directions.
  TBytes same = {1, 2, 3, 4, 5, 6};
  // A plain front-to-back loop would read bytes it had just overwritten and give 1 2 1 2 1 2.
  CopyBytes(same, 0, same, 2, 4);
  EXPECT_EQ(same, (TBytes{1, 2, 1, 2, 3, 4}));
  same = {1, 2, 3, 4, 5, 6};
  // The opposite case: here a back-to-front loop would spoil the source and give 5 6 5 6 5 6.
  CopyBytes(same, 2, same, 0, 4);
  EXPECT_EQ(same, (TBytes{3, 4, 5, 6, 5, 6}));
}

TEST(IdGlobalBytesTest, TextAndBytes) {
  EXPECT_EQ(TextToBytes("abc"), (TBytes{'a', 'b', 'c'}));
  // The second argument is an upper limit, so 10 on a three-character text takes the three there
  // are.
  EXPECT_EQ(TextToBytes("abc", 2), (TBytes{'a', 'b'}));
  EXPECT_EQ(TextToBytes("abc", 10), (TBytes{'a', 'b', 'c'}));
  EXPECT_EQ(TextToBytes("abc", 0), TBytes{});
  // The explicit length is needed because the constructor would otherwise stop at the NUL. The
  // byte 0xFF comes through unchanged, so no character conversion takes place.
  EXPECT_EQ(TextToBytes(std::string("a\0\xFF", 3)), (TBytes{'a', 0, 0xFF}));
  try {
    (void)TextToBytes("abc", -1, TIdTextEncoding::enNone);
    ADD_FAILURE() << "no exception";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "No encoding specified.");
  }

  const TBytes bytes = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(BytesToText(bytes), "hello");
  EXPECT_EQ(BytesToText(bytes, 1, 3), "ell");
  // The count is cut to the two bytes left after index 3. Adding index and kIdMaxInt first would
  // overflow a 32-bit integer.
  EXPECT_EQ(BytesToText(bytes, 3, kIdMaxInt), "lo");
  EXPECT_EQ(BytesToText(bytes, 4, 0), "");
  EXPECT_EQ(BytesToText(bytes, 4, -5), "");
  EXPECT_EQ(BytesToText(TBytes{}, 0, 10), "");
  std::string out = "old";
  // This form replaces the old contents of the output string; it does not append.
  BytesToText(bytes, 0, 2, out);
  EXPECT_EQ(out, "he");

  struct TCase {
    const TBytes& bytes;
    int32_t index;
  };
  const TBytes empty;
  // An index equal to the size is refused here, unlike in SliceBytes, and the single exception is
  // index 0 of an empty array, accepted above.
  const TCase bad[] = {{empty, 1}, {bytes, 5}, {bytes, -1}, {empty, -1}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.index);
    try {
      (void)BytesToText(c.bytes, c.index, 1);
      ADD_FAILURE() << "no exception";
    } catch (const EIdRangeException& e) {
      EXPECT_EQ(e.Message(), "Index out of bounds.");
    }
  }
}

TEST(IdGlobalBytesTest, CountsFromAnIndex) {
  const TBytes ten(10);
  struct TCase {
    int32_t count;
    int32_t index;
    int32_t expected;
  };
  // A count of -1 asks for everything from the index on, and larger counts are cut to that rest.
  // Past the end the result goes negative instead of stopping at 0: index 12 of ten bytes leaves
  // 10 - 12 = -2, which is smaller than the 5 asked for.
  const TCase byteCases[] = {{-1, 4, 6}, {100, 4, 6}, {3, 4, 3}, {0, 4, 0},
                             {-1, 10, 0}, {5, 12, -2}, {-1, 0, 10}};
  for (const auto& c : byteCases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " index " << c.index);
    EXPECT_EQ(ByteCountFrom(ten, c.count, c.index), c.expected);
  }
  // Positions start at 1, so the rest is length - index + 1: for "hello" at 4 that is 5 - 4 + 1 =
  // 2, and at 6 it is 0.
  const TCase charCases[] = {{-1, 1, 5}, {-1, 5, 1}, {2, 4, 2}, {9, 4, 2}, {-1, 6, 0}, {0, 1, 0}};
  for (const auto& c : charCases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " index " << c.index);
    EXPECT_EQ(CharCountFrom("hello", c.count, c.index), c.expected);
  }
  EXPECT_EQ(LargerInt64(-5, 3), 3);
  EXPECT_EQ(SmallerInt64(INT64_MIN, 0), INT64_MIN);
}

TEST(IdGlobalBytesTest, WriteTextToStream) {
  TMemoryStream stream;
  WriteTextToStream(stream, "");
  EXPECT_EQ(stream.Size(), 0);
  WriteTextToStream(&stream, "GET / HTTP/1.1\r\n");
  WriteTextToStream(stream, std::string("\0\xFF", 2));
  // The request line has 16 bytes and the second text 2. The assertion must come before the
  // comparison below, which reads 18 bytes from the buffer.
  ASSERT_EQ(stream.Size(), 18);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 18),
            std::string("GET / HTTP/1.1\r\n\0\xFF", 18));
}

// ---------------------------------------------------------------------------------------------
// Text

struct TSplitCase {
  const char* name;
  const char* input;
  const char* delimiter;
  bool remove;
  bool caseSensitive;
  // What the call returns, while rest is what the input string holds afterwards.
  const char* result;
  const char* rest;
};

TEST(IdGlobalTextTest, SplitHead) {
  // A missing delimiter returns the whole input, and with remove set it also empties the input, so
  // a loop that splits until nothing is left comes to an end. Without remove the input stays as it
  // was, found or not. An empty delimiter counts as missing.
  const TSplitCase cases[] = {
      {"first of three", "one two three", " ", true, true, "one", "two three"},
      {"not found empties the input", "one", " ", true, true, "one", ""},
      {"not removed when found", "one two", " ", false, true, "one", "one two"},
      {"not removed when missing", "one", " ", false, true, "one", "one"},
      {"empty input", "", " ", true, true, "", ""},
      {"delimiter first", ":abc", ":", true, true, "", "abc"},
      {"delimiter last", "abc:", ":", true, true, "abc", ""},
      {"longer delimiter", "a\r\nb\r\nc", "\r\n", true, true, "a", "b\r\nc"},
      {"case matters", "Content-TYPE: x", "type", true, true, "Content-TYPE: x", ""},
      {"ignoring case", "Content-TYPE: x", "type", true, false, "Content-", ": x"},
      {"ignoring case keeps letters", "aXbxc", "X", true, false, "a", "bxc"},
      {"empty delimiter", "abc", "", true, true, "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, because SplitHead changes its argument.
    std::string input = c.input;
    EXPECT_EQ(SplitHead(input, c.delimiter, c.remove, c.caseSensitive), c.result);
    EXPECT_EQ(input, c.rest);
  }
  std::string input = "Content-TYPE: x";
  EXPECT_EQ(SplitHeadIgnoreCase(input, "type"), "Content-");
  EXPECT_EQ(input, ": x");

  // The NUL delimiter is searched as a plain byte.
  std::string withNul("ab\0cd", 5);
  // The length 1 is essential: a view built from the literal alone would be empty, and an empty
  // delimiter is never found.
  EXPECT_EQ(SplitHead(withNul, std::string_view("\0", 1)), "ab");
  EXPECT_EQ(withNul, "cd");
  withNul.assign("AB\0cd", 5);
  EXPECT_EQ(SplitHeadIgnoreCase(withNul, std::string_view("\0", 1)), "AB");
  EXPECT_EQ(withNul, "cd");
}

TEST(IdGlobalTextTest, ComparisonsIgnoringCase) {
  EXPECT_TRUE(TextEquals("LOCALHOST", "localhost"));
  EXPECT_TRUE(TextEquals("", ""));
  EXPECT_FALSE(TextEquals("abc", "abcd"));
  EXPECT_FALSE(TextEquals("a-b", "a_b"));
  EXPECT_TRUE(TextStartsWith("Content-Length: 5", "content-length"));
  EXPECT_FALSE(TextStartsWith("Con", "content"));
  EXPECT_TRUE(TextStartsWith("x", ""));
  // The sought text comes first and the result counts from 1, so the first "lo" in "hello lo" is
  // at 4. An empty sought text gives 0, although an empty prefix does match in TextStartsWith.
  EXPECT_EQ(TextPosition("lo", "hello lo"), 4);
  EXPECT_EQ(TextPosition("zz", "hello"), 0);
  EXPECT_EQ(TextPosition("", "hello"), 0);

  EXPECT_EQ(IndexInTextArray("GET", {"HEAD", "GET", "POST"}), 1);
  EXPECT_EQ(IndexInTextArray("get", {"HEAD", "GET", "POST"}), -1);
  EXPECT_EQ(IndexInTextArray("get", {"HEAD", "GET", "POST"}, false), 1);
  EXPECT_EQ(IndexInTextArray("PUT", {"HEAD", "GET"}, false), -1);
  const std::vector<std::string> owned = {"a", "b", "B"};
  EXPECT_EQ(IndexInTextArray("B", owned), 2);
  // The first match wins: ignoring case, "b" at index 1 is met before the exact "B" at 2.
  EXPECT_EQ(IndexInTextArray("B", owned, false), 1);
}

TEST(IdGlobalTextTest, CharacterTests) {
  // The position counts from 1, and so does the result within the set: character 3 of "abc" is
  // 'c', the second in " c". A position past the end gives 0, whereas position 0 raises.
  EXPECT_EQ(CharPosInSet("abc", 4, "abc"), 0);
  EXPECT_EQ(CharPosInSet("abc", 3, " c"), 2);
  EXPECT_EQ(CharPosInSet("abc", 1, " c"), 0);
  EXPECT_TRUE(CharIsOneOf("a;b", 2, ",;"));
  EXPECT_FALSE(CharIsOneOf("a;b", 3, ",;"));
  try {
    (void)CharPosInSet("abc", 0, "a");
    ADD_FAILURE() << "no exception";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Invalid ACharPos");
  }
  EXPECT_EQ(ChooseText(true, "yes", "no"), "yes");
  EXPECT_EQ(ChooseText(false, "yes", "no"), "no");

  struct TCase {
    const char* text;
    bool octal;
    bool hex;
    bool numeric;
  };
  // IsHexText takes bare digits and refuses a prefix, while IsNumericText accepts "0x" and "$"
  // prefixes, a sign and surrounding blanks. The last two rows sit at the signed 64-bit limit: one
  // above the maximum is no longer numeric but still consists of hex digits.
  const TCase cases[] = {
      {"", false, false, false},      {"0755", true, true, true},     {"089", false, true, true},
      {"1F", false, true, false},     {"0x1F", false, false, true},   {"$ff", false, false, true},
      {" 12 ", false, false, true},   {"-12", false, false, true},    {"12a", false, true, false},
      {"g", false, false, false},     {"9223372036854775807", false, true, true},
      {"9223372036854775808", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsOctalText(c.text), c.octal);
    EXPECT_EQ(IsHexText(c.text), c.hex);
    EXPECT_EQ(IsNumericText(c.text), c.numeric);
  }
}

// ---------------------------------------------------------------------------------------------
// IPv6 text

TEST(IdGlobalIPv6Test, CanonicalText) {
  struct TCase {
    const char* text;
    // Empty when the text is rejected, which is how CanonicalIPv6Text reports an invalid address.
    const char* canonical;
  };
  const TCase cases[] = {
      {"::1", "0:0:0:0:0:0:0:1"},
      {"fe80::0202:b3ff:fe1e:8329", "FE80:0:0:0:202:B3FF:FE1E:8329"},
      {"::ffff:192.168.1.2", "0:0:0:0:0:FFFF:C0A8:0102"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {":1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"00001::1", "1:0:0:0:0:0:0:1"},
      {"1:2:3", "1:2:3"},
      {"2001:DB8:0:0:8:800:200C:417A", "2001:DB8:0:0:8:800:200C:417A"},
      {"::1.2.3.4", "0:0:0:0:0:0:0102:0304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:0102:0304"},
      {"::ffff:010.0.0.255", "0:0:0:0:0:FFFF:0A00:00FF"},
      // Rejected texts.
      {"", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1.2.3.4", ""},
      {"g::1", ""},
      {":::", ""},
      {"1:2", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"::ffff:1.2.3", ""},
      {"::ffff:1.2.3.4.5", ""},
      {"::ffff:1.2.3.256", ""},
      {"::ffff:1.2.3.", ""},
      {"::ffff:1a.2.3.4", ""},
      {"::ffff:1.2.3.4:5", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      // A gap that stands for one group makes an eighth colon, which the shape check refuses.
      {"1:2:3:4:5:6:7::", ""},
      // Only three characters may follow the last dot: a longer number is not silently cut.
      {"::ffff:1.2.3.0045", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CanonicalIPv6Text(c.text), c.canonical);
  }
}

TEST(IdGlobalIPv6Test, ParseWords) {
  TIdIPv6Address words{};
  // The three groups fill the first words and the remaining five become zero.
  ParseIPv6Words("1:2:3", words);
  EXPECT_EQ(words, (TIdIPv6Address{1, 2, 3, 0, 0, 0, 0, 0}));
  // Reuses words on purpose: the values of the previous parse must not show through in the gap.
  ParseIPv6Words("fe80::ffff:192.168.1.2", words);
  EXPECT_EQ(words, (TIdIPv6Address{0xFE80, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0102}));
  try {
    ParseIPv6Words("no:such::thing", words);
    ADD_FAILURE() << "no exception";
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), "no:such::thing is not a valid IPv6 address");
  }
  // A '%' in the rejected text is shown as it is, never read as a placeholder.
  try {
    ParseIPv6Words("%s%d", words);
    ADD_FAILURE() << "no exception";
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), "%s%d is not a valid IPv6 address");
  }
  // Unlike the canonical form, this text starts with a colon and pads each group to four digits.
  EXPECT_EQ(IPv6WordsToText(TIdIPv6Address{0xFE80, 0, 0, 0, 0x202, 0xB3FF, 0xFE1E, 0x8329}),
            ":FE80:0000:0000:0000:0202:B3FF:FE1E:8329");
}

// ---------------------------------------------------------------------------------------------
// Threads and time

TEST(IdGlobalTimeTest, ElapsedTicksAcrossTheWrap) {
  struct TCase {
    uint32_t oldTicks;
    uint32_t newTicks;
    uint32_t elapsed;
  };
  // After a wrap the result is 0xFFFFFFFF - old + new: from 0xFFFFFFFA to 10 that is 5 + 10 = 15,
  // where the modular difference would be 16. Equal ticks count as no wrap and give 0.
  const TCase cases[] = {
      {1000, 1500, 500},
      {10, 10, 0},
      {0xFFFFFFFAu, 10, 15},  // one less than the modular difference, by rule
      {0xFFFFFFFFu, 0, 0},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {1, 0, 0xFFFFFFFEu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oldTicks << " -> " << c.newTicks);
    EXPECT_EQ(ElapsedTicks(c.oldTicks, c.newTicks), c.elapsed);
  }
}

TEST(IdGlobalTimeTest, TicksFollowTheMonotonicClock) {
  const uint32_t before = CurrentTickCount();
  SleepMs(20);
  const uint32_t after = CurrentTickCount();
  // Checked from below only, since a sleep may last longer than requested on a busy machine.
  EXPECT_GE(ElapsedTicks(before, after), 20u);
}

TEST(IdGlobalThreadTest, MainThreadIdentity) {
  EXPECT_TRUE(IsMainThread());
  // Starts as true so that the check fails if the worker never stores its answer. The join makes
  // the plain bool readable here without a data race.
  bool workerIsMain = true;
  std::thread worker([&workerIsMain] { workerIsMain = IsMainThread(); });
  worker.join();
  EXPECT_FALSE(workerIsMain);
}

TEST(IdGlobalThreadTest, NameThreadCutsToTheKernelLimit) {
  std::string shortName;
  std::string longName;
  // Runs on a worker because NameThread renames the calling thread; on the main thread it would
  // change the process name that the next test reads.
  std::thread worker([&] {
    char buffer[64] = {};
    NameThread("Download");
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    shortName = buffer;
    NameThread("A worker thread with a long name");
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    longName = buffer;
  });
  worker.join();
  EXPECT_EQ(shortName, "Download");
  // Linux keeps 16 bytes for a thread name, including the closing NUL, so 15 characters remain,
  // and "A worker thread" is exactly that long.
  EXPECT_EQ(longName, "A worker thread");
}

// The main thread's kernel name is the process name on Linux (ps, top, pgrep read it): loading
// the library must not change it.
TEST(IdGlobalThreadTest, StartUpLeavesTheProcessNameAlone) {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  // The kernel sets this name from the executable's file name, so the test binary has to be called
  // IdGlobalTest. That has 12 characters, within the limit of 15 which substr applies.
  EXPECT_EQ(name, std::string("IdGlobalTest").substr(0, 15));
}

}  // namespace
