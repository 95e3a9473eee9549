#pragma once

// The decoder the HTTP client calls for response bodies sent with a "Content-Encoding" (or a
// transfer coding beside "chunked") of "deflate", "gzip", "br" or "zstd".
//
// The client asks MakeDecoder for one decoding stream per coding, in the order that undoes them
// (the last coding applied first), each writing into the next and the last into the caller's body
// target; it writes the body into the first as it arrives and calls Finish on each in turn once
// the body has ended. So a compressed body is never held whole, and a decoder's output limit
// bounds what a body can cost whatever its framing.
//
// This class is the hook only: it decodes nothing itself. Attach a descendant that does (the
// zlib-backed TIdCompressorZLib of Protocols/IdCompressorZLib.h) to the client's `Compressor`.
// A descendant that implements only the whole-stream operations (DecodeDeflate ...) still works:
// the base's MakeDecoder then gathers the coded body in memory and decodes it at Finish.
// The client does not own the compressor; it asks for a removal notice and drops its reference
// when the compressor is destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Core/IdBaseComponent.h"
#include "System/IdExport.h"
#include "System/IdStreams.h"

namespace quill {

// A write-only stream that decodes what is written into it and writes the decoded bytes into its
// target (at the target's position) as they come. Its position and size are the count of coded
// bytes written; it cannot be read, moved or sized (EStreamError), so a reader that sizes its
// destination ahead of a known length leaves it alone.
//
// Write raises the decoder's failures (corrupt data, data after the end of the coded stream, the
// output limit) and the target's; the bytes decoded before a failure stay written. Finish raises
// when the coded data ended before the end of its stream; no byte may be written after it.
class QUILL_EXPORT TIdDecodingStream : public TStream {
 public:
  TIdDecodingStream() = default;
  ~TIdDecodingStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) final;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return written_; }
  void SetSize(int64_t size) override;

  // The coded data is complete: raises EIdCompressedDataError (Protocols/IdCompressorZLib.h) when
  // it ended early; empty data decodes to nothing.
  virtual void Finish() = 0;

 protected:
  // Decodes ACount bytes (ACount > 0).
  virtual void Decode(const uint8_t* AData, int64_t ACount) = 0;

 private:
  int64_t written_ = 0;
};

class QUILL_EXPORT TIdZLibCompressorBase : public TIdBaseComponent {
 public:
  TIdZLibCompressorBase() = default;
  explicit TIdZLibCompressorBase(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

  std::string ClassName() const override { return "TIdZLibCompressorBase"; }

  // Decode the "deflate" body read from `AInStream` (from its position to its end) and write the
  // result into `AOutStream` at its position. A failure (corrupt or truncated input, a limit of
  // the decoder, a failing stream) is raised as an exception of the EIdException family or of
  // the streams; the bytes decoded before it stay written in `AOutStream`.
  virtual void DecodeDeflate(TStream& AInStream, TStream& AOutStream) = 0;
  // The same for a "gzip" body.
  virtual void DecodeGZip(TStream& AInStream, TStream& AOutStream) = 0;
  // The same for "br" and "zstd" bodies. A decoder that does not know them leaves them out of
  // AcceptedEncodings; the base raises EIdException for both.
  virtual void DecodeBrotli(TStream& AInStream, TStream& AOutStream);
  virtual void DecodeZstd(TStream& AInStream, TStream& AOutStream);
  // The codings this decoder takes, for the client's "Accept-Encoding" (the base: "deflate, gzip").
  virtual std::string AcceptedEncodings() const { return "deflate, gzip"; }

  // A stream that undoes the coding ACoding into ATarget (not owned; it must outlive the
  // stream), or nullptr when this decoder cannot undo it. Coding names ignore case, and "x-gzip"
  // and "x-deflate" are the old names of "gzip" and "deflate" (RFC 9110 section 8.4.1.3). The
  // base takes the codings of AcceptedEncodings: it gathers the coded bytes in memory and hands
  // them to the matching Decode operation at Finish.
  virtual std::unique_ptr<TIdDecodingStream> MakeDecoder(std::string_view ACoding, TStream& ATarget);

  // The coding's name as the decoder knows it ("deflate", "gzip", "br", "zstd"), or "" for a name
  // it does not know.
  static std::string CanonicalCoding(std::string_view ACoding);
};

}  // namespace quill
