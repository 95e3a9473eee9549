/*
 * Checks file-backed, memory, string and null streams through real reads, writes, seeks and
 * resizes. The file tests share a fixture that makes a fresh directory for each test; they plant
 * content with one helper, drive a stream on that path, and read the result back through the
 * standard library, so the stream code does not vouch for itself. Those read-backs need the stream
 * closed first, which is why many streams live in inner blocks. The memory tests also watch
 * capacity and storage addresses, because when memory is allocated is part of the behaviour they
 * pin down.
 */
#include "System/IdStreams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace quill;

namespace {

// A scratch directory per test, removed afterwards.
class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template must be a mutable string, since mkdtemp replaces the six X characters in place;
    // dir_ then takes the finished name.
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-streams-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = PathOf(name);
    // The temporary ofstream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before a test opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Reads to the end in binary mode, so zero bytes survive. A file that cannot be opened yields an
  // empty string, not an error.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(FileStreamTest, SharingModesDecideWhoElseMayOpen) {
  // The holder opens first and stays open while the second opener tries the same path. Both live
  // in one process, so the conflict has to show between two streams and not just between two
  // processes.
  struct Case {
    const char* name;
    uint16_t holder;
    uint16_t second;
    bool secondOpens;
  };
  const Case cases[] = {
      {.name = "exclusive keeps out an exclusive opener",
       .holder = fmOpenReadWrite | fmShareExclusive, .second = fmOpenReadWrite | fmShareExclusive,
       .secondOpens = false},
      {.name = "exclusive keeps out a deny-write reader",
       .holder = fmOpenReadWrite | fmShareExclusive, .second = fmOpenRead | fmShareDenyWrite,
       .secondOpens = false},
      {.name = "deny-write lets deny-write readers in",
       .holder = fmOpenRead | fmShareDenyWrite, .second = fmOpenRead | fmShareDenyWrite,
       .secondOpens = true},
      {.name = "deny-write keeps out an exclusive writer",
       .holder = fmOpenRead | fmShareDenyWrite, .second = fmOpenReadWrite | fmShareExclusive,
       .secondOpens = false},
      {.name = "deny-write keeps out a deny-write writer",
       .holder = fmOpenRead | fmShareDenyWrite, .second = fmOpenWrite | fmShareDenyWrite,
       .secondOpens = false},
      {.name = "a writer denying writers keeps out readers that deny writers",
       .holder = fmOpenReadWrite | fmShareDenyWrite, .second = fmOpenRead | fmShareDenyWrite,
       .secondOpens = false},
      {.name = "deny-none takes no lock",
       .holder = fmOpenReadWrite | fmShareExclusive, .second = fmOpenRead | fmShareDenyNone,
       .secondOpens = true},
  };
  const std::string path = WriteFile("shared.bin", "content");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case's holder is closed before the next case opens the
    // shared file.
    TFileStream holder(path, c.holder);
    if (c.secondOpens) {
      // The unnamed stream closes again within this statement.
      EXPECT_NO_THROW(TFileStream(path, c.second));
    } else {
      try {
        TFileStream second(path, c.second);
        ADD_FAILURE() << "second opener got in";
      } catch (const EFOpenError& e) {
        // Only the start of the message is compared; the reason that follows the file name is left
        // open here.
        EXPECT_NE(e.Message().find("Cannot open file \"" + path + "\"."), std::string::npos)
            << e.Message();
      }
    }
  }
  // Once the holder is gone, the file is free again.
  TFileStream a(path, fmOpenReadWrite | fmShareExclusive);
}

TEST_F(FileStreamTest, CreateEmptiesTheFileButNotWhileAnotherHolderHasIt) {
  const std::string path = WriteFile("target.bin", "old content");
  {
    TFileStream holder(path, fmOpenReadWrite | fmShareExclusive);
    // Creating must find out that the file is held before it empties it. If truncation came first,
    // the read-back below would return an empty string.
    EXPECT_THROW(TFileStream(path, fmCreate | fmShareExclusive), EFCreateError);
  }
  EXPECT_EQ(ReadAll(path), "old content");  // the failed create left it alone
  {
    // The block closes the stream before ReadAll looks at the file.
    TFileStream created(path, fmCreate | fmShareExclusive);
    EXPECT_EQ(created.Size(), 0);
    created.WriteBuffer("new", 3);
  }
  EXPECT_EQ(ReadAll(path), "new");
}

