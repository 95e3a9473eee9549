#include "Protocols/IdCompressorZLib.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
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

// The most coded bytes a zlib-wrapped "deflate" body may take before its first output while it can
// still be read again as bare deflate; past it a failure is final.
constexpr std::size_t kMaxRetainedForFallback = 1024 * 1024;

// Decodes deflate or gzip data as it is written, into a target within a limit.
class TZLibDecoder final : public TIdDecodingStream {
 public:
  TZLibDecoder(TFormat format, TStream& out, int64_t limit)
      : format_(format), out_(out), limit_(limit), output_(kBlock) {}

  void Finish() override {
    if (!state_) {
      if (head_.empty()) return;  // nothing to decode: empty output
      Start();
      std::string head = std::move(head_);
      Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size(), true);
    }
    if (!ended_) EIdCompressedDataError::RaiseWith(std::string(EIdCompressedDataError::kTruncated));
  }

 protected:
  void Decode(const uint8_t* AData, int64_t ACount) override {
    const auto count = static_cast<std::size_t>(ACount);
    if (!state_) {
      // The form of "deflate" data is told by its first two bytes.
      head_.append(reinterpret_cast<const char*>(AData), count);
      if (format_ == TFormat::Deflate && head_.size() < 2) return;
      Start();
      std::string head = std::move(head_);
      Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size(), true);
      return;
    }
    Feed(AData, count, true);
  }

 private:
  void Start() {
    window_ = kGZipWindow;
    if (format_ == TFormat::Deflate) {
      window_ = LooksLikeZLibHeader(reinterpret_cast<const uint8_t*>(head_.data()), head_.size())
                    ? kZLibWindow
                    : kRawWindow;
    }
    state_ = std::make_unique<TInflateState>(window_);
    retaining_ = window_ == kZLibWindow;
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
    if (retaining_) {
      retaining_ = false;
      std::string().swap(retained_);
    }
  }

  // Reads the data of a zlib-wrapped "deflate" body again as bare deflate: some servers send the
  // bare form under the name, and the wrapped reading of it fails before any output.
  void FallBackToRawDeflate() {
    std::string data = std::move(retained_);
    retaining_ = false;
    window_ = kRawWindow;
    ended_ = false;
    state_ = std::make_unique<TInflateState>(window_);
    Feed(reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
  }

  void Feed(const uint8_t* data, std::size_t size, bool retain) {
    if (retain && retaining_) {
      if (retained_.size() + size > kMaxRetainedForFallback) {
        retaining_ = false;
        std::string().swap(retained_);
      } else {
        retained_.append(reinterpret_cast<const char*>(data), size);
      }
    }
    while (size > 0) {
      if (ended_) {
        // gunzip's rules: another member may follow at once; zero bytes after the last one are
        // padding. After a "deflate" stream nothing may follow.
        if (format_ != TFormat::GZip) {
          EIdCompressedDataError::RaiseWith(std::string(EIdCompressedDataError::kTrailingData));
        }
        while (size > 0 && *data == 0) {
          padded_ = true;
          ++data;
          --size;
        }
        if (size == 0) return;
        if (padded_) EIdCompressedDataError::RaiseWith(std::string(EIdCompressedDataError::kTrailingData));
        inflateReset(&state_->Stream());
        ended_ = false;
      }
      z_stream& z = state_->Stream();
      z.next_in = const_cast<Bytef*>(data);
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(size, kBlock));
      const uInt given = z.avail_in;
      for (;;) {
        z.next_out = output_.data();
        z.avail_out = kBlock;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const bool full = z.avail_out == 0;
        Emit(static_cast<int64_t>(kBlock - z.avail_out));
        if (rc == Z_STREAM_END) {
          ended_ = true;
          break;
        }
        if (rc == Z_OK || rc == Z_BUF_ERROR) {
          // Z_BUF_ERROR: no progress was possible; zlib needs more input than it was given.
          if (z.avail_in == 0 && !full) break;
          if (rc == Z_BUF_ERROR && !full) break;
          continue;
        }
        if ((rc == Z_NEED_DICT || rc == Z_DATA_ERROR) && retaining_ && written_ == 0) {
          FallBackToRawDeflate();
          return;
        }
        if (rc == Z_NEED_DICT) RaiseCorrupt(z, "a preset dictionary is required");
        if (rc == Z_DATA_ERROR) RaiseCorrupt(z, "invalid data");
        if (rc == Z_MEM_ERROR) EIdCompressorError::RaiseWith("Not enough memory to decompress data.");
        RaiseCorrupt(z, "unexpected decoder state");
      }
      const std::size_t used = given - z.avail_in;
      data += used;
      size -= used;
    }
  }

  const TFormat format_;
  TStream& out_;
  const int64_t limit_;
  std::vector<uint8_t> output_;
  std::unique_ptr<TInflateState> state_;  // made once the form of the data is known
  int window_ = kGZipWindow;
  std::string head_;       // bytes before the decoder started
  std::string retained_;   // the coded bytes so far, while a fall-back to bare deflate is possible
  bool retaining_ = false;
  bool ended_ = false;     // the (last) stream or member has ended
  bool padded_ = false;    // zero bytes followed the last gzip member
  int64_t written_ = 0;
};

