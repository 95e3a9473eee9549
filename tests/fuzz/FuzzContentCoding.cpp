// Arbitrary bytes as a compressed response body: each decoder of the compressor (deflate, gzip,
// br, zstd) either decodes them or raises one of its own exceptions, never writes more than its
// limit, and never crashes or hangs.
//
// Input: one byte choosing the coding (its low two bits), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Protocols/IdCompressorZLib.h"
#include "System/IdStreams.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int coding = data[0] & 3;
  TStringStream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  TMemoryStream out;
  TIdCompressorZLib compressor;
  constexpr int64_t kLimit = 4 << 20;
  compressor.SetMaxDecompressedSize(kLimit);
  try {
    switch (coding) {
      case 0: compressor.DecodeDeflate(in, out); break;
      case 1: compressor.DecodeGZip(in, out); break;
      case 2: compressor.DecodeBrotli(in, out); break;
      default: compressor.DecodeZstd(in, out); break;
    }
  } catch (const EIdCompressorError&) {
    // Refused input: the expected outcome for most of it.
  }
  if (out.Size() > kLimit) std::abort();
  return 0;
}
