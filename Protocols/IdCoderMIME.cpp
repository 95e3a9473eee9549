/*
 * Sets up the 3-to-4 coders with the Base64 alphabet and one shared reverse table; DecodeString
 * calls DecodeBytes directly, so it needs no target stream.
 */
#include "Protocols/IdCoderMIME.h"

namespace quill {

const TIdDecodeTable& MimeDecodeTable() {
  static const TIdDecodeTable table = BuildDecodeTable(kBase64CodeTable);
  return table;
}

void TIdEncoderMIME::Initialize() {
  SetCodingTable(kBase64CodeTable);
  SetFillChar('=');
}

void TIdDecoderMIME::Initialize() {
  SetDecodeTable(MimeDecodeTable());
  SetFillChar('=');
}

std::string TIdDecoderMIME::DecodeString(std::string_view text) {
  TBytes bytes = DecodeBytes(text);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace quill
