#pragma once

// Base64 as MIME defines it (RFC 2045, RFC 4648 section 4): the alphabet A-Z, a-z, 0-9, "+", "/"
// with "=" as fill. The encoder never breaks lines.
//
//   TIdEncoderMIME encoder;
//   encoder.EncodeText("foob");   // "Zm9vYg=="

#include <string_view>

#include "Protocols/IdCoder3to4.h"
#include "System/IdExport.h"

namespace quill {

inline constexpr std::string_view kBase64CodeTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse table of the Base64 alphabet, built once on first use.
QUILL_EXPORT const TIdDecodeTable& MimeDecodeTable();

class QUILL_EXPORT TIdEncoderMIME : public TIdEncoder3to4 {
 public:
  TIdEncoderMIME() { Initialize(); }
  explicit TIdEncoderMIME(TComponent* AOwner) : TIdEncoder3to4(AOwner) { Initialize(); }

  std::string ClassName() const override { return "TIdEncoderMIME"; }

 private:
  void Initialize();
};

class QUILL_EXPORT TIdDecoderMIME : public TIdDecoder4to3 {
 public:
  TIdDecoderMIME() { Initialize(); }
  explicit TIdDecoderMIME(TComponent* AOwner) : TIdDecoder4to3(AOwner) { Initialize(); }

  std::string ClassName() const override { return "TIdDecoderMIME"; }

  // Decodes Base64 text into bytes returned as a string (one character per byte).
  std::string DecodeString(std::string_view text);

 private:
  void Initialize();
};

}  // namespace quill
