/*
 * Checks the decoding of brotli and zstd bodies, with input made by the reference libraries. The
 * helpers compress a repeatable sample text, and a table pairs each coding's encoder with its
 * whole-stream decoder, so that the same tests run over both. Other tests push coded bytes piece
 * by piece into decoding streams, where Finish must follow the last write, or go through the HTTP
 * client to a scripted server and a real lighttpd. The failures told apart are bad input, whether
 * cut, damaged or followed by more bytes, and output over the limit.
 */
#include "Protocols/IdCompressorCodings.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdCompressorZLib.h"
#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"
#include "tests/support/LighttpdServer.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::TestServer;

namespace {

std::string Brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // On entry size is the room in the buffer, on return the number of bytes written, so the buffer
  // is cut to it afterwards.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string Zstd(std::string_view data, int level = 3) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// Text with repeats (so it compresses) and noise (so it is not trivial), the same on every run.
std::string Sample(std::size_t size) {
  // The standard fixes the number sequence of mt19937 for a given seed. Plain remainders keep the
  // text the same everywhere, where the standard distributions may differ between libraries.
  std::mt19937 random(7);
  std::string text;
  text.reserve(size);
  const std::string words[] = {"quill ", "download ", "header ", "chunk ", "range "};
  while (text.size() < size) {
    text += words[random() % 5];
    if (random() % 7 == 0) text.push_back(static_cast<char>(random() % 256));
  }
  // The last word or noise byte may overshoot the size.
  text.resize(size);
  return text;
}

using Decoder = std::function<void(TStream&, TStream&, int64_t)>;

struct Coding {
  const char* name;
  std::function<std::string(std::string_view)> encode;
  Decoder decode;
};

// The order matters: a test below takes zstd by its index, 1.
std::vector<Coding> Codings() {
  return {
      {"br", [](std::string_view d) { return Brotli(d); },
       [](TStream& in, TStream& out, int64_t limit) { DecodeBrotliStream(in, out, limit, 4096); }},
      {"zstd", [](std::string_view d) { return Zstd(d); },
       [](TStream& in, TStream& out, int64_t limit) { DecodeZstdStream(in, out, limit, 4096); }},
  };
}

std::string Decode(const Coding& coding, const std::string& encoded, int64_t limit = -1) {
  TStringStream in(encoded);
  TStringStream out;
  coding.decode(in, out, limit);
  return out.DataString();
}

}  // namespace

