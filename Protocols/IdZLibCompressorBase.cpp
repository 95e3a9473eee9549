/*
 * Lets a decoder that only has whole-stream operations take a body piece by piece. MakeDecoder
 * reduces a coding name to its canonical form, checks it against AcceptedEncodings and returns a
 * stream bound to the matching Decode operation. That stream collects the coded bytes in memory
 * until Finish runs the operation on them. The base stream counts the coded bytes and refuses
 * reading, resizing and real moves.
 */
#include "Protocols/IdZLibCompressorBase.h"

#include "System/IdException.h"
#include "System/IdGlobal.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// Gathers the coded body and decodes it whole at Finish, for a decoder that only has the
// whole-stream operations.
class TGatheringDecoder final : public TIdDecodingStream {
 public:
  using TDecode = void (TIdZLibCompressorBase::*)(TStream&, TStream&);

  TGatheringDecoder(TIdZLibCompressorBase& compressor, TDecode decode, TStream& target)
      : compressor_(compressor), decode_(decode), target_(target) {}

  void Finish() override {
    // Writing left the position at the end, and the operation reads from the position onwards, so
    // without the rewind it would find no data.
    coded_.SetPosition(0);
    (compressor_.*decode_)(coded_, target_);
    coded_.Clear();
  }

 protected:
  void Decode(const uint8_t* AData, int64_t ACount) override { coded_.WriteBuffer(AData, ACount); }

 private:
  TIdZLibCompressorBase& compressor_;
  TDecode decode_;
  TStream& target_;
  TMemoryStream coded_;
};

// Whether the comma-separated list names `token` (ignoring case, blanks trimmed).
bool ListsToken(std::string_view list, std::string_view token) {
  for (;;) {
    const size_t comma = list.find(',');
    // Without a comma the count is npos and substr takes the whole rest. "deflate, gzip" is tried
    // as "deflate", then as " gzip", which Trim reduces to "gzip".
    if (SameText(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// TIdDecodingStream

TIdDecodingStream::~TIdDecodingStream() = default;

int64_t TIdDecodingStream::Read(void* /*buffer*/, int64_t /*count*/) {
  throw EStreamError("A decoding stream cannot be read");
}

int64_t TIdDecodingStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  Decode(static_cast<const uint8_t*>(buffer), count);
  // Counted only once Decode has returned, so a chunk that throws leaves the position where it
  // was.
  written_ += count;
  return count;
}

int64_t TIdDecodingStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Only a seek that ends where the stream already stands passes. After 10 bytes, offset 0 from
  // the current position or the end and offset 10 from the beginning all return 10.
  const bool stays = (origin == soCurrent || origin == soEnd) ? offset == 0 : offset == written_;
  if (!stays) throw EStreamError("A decoding stream cannot be moved");
  return written_;
}

void TIdDecodingStream::SetSize(int64_t /*size*/) {
  throw EStreamError("Stream size cannot be changed");
}

// -----------------------------------------------------------------------------------------------
// TIdZLibCompressorBase

void TIdZLibCompressorBase::DecodeBrotli(TStream& AInStream, TStream& AOutStream) {
  (void)AInStream;
  (void)AOutStream;
  EIdException::RaiseWith("This decoder does not decode \"br\" content.");
}

void TIdZLibCompressorBase::DecodeZstd(TStream& AInStream, TStream& AOutStream) {
  (void)AInStream;
  (void)AOutStream;
  EIdException::RaiseWith("This decoder does not decode \"zstd\" content.");
}

std::string TIdZLibCompressorBase::CanonicalCoding(std::string_view ACoding) {
  const std::string coding = Trim(ACoding);
  if (SameText(coding, "deflate") || SameText(coding, "x-deflate")) return "deflate";
  if (SameText(coding, "gzip") || SameText(coding, "x-gzip")) return "gzip";
  if (SameText(coding, "br")) return "br";
  if (SameText(coding, "zstd")) return "zstd";
  return std::string();
}

std::unique_ptr<TIdDecodingStream> TIdZLibCompressorBase::MakeDecoder(std::string_view ACoding,
                                                                      TStream& ATarget) {
  const std::string coding = CanonicalCoding(ACoding);
  // The empty name is refused first, because an empty list of accepted codings would match it.
  if (coding.empty() || !ListsToken(AcceptedEncodings(), coding)) return nullptr;
  // "gzip" keeps this default; the three tests below cover the other names CanonicalCoding can
  // return.
  TGatheringDecoder::TDecode decode = &TIdZLibCompressorBase::DecodeGZip;
  if (coding == "deflate") decode = &TIdZLibCompressorBase::DecodeDeflate;
  if (coding == "br") decode = &TIdZLibCompressorBase::DecodeBrotli;
  if (coding == "zstd") decode = &TIdZLibCompressorBase::DecodeZstd;
  return std::make_unique<TGatheringDecoder>(*this, decode, ATarget);
}

}  // namespace quill
