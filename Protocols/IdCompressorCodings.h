#pragma once

// The content codings of the compressor beyond zlib's: "br" (RFC 7932, libbrotli) and "zstd"
// (RFC 8878, libzstd). TIdCompressorZLib uses these for MakeDecoder, DecodeBrotli and DecodeZstd;
// they follow its rules:
//   - the decoding streams decode what is written into them and write the output at the target's
//     position in blocks of `blockSize` bytes, so the decoder holds a few blocks (and zstd its
//     window, at most 8 MiB as RFC 8878 advises for HTTP) whatever the sizes; the Decode...Stream
//     functions read the input from its position to its end into such a stream;
//   - empty input gives empty output; input that does not decode, that ends before its stream
//     does (found at Finish), or that is followed by anything but another zstd frame raises
//     EIdCompressedDataError;
//   - more than `limit` bytes of output (a limit below 0 means none) raises
//     EIdDecompressedSizeExceeded with exactly `limit` bytes written;
//   - the bytes decoded before a failure stay written.

#include <cstdint>
#include <memory>

#include "Protocols/IdZLibCompressorBase.h"
#include "System/IdExport.h"
#include "System/IdStreams.h"

namespace quill {

QUILL_EXPORT std::unique_ptr<TIdDecodingStream> MakeBrotliDecoder(TStream& out, int64_t limit,
                                                                  int64_t blockSize);
// Several frames one after another are one body (as the zstd tool decodes them); skippable frames
// are passed over.
QUILL_EXPORT std::unique_ptr<TIdDecodingStream> MakeZstdDecoder(TStream& out, int64_t limit,
                                                                int64_t blockSize);

QUILL_EXPORT void DecodeBrotliStream(TStream& in, TStream& out, int64_t limit, int64_t blockSize);
QUILL_EXPORT void DecodeZstdStream(TStream& in, TStream& out, int64_t limit, int64_t blockSize);

}  // namespace quill
