#pragma once

// The roots of the encoders and decoders: an encoder turns bytes into text, a decoder turns text
// into bytes that it writes to a target stream.

#include <cstdint>
#include <string>
#include <string_view>

#include "Core/IdBaseComponent.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"

namespace quill {

class TStream;

class QUILL_EXPORT TIdEncoder : public TIdBaseComponent {
 public:
  TIdEncoder() = default;
  explicit TIdEncoder(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

  std::string ClassName() const override { return "TIdEncoder"; }

  // Encodes at most `maxBytes` bytes read from the stream's current position (the stream is left
  // after them) and returns the text. Empty when nothing remains or maxBytes is below 1.
  virtual std::string EncodeStream(TStream& stream, int64_t maxBytes) = 0;

  // Encodes the bytes of `text` (one byte per character); empty for an empty text.
  std::string EncodeText(std::string_view text);
};

class QUILL_EXPORT TIdDecoder : public TIdBaseComponent {
 public:
  TIdDecoder() = default;
  explicit TIdDecoder(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

  std::string ClassName() const override { return "TIdDecoder"; }

  // Decodes `text` from its 1-based position `start` and writes the bytes to the target stream.
  // `expectedLength` is the number of bytes the text stands for, -1 when unknown. Throws
  // EAssertionFailed when no target stream was given with StartDecoding.
  virtual void DecodeText(std::string_view text, int32_t start = 1,
                          int32_t expectedLength = -1) = 0;
  // Sets the target stream (not owned; the caller keeps it alive until FinishDecoding).
  virtual void StartDecoding(TStream* stream) { stream_ = stream; }
  virtual void FinishDecoding() {}

  TStream* Stream() const { return stream_; }

 private:
  TStream* stream_ = nullptr;  // not owned: the caller of StartDecoding holds it
};

}  // namespace quill
