#include "Protocols/IdCompressorCodings.h"

#include <brotli/decode.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdCompressorZLib.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// The output side of one decode: writes what the decoder produced, within the limit.
class TLimitedOutput {
 public:
  TLimitedOutput(TStream& out, int64_t limit) : out_(out), limit_(limit) {}

  void Write(const uint8_t* data, int64_t count) {
    if (count <= 0) return;
    if (limit_ >= 0 && count > limit_ - written_) {
      out_.WriteBuffer(data, limit_ - written_);
      written_ = limit_;
      EIdDecompressedSizeExceeded::RaiseWith(
          FormatEnglish(EIdDecompressedSizeExceeded::kMessageFormat, limit_));
    }
    out_.WriteBuffer(data, count);
    written_ += count;
  }

 private:
  TStream& out_;
  const int64_t limit_;
  int64_t written_ = 0;
};

[[noreturn]] void RaiseCorrupt(const std::string& reason) {
  EIdCompressedDataError::RaiseWith(FormatEnglish(EIdCompressedDataError::kMessageFormat, reason));
}

[[noreturn]] void RaiseTruncated() {
  EIdCompressedDataError::RaiseWith(std::string(EIdCompressedDataError::kTruncated));
}

[[noreturn]] void RaiseTrailing() {
  EIdCompressedDataError::RaiseWith(std::string(EIdCompressedDataError::kTrailingData));
}

struct TBrotliFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
struct TZstdFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// 2^23 bytes: the window RFC 8878 section 3.1.1.1.2 advises decoders to support at least, and
// what HTTP's "zstd" coding (RFC 9659) limits senders to.
constexpr int kZstdWindowLog = 23;

}  // namespace

void DecodeBrotliStream(TStream& in, TStream& out, int64_t limit, int64_t blockSize) {
  const auto block = static_cast<std::size_t>(blockSize);
  std::vector<uint8_t> input(block);
  std::vector<uint8_t> output(block);
  TLimitedOutput sink(out, limit);

  int64_t n = in.Read(input.data(), static_cast<int64_t>(block));
  if (n <= 0) return;
  std::unique_ptr<BrotliDecoderState, TBrotliFree> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) EIdCompressorError::RaiseWith("Not enough memory to decompress data.");

  std::size_t availableIn = static_cast<std::size_t>(n);
  const uint8_t* nextIn = input.data();
  bool inputEnded = false;
  for (;;) {
    std::size_t availableOut = block;
    uint8_t* nextOut = output.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    sink.Write(output.data(), static_cast<int64_t>(block - availableOut));
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // One brotli stream is the whole body.
        if (availableIn > 0) RaiseTrailing();
        {
          uint8_t probe = 0;
          if (in.Read(&probe, 1) > 0) RaiseTrailing();
        }
        return;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (inputEnded) RaiseTruncated();
        n = in.Read(input.data(), static_cast<int64_t>(block));
        if (n <= 0) {
          inputEnded = true;
          RaiseTruncated();
        }
        availableIn = static_cast<std::size_t>(n);
        nextIn = input.data();
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        RaiseCorrupt(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

void DecodeZstdStream(TStream& in, TStream& out, int64_t limit, int64_t blockSize) {
  const auto block = static_cast<std::size_t>(blockSize);
  std::vector<uint8_t> input(block);
  std::vector<uint8_t> output(block);
  TLimitedOutput sink(out, limit);

  int64_t n = in.Read(input.data(), static_cast<int64_t>(block));
  if (n <= 0) return;
  std::unique_ptr<ZSTD_DStream, TZstdFree> stream(ZSTD_createDStream());
  if (!stream) EIdCompressorError::RaiseWith("Not enough memory to decompress data.");
  ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, kZstdWindowLog);

  ZSTD_inBuffer source{input.data(), static_cast<std::size_t>(n), 0};
  // 0 after a frame's last byte was decoded and flushed; above 0 while a frame is still open.
  std::size_t pending = 1;
  for (;;) {
    ZSTD_outBuffer target{output.data(), block, 0};
    const bool atFrameBoundary = pending == 0;
    const std::size_t consumedBefore = source.pos;
    const std::size_t result = ZSTD_decompressStream(stream.get(), &target, &source);
    if (ZSTD_isError(result)) {
      // Bytes after a whole frame that do not start another one: not part of the body.
      if (atFrameBoundary && ZSTD_getErrorCode(result) == ZSTD_error_prefix_unknown) RaiseTrailing();
      RaiseCorrupt(ZSTD_getErrorName(result));
    }
    // A call that took nothing and gave nothing (the flush after a frame that ended exactly at
    // the end of an output block) answers for a next frame that may never come: the state stays
    // what the last real step left.
    if (target.pos != 0 || source.pos != consumedBefore) pending = result;
    sink.Write(output.data(), static_cast<int64_t>(target.pos));
    // A full output block may leave more inside the decoder: let it flush before reading on.
    if (target.pos == target.size || source.pos < source.size) continue;
    n = in.Read(input.data(), static_cast<int64_t>(block));
    if (n <= 0) {
      if (pending != 0) RaiseTruncated();
      return;
    }
    source = ZSTD_inBuffer{input.data(), static_cast<std::size_t>(n), 0};
  }
}

}  // namespace quill
