#include "Protocols/IdCompressorZLib.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "Protocols/IdCompressorCodings.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// zlib's windowBits: the largest window, with the zlib wrapper, with none, or with the gzip one.
constexpr int kZLibWindow = MAX_WBITS;
constexpr int kRawWindow = -MAX_WBITS;
constexpr int kGZipWindow = MAX_WBITS + 16;

constexpr uInt kBlock = static_cast<uInt>(TIdCompressorZLib::kBlockSize);

// RFC 1950 header: compression method 8, a window of at most 32 KiB, and the two bytes as a
// big-endian number divisible by 31. Bare deflate data passes this test only when a stored block
// sets padding bits that encoders leave at zero, and the decoder falls back to bare deflate when
// the wrapped reading fails before any output.
bool LooksLikeZLibHeader(const uint8_t* data, size_t size) {
  if (size < 2) return false;
  return (data[0] & 0x0F) == Z_DEFLATED && (data[0] >> 4) <= 7 &&
         ((static_cast<unsigned>(data[0]) << 8) | data[1]) % 31 == 0;
}

[[noreturn]] void RaiseCorrupt(const z_stream& stream, const char* fallback) {
  const char* reason = stream.msg != nullptr ? stream.msg : fallback;
  EIdCompressedDataError::RaiseWith(
      FormatEnglish(EIdCompressedDataError::kMessageFormat, std::string(reason)));
}

// One zlib inflate state, ended on every path.
class TInflateState {
 public:
  explicit TInflateState(int windowBits) {
    std::memset(&stream_, 0, sizeof stream_);
    int rc = inflateInit2(&stream_, windowBits);
    if (rc == Z_MEM_ERROR) EIdCompressorError::RaiseWith("Not enough memory to decompress data.");
    if (rc != Z_OK) {
      EIdCompressorError::RaiseWith(FormatEnglish("The zlib decoder cannot start (error %d).", rc));
    }
  }
  ~TInflateState() { inflateEnd(&stream_); }
  TInflateState(const TInflateState&) = delete;
  TInflateState& operator=(const TInflateState&) = delete;

  z_stream& Stream() { return stream_; }

 private:
  z_stream stream_;
};

enum class TFormat : uint8_t { Deflate, GZip };

// One decode call: the input and output blocks and the count written against the limit.
class TDecodeRun {
 public:
  TDecodeRun(TStream& in, TStream& out, int64_t limit)
      : in_(in), out_(out), limit_(limit), input_(kBlock), output_(kBlock) {}

  void Run(TFormat format) {
    const int64_t start = in_.Position();
    if (!Refill()) return;  // nothing to decode: empty output
    int window = kGZipWindow;
    if (format == TFormat::Deflate) {
      window = LooksLikeZLibHeader(input_.data(), inputSize_) ? kZLibWindow : kRawWindow;
    }
    if (Inflate(window, format)) return;
    // The wrapped reading failed before producing anything: read the same bytes as bare deflate.
    in_.SetPosition(start);
    if (!Refill()) return;
    Inflate(kRawWindow, format);
  }

 private:
  // Reads the next input block; false at the end of the input.
  bool Refill() {
    int64_t n = in_.Read(input_.data(), kBlock);
    inputSize_ = n > 0 ? static_cast<uInt>(n) : 0;
    inputAt_ = 0;
    return inputSize_ > 0;
  }

  void Emit(int64_t count) {
    if (count <= 0) return;
    if (limit_ >= 0 && count > limit_ - written_) {
      // Keep exactly the bytes up to the limit, so that what stays written does not depend on
      // where the blocks happened to end.
      out_.WriteBuffer(output_.data(), limit_ - written_);
      written_ = limit_;
      EIdDecompressedSizeExceeded::RaiseWith(
          FormatEnglish(EIdDecompressedSizeExceeded::kMessageFormat, limit_));
    }
    out_.WriteBuffer(output_.data(), count);
    written_ += count;
  }

