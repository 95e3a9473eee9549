#pragma once

// TIdHTTPBodyReader: the reading of an HTTP response body, framed as RFC 9112 section 6 has it
// (chunked, a "Content-Length", or up to the close) and decoded through the client's Compressor.
//
// Framing is strict, because a body read wrongly also spoils every later response on the same
// connection: a body of known length or a chunked body that ends early raises
// EIdConnClosedGracefully (the bytes that did arrive stay written); a chunk-size line that is not
// hexadecimal, chunk data not followed by its line end, conflicting or invalid "Content-Length"
// values raise EIdHTTPMalformedResponse. With "Transfer-Encoding" the body is chunked when chunked
// is the last coding listed and otherwise runs until the close; "Content-Length" then frames
// nothing. On any failure the connection is closed before the exception propagates.
//
// Decoding: with a Compressor attached, every content coding listed (over all "Content-Encoding"
// lines) is undone, the last applied first; so is every transfer coding before chunked, with or
// without a compressor to undo it. A coding that cannot be undone raises EIdHTTPUnsupportedCoding
// before the body is read. The body is decoded as it arrives, through the compressor's decoding
// streams, and never held whole; a body that is dropped is not decoded. "identity" is no coding.
//
// Work: one wmRead bracket for the whole body (announcing its "Content-Length", or 0), whose count
// is the body's bytes as they came on the wire, without the lines that frame chunks.
//
// Tiny chunks: the data of chunks smaller than kDirectChunkSize is gathered into blocks of that
// size before it is written, so the target is written once per block, not once per chunk.
//
// The client owns its body reader for its whole life; it reads from the client's connection and
// is used on the client's thread only.

#include <cstdint>
#include <string>

#include "Protocols/IdHTTP.h"
#include "System/IdExport.h"

namespace quill {

class TIdHeaderList;

class QUILL_EXPORT TIdHTTPBodyReader {
 public:
  // `AClient` is not owned and must outlive the reader.
  explicit TIdHTTPBodyReader(TIdCustomHTTP& AClient);
  TIdHTTPBodyReader(const TIdHTTPBodyReader&) = delete;
  TIdHTTPBodyReader& operator=(const TIdHTTPBodyReader&) = delete;

  // Reads the body of `response` into its BodyTarget, written at the target's position. A
  // response that has no body (to a HEAD, a 1xx, 204 or 304, a successful CONNECT) reads
  // nothing. Without a target, a body that has a length or chunks is read and dropped, and one
  // that runs until the close is not read: the connection is closed instead.
  void ReadBody(TIdHTTPResponse& response);
  // Reads the body and drops it as it arrives, up to kMaxReplyBodySize bytes: the connection of
  // a longer one is closed instead of waiting for the rest (a redirect or a challenge whose body
  // does not end would hold the operation for ever).
  void DrainBody(TIdHTTPResponse& response);
  // Reads the body of an error response and returns its first `cap` bytes. A longer body is not
  // read on: its connection is closed. A body that ends early or breaks its framing gives what
  // arrived (the connection is then closed) instead of raising.
  std::string ReadErrorBody(TIdHTTPResponse& response, int64_t cap);
  // One chunk-size line as a number of bytes (0 for the last chunk); the size ends at the first
  // blank or ";". Raises EIdHTTPMalformedResponse for a size that is not hexadecimal or does not
  // fit 63 bits.
  int64_t ReadChunkSize();
  // Reads the lines after the last chunk up to the empty line (the trailer section) and drops
  // them, bounded like a head by HeaderLineLimit.
  void ReadChunkTrailer();

  // Whether the "Transfer-Encoding" lines name the chunked coding. Coding names ignore case
  // (RFC 9110 section 10.1.4 and RFC 9112 section 7): "Chunked" is chunked.
  static bool IsChunked(const TIdHeaderList& headers);

  // Chunks from this size up are read straight into the target; smaller ones are gathered.
  static constexpr int64_t kDirectChunkSize = 64 * 1024;

 private:
  // ReadBody with at most `budget` bytes of the body read (-1: no limit); a longer body leaves
  // the rest unread and the connection closed, without an exception.
  void ReadBodyWithin(TIdHTTPResponse& response, int64_t budget);
  // The chunks, the last chunk and the trailer, into `destination`.
  void ReadChunked(TIdIOHandler& handler, TStream& destination);

  TIdCustomHTTP& client_;  // owns this reader
};

}  // namespace quill