// Reads `in` to its end into `decoder`, then finishes it.
void DecodeWhole(TStream& in, TIdDecodingStream& decoder) {
  std::vector<uint8_t> block(kBlock);
  for (;;) {
    const int64_t n = in.Read(block.data(), kBlock);
    if (n <= 0) break;
    decoder.WriteBuffer(block.data(), n);
  }
  decoder.Finish();
}

}  // namespace

void TIdCompressorZLib::Initialize() { maxDecompressedSize_ = kDefaultMaxDecompressedSize; }

void TIdCompressorZLib::DecodeDeflate(TStream& AInStream, TStream& AOutStream) {
  TZLibDecoder decoder(TFormat::Deflate, AOutStream, maxDecompressedSize_);
  DecodeWhole(AInStream, decoder);
}

void TIdCompressorZLib::DecodeGZip(TStream& AInStream, TStream& AOutStream) {
  TZLibDecoder decoder(TFormat::GZip, AOutStream, maxDecompressedSize_);
  DecodeWhole(AInStream, decoder);
}

void TIdCompressorZLib::DecodeBrotli(TStream& AInStream, TStream& AOutStream) {
  const std::unique_ptr<TIdDecodingStream> decoder =
      MakeBrotliDecoder(AOutStream, maxDecompressedSize_, kBlockSize);
  DecodeWhole(AInStream, *decoder);
}

void TIdCompressorZLib::DecodeZstd(TStream& AInStream, TStream& AOutStream) {
  const std::unique_ptr<TIdDecodingStream> decoder =
      MakeZstdDecoder(AOutStream, maxDecompressedSize_, kBlockSize);
  DecodeWhole(AInStream, *decoder);
}

std::unique_ptr<TIdDecodingStream> TIdCompressorZLib::MakeDecoder(std::string_view ACoding,
                                                                  TStream& ATarget) {
  const std::string coding = CanonicalCoding(ACoding);
  if (coding == "deflate") {
    return std::make_unique<TZLibDecoder>(TFormat::Deflate, ATarget, maxDecompressedSize_);
  }
  if (coding == "gzip") {
    return std::make_unique<TZLibDecoder>(TFormat::GZip, ATarget, maxDecompressedSize_);
  }
  if (coding == "br") return MakeBrotliDecoder(ATarget, maxDecompressedSize_, kBlockSize);
  if (coding == "zstd") return MakeZstdDecoder(ATarget, maxDecompressedSize_, kBlockSize);
  return nullptr;
}

}  // namespace quill