  // Decodes from the current input block to the end of the input with one window setting.
  // Returns false (having written nothing) when a wrapped deflate reading should be retried as
  // bare deflate; raises for every other failure.
  bool Inflate(int window, TFormat format) {
    TInflateState state(window);
    z_stream& z = state.Stream();
    z.next_in = input_.data() + inputAt_;
    z.avail_in = inputSize_ - inputAt_;
    bool inputEnded = false;
    for (;;) {
      if (z.avail_in == 0 && !inputEnded) {
        if (Refill()) {
          z.next_in = input_.data();
          z.avail_in = inputSize_;
        } else {
          inputEnded = true;
        }
      }
      z.next_out = output_.data();
      z.avail_out = kBlock;
      int rc = inflate(&z, Z_NO_FLUSH);
      Emit(static_cast<int64_t>(kBlock - z.avail_out));
      switch (rc) {
        case Z_OK:
          break;
        case Z_BUF_ERROR:
          // No progress was possible: zlib needs more input than there is.
          if (inputEnded) EIdCompressedDataError::RaiseWith(std::string(EIdCompressedDataError::kTruncated));
          break;
        case Z_STREAM_END: {
          inputAt_ = inputSize_ - z.avail_in;
          if (format == TFormat::GZip) {
            // gunzip's rules: another member may follow at once; zero bytes after the last one
            // are padding.
            bool padded = false;
            for (;;) {
              if (inputAt_ == inputSize_ && !Refill()) return true;
              if (input_[inputAt_] != 0) break;
              padded = true;
              ++inputAt_;
            }
            if (padded) EIdCompressedDataError::RaiseWith(std::string(EIdCompressedDataError::kTrailingData));
            inflateReset(&z);
            z.next_in = input_.data() + inputAt_;
            z.avail_in = inputSize_ - inputAt_;
            break;
          }
          if (inputAt_ < inputSize_ || Refill()) {
            EIdCompressedDataError::RaiseWith(std::string(EIdCompressedDataError::kTrailingData));
          }
          return true;
        }
        case Z_NEED_DICT:
          if (window == kZLibWindow && written_ == 0) return false;
          RaiseCorrupt(z, "a preset dictionary is required");
        case Z_DATA_ERROR:
          if (window == kZLibWindow && written_ == 0) return false;
          RaiseCorrupt(z, "invalid data");
        case Z_MEM_ERROR:
          EIdCompressorError::RaiseWith("Not enough memory to decompress data.");
        default:
          RaiseCorrupt(z, "unexpected decoder state");
      }
    }
  }

  TStream& in_;
  TStream& out_;
  const int64_t limit_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  uInt inputSize_ = 0;  // bytes of input_ holding data
  uInt inputAt_ = 0;    // first byte of input_ not yet given to zlib (outside Inflate's loop)
  int64_t written_ = 0;
};

}  // namespace

void TIdCompressorZLib::Initialize() { maxDecompressedSize_ = kDefaultMaxDecompressedSize; }

void TIdCompressorZLib::DecodeDeflate(TStream& AInStream, TStream& AOutStream) {
  TDecodeRun(AInStream, AOutStream, maxDecompressedSize_).Run(TFormat::Deflate);
}

void TIdCompressorZLib::DecodeGZip(TStream& AInStream, TStream& AOutStream) {
  TDecodeRun(AInStream, AOutStream, maxDecompressedSize_).Run(TFormat::GZip);
}

void TIdCompressorZLib::DecodeBrotli(TStream& AInStream, TStream& AOutStream) {
  DecodeBrotliStream(AInStream, AOutStream, maxDecompressedSize_, kBlockSize);
}

void TIdCompressorZLib::DecodeZstd(TStream& AInStream, TStream& AOutStream) {
  DecodeZstdStream(AInStream, AOutStream, maxDecompressedSize_, kBlockSize);
}

}  // namespace quill