TEST_F(FileStreamTest, OpenFailuresNameTheFileAndTheReason) {
  const std::string missing = PathOf("missing.bin");
  try {
    // A missing file gives the system's text for the error after the quoted path, so the whole
    // message can be compared.
    TFileStream stream(missing, fmOpenRead);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  // The parent directories do not exist, so even a create fails, and with its own exception type.
  const std::string nowhere = PathOf("no/such/dir.bin");
  try {
    TFileStream stream(nowhere, fmCreate);
    FAIL() << "no exception";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + nowhere + "\". No such file or directory");
  }
  EXPECT_THROW(TFileStream(dir_.string(), fmOpenRead), EFOpenError);  // a directory is no file
}

TEST_F(FileStreamTest, ReadWriteSeekAndSetSize) {
  const std::string path = PathOf("data.bin");
  TFileStream stream(path, fmCreate);
  stream.WriteBuffer("0123456789", 10);
  EXPECT_EQ(stream.Position(), 10);
  EXPECT_EQ(stream.Size(), 10);

  // Position 8 with a new size of 4 is cut back to 4; position 1 with a new size of 6 stays where
  // it is.
  stream.SetPosition(8);
  stream.SetSize(4);  // the position lay beyond the new end: it moves there
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(stream.Position(), 4);
  stream.SetPosition(1);
  stream.SetSize(6);  // extending keeps the position; the new bytes are zeros
  EXPECT_EQ(stream.Position(), 1);
  char buffer[8] = {};
  // From position 1 in a 6-byte file, a request for 8 returns the 5 bytes left: "123" and the two
  // zeros added by SetSize. Read reports a short count, and 0 at the end, where ReadBuffer throws.
  EXPECT_EQ(stream.Read(buffer, 8), 5);
  EXPECT_EQ(std::string(buffer, 5), std::string("123\0\0", 5));
  EXPECT_EQ(stream.Read(buffer, 8), 0);

  stream.SetPosition(2);
  EXPECT_THROW(stream.ReadBuffer(buffer, 5), EReadError);  // only 4 remain
  // Two back from the end of 6 bytes is 4. Seeking from the end makes the result independent of
  // where the failed ReadBuffer left the position.
  EXPECT_EQ(stream.Seek(-2, soEnd), 4);
  EXPECT_THROW(stream.Seek(-1, soBeginning), EStreamError);
}

TEST_F(FileStreamTest, WriteFailuresCarryTheReason) {
  const std::string path = WriteFile("readonly.bin", "x");
  TFileStream readOnly(path, fmOpenRead);
  try {
    // The descriptor was opened for reading only, so the system refuses the write with its "Bad
    // file descriptor" error.
    readOnly.WriteBuffer("y", 1);
    FAIL() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error: Bad file descriptor");
  }
  // On Linux this device opens normally but fails writes as if the disk were full. Systems without
  // it skip this half.
  if (::access("/dev/full", W_OK) == 0) {
    TFileStream full("/dev/full", fmOpenWrite);
    try {
      full.WriteBuffer("data", 4);
      FAIL() << "no exception";
    } catch (const EWriteError& e) {
      EXPECT_EQ(e.Message(), "Stream write error: No space left on device");
    }
  }
}

