/*
 * Checks deflate and gzip decoding against data that zlib itself compressed: round trips, cuts,
 * corruption, size limits and streaming. The helpers build input in a chosen format and decode it
 * with a new or a given compressor, so that a test can set a limit first and look at the output
 * after a failure. Whole-stream decoding reads one stream and writes another. The later tests push
 * coded bytes into a decoding stream from MakeDecoder, where Finish must be called to learn
 * whether the data was complete.
 */
#include "Protocols/IdCompressorZLib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "System/IdClasses.h"
#include "System/IdException.h"
#include "System/IdStreams.h"

using namespace quill;

namespace {

// MAX_WBITS is 15, and zlib reads the format from the number: 15 means a zlib header and check
// value around the data, -15 the bare data, 31 a gzip header and trailer.
constexpr int kZLib = MAX_WBITS;
constexpr int kRaw = -MAX_WBITS;
constexpr int kGZip = MAX_WBITS + 16;

// Compresses with zlib itself; windowBits selects the zlib, bare deflate or gzip format.
std::string Compress(std::string_view data, int windowBits, int level = Z_DEFAULT_COMPRESSION) {
  // The zeroed fields matter: deflateInit2 reads zalloc and zfree, and null there makes zlib use
  // its own allocator.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  char block[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(block);
    z.avail_out = sizeof block;
    // The whole input is given at once, so Z_FINISH applies from the first call. When the 64 KiB
    // block fills up first, deflate returns without Z_STREAM_END and has to be called again with
    // fresh room.
    rc = deflate(&z, Z_FINISH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) << rc;
    out.append(block, sizeof block - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(generator());
  return data;
}

std::string Text(size_t size) {
  std::string data;
  while (data.size() < size) data += "GET /index.html HTTP/1.1\r\nHost: example.org\r\n";
  data.resize(size);
  return data;
}

// Names the decoding call, not the format: Deflate serves both zlib-wrapped and bare data, which
// DecodeDeflate has to tell apart by itself.
enum class Kind { Deflate, GZip };

// Decodes `input` with a fresh compressor and returns the output; exceptions propagate.
std::string Decode(Kind kind, const std::string& input, TIdCompressorZLib& compressor,
                   TStringStream& out) {
  // The output stream belongs to the caller, who can still see what was written before an
  // exception.
  TStringStream in(input);
  if (kind == Kind::Deflate) {
    compressor.DecodeDeflate(in, out);
  } else {
    compressor.DecodeGZip(in, out);
  }
  return out.DataString();
}

std::string Decode(Kind kind, const std::string& input) {
  TIdCompressorZLib compressor;
  TStringStream out;
  return Decode(kind, input, compressor, out);
}

// A sink that remembers the largest single write: a streaming decoder writes block by block.
class TLargestWriteStream : public TNullStream {
 public:
  int64_t Write(const void* buffer, int64_t count) override {
    if (count > largest) largest = count;
    ++writes;
    return TNullStream::Write(buffer, count);
  }
  int64_t largest = 0;
  int64_t writes = 0;
};

TEST(TIdCompressorZLib, RoundTripsEveryFormat) {
  struct Case {
    const char* name;
    Kind kind;
    int windowBits;
    std::string data;
    int level = Z_DEFAULT_COMPRESSION;
  };
  const Case cases[] = {
      {.name = "zlib-wrapped deflate, text", .kind = Kind::Deflate, .windowBits = kZLib, .data = Text(10000)},
      {.name = "bare deflate, text", .kind = Kind::Deflate, .windowBits = kRaw, .data = Text(10000)},
      {.name = "gzip, text", .kind = Kind::GZip, .windowBits = kGZip, .data = Text(10000)},
      {.name = "one byte, gzip", .kind = Kind::GZip, .windowBits = kGZip, .data = "x"},
      {.name = "one byte, bare deflate", .kind = Kind::Deflate, .windowBits = kRaw, .data = "x"},
      // Incompressible input spans many input blocks.
      {.name = "random 1 MiB, zlib", .kind = Kind::Deflate, .windowBits = kZLib, .data = RandomBytes(1 << 20, 1)},
      {.name = "random 1 MiB, bare", .kind = Kind::Deflate, .windowBits = kRaw, .data = RandomBytes(1 << 20, 2)},
      {.name = "random 1 MiB, gzip", .kind = Kind::GZip, .windowBits = kGZip, .data = RandomBytes(1 << 20, 3)},
      // Highly compressible input: one input block expands to many output blocks.
      {.name = "8 MiB of zeros, gzip", .kind = Kind::GZip, .windowBits = kGZip, .data = std::string(8 << 20, '\0')},
      {.name = "8 MiB of zeros, zlib", .kind = Kind::Deflate, .windowBits = kZLib, .data = std::string(8 << 20, '\0')},
      // Stored blocks only (level 0): the raw form starts with a stored-block header.
      {.name = "stored blocks, bare", .kind = Kind::Deflate, .windowBits = kRaw, .data = Text(200000), .level = 0},
      {.name = "stored blocks, zlib", .kind = Kind::Deflate, .windowBits = kZLib, .data = Text(200000), .level = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compressed = Compress(c.data, c.windowBits, c.level);
    std::string decoded = Decode(c.kind, compressed);
    // Sizes are compared first and the contents as a bool, so that a mismatch does not print
    // megabytes.
    ASSERT_EQ(decoded.size(), c.data.size());
    EXPECT_TRUE(decoded == c.data);
  }
}

TEST(TIdCompressorZLib, ReadsFromThePositionAndWritesAtThePosition) {
  std::string body = Text(5000);
  // The six bytes of "prefix" are no gzip data, so decoding from 0 would raise. The output
  // likewise keeps the five bytes before its position.
  TStringStream in("prefix" + Compress(body, kGZip));
  in.SetPosition(6);
  TStringStream out("head:");
  out.SetPosition(5);
  TIdCompressorZLib compressor;
  compressor.DecodeGZip(in, out);
  EXPECT_EQ(out.DataString(), "head:" + body);
  EXPECT_EQ(in.Position(), in.Size());
}

// Having no bytes is not a truncation: an empty body decodes to nothing, whereas a single byte of
// a header raises, as the test of cuts shows.
TEST(TIdCompressorZLib, EmptyInputGivesEmptyOutput) {
  for (Kind kind : {Kind::Deflate, Kind::GZip}) {
    SCOPED_TRACE(kind == Kind::Deflate ? "deflate" : "gzip");
    EXPECT_EQ(Decode(kind, ""), "");
  }
  // An empty document compressed is not empty input: it decodes to nothing as well.
  EXPECT_EQ(Decode(Kind::GZip, Compress("", kGZip)), "");
  EXPECT_EQ(Decode(Kind::Deflate, Compress("", kZLib)), "");
  EXPECT_EQ(Decode(Kind::Deflate, Compress("", kRaw)), "");
}

TEST(TIdCompressorZLib, BareDeflateThatLooksLikeAZLibHeaderIsStillDecoded) {
  // A non-final stored block whose header byte has padding bits set (0x08) and whose length is
  // 29 (0x1D): the first two bytes, 08 1D, pass the zlib header check, and the wrapped reading
  // fails before producing anything.
  std::string payload(29, 'a');
  // 0x08 has its low three bits clear: not final, type stored. Then come the length 29 as 1D 00,
  // its complement E2 FF, the 29 bytes, and an empty final stored block. The literals hold NUL
  // bytes, so their lengths are given.
  std::string raw = std::string("\x08\x1D\x00\xE2\xFF", 5) + payload + std::string("\x01\x00\x00\xFF\xFF", 5);
  // A zlib header, read as a big-endian number, is a multiple of 31: 0x081D is 2077, which is 67
  // times 31. The low four bits of 0x08 also name deflate as the method.
  ASSERT_EQ(((0x08u << 8) | 0x1Du) % 31, 0u);
  EXPECT_EQ(Decode(Kind::Deflate, raw), payload);
}

TEST(TIdCompressorZLib, GZipMembersFollowOneAnotherAndZeroPaddingIsIgnored) {
  std::string first = Text(3000);
  std::string second = RandomBytes(300000, 7);
  // The format lets gzip members be joined end to end, so a decoder that stopped after the first
  // one would lose the second.
  std::string both = Compress(first, kGZip) + Compress(second, kGZip);
  EXPECT_TRUE(Decode(Kind::GZip, both) == first + second);
  EXPECT_TRUE(Decode(Kind::GZip, both + std::string(1000, '\0')) == first + second);
}

TEST(TIdCompressorZLib, TruncatedInputRaisesAtEveryCut) {
  const struct {
    const char* name;
    Kind kind;
    int windowBits;
  } cases[] = {
      {"zlib", Kind::Deflate, kZLib}, {"bare", Kind::Deflate, kRaw}, {"gzip", Kind::GZip, kGZip}};
  // Kept to 2500 bytes because the loop below decodes once for each cut.
  std::string data = Text(2000) + RandomBytes(500, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compressed = Compress(data, c.windowBits);
    // Cuts start at 1, since empty input is valid. The last ones fall into the check values, after
    // the data itself is complete, and must raise as well. Bare deflate has no check value; there
    // a missing last byte leaves the final block unfinished.
    for (size_t cut = 1; cut < compressed.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_THROW(Decode(c.kind, compressed.substr(0, cut)), EIdCompressedDataError);
    }
  }
  // A cut in the data names the cause.
  std::string gz = Compress(data, kGZip);
  try {
    Decode(Kind::GZip, gz.substr(0, gz.size() / 2));
    FAIL() << "no exception";
  } catch (const EIdCompressedDataError& e) {
    EXPECT_EQ(e.Message(), EIdCompressedDataError::kTruncated);
  }
}

TEST(TIdCompressorZLib, CorruptInputRaisesWithTheReason) {
  std::string data = Text(20000);
  std::string gz = Compress(data, kGZip);
  std::string zl = Compress(data, kZLib);
  std::string flippedGz = gz;
  // Flips one bit in the middle of the compressed data. What zlib complains of depends on what
  // that bit meant, so the case below names no message.
  flippedGz[gz.size() / 2] = static_cast<char>(flippedGz[gz.size() / 2] ^ 0x10);
  std::string badCrc = gz;
  // A gzip trailer is four bytes of CRC and four of length, so the sixth byte from the end belongs
  // to the CRC.
  badCrc[gz.size() - 6] = static_cast<char>(badCrc[gz.size() - 6] ^ 0xFF);
  std::string badAdler = zl;
  // The last byte of a zlib stream is part of its Adler-32 value.
  badAdler.back() = static_cast<char>(badAdler.back() ^ 0x01);
  // The place of extra bytes decides the message. Right after a gzip member, "junk" is read as the
  // header of another member and fails as one; after zero padding, "x" is trailing data. A deflate
  // stream may not even be followed by the zero byte that gzip skips. "he" is 0x6865, or 26725,
  // which is 3 over a multiple of 31, so the plain text does not pass for a zlib header.
  const struct {
    const char* name;
    Kind kind;
    std::string input;
    std::string message = {};  // empty: any "corrupt" message
  } cases[] = {
      {.name = "plain text as gzip", .kind = Kind::GZip, .input = "hello, world",
       .message = "Compressed data is corrupt (incorrect header check)."},
      {.name = "plain text as deflate", .kind = Kind::Deflate, .input = "hello, world"},
      {.name = "zlib data as gzip", .kind = Kind::GZip, .input = zl,
       .message = "Compressed data is corrupt (incorrect header check)."},
      {.name = "flipped bit in gzip data", .kind = Kind::GZip, .input = flippedGz},
      {.name = "wrong gzip CRC", .kind = Kind::GZip, .input = badCrc,
       .message = "Compressed data is corrupt (incorrect data check)."},
      {.name = "wrong zlib check value", .kind = Kind::Deflate, .input = badAdler,
       .message = "Compressed data is corrupt (incorrect data check)."},
      {.name = "data after a deflate stream", .kind = Kind::Deflate, .input = zl + "x",
       .message = std::string(EIdCompressedDataError::kTrailingData)},
      {.name = "data after a bare deflate stream", .kind = Kind::Deflate,
       .input = Compress(data, kRaw) + std::string(1, '\0'),
       .message = std::string(EIdCompressedDataError::kTrailingData)},
      {.name = "garbage after gzip padding", .kind = Kind::GZip, .input = gz + std::string(3, '\0') + "x",
       .message = std::string(EIdCompressedDataError::kTrailingData)},
      {.name = "garbage member after gzip", .kind = Kind::GZip, .input = gz + "junk",
       .message = "Compressed data is corrupt (incorrect header check)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Decode(c.kind, c.input);
      ADD_FAILURE() << "no exception";
    } catch (const EIdCompressedDataError& e) {
      if (c.message.empty()) {
        // rfind from position 0 can match at the start alone, so a result of 0 means that the
        // message begins with this text.
        EXPECT_EQ(e.Message().rfind("Compressed data is corrupt (", 0), 0u) << e.Message();
      } else {
        EXPECT_EQ(e.Message(), c.message);
      }
    }
  }
}

TEST(TIdCompressorZLib, RefusesOutputBeyondTheLimit) {
  // 64 MiB of zeros compress to about 64 KiB: the shape of a decompression bomb.
  const std::string bomb = Compress(std::string(64 << 20, '\0'), kGZip, 9);
  ASSERT_LT(bomb.size(), 100000u);
  // A limit of 0 allows no output and does not mean unlimited. The limit counts across gzip
  // members: 600 bytes of the first and 400 of the second are written before the 1000 are used up.
  const struct {
    const char* name;
    Kind kind;
    std::string input;
    int64_t limit;
    int64_t expectedSize;  // written bytes; -1 when no exception is expected
  } cases[] = {
      {.name = "bomb over 1 MiB", .kind = Kind::GZip, .input = bomb, .limit = 1 << 20, .expectedSize = 1 << 20},
      {.name = "limit not a multiple of the block", .kind = Kind::GZip, .input = bomb, .limit = 1000003,
       .expectedSize = 1000003},
      {.name = "zero limit", .kind = Kind::Deflate, .input = Compress("x", kZLib), .limit = 0, .expectedSize = 0},
      {.name = "across gzip members", .kind = Kind::GZip,
       .input = Compress(std::string(600, 'a'), kGZip) + Compress(std::string(600, 'b'), kGZip), .limit = 1000,
       .expectedSize = 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdCompressorZLib compressor;
    compressor.SetMaxDecompressedSize(c.limit);
    TStringStream out;
    try {
      Decode(c.kind, c.input, compressor, out);
      ADD_FAILURE() << "no exception";
    } catch (const EIdDecompressedSizeExceeded& e) {
      EXPECT_EQ(e.Message(), "Decompressed data exceeds the limit of " + std::to_string(c.limit) + " bytes.");
    }
    EXPECT_EQ(out.Size(), c.expectedSize);
  }
  // Exactly the limit passes, and so does any size without a limit.
  TIdCompressorZLib compressor;
  // 64 << 20 is exactly the size of the decoded bomb: reaching the limit is allowed, passing it is
  // not.
  compressor.SetMaxDecompressedSize(64 << 20);
  TNullStream sink;
  TStringStream in(bomb);
  compressor.DecodeGZip(in, sink);
  EXPECT_EQ(sink.Size(), 64 << 20);
  compressor.SetMaxDecompressedSize(TIdCompressorZLib::kNoLimit);
  TNullStream unlimited;
  // The first decoding read the input to its end; without the rewind the second would see empty
  // input and give nothing.
  in.SetPosition(0);
  compressor.DecodeGZip(in, unlimited);
  EXPECT_EQ(unlimited.Size(), 64 << 20);
}

TEST(TIdCompressorZLib, StreamsTheOutputBlockByBlock) {
  TIdCompressorZLib compressor;
  EXPECT_EQ(compressor.MaxDecompressedSize(), int64_t{1} << 30);
  TStringStream in(Compress(std::string(16 << 20, 'z'), kZLib));
  TLargestWriteStream out;
  compressor.DecodeDeflate(in, out);
  EXPECT_EQ(out.Size(), 16 << 20);
  // A decoder that gathered its output would make a single write of 16 MiB and fail here.
  EXPECT_LE(out.largest, TIdCompressorZLib::kBlockSize);
  EXPECT_GT(out.writes, 16);
}

// The decoding streams the client writes a body into as it arrives: every split of the coded
// bytes gives the same output, output comes before the coded data is complete, and a cut is
// found when the body ends.
TEST(TIdCompressorZLib, DecodingStreamsDecodeAsTheBytesCome) {
  struct Case {
    const char* name;
    const char* coding;
    int windowBits;
    std::string data;
  };
  const Case cases[] = {
      {.name = "gzip", .coding = "gzip", .windowBits = kGZip, .data = Text(300000)},
      {.name = "x-gzip, any case", .coding = "X-GZip", .windowBits = kGZip, .data = Text(1000)},
      {.name = "zlib-wrapped deflate", .coding = "deflate", .windowBits = kZLib, .data = Text(300000)},
      {.name = "bare deflate", .coding = "deflate", .windowBits = kRaw, .data = RandomBytes(200000, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string coded = Compress(c.data, c.windowBits);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, coded.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      // The 200000 random bytes do not shrink, so this leaves out their byte-by-byte pass.
      if (piece == 1 && coded.size() > 20000) continue;  // byte by byte only for the small ones
      TIdCompressorZLib compressor;
      TStringStream out;
      std::unique_ptr<TIdDecodingStream> decoder = compressor.MakeDecoder(c.coding, out);
      // MakeDecoder returns null for a coding it does not handle; the assert ends the test before
      // such a pointer is used.
      ASSERT_NE(decoder, nullptr);
      for (std::size_t at = 0; at < coded.size(); at += piece) {
        decoder->WriteBuffer(coded.data() + at, static_cast<int64_t>(std::min(piece, coded.size() - at)));
      }
      // The position counts the coded bytes taken in, not the decoded bytes handed on.
      EXPECT_EQ(decoder->Position(), static_cast<int64_t>(coded.size()));
      decoder->Finish();
      EXPECT_TRUE(out.DataString() == c.data);
    }
    // Half the coded bytes already give output; the cut shows at Finish.
    TIdCompressorZLib compressor;
    TStringStream out;
    std::unique_ptr<TIdDecodingStream> decoder = compressor.MakeDecoder(c.coding, out);
    decoder->WriteBuffer(coded.data(), static_cast<int64_t>(coded.size() / 2));
    EXPECT_GT(out.Size(), 0);
    EXPECT_THROW(decoder->Finish(), EIdCompressedDataError);
  }
}

TEST(TIdCompressorZLib, DecodingStreamsKeepTheLimitAndRefuseTrailingBytes) {
  TIdCompressorZLib compressor;
  compressor.SetMaxDecompressedSize(1 << 20);
  const std::string bomb = Compress(std::string(64 << 20, '\0'), kGZip);
  TNullStream sink;
  std::unique_ptr<TIdDecodingStream> decoder = compressor.MakeDecoder("gzip", sink);
  // The whole bomb goes in with one write, so the limit has to stop the decoding inside that call;
  // at Finish the output would already be written.
  EXPECT_THROW(decoder->WriteBuffer(bomb.data(), static_cast<int64_t>(bomb.size())),
               EIdDecompressedSizeExceeded);
  EXPECT_EQ(sink.Size(), 1 << 20);

  TStringStream out;
  // The assignment destroys the gzip decoder after its failure and without a Finish.
  decoder = compressor.MakeDecoder("deflate", out);
  const std::string coded = Compress("abc", kZLib);
  decoder->WriteBuffer(coded.data(), static_cast<int64_t>(coded.size()));
  // The deflate stream is already complete, so an extra byte is refused at the write itself, and
  // the output stays "abc".
  EXPECT_THROW(decoder->WriteBuffer("x", 1), EIdCompressedDataError);
  EXPECT_EQ(out.DataString(), "abc");

  // A decoding stream takes bytes only: it cannot be read, moved or sized.
  char byte = 0;
  EXPECT_THROW(decoder->Read(&byte, 1), EStreamError);
  EXPECT_THROW(decoder->SetSize(100), EStreamError);
  EXPECT_THROW(decoder->SetPosition(0), EStreamError);
  // Null, not an exception, tells the caller that a coding is not handled here.
  EXPECT_EQ(compressor.MakeDecoder("compress", out), nullptr);
  EXPECT_EQ(compressor.MakeDecoder("identity", out), nullptr);
}

// A decoder that only has the whole-stream operations still gets decoding streams from the base:
// they gather the coded body and decode it at Finish, for the codings it accepts only.
TEST(TIdCompressorZLib, TheBaseGathersForADecoderWithoutStreams) {
  // Overrides the two whole-stream operations and leaves MakeDecoder to the base. Both pass the
  // work to a real compressor, and gzipCalls shows when the base asks for decoding.
  class TWholeOnly : public TIdZLibCompressorBase {
   public:
    void DecodeDeflate(TStream& in, TStream& out) override { zlib.DecodeDeflate(in, out); }
    void DecodeGZip(TStream& in, TStream& out) override {
      ++gzipCalls;
      zlib.DecodeGZip(in, out);
    }
    TIdCompressorZLib zlib;
    int gzipCalls = 0;
  };
  TWholeOnly whole;
  TStringStream out;
  std::unique_ptr<TIdDecodingStream> decoder = whole.MakeDecoder("gzip", out);
  ASSERT_NE(decoder, nullptr);
  const std::string coded = Compress(Text(5000), kGZip);
  decoder->WriteBuffer(coded.data(), 100);
  decoder->WriteBuffer(coded.data() + 100, static_cast<int64_t>(coded.size() - 100));
  // Nothing is decoded while the bytes come in, so with this fallback an error in the data shows
  // no earlier than Finish.
  EXPECT_EQ(whole.gzipCalls, 0);
  decoder->Finish();
  EXPECT_EQ(whole.gzipCalls, 1);
  EXPECT_EQ(out.DataString(), Text(5000));
  EXPECT_EQ(whole.MakeDecoder("br", out), nullptr);  // not among its AcceptedEncodings
}

TEST(TIdCompressorZLib, IsAComponentOfItsOwner) {
  TComponent owner;
  auto* compressor = owner.CreateOwned<TIdCompressorZLib>();
  EXPECT_EQ(compressor->Owner(), &owner);
  TIdZLibCompressorBase* base = compressor;
  // Asked through the base pointer, ClassName must still give the derived class; the decoding
  // below goes through the same pointer.
  EXPECT_EQ(base->ClassName(), "TIdCompressorZLib");
  TStringStream in(Compress("through the base", kGZip));
  TStringStream out;
  base->DecodeGZip(in, out);
  EXPECT_EQ(out.DataString(), "through the base");
}

}  // namespace
