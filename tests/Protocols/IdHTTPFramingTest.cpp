// The HTTP client over a memory-backed I/O handler, where the exact framing of a response is under
// the test's control: the same response delivered split at every point must give the same result
// and consume exactly its own bytes; a receive that fails at any point must leave no connection
// behind that would be reused out of step; and hostile lengths must not make the client reserve
// memory for bytes that never come.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Protocols/IdCompressorZLib.h"
#include "System/IdStreams.h"
#include "tests/support/MemoryIOHandler.h"

// Every allocation of this test program goes through here, so that a test can tell the largest
// single allocation an operation made.
namespace {
// Largest request seen since a test last stored 0 here. It is atomic because operator new may be
// called from more than one thread.
std::atomic<std::size_t> gLargestAllocation{0};

// Raises the recorded maximum, then allocates. A failed exchange reloads seen, so the loop ends
// once size is stored or a larger value is found: with size 300 and seen 100, another thread
// storing 500 first makes the exchange fail, seen becomes 500 and 500 stays.
void* Allocate(std::size_t size) {
  std::size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
  while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, which would be taken here for exhausted memory, while operator new
  // has to return a non-null pointer for size 0. One byte is asked for instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// All of these replacements have to stay together: memory now comes from malloc, so each matching
// delete must hand it to free. The overloads taking std::align_val_t are not replaced, so
// over-aligned allocations are not counted.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace quill;
using quill::test::TMemoryIOHandler;

namespace {

constexpr char kUrl[] = "http://host.test/file";
// The exact bytes a client with default settings and no compressor sends for kUrl. Changing a
// default header value or the order of the lines breaks the comparison in the split test.
constexpr char kRequest[] =
    "GET /file HTTP/1.1\r\n"
    "Host: host.test\r\n"
    "Accept: text/html, */*\r\n"
    "Accept-Encoding: identity\r\n"
    "User-Agent: Mozilla/3.0 (compatible; Quill Library)\r\n"
    "\r\n";

// Packs data in one call. Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer
// instead of its own wrapper, which is what "Content-Encoding: gzip" announces.
std::string Gzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives the room a single deflate call needs. With less, Z_FINISH would not return
  // Z_STREAM_END and the expectation below would fail.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct SplitCase {
  const char* name{};
  std::string response{};
  std::string body{};
  int32_t status = 200;
  bool untilClose = false;  // the body ends with the peer's close
  bool gzip = false;        // decoded through the compressor
};

// The chunked case adds up as 5 bytes "hello", 1 blank and hexadecimal b, that is 11 bytes "world
// again": 17 in all, with the extension and the trailer left out of the body. The 204 announces 7
// bytes that are not there, so a client that believed the length would wait for them.
std::vector<SplitCase> SplitCases() {
  const std::string text = "The quick brown fox jumps over the lazy dog. 0123456789";
  const std::string packed = Gzip(text);
  return {
      {.name = "known length",
       .response = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n\r\nhello world",
       .body = "hello world"},
      {.name = "chunked with extension and trailer",
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5;x=y\r\nhello\r\n1\r\n \r\nb\r\nworld again\r\n0\r\nX-Sum: 9\r\n\r\n",
       .body = "hello world again"},
      {.name = "interim answer, then chunked",
       .response = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                   "\r\n3\r\nabc\r\n0\r\n\r\n",
       .body = "abc"},
      {.name = "empty body of a 204",
       .response = "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", .status = 204},
      {.name = "until close",
       .response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the very end",
       .body = "to the very end", .untilClose = true},
      {.name = "gzip",
       .response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(packed.size()) + "\r\n\r\n" + packed,
       .body = text, .gzip = true},
  };
}

TEST(HttpFraming, AResponseSplitAtEveryPointReadsTheSame) {
  for (const SplitCase& c : SplitCases()) {
    SCOPED_TRACE(c.name);
    // The split runs from 1 to size - 1, so neither piece is empty and each boundary inside the
    // status line, the headers, the chunk framing and the body is met once.
    for (size_t split = 1; split < c.response.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      // The compressor and the handler are declared before the client, which is given pointers to
      // them, so that the client is destroyed first.
      TIdCompressorZLib compressor;
      TMemoryIOHandler handler;
      handler.SetInputChunks({c.response.substr(0, split), c.response.substr(split)});
      handler.SetCloseAfterScript(c.untilClose);
      TIdHTTP http;
      http.SetIOHandler(&handler);
      if (c.gzip) http.SetCompressor(&compressor);
      TStringStream body;
      ASSERT_NO_THROW(http.RequestGet(kUrl, &body));
      EXPECT_EQ(body.DataString(), c.body);
      EXPECT_EQ(http.CurrentResponse().StatusCode(), c.status);
      // Exactly the response's bytes were taken: none left over, none missing.
      EXPECT_EQ(handler.PendingInput(), 0u);
      // Bytes may also have been received but not consumed, and these would sit in the input
      // buffer and be taken for the start of the next response.
      EXPECT_EQ(handler.InputBuffer()->ByteCount(), 0);
      // kRequest is the request of a client without a compressor, so the gzip case is left out.
      if (!c.gzip) {
        EXPECT_EQ(handler.Written(), kRequest);
      }
      // Stops at the first bad split; the others would mostly repeat the same failure.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Goes further than the two-piece split: here every line end, chunk size and gzip field is cut at
// each of its bytes within the same response.
TEST(HttpFraming, OneByteAtATime) {
  for (const SplitCase& c : SplitCases()) {
    SCOPED_TRACE(c.name);
    TIdCompressorZLib compressor;
    TMemoryIOHandler handler;
    handler.SetInput(c.response, 1);
    handler.SetCloseAfterScript(c.untilClose);
    TIdHTTP http;
    http.SetIOHandler(&handler);
    if (c.gzip) http.SetCompressor(&compressor);
    TStringStream body;
    http.RequestGet(kUrl, &body);
    EXPECT_EQ(body.DataString(), c.body);
    EXPECT_EQ(handler.InputBuffer()->ByteCount(), 0);
  }
}

TEST(HttpFraming, AFailedReceiveAnywhereLeavesNoConnectionBehind) {
  const std::string body(3000, 'z');
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body;
  // Each round uses a new handler and client and moves the fault one receive further. Once n is
  // beyond the receives a whole response takes, the request succeeds and the loop ends.
  for (int32_t n = 1;; ++n) {
    SCOPED_TRACE("receive " + std::to_string(n) + " fails");
    TMemoryIOHandler handler;
    handler.SetRecvBufferSize(256);
    // The head has 41 bytes and the body 3000. Cut into pieces of 97, the 3041 bytes make 31 full
    // pieces and one of 34, so the fault can strike the body at many places.
    handler.SetInput(response, 97);
    TIdHTTP http;
    http.SetIOHandler(&handler);
    handler.FailReceiveAt(n);
    TStringStream target;
    try {
      http.RequestGet(kUrl, &target);
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), TMemoryIOHandler::kFaultErrorCode);
      EXPECT_FALSE(http.IsConnected());
      // Only as many bytes of the body as the target holds are compared. An empty target passes
      // too, as when the fault comes before the first body byte.
      EXPECT_EQ(body.compare(0, static_cast<size_t>(target.Size()), target.DataString()), 0)
          << "the target holds more than a prefix of the body";
      // The loop has no condition of its own, so this limit keeps a client that fails in every
      // round from running for ever.
      ASSERT_LT(n, 200) << "never succeeded";
      continue;
    }
    EXPECT_EQ(target.DataString(), body);
    // Success in the first round would mean that the fault was never raised and nothing had been
    // tested.
    EXPECT_GT(n, 1);
    break;
  }
}

TEST(HttpFraming, LinesThatDoNotComeInTimeRaiseReadTimeout) {
  struct Case {
    const char* name{};
    std::string script{};
  } cases[] = {
      {.name = "no status line", .script = ""},
      {.name = "head stops", .script = "HTTP/1.1 200 OK\r\nContent-"},
      {.name = "chunk size stops", .script = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {.name = "chunk end stops",
       .script = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx"},
  };
  // The scripts stop before the status line, inside a header line, where a chunk size is due and
  // where the line end after a chunk's data is due. No close is scripted, so the client can only
  // run out of time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryIOHandler handler;
    handler.SetInput(c.script);
    TIdHTTP http;
    http.SetIOHandler(&handler);
    TStringStream target;
    // Never an HTTP error made of an empty status line or a cut head.
    EXPECT_THROW(http.RequestGet(kUrl, &target), EIdReadTimeout);
    // Were the connection kept, the rest of this response could arrive later and be read as the
    // answer to the next request.
    EXPECT_FALSE(http.IsConnected());
  }
}

// A request whose body fits one send leaves with its head in that one send, so that nothing
// waits for the acknowledgement of a first small send; a larger body follows the head.
TEST(HttpRequestWriting, TheHeadAndASmallBodyLeaveInOneSend) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    std::size_t sends;  // at least
    bool headAlone;     // the first send is the head alone
  };
  // A body of exactly 32768 bytes still shares its send with the head, so that send is longer than
  // 32768. At 100000 bytes the head goes out alone.
  const Case cases[] = {
      {.name = "11 bytes", .bodySize = 11, .sends = 1, .headAlone = false},
      {.name = "exactly a send buffer", .bodySize = 32768, .sends = 1, .headAlone = false},
      {.name = "more than a send buffer", .bodySize = 100000, .sends = 2, .headAlone = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"POST", "PUT"}) {
      SCOPED_TRACE(method);
      TMemoryIOHandler handler;
      handler.SetInput("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
      TIdHTTP http;
      http.SetIOHandler(&handler);
      const std::string payload(c.bodySize, 'p');
      TStringStream body(payload);
      http.RunRequest(method, kUrl, &body, nullptr);
      EXPECT_EQ(http.CurrentResponse().StatusCode(), 201);
      ASSERT_GE(handler.Sends().size(), c.sends);
      // For the small bodies the lower limit is also the exact count; a large body may take any
      // number of sends from two up.
      if (c.sends == 1) {
        EXPECT_EQ(handler.Sends().size(), 1u);
      }
      const std::string& first = handler.Sends()[0];
      const std::size_t headEnd = first.find("\r\n\r\n");
      ASSERT_NE(headEnd, std::string::npos);
      // The blank line is 4 bytes long, so a first send ending at headEnd + 4 holds the head
      // alone. With the 11-byte body it ends at headEnd + 15.
      EXPECT_EQ(first.size() == headEnd + 4, c.headAlone);
      EXPECT_TRUE(handler.Written().ends_with("\r\n\r\n" + payload));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile lengths

TEST(HttpMemory, AHostileLengthReservesNothing) {
  // 1 MiB is far more than the few bytes each script delivers and far less than the lengths
  // announced: 2000000000, or 7FFFFFFF (2147483647) as a chunk size.
  constexpr std::size_t kBound = 1 << 20;
  struct Case {
    const char* name{};
    std::vector<std::string> chunks{};
    bool handleRedirects = false;
    bool gzip = false;
  } cases[] = {
      {.name = "error answer",
       .chunks = {"HTTP/1.1 404 Not Found\r\nContent-Length: 2000000000\r\n\r\nnot here", ""}},
      {.name = "body into memory",
       .chunks = {"HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\nsome", ""}},
      {.name = "body to decode",
       .chunks = {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2000000000\r\n\r\n"
                  "\x1f\x8b",
                  ""},
       .gzip = true},
      {.name = "drained redirect",
       .chunks = {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 2000000000\r\n\r\nab",
                  "", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       .handleRedirects = true},
      {.name = "chunk size",
       .chunks = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFF\r\nxy", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdCompressorZLib compressor;
    TMemoryIOHandler handler;
    handler.SetInputChunks(c.chunks);
    TIdHTTP http;
    http.SetIOHandler(&handler);
    http.SetHandleRedirects(c.handleRedirects);
    if (c.gzip) http.SetCompressor(&compressor);
    TMemoryStream target;
    // Cleared just before the request, so that allocations made while building the script and the
    // objects do not count.
    gLargestAllocation = 0;
    try {
      http.RequestGet(kUrl, &target);
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ReplyCode(), 404);
      EXPECT_EQ(e.ReplyBody(), "not here");
    } catch (const EIdConnClosedGracefully&) {
    }
    EXPECT_LT(gLargestAllocation.load(), kBound);
    // The target may not be grown to the announced length in advance either, only by the bytes
    // that came.
    EXPECT_LT(target.Materialized(), 1024);
    if (c.handleRedirects) {
      EXPECT_EQ(http.CurrentResponse().StatusCode(), 200);
      EXPECT_EQ(target.Size(), 2);
    }
  }
}

// A compressed body is decoded as it arrives and never held whole, whatever its framing: 8 MiB of
// coded bytes under a decoded-size limit of 1 MiB cost about the limit, not the coded size.
TEST(HttpMemory, ACompressedBodyIsDecodedAsItArrives) {
  // Noise hardly compresses, so the coded form stays near 8 MiB. The fixed seed gives the same
  // bytes in each run, and the top byte of the state is used because the low bits of such a
  // generator repeat after short periods.
  std::string noise(8 << 20, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  const std::string coded = Gzip(noise);
  std::string chunked;
  // Cuts the coded bytes into chunks of 4000, each headed by its size in hexadecimal ("fa0"). The
  // last one carries what remains, and the zero chunk after the loop ends the body.
  for (std::size_t at = 0; at < coded.size(); at += 4000) {
    const std::size_t n = std::min<std::size_t>(4000, coded.size() - at);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + coded.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string response;
  };
  const Case cases[] = {
      {.name = "with a length",
       .response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(coded.size()) + "\r\n\r\n" + coded},
      {.name = "chunked",
       .response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   chunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdCompressorZLib compressor;
    compressor.SetMaxDecompressedSize(1 << 20);
    TMemoryIOHandler handler;
    handler.SetInput(c.response);
    TIdHTTP http;
    http.SetIOHandler(&handler);
    http.SetCompressor(&compressor);
    TMemoryStream target;
    // Must come after SetInput, as the response handed over there is itself about 8 MiB.
    gLargestAllocation = 0;
    EXPECT_THROW(http.RequestGet(kUrl, &target), EIdDecompressedSizeExceeded);
    // What was decoded up to the limit has reached the target; the exception comes only for what
    // lies beyond.
    EXPECT_EQ(target.Size(), 1 << 20);
    // 2 MiB leaves room for a target buffer that grows past the 1 MiB limit, while holding the
    // coded body whole would need about 8 MiB.
    EXPECT_LE(gLargestAllocation.load(), std::size_t{2} << 20);
    EXPECT_FALSE(http.IsConnected());
  }
}

}  // namespace
