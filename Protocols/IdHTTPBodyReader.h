#pragma once

// TIdHTTPBodyReader: the reading of an HTTP response body, framed as RFC 9112 section 6 has it
// (chunked, a "Content-Length", or up to the close) and decoded through the client's Compressor.
//
// Framing is strict, because a body read wrongly also spoils every later response on the same
// connection: a body of known length or a chunked body that ends early raises
// EIdConnClosedGracefully (the bytes that did arrive stay written); a chunk-size line that is not
// hexadecimal, chunk data not followed by its line end, conflicting or invalid "Content-Length"
// values raise EIdHTTPMalformedResponse. On any failure the connection is closed before the
// exception propagates.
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
  // Reads the body and drops it as it arrives.
  void DrainBody(TIdHTTPResponse& response);
  // Reads the body of an error response and returns its first `cap` bytes; the rest is counted
  // and dropped. A body that ends early or breaks its framing gives what arrived (the connection
  // is then closed) instead of raising.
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

 private:
  TIdCustomHTTP& client_;  // owns this reader
};

}  // namespace quill
