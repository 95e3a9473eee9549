// The reading of response bodies over a memory-backed I/O handler: codings undone in order or
// refused, transfer codings beside chunked, one work bracket a body, and bodies of tiny chunks.
#include "Protocols/IdHTTPBodyReader.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Protocols/IdCompressorZLib.h"
#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"
#include "tests/support/MemoryIOHandler.h"

using namespace quill;
using quill::test::TMemoryIOHandler;

namespace {

constexpr char kUrl[] = "http://host.test/file";

// zlib's own encoder; windowBits 16 + 15 for gzip, 15 for zlib-wrapped deflate.
std::string Compressed(const std::string& data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string Gzip(const std::string& data) { return Compressed(data, 16 + MAX_WBITS); }
std::string Deflate(const std::string& data) { return Compressed(data, MAX_WBITS); }

// `body` as a chunked body in chunks of `size` bytes.
std::string Chunked(const std::string& body, std::size_t size) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::size_t n = std::min(size, body.size() - at);
    std::string hex;
    for (std::size_t v = n; v > 0; v /= 16) hex.insert(hex.begin(), kHex[v % 16]);
    out += hex + "\r\n" + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct Result {
  std::string body;
  std::string failure;  // the class raised, or empty
  std::string message;
  bool connected = false;
};

// One GET answered by `response` (the peer closes after it when `closeAfter`).
Result Get(const std::string& response, bool withCompressor, bool closeAfter = false) {
  TIdCompressorZLib compressor;
  TMemoryIOHandler handler;
  handler.SetInput(response);
  handler.SetCloseAfterScript(closeAfter);
  TIdHTTP http;
  http.SetIOHandler(&handler);
  if (withCompressor) http.SetCompressor(&compressor);
  TStringStream target;
  Result result;
  try {
    http.RequestGet(kUrl, &target);
  } catch (const EIdException& e) {
    result.failure = e.ClassName();
    result.message = e.Message();
  }
  result.body = target.DataString();
  result.connected = http.IsConnected();
  return result;
}

const std::string kText = "The quick brown fox jumps over the lazy dog, again and again and again.";

}  // namespace

// Every content coding listed, over one line or several, is undone, the last applied first; a
// coding the compressor cannot undo fails the response instead of passing the coded bytes off as
// the body.
TEST(HttpBodyCodings, EveryContentCodingIsUndoneInOrderOrRefused) {
  const std::string twice = Gzip(Gzip(kText));
  const std::string deflateThenGzip = Gzip(Deflate(kText));
  struct Case {
    const char* name;
    std::vector<std::string> headers{};
    std::string coded{};
    std::string failure{};
    std::string message{};
  };
  const Case cases[] = {
      {.name = "gzip, gzip", .headers = {"Content-Encoding: gzip, gzip"}, .coded = twice},
      {.name = "two lines", .headers = {"Content-Encoding: deflate", "Content-Encoding: GZip"},
       .coded = deflateThenGzip},
      {.name = "identity among them", .headers = {"Content-Encoding: identity, gzip"},
       .coded = Gzip(kText)},
      {.name = "an unknown coding", .headers = {"Content-Encoding: compress"}, .coded = kText,
       .failure = "EIdHTTPUnsupportedCoding",
       .message = "Response body has a content coding that cannot be undone: compress"},
      {.name = "an unknown coding under a known one",
       .headers = {"Content-Encoding: x-zip", "Content-Encoding: gzip"}, .coded = Gzip(kText),
       .failure = "EIdHTTPUnsupportedCoding",
       .message = "Response body has a content coding that cannot be undone: x-zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "with a length");
      std::string head = "HTTP/1.1 200 OK\r\n";
      for (const std::string& line : c.headers) head += line + "\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" + Chunked(c.coded, 7)
                      : "Content-Length: " + std::to_string(c.coded.size()) + "\r\n\r\n" + c.coded;
      const Result result = Get(head, true);
      EXPECT_EQ(result.failure, c.failure);
      EXPECT_EQ(result.message, c.message);
      if (c.failure.empty()) {
        EXPECT_EQ(result.body, kText);
        EXPECT_TRUE(result.connected);
      } else {
        EXPECT_EQ(result.body, "");
        EXPECT_FALSE(result.connected);
      }
    }
  }
  // Without a compressor the client offered no coding, and the body is kept as it came.
  const Result kept =
      Get("HTTP/1.1 200 OK\r\nContent-Encoding: compress\r\nContent-Length: 5\r\n\r\nabcde", false);
  EXPECT_EQ(kept.failure, "");
  EXPECT_EQ(kept.body, "abcde");
}

// A transfer coding beside chunked is undone; one that cannot be undone is refused, and a
// "Transfer-Encoding" without chunked last is never framed by a "Content-Length" (RFC 9112
// section 6.3): such a body runs until the close.
TEST(HttpBodyCodings, TransferCodingsAreUndoneOrRefusedAndNeverFramedByALength) {
  const std::string gzipped = Gzip(kText);
  struct Case {
    const char* name;
    std::string response{};
    bool compressor = false;
    bool closeAfter = false;
    std::string body{};
    std::string failure{};
    std::string message{};
  };
  const Case cases[] = {
      {.name = "gzip, chunked",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + Chunked(gzipped, 10),
       .compressor = true, .body = kText},
      {.name = "gzip, chunked without a compressor",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + Chunked(gzipped, 10),
       .compressor = false, .failure = "EIdHTTPUnsupportedCoding",
       .message = "Response body has a transfer coding that cannot be undone: gzip"},
      {.name = "gzip alone runs until the close, whatever Content-Length says",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n" + gzipped,
       .compressor = true, .closeAfter = true, .body = kText},
      {.name = "an unknown coding beside a Content-Length",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: foo\r\nContent-Length: 5\r\n\r\nhello",
       .compressor = true, .failure = "EIdHTTPUnsupportedCoding",
       .message = "Response body has a transfer coding that cannot be undone: foo"},
      {.name = "a name that only contains chunked",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello",
       .compressor = false, .failure = "EIdHTTPUnsupportedCoding",
       .message = "Response body has a transfer coding that cannot be undone: xchunked"},
      {.name = "chunked before another coding",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + gzipped,
       .compressor = true, .closeAfter = true, .failure = "EIdHTTPUnsupportedCoding",
       .message = "Response body has a transfer coding that cannot be undone: chunked"},
      {.name = "identity, chunked",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n" + Chunked(kText, 9),
       .compressor = false, .body = kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = Get(c.response, c.compressor, c.closeAfter);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.body, c.body);
    if (!c.failure.empty()) {
      EXPECT_FALSE(result.connected);
    }
  }
}

// A chunked body is one work bracket with a running count of its bytes, however many chunks it
// has (the lines that frame the chunks are not counted); a body of known length announces it.
TEST(HttpBodyWork, OneBracketForTheWholeBodyWithARunningCount) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string response;
    int64_t announced;
  };
  const Case cases[] = {
      {.name = "chunked, small chunks",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 100),
       .announced = 0},
      {.name = "chunked, one large chunk and small ones",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 3000),
       .announced = 0},
      {.name = "known length",
       .response = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body, .announced = 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryIOHandler handler;
    handler.SetInput(c.response, 700);
    TIdHTTP http;
    http.SetIOHandler(&handler);
    std::vector<int64_t> begins;
    int ends = 0;
    int64_t last = 0;
    bool rising = true;
    http.OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t max) {
      if (mode == wmRead) begins.push_back(max);
    };
    http.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
      if (mode != wmRead) return;
      rising = rising && count >= last;
      last = count;
    };
    http.OnWorkEnd = [&](TObject*, TWorkMode mode) {
      if (mode == wmRead) ++ends;
    };
    TStringStream target;
    http.RequestGet(kUrl, &target);
    EXPECT_EQ(target.DataString(), body);
    EXPECT_EQ(begins, std::vector<int64_t>{c.announced});
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(last, 5000);
    EXPECT_TRUE(rising);
  }
}

