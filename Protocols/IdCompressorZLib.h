#pragma once

// TIdCompressorZLib: the decoder for the HTTP client's `Compressor` hook: deflate and gzip through
// zlib, and br and zstd through libbrotli and libzstd.
//
//   TIdHTTP http;
//   TIdCompressorZLib compressor;
//   http.SetCompressor(&compressor);   // requests now offer "zstd, br, deflate, gzip, identity"
//
// Decoding streams: input is read and output written in blocks of kBlockSize bytes, so the
// decoder itself holds about 300 KiB whatever the sizes; only the output stream keeps the result.
// MakeDecoder gives the client a stream per coding that decodes a body as it arrives.
//
// "deflate" is accepted in both forms met in the wild: the zlib format that the HTTP standard
// names (RFC 1950) and the bare deflate data (RFC 1951) that some servers send instead. "gzip"
// accepts several members one after another (as gunzip does) and ignores zero bytes after the
// last member. Any other data after the end of the compressed stream, a stream that ends before
// its end marker, and data that does not decode all raise EIdCompressedDataError.
//
// Decompression bombs: a few kilobytes of compressed input can expand to gigabytes. The decoder
// refuses to produce more than MaxDecompressedSize bytes per call and raises
// EIdDecompressedSizeExceeded instead; the bytes decoded before the refusal stay written (at most
// the limit).

#include <cstdint>
#include <string>

#include "Protocols/IdZLibCompressorBase.h"
#include "System/IdException.h"
#include "System/IdExport.h"

namespace quill {

// The parent of the decoder's failures.
QUILL_ID_EXCEPTION(EIdCompressorError, EIdException, "")
// Input that is not valid compressed data of the expected kind, or that ends early. The message
// is kTruncated, kTrailingData, or kMessageFormat with zlib's description of the fault.
class QUILL_EXPORT EIdCompressedDataError : public EIdCompressorError {
 public:
  static constexpr std::string_view kDefaultMessage = "";
  static constexpr std::string_view kMessageFormat = "Compressed data is corrupt (%s).";
  static constexpr std::string_view kTruncated = "Compressed data ends before the end of its stream.";
  static constexpr std::string_view kTrailingData =
      "Compressed data is followed by unexpected data after the end of its stream.";
  EIdCompressedDataError() : EIdCompressorError(std::string()) {}
  explicit EIdCompressedDataError(std::string message) : EIdCompressorError(std::move(message)) {}
  QUILL_ID_EXCEPTION_MEMBERS(EIdCompressedDataError)
};
// The decoded data would exceed MaxDecompressedSize; the message names the limit.
QUILL_ID_EXCEPTION_FORMAT(EIdDecompressedSizeExceeded, EIdCompressorError,
                          "Decompressed data exceeds the limit of %d bytes.")

class QUILL_EXPORT TIdCompressorZLib : public TIdZLibCompressorBase {
 public:
  // 1 GiB: far above any page or document, and well below what exhausts a desktop's memory when
  // the output is an in-memory stream.
  static constexpr int64_t kDefaultMaxDecompressedSize = int64_t{1} << 30;
  // A limit below 0 means no limit.
  static constexpr int64_t kNoLimit = -1;
  static constexpr int64_t kBlockSize = 128 * 1024;

  TIdCompressorZLib() { Initialize(); }
  explicit TIdCompressorZLib(TComponent* AOwner) : TIdZLibCompressorBase(AOwner) { Initialize(); }

  std::string ClassName() const override { return "TIdCompressorZLib"; }

  // Both read `AInStream` from its position to its end and write at `AOutStream`'s position.
  // Empty input gives empty output. Throw EIdCompressedDataError for bad or truncated input,
  // EIdDecompressedSizeExceeded beyond the limit, EIdCompressorError when zlib cannot start (no
  // memory), and the streams' own exceptions. On a failure the bytes decoded so far stay written
  // and both positions are wherever the work stopped.
  void DecodeDeflate(TStream& AInStream, TStream& AOutStream) override;
  void DecodeGZip(TStream& AInStream, TStream& AOutStream) override;
  // "br" and "zstd" under the same rules (Protocols/IdCompressorCodings.h).
  void DecodeBrotli(TStream& AInStream, TStream& AOutStream) override;
  void DecodeZstd(TStream& AInStream, TStream& AOutStream) override;
  std::string AcceptedEncodings() const override { return "zstd, br, deflate, gzip"; }
  // Streams that decode each of the four codings as the bytes come, under the same rules and
  // limit (per stream); nullptr for any other coding.
  std::unique_ptr<TIdDecodingStream> MakeDecoder(std::string_view ACoding, TStream& ATarget) override;

  // Most bytes one decode may write; kNoLimit (or any negative value) for none, 0 for only empty
  // output.
  int64_t MaxDecompressedSize() const { return maxDecompressedSize_; }
  void SetMaxDecompressedSize(int64_t value) { maxDecompressedSize_ = value; }

 private:
  void Initialize();

  int64_t maxDecompressedSize_ = kDefaultMaxDecompressedSize;
};

}  // namespace quill
