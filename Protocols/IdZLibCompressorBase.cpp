#include "Protocols/IdZLibCompressorBase.h"

#include "System/IdException.h"

namespace quill {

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

}  // namespace quill