// Tiny chunks: every split of the input and every chunk size give the body, into a file too
// (gathered into blocks, the file cut at the body's end as after any read).
TEST(HttpBodyChunks, TinyChunksArriveWholeIntoAnyStream) {
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 7 % 251);
  char path[] = "/tmp/quill-chunks-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{16}, std::size_t{70000}}) {
    for (const std::size_t split : {std::size_t{5}, std::size_t{4096}}) {
      SCOPED_TRACE("chunks of " + std::to_string(chunk) + ", receives of " + std::to_string(split));
      const std::string response =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, chunk);
      {
        TMemoryIOHandler handler;
        handler.SetInput(response, split);
        TIdHTTP http;
        http.SetIOHandler(&handler);
        TMemoryStream memory;
        http.RequestGet(kUrl, &memory);
        ASSERT_EQ(memory.Size(), static_cast<int64_t>(body.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.Memory()), body.size()), body);
        EXPECT_EQ(handler.InputBuffer()->ByteCount(), 0);
      }
      {
        TMemoryIOHandler handler;
        handler.SetInput(response, split);
        TIdHTTP http;
        http.SetIOHandler(&handler);
        TFileStream file(path, fmCreate);
        file.WriteBuffer(std::string(300000, 'x').data(), 300000);  // older, longer content
        file.SetPosition(0);
        http.RequestGet(kUrl, &file);
        EXPECT_EQ(file.Size(), static_cast<int64_t>(body.size()));
        file.SetPosition(0);
        std::string back(body.size(), '\0');
        file.ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
        EXPECT_TRUE(back == body);
      }
    }
  }
  ::unlink(path);
}

// A chunked body cut in the middle of a small chunk: the bytes that came are written, the close is
// raised, and the connection is gone.
TEST(HttpBodyChunks, ACutInASmallChunkWritesWhatCameAndRaises) {
  const std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\nhello\r\n10\r\nwor";
  const Result result = Get(response, false, true);
  EXPECT_EQ(result.failure, "EIdConnClosedGracefully");
  EXPECT_EQ(result.body, "hellowor");
  EXPECT_FALSE(result.connected);
}
