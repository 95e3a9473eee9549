#pragma once

// The decoder the HTTP client calls for response bodies sent with a "Content-Encoding" of
// "deflate", "gzip", "br" or "zstd". The client reads such a body whole into a memory stream, rewinds it and hands it here
// with the caller's body target; the decoder writes the decoded bytes into the target.
//
// This class is the hook only: it decodes nothing itself. Attach a descendant that does (the
// zlib-backed TIdCompressorZLib of Protocols/IdCompressorZLib.h) to the client's `Compressor`.
// The client does not own the compressor; it asks for a removal notice and drops its reference
// when the compressor is destroyed.

#include <string>

#include "Core/IdBaseComponent.h"
#include "System/IdExport.h"
#include "System/IdStreams.h"

namespace quill {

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
};

}  // namespace quill
