#pragma once

// The 3-to-4 coders: three bytes become four characters of a 64-character alphabet, a short last
// group is padded with a fill character. Base64 (IdCoderMIME) is the one in use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Protocols/IdCoder.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"

namespace quill {

// The value (0..63) of each character code in an alphabet; 255 for a code outside it. Indexed by
// the character code 0..127; code 0 is never in an alphabet.
using TIdDecodeTable = std::array<uint8_t, 128>;
inline constexpr uint8_t kIdNotInAlphabet = 255;

// The reverse table of `alphabet`: every entry 255, then entry alphabet[i] = i.
QUILL_EXPORT TIdDecodeTable BuildDecodeTable(std::string_view alphabet);

class QUILL_EXPORT TIdEncoder3to4 : public TIdEncoder {
 public:
  TIdEncoder3to4() = default;
  explicit TIdEncoder3to4(TComponent* AOwner) : TIdEncoder(AOwner) {}

  std::string ClassName() const override { return "TIdEncoder3to4"; }

  // The 64-character alphabet; set by the concrete coder.
  const std::string& CodingTable() const { return codingTable_; }
  // The character that pads a short last group.
  char FillChar() const { return fillChar_; }
  void SetFillChar(char value) { fillChar_ = value; }

  // min(maxBytes, size - position) bytes from the stream's position, encoded, without any line
  // break whatever the length.
  std::string EncodeStream(TStream& stream, int64_t maxBytes) override;

  // Exactly 4 * ceil(n / 3) characters for n input bytes. Throws EAssertionFailed when the coding
  // table does not hold 64 characters.
  TBytes EncodeBytes(const TBytes& input) const;

 protected:
  // Requires 64 characters (EAssertionFailed otherwise).
  void SetCodingTable(std::string_view table);

 private:
  std::string codingTable_;
  char fillChar_ = '=';
};

class QUILL_EXPORT TIdDecoder4to3 : public TIdDecoder {
 public:
  TIdDecoder4to3() = default;
  explicit TIdDecoder4to3(TComponent* AOwner) : TIdDecoder(AOwner) {}

  std::string ClassName() const override { return "TIdDecoder4to3"; }

  char FillChar() const { return fillChar_; }
  void SetFillChar(char value) { fillChar_ = value; }
  const TIdDecodeTable& DecodeTable() const { return decodeTable_; }

  // Writes DecodeBytes(text, start, expectedLength) to the target stream.
  void DecodeText(std::string_view text, int32_t start = 1, int32_t expectedLength = -1) override;

  // Decodes the text from its 1-based position `start`, four characters to three bytes.
  // Characters outside the alphabet (line breaks, blanks, any other byte) are skipped, as MIME
  // asks of a decoder (RFC 2045, 6.8); the first group that holds the fill character ends the
  // data and gives one or two bytes; characters that do not make a whole group are dropped.
  // With expectedLength >= 0 the result is cut to that many bytes; it is never padded.
  TBytes DecodeBytes(std::string_view text, int32_t start = 1, int32_t expectedLength = -1) const;

 protected:
  void SetDecodeTable(const TIdDecodeTable& table) { decodeTable_ = table; }

 private:
  TIdDecodeTable decodeTable_ = BuildDecodeTable({});
  char fillChar_ = '=';
};

}  // namespace quill
