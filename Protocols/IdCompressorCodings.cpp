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

// Decodes brotli data as it is written.
class TBrotliDecoder final : public TIdDecodingStream {
 public:
  TBrotliDecoder(TStream& out, int64_t limit, int64_t blockSize)
      : sink_(out, limit), output_(static_cast<std::size_t>(blockSize)) {}

  void Finish() override {
    // Empty input gives empty output; one brotli stream is the whole body.
    if (state_ && !ended_) RaiseTruncated();
  }

 protected:
  void Decode(const uint8_t* AData, int64_t ACount) override {
    if (ended_) RaiseTrailing();
    if (!state_) {
      state_.reset(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
      if (!state_) EIdCompressorError::RaiseWith("Not enough memory to decompress data.");
    }
    std::size_t availableIn = static_cast<std::size_t>(ACount);
    const uint8_t* nextIn = AData;
    for (;;) {
      std::size_t availableOut = output_.size();
      uint8_t* nextOut = output_.data();
      const BrotliDecoderResult result = BrotliDecoderDecompressStream(
          state_.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
      sink_.Write(output_.data(), static_cast<int64_t>(output_.size() - availableOut));
      switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          ended_ = true;
          if (availableIn > 0) RaiseTrailing();
          return;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
          RaiseCorrupt(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_.get())));
      }
    }
  }

 private:
  TLimitedOutput sink_;
  std::vector<uint8_t> output_;
  std::unique_ptr<BrotliDecoderState, TBrotliFree> state_;
  bool ended_ = false;
};

// Decodes zstd data as it is written: several frames one after another, skippable frames passed
// over.
class TZstdDecoder final : public TIdDecodingStream {
 public:
  TZstdDecoder(TStream& out, int64_t limit, int64_t blockSize)
      : sink_(out, limit), output_(static_cast<std::size_t>(blockSize)) {}

  void Finish() override {
    if (stream_ && pending_ != 0) RaiseTruncated();
  }

 protected:
  void Decode(const uint8_t* AData, int64_t ACount) override {
    if (!stream_) {
      stream_.reset(ZSTD_createDStream());
      if (!stream_) EIdCompressorError::RaiseWith("Not enough memory to decompress data.");
      ZSTD_DCtx_setParameter(stream_.get(), ZSTD_d_windowLogMax, kZstdWindowLog);
    }
    ZSTD_inBuffer source{AData, static_cast<std::size_t>(ACount), 0};
    for (;;) {
      ZSTD_outBuffer target{output_.data(), output_.size(), 0};
      const bool atFrameBoundary = pending_ == 0;
      const std::size_t consumedBefore = source.pos;
      const std::size_t result = ZSTD_decompressStream(stream_.get(), &target, &source);
      if (ZSTD_isError(result)) {
        // Bytes after a whole frame that do not start another one: not part of the body.
        if (atFrameBoundary && ZSTD_getErrorCode(result) == ZSTD_error_prefix_unknown) {
          RaiseTrailing();
        }
        RaiseCorrupt(ZSTD_getErrorName(result));
      }
      // A call that took nothing and gave nothing (the flush after a frame that ended exactly at
      // the end of an output block) answers for a next frame that may never come: the state
      // stays what the last real step left.
      if (target.pos != 0 || source.pos != consumedBefore) pending_ = result;
      sink_.Write(output_.data(), static_cast<int64_t>(target.pos));
      // A full output block may leave more inside the decoder: let it flush before going on.
      if (target.pos == target.size || source.pos < source.size) continue;
      return;
    }
  }

 private:
  TLimitedOutput sink_;
  std::vector<uint8_t> output_;
  std::unique_ptr<ZSTD_DStream, TZstdFree> stream_;
  // 0 after a frame's last byte was decoded and flushed; above 0 while a frame is still open.
  std::size_t pending_ = 1;
};

void DecodeWhole(TStream& in, TIdDecodingStream& decoder, int64_t blockSize) {
  std::vector<uint8_t> block(static_cast<std::size_t>(blockSize));
  for (;;) {
    const int64_t n = in.Read(block.data(), blockSize);
    if (n <= 0) break;
    decoder.WriteBuffer(block.data(), n);
  }
  decoder.Finish();
}

}  // namespace

std::unique_ptr<TIdDecodingStream> MakeBrotliDecoder(TStream& out, int64_t limit, int64_t blockSize) {
  return std::make_unique<TBrotliDecoder>(out, limit, blockSize);
}

std::unique_ptr<TIdDecodingStream> MakeZstdDecoder(TStream& out, int64_t limit, int64_t blockSize) {
  return std::make_unique<TZstdDecoder>(out, limit, blockSize);
}

void DecodeBrotliStream(TStream& in, TStream& out, int64_t limit, int64_t blockSize) {
  TBrotliDecoder decoder(out, limit, blockSize);
  DecodeWhole(in, decoder, blockSize);
}

void DecodeZstdStream(TStream& in, TStream& out, int64_t limit, int64_t blockSize) {
  TZstdDecoder decoder(out, limit, blockSize);
  DecodeWhole(in, decoder, blockSize);
}

}  // namespace quill
