// Arbitrary bytes as a server's whole answer to RequestGet, delivered through a memory-backed I/O
// handler in blocks of a size the input chooses. The client must end every such exchange with a
// result or an exception of the library (never a crash, a hang or an unbounded allocation), and
// when it reports success the body must be whole: a 2xx answer of known length, neither chunked
// nor encoded, leaves exactly that many bytes in the target. An error answer never keeps more
// than kMaxReplyBodySize bytes of its body.
//
// Input: one byte choosing the block size (0: the transport's own 32 KiB receives), one byte of
// flags, then the answer. Flags: bit 0 follows redirects, bit 1 answers challenges with
// credentials (hoInProcessAuth), bit 2 speaks HTTP/1.0, bit 3 attaches the gzip/deflate decoder,
// bit 4 sends a HEAD first on the same connection (as the downloader does), bit 5 ends the script
// with a silent peer instead of a close (every further read times out at once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdCompressorZLib.h"
#include "Protocols/IdHTTP.h"
#include "System/IdRuntime.h"
#include "System/IdStreams.h"
#include "tests/support/MemoryIOHandler.h"

using namespace quill;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A 2xx answer that RequestGet accepted as whole must have delivered its announced length.
void CheckWholeBody(TIdHTTP& http, TMemoryStream& target) {
  TIdHTTPResponse& response = http.CurrentResponse();
  const int32_t code = response.StatusCode();
  if (code / 100 != 2 || code == 204) return;
  if (response.AllHeaders().ValueOf("Transfer-Encoding").find("chunked") != std::string::npos) return;
  if (!response.ContentEncoding().empty() || !response.ContentLengthKnown()) return;
  Check(target.Size() == response.ContentLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t blockSize = data[0];
  const uint8_t flags = data[1];
  const std::string_view answer(reinterpret_cast<const char*>(data) + 2, size - 2);

  TIdCompressorZLib compressor;
  // Far below the default: a small input must not be able to make the decoder write gigabytes.
  compressor.SetMaxDecompressedSize(1 << 20);
  test::TMemoryIOHandler handler;
  handler.SetInput(answer, blockSize);
  handler.SetCloseAfterScript((flags & 0x20) == 0);

  TIdHTTP http;
  http.SetIOHandler(&handler);
  http.SetHandleRedirects((flags & 0x01) != 0);
  if ((flags & 0x02) != 0) {
    http.SetHTTPOptions(http.HTTPOptions() | hoInProcessAuth);
    http.Request().SetUsername("user");
    http.Request().SetPassword("secret");
  }
  if ((flags & 0x04) != 0) http.SetProtocolVersion(pv1_0);
  if ((flags & 0x08) != 0) http.SetCompressor(&compressor);

  const std::string url = "http://fuzz.example/dir/file.bin";
  if ((flags & 0x10) != 0) {
    try {
      http.RequestHead(url);
    } catch (const EIdHTTPProtocolException& e) {
      Check(static_cast<int64_t>(e.ReplyBody().size()) <= TIdCustomHTTP::kMaxReplyBodySize);
    } catch (const Exception&) {
      // Every failure of the library is an exception of the family or of the streams.
    }
  }

  TMemoryStream target;
  try {
    http.RequestGet(url, &target);
    CheckWholeBody(http, target);
  } catch (const EIdHTTPProtocolException& e) {
    Check(static_cast<int64_t>(e.ReplyBody().size()) <= TIdCustomHTTP::kMaxReplyBodySize);
  } catch (const Exception&) {
  }
  return 0;
}
