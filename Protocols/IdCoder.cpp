/*
 * Encodes a string by copying it into a memory stream, rewound before EncodeStream reads it.
 */
#include "Protocols/IdCoder.h"

#include "System/IdStreams.h"
#include "System/IdSys.h"

namespace quill {

std::string TIdEncoder::EncodeText(std::string_view text) {
  TMemoryStream stream;
  WriteTextToStream(stream, text);
  stream.SetPosition(0);
  return EncodeStream(stream, kIdMaxInt);
}

}  // namespace quill