TEST_F(FileStreamTest, DescriptorIsCloseOnExec) {
  TFileStream stream(PathOf("cloexec.bin"), fmCreate);
  // F_GETFD reads the descriptor's own flags. With FD_CLOEXEC set, a program started through exec
  // does not inherit the open file.
  const int flags = ::fcntl(stream.Handle(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(FileStreamTest, MemoryStreamSavesAndLoadsFiles) {
  const std::string path = PathOf("memory.bin");
  TMemoryStream out;
  out.WriteBuffer("abc", 3);
  out.SetSize(6);  // three unwritten bytes, saved as zeros
  out.SaveToFile(path);
  EXPECT_EQ(ReadAll(path), std::string("abc\0\0\0", 6));
  TMemoryStream in;
  // Old content of a different length shows that loading replaces what was there, sets the size to
  // 6 and rewinds to 0.
  in.WriteBuffer("stale", 5);
  in.LoadFromFile(path);
  EXPECT_EQ(in.Size(), 6);
  EXPECT_EQ(in.Position(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.Memory()), 6), std::string("abc\0\0\0", 6));
}

// ---------------------------------------------------------------------------------------------
// Memory, string and null streams

TEST(MemoryStreamTest, SettingASizeAllocatesNothing) {
  TMemoryStream stream;
  const int64_t size = int64_t{1} << 40;  // a terabyte: would fail if it were allocated
  stream.SetSize(size);
  EXPECT_EQ(stream.Size(), size);
  EXPECT_EQ(stream.Capacity(), 0);
  EXPECT_EQ(stream.Materialized(), 0);

  stream.SetPosition(size - 4);
  // Filled with ones so that the zeros checked below can only have come from Read.
  char buffer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(stream.Read(buffer, 8), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
  EXPECT_EQ(stream.Capacity(), 0);  // reading unwritten bytes allocates nothing either

  stream.SetPosition(0);
  stream.WriteBuffer("head", 4);
  // Materialized follows the four bytes written, while Size keeps the announced terabyte. The
  // small capacity shows that the first write does not reserve the announced size.
  EXPECT_EQ(stream.Materialized(), 4);
  EXPECT_LT(stream.Capacity(), 4096);
  EXPECT_EQ(stream.Size(), size);
}

TEST(MemoryStreamTest, GrowsGeometricallyAndStaysWithinAnAnnouncedSize) {
  TMemoryStream stream;
  int growths = 0;
  int64_t capacity = stream.Capacity();
  // Doubling from one byte reaches 300,000 in 19 growths, while adding 4096 bytes at a time would
  // need 74, so the limit of 30 tells the two apart.
  for (int i = 0; i < 300'000; ++i) {
    const char byte = static_cast<char>(i);
    stream.WriteBuffer(&byte, 1);
    if (stream.Capacity() != capacity) {
      ++growths;
      capacity = stream.Capacity();
    }
  }
  EXPECT_LT(growths, 30);
  EXPECT_EQ(stream.Size(), 300'000);

  TMemoryStream announced;
  announced.SetSize(5000);
  const std::vector<char> block(1000, 'x');
  for (int i = 0; i < 5; ++i) announced.WriteBuffer(block.data(), 1000);
  EXPECT_EQ(announced.Capacity(), 5000);  // never beyond what was announced
}

// A stream that outgrows heap memory moves into a mapping of its own and grows on there: every
// byte written stays, across each growth (written in pieces that straddle it), gaps and bytes
// past a shrink read as zeros, and Clear gives it all back.
TEST(MemoryStreamTest, KeepsItsBytesAsItGrowsPastHeapMemory) {
  // 7 * at repeats every 256 bytes, so at / 4096 is added to make neighbouring pages differ. Data
  // misplaced by a whole page would otherwise go unnoticed.
  auto pattern = [](int64_t at) { return static_cast<char>((at * 7 + at / 4096) & 0xff); };
  TMemoryStream stream;
  // Three times the threshold makes the stream grow after it has moved into a mapping, and the odd
  // remainder avoids ending on a page boundary.
  const int64_t total = 3 * static_cast<int64_t>(TMemoryStream::kMappedMinimum) + 12345;
  std::vector<char> piece(70'001);
  for (int64_t at = 0; at < total;) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(piece.size()), total - at);
    for (int64_t k = 0; k < n; ++k) piece[static_cast<size_t>(k)] = pattern(at + k);
    stream.WriteBuffer(piece.data(), n);
    at += n;
  }
  EXPECT_GE(stream.Capacity(), total);
  // A gap after the end, then a shrink into the written part and a growth past it again.
  stream.SetPosition(total + 5000);
  stream.WriteBuffer("z", 1);
  // The shrink drops the last 1000 pattern bytes and the 'z' beyond them. After growing to total +
  // 2, the final 1002 bytes must read as zeros, not as what was stored there before.
  stream.SetSize(total - 1000);
  stream.SetSize(total + 2);
  ASSERT_EQ(stream.Size(), total + 2);
  const uint8_t* bytes = stream.Memory();
  // Mismatches are counted and asserted once, so a broken growth gives one failure instead of one
  // per byte.
  int64_t wrong = 0;
  for (int64_t at = 0; at < total - 1000; ++at) wrong += static_cast<char>(bytes[at]) != pattern(at) ? 1 : 0;
  for (int64_t at = total - 1000; at < total + 2; ++at) wrong += bytes[at] != 0 ? 1 : 0;
  EXPECT_EQ(wrong, 0);

  TMemoryStream copy;
  stream.SetPosition(0);
  copy.LoadFromStream(stream);
  ASSERT_EQ(copy.Size(), total + 2);
  // The ASSERT on the size above ends the test on a mismatch, so memcmp cannot run past the
  // shorter buffer.
  EXPECT_EQ(std::memcmp(copy.Memory(), stream.Memory(), static_cast<size_t>(total + 2)), 0);
  stream.Clear();
  EXPECT_EQ(stream.Capacity(), 0);
  EXPECT_EQ(stream.Size(), 0);
}

// A body read chunk by chunk sizes the stream to the end of each chunk before writing it. Growing
// to exactly that size every time would copy the whole buffer once per chunk.
TEST(MemoryStreamTest, SizedAheadOfEachWriteItStillGrowsGeometrically) {
  struct Case {
    const char* name;
    bool stringStream;
  };
  for (const Case& c : {Case{.name = "memory stream", .stringStream = false},
                        Case{.name = "string stream", .stringStream = true}}) {
    SCOPED_TRACE(c.name);
    TMemoryStream memory;
    TStringStream text;
    // The cast gives both branches the common base type; the conditional operator could not
    // otherwise bind one reference to either object.
    TStream& stream = c.stringStream ? static_cast<TStream&>(text) : memory;
    const std::vector<char> chunk(1000, 'c');
    int growths = 0;
    const char* storage = nullptr;
    for (int i = 0; i < 2000; ++i) {
      stream.SetSize(stream.Position() + 1000);
      stream.WriteBuffer(chunk.data(), 1000);
      const char* now = c.stringStream ? text.DataString().data()
                                       : reinterpret_cast<const char*>(memory.Memory());
      // A changed address stands for a growth, which works for both stream kinds. Growing on every
      // chunk could move the storage up to 2000 times; doubling from 1000 bytes passes 2,000,000
      // after 11 steps.
      if (now != storage) {
        ++growths;
        storage = now;
      }
    }
    EXPECT_LT(growths, 40);
    EXPECT_EQ(stream.Size(), 2'000'000);
  }
}

TEST(MemoryStreamTest, GapsReadAsZerosAndWritesOverwrite) {
  TMemoryStream stream;
  stream.SetPosition(3);
  stream.WriteBuffer("xyz", 3);
  stream.SetPosition(4);
  // "xyz" fills bytes 3 to 5. "QRST" from 4 replaces "yz" and extends the size to 8, leaving three
  // zeros, 'x' and "QRST".
  stream.WriteBuffer("QRST", 4);
  EXPECT_EQ(stream.Size(), 8);
  stream.SetPosition(0);
  char buffer[8];
  stream.ReadBuffer(buffer, 8);
  EXPECT_EQ(std::string(buffer, 8), std::string("\0\0\0xQRST", 8));
  stream.SetSize(2);
  EXPECT_EQ(stream.Position(), 2);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Capacity(), 0);
}

TEST(StreamTest, CopyFromCopiesACountOrTheWholeSource) {
  TStringStream source("0123456789");
  TMemoryStream dest;
  source.SetPosition(7);
  // Count 0 ignores the source's position 7. A positive count starts at the current position, so 3
  // from position 2 appends "234".
  EXPECT_EQ(dest.CopyFrom(source, 0), 10);  // 0: the whole source from its start
  source.SetPosition(2);
  EXPECT_EQ(dest.CopyFrom(source, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest.Memory()), 13), "0123456789234");
  source.SetPosition(8);
  // Only two bytes remain after position 8, and a copy that cannot deliver its full count throws.
  EXPECT_THROW(dest.CopyFrom(source, 5), EReadError);

  // Larger than one copy chunk.
  TMemoryStream big;
  big.SetSize(300'000);
  big.SetPosition(299'999);
  big.WriteBuffer("!", 1);
  TNullStream sink;
  EXPECT_EQ(sink.CopyFrom(big, 0), 300'000);
  EXPECT_EQ(sink.Size(), 300'000);
}

TEST(StringStreamTest, HoldsTextAndGrowsAsWritten) {
  TStringStream stream("hello");
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.ReadString(3), "hel");
  // The read left the position at 3, so these four bytes overwrite "lo" and extend the text to
  // seven.
  stream.WriteString("P me");
  EXPECT_EQ(stream.DataString(), "helP me");
  stream.SetSize(9);
  EXPECT_EQ(stream.DataString(), std::string("helP me\0\0", 9));
  stream.SetPosition(0);
  // ReadString returns what is left when asked for more, and an empty string at the end; it does
  // not throw.
  EXPECT_EQ(stream.ReadString(100), std::string("helP me\0\0", 9));
  EXPECT_EQ(stream.ReadString(1), "");
}

TEST(NullStreamTest, CountsAndDiscards) {
  TNullStream sink;
  sink.WriteBuffer("abcdef", 6);
  sink.SetPosition(2);
  // Writing inside the counted range moves the position from 2 to 3 but leaves the size at 6.
  sink.WriteBuffer("x", 1);
  EXPECT_EQ(sink.Size(), 6);
  EXPECT_EQ(sink.Position(), 3);
  char buffer[4];
  // Nothing is stored, so a read returns 0 even though position 3 lies before the size of 6.
  EXPECT_EQ(sink.Read(buffer, 4), 0);
  sink.SetSize(1);
  EXPECT_EQ(sink.Position(), 1);
}

}  // namespace