// Small blocks (4 KiB) against bodies of many blocks: every boundary of input and output is met.
TEST(CompressorCodingsTest, DecodesWhatTheReferenceEncodersMake) {
  for (const Coding& coding : Codings()) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{300000}}) {
      SCOPED_TRACE(std::string(coding.name) + " of " + std::to_string(size) + " bytes");
      const std::string data = Sample(size);
      // No bytes at all count as a valid, empty body; the encoders would make a few bytes even of
      // empty data.
      const std::string encoded = size == 0 ? std::string() : coding.encode(data);
      // An exception is reported against its own coding and size, and the loops go on with the
      // next case.
      try {
        EXPECT_EQ(Decode(coding, encoded), data);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// The decoding streams take the coded bytes in any pieces, give output before the body is whole,
// and find a cut at Finish.
TEST(CompressorCodingsTest, DecodingStreamsTakeTheBytesInAnyPieces) {
  const std::string data = Sample(200000);
  for (const bool zstd : {false, true}) {
    SCOPED_TRACE(zstd ? "zstd" : "br");
    // Two zstd frames in a row, so the bytes fed in also cross a border between frames. Brotli
    // gets a single stream, because bytes after its end are an error.
    const std::string coded = zstd ? Zstd(data) + Zstd("+tail") : Brotli(data);
    const std::string expected = zstd ? data + "+tail" : data;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{333}, coded.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      TStringStream out;
      // The decoder writes to out, so out is declared first and outlives it.
      std::unique_ptr<TIdDecodingStream> decoder =
          zstd ? MakeZstdDecoder(out, -1, 4096) : MakeBrotliDecoder(out, -1, 4096);
      for (std::size_t at = 0; at < coded.size(); at += piece) {
        decoder->WriteBuffer(coded.data() + at, static_cast<int64_t>(std::min(piece, coded.size() - at)));
      }
      decoder->Finish();
      EXPECT_TRUE(out.DataString() == expected);
    }
    // zstd gives the bytes of a block once the whole block has come: a body of many blocks.
    const std::string large = zstd ? Zstd(Sample(2'000'000)) : Brotli(Sample(2'000'000));
    TNullStream out;
    std::unique_ptr<TIdDecodingStream> decoder =
        zstd ? MakeZstdDecoder(out, -1, 4096) : MakeBrotliDecoder(out, -1, 4096);
    decoder->WriteBuffer(large.data(), static_cast<int64_t>(large.size() / 2));
    EXPECT_GT(out.Size(), 0);
    // Half the body went in without an error: a cut can be known only once no more bytes will
    // come.
    EXPECT_THROW(decoder->Finish(), EIdCompressedDataError);
  }
}

TEST(CompressorCodingsTest, SeveralZstdFramesAreOneBody) {
  const std::string encoded = Zstd("first part, ") + Zstd("second part");
  EXPECT_EQ(Decode(Codings()[1], encoded), "first part, second part");
}

// Cut anywhere, followed by other bytes, or damaged: a failure, never a short body taken as whole.
TEST(CompressorCodingsTest, RefusesCutTrailingAndCorruptInput) {
  for (const Coding& coding : Codings()) {
    SCOPED_TRACE(coding.name);
    const std::string data = Sample(100000);
    const std::string encoded = coding.encode(data);
    // With just the last byte missing, nearly the whole body can be decoded, and the call must
    // still fail.
    for (std::size_t cut : {std::size_t{1}, encoded.size() / 3, encoded.size() - 1}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_THROW(Decode(coding, encoded.substr(0, cut)), EIdCompressedDataError);
    }
    try {
      // The message is checked as well, since a cut or damaged body raises the same exception
      // type.
      Decode(coding, encoded + "garbage");
      ADD_FAILURE() << "trailing bytes were accepted";
    } catch (const EIdCompressedDataError& e) {
      EXPECT_EQ(std::string(e.what()), EIdCompressedDataError::kTrailingData);
    }
    std::string damaged = encoded;
    // Overwriting the first 16 bytes with 0xA5, 0xA4, 0xA7 and so on destroys the start of the
    // stream, which the decoder needs to read the rest.
    for (std::size_t i = 0; i < 16 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(0xA5 ^ i);
    EXPECT_THROW(Decode(coding, damaged), EIdCompressedDataError);
  }
}

// A few kilobytes that expand to 64 MiB stop at the limit, with exactly the limit written.
TEST(CompressorCodingsTest, ABombStopsAtTheLimit) {
  const std::string zeros(64 << 20, '\0');
  for (const Coding& coding : Codings()) {
    SCOPED_TRACE(coding.name);
    const std::string bomb = coding.encode(zeros);
    EXPECT_LT(bomb.size(), 64u * 1024);
    TStringStream in(bomb);
    TMemoryStream out;
    EXPECT_THROW(coding.decode(in, out, 1 << 20), EIdDecompressedSizeExceeded);
    // 1 << 20 is 1048576: output up to the limit is delivered before the exception, and not one
    // byte more.
    EXPECT_EQ(out.Size(), 1 << 20);
  }
}

// Through the client: the codings are offered with the compressor attached and decoded when sent,
// the bomb guard applies, and a cut body fails the operation.
TEST(CompressorCodingsTest, TheClientOffersAndDecodesBrAndZstd) {
  const std::string text = Sample(200000);
  const std::string br = Brotli(text);
  const std::string zstd = Zstd(text);
  const std::string bomb = Zstd(std::string(8 << 20, 'z'));
  // The replies are sent in this order, so the requests below must stay in step with them: br,
  // zstd, the bomb, the cut body.
  TestServer server(TestServer::Replies({
      TestServer::Response("HTTP/1.1 200 OK", {"Content-Encoding: br"}, br),
      TestServer::Response("HTTP/1.1 200 OK", {"Content-Encoding: zstd"}, zstd),
      TestServer::Response("HTTP/1.1 200 OK", {"Content-Encoding: zstd"}, bomb),
      TestServer::Response("HTTP/1.1 200 OK", {"Content-Encoding: br"}, br.substr(0, br.size() / 2)),
  }));
  TIdHTTP http;
  TIdCompressorZLib compressor;
  // The limit set on the zlib compressor also governs br and zstd: 200000 bytes of text fit into 1
  // MiB, the bomb's 8 MiB do not.
  compressor.SetMaxDecompressedSize(1 << 20);
  http.SetCompressor(&compressor);
  for (const char* name : {"br", "zstd"}) {
    SCOPED_TRACE(name);
    TStringStream body;
    http.RequestGet(server.Url("/text"), &body);
    EXPECT_EQ(body.DataString().size(), text.size());
    EXPECT_EQ(body.DataString(), text);
  }
  TStringStream bombed;
  EXPECT_THROW(http.RequestGet(server.Url("/bomb"), &bombed), EIdDecompressedSizeExceeded);
  EXPECT_EQ(bombed.DataString().size(), 1u << 20);
  TStringStream cut;
  EXPECT_THROW(http.RequestGet(server.Url("/cut"), &cut), EIdCompressedDataError);
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The line breaks on both sides pin the whole header line, so an added, missing or reordered
  // coding fails the test.
  EXPECT_NE(requests[0].find("\r\nAccept-Encoding: zstd, br, deflate, gzip, identity\r\n"),
            std::string::npos)
      << requests[0];
}

// A real server's compression (lighttpd's mod_deflate), asked for each coding in turn.
TEST(CompressorCodingsTest, LighttpdSendsEachCodingAndTheClientDecodesIt) {
  if (quill::test::LighttpdServer::Binary().empty()) GTEST_SKIP() << "lighttpd is not installed";
  quill::test::LighttpdServer::Options options;
  options.extraConfig =
      "server.modules += (\"mod_deflate\")\n"
      "deflate.allowed-encodings = (\"br\", \"zstd\", \"gzip\", \"deflate\")\n"
      "deflate.mimetypes = (\"text/plain\")\n"
      "deflate.cache-dir = \"\"\n";
  quill::test::LighttpdServer server(options);
  const std::string text = Sample(150000);
  server.WriteFile("text.txt", text);
  for (const char* coding : {"br", "zstd", "gzip"}) {
    SCOPED_TRACE(coding);
    TIdHTTP http;
    TIdCompressorZLib compressor;
    http.SetCompressor(&compressor);
    // Naming a single coding makes the server use that one, rather than its own choice from the
    // client's usual list.
    http.Request().SetAcceptEncoding(coding);
    TStringStream body;
    http.RequestGet(server.Url("/text.txt"), &body);
    // Without this check an uncompressed reply would pass too, as its body equals the text.
    EXPECT_EQ(http.CurrentResponse().ContentEncoding(), coding);
    EXPECT_EQ(body.DataString(), text);
  }
}
