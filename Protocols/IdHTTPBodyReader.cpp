#include "Protocols/IdHTTPBodyReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHeaderList.h"
#include "Protocols/IdZLibCompressorBase.h"
#include "System/IdGlobal.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// Points the response's body at another target for the life of the scope.
class TBodyTargetSwap {
 public:
  TBodyTargetSwap(TIdHTTPResponse& response, TStream* target)
      : response_(response), saved_(response.BodyTarget()) {
    response.SetBodyTarget(target);
  }
  ~TBodyTargetSwap() { response_.SetBodyTarget(saved_); }
  TBodyTargetSwap(const TBodyTargetSwap&) = delete;
  TBodyTargetSwap& operator=(const TBodyTargetSwap&) = delete;

 private:
  TIdHTTPResponse& response_;
  TStream* saved_;  // the caller's target
};

// The body text of an error response: keeps the first `cap` bytes written and counts the rest
// without storing it. Sizing it (as a stream read of known length does first) reserves nothing.
class TCappedTextStream : public TStream {
 public:
  explicit TCappedTextStream(int64_t cap) : cap_(cap) {}

  int64_t Read(void* buffer, int64_t count) override {
    const int64_t available = std::min<int64_t>(static_cast<int64_t>(data_.size()), size_);
    if (count <= 0 || position_ >= available) return 0;
    const int64_t n = std::min(count, available - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }

  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    if (position_ < cap_) {
      const int64_t kept = std::min(count, cap_ - position_);
      const auto end = static_cast<size_t>(position_ + kept);
      if (data_.size() < end) data_.resize(end, '\0');
      std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(kept));
    }
    position_ += count;
    size_ = std::max(size_, position_);
    return count;
  }

  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    int64_t base = 0;
    if (origin == soCurrent) base = position_;
    if (origin == soEnd) base = size_;
    if (base + offset < 0) throw EStreamError("Invalid stream position");
    position_ = base + offset;
    return position_;
  }

  int64_t Size() override { return size_; }

  void SetSize(int64_t size) override {
    size_ = std::max<int64_t>(size, 0);
    if (static_cast<int64_t>(data_.size()) > size_) data_.resize(static_cast<size_t>(size_));
    position_ = std::min(position_, size_);
  }

  // The kept bytes (gaps that were never written read as zeros).
  std::string Text() const {
    std::string text = data_;
    const int64_t kept = std::min(size_, cap_);
    if (static_cast<int64_t>(text.size()) < kept) text.resize(static_cast<size_t>(kept), '\0');
    return text;
  }

 private:
  int64_t cap_;
  std::string data_;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

}  // namespace

TIdHTTPBodyReader::TIdHTTPBodyReader(TIdCustomHTTP& AClient) : client_(AClient) {}

bool TIdHTTPBodyReader::IsChunked(const TIdHeaderList& headers) {
  TStringList values;
  headers.CollectValues("Transfer-Encoding", &values);
  for (int32_t i = 0; i < values.Count(); ++i) {
    if (ListHasToken(values.Strings(i), "chunked")) return true;
  }
  return false;
}

void TIdHTTPBodyReader::DrainBody(TIdHTTPResponse& response) {
  TNullStream sink;
  TBodyTargetSwap swap(response, &sink);
  ReadBody(response);
}

std::string TIdHTTPBodyReader::ReadErrorBody(TIdHTTPResponse& response, int64_t cap) {
  TCappedTextStream text(cap);
  {
    TBodyTargetSwap swap(response, &text);
    try {
      ReadBody(response);
    } catch (const EIdOperationCancelled&) {
      throw;
    } catch (const EIdOperationTimeout&) {
      throw;
    } catch (const EIdException&) {
      // A body that is cut off or badly framed does not hide the status: the error answer is
      // raised with what arrived. ReadBody has closed the connection.
    }
  }
  return text.Text();
}

int64_t TIdHTTPBodyReader::ReadChunkSize() {
  std::string line = client_.ReadProtocolLine();
  const size_t cut = line.find_first_of(" ;\t");
  if (cut != std::string::npos) line.resize(cut);
  if (line.empty()) EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kInvalidChunkSize));
  int64_t size = 0;
  for (const char c : line) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kInvalidChunkSize));
    }
    if (size > (std::numeric_limits<int64_t>::max() - digit) / 16) {
      EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kInvalidChunkSize));
    }
    size = size * 16 + digit;
  }
  return size;
}

void TIdHTTPBodyReader::ReadChunkTrailer() {
  // Trailer fields, if any, end with an empty line like a head; they are read and dropped, and
  // bounded like a head.
  const int32_t limit = client_.HeaderLineLimit();
  int32_t count = 0;
  while (!client_.ReadProtocolLine().empty()) {
    if (limit > 0 && ++count > limit) {
      EIdHTTPMalformedResponse::RaiseWith(
          FormatEnglish(TIdCustomHTTP::kHeaderLineLimitExceeded, limit));
    }
  }
}

void TIdHTTPBodyReader::ReadBody(TIdHTTPResponse& response) {
  TIdCustomHTTP& client = client_;
  const TIdHTTPRequest& request =
      client.activeExchange_ != nullptr ? client.activeExchange_->Request() : client.Request();
  const int32_t code = response.StatusCode();
  if (request.RequestMethod() == "HEAD" || (code >= 100 && code <= 199) || code == 204 ||
      code == 304) {
    return;
  }
  // A successful CONNECT turns the connection into a tunnel; it has no body.
  if (request.RequestMethod() == "CONNECT" && code / 100 == 2) return;

  TStream* target = response.BodyTarget();
  const bool chunked = IsChunked(response.AllHeaders());
  // A length that is no length frames nothing (RFC 9112 section 6.3), like two that disagree.
  const bool lengthInDoubt = response.ContentLengthConflict() || response.ContentLengthInvalid();
  TNullStream sink;
  if (target == nullptr) {
    // Nobody wants this body, but the connection must pass over it to stay in step. A body that
    // runs until the close is not worth reading: the connection goes instead.
    if (!chunked && !response.ContentLengthKnown() && !lengthInDoubt) {
      client.CloseConnection(true);
      client.DiscardInput();
      return;
    }
    target = &sink;
  }

  TIdZLibCompressorBase* compressor = client.Compressor();
  enum class TDecoding { None, Deflate, GZip, Brotli, Zstd };
  TDecoding decoding = TDecoding::None;
  if (compressor != nullptr && target != &sink) {
    // Content-coding names ignore case; "x-gzip" and "x-deflate" are the old names of the two
    // (RFC 9110 section 8.4.1.3).
    const std::string coding = Trim(response.ContentEncoding());
    if (SameText(coding, "deflate") || SameText(coding, "x-deflate")) decoding = TDecoding::Deflate;
    if (SameText(coding, "gzip") || SameText(coding, "x-gzip")) decoding = TDecoding::GZip;
    if (SameText(coding, "br")) decoding = TDecoding::Brotli;
    if (SameText(coding, "zstd")) decoding = TDecoding::Zstd;
  }
  std::unique_ptr<TMemoryStream> encoded;
  TStream* destination = target;
  if (decoding != TDecoding::None) {
    encoded = std::make_unique<TMemoryStream>();
    destination = encoded.get();
  }

  try {
    TIdIOHandler* handler = client.IOHandler();
    if (handler == nullptr) throw EIdNotConnected();
    if (chunked) {
      client.ReportStatus(hsStatusText, TIdCustomHTTP::kChunkStarted);
      int64_t size = ReadChunkSize();
      while (size > 0) {
        handler->ReadToStream(destination, size, false);
        // The chunk data ends with a line end of its own; anything else means the size was
        // wrong and the rest of the body would be misread.
        if (!client.ReadProtocolLine().empty()) {
          EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kMissingChunkEnd));
        }
        size = ReadChunkSize();
      }
      ReadChunkTrailer();
    } else if (response.ContentLengthConflict()) {
      // Two lengths: either reading would leave the rest of the other to be taken as the next
      // response (RFC 9112 section 6.3).
      EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kConflictingContentLength));
    } else if (response.ContentLengthInvalid()) {
      // Read until the close, a body behind "12abc" would pass for a whole one.
      EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kInvalidContentLength));
    } else if (response.ContentLength() > 0) {
      // A close before the last byte raises EIdConnClosedGracefully, the bytes that came written.
      handler->ReadToStream(destination, response.ContentLength(), false);
    } else if (!response.ContentLengthKnown()) {
      handler->ReadToStream(destination, -1, true);
    }
    if (decoding != TDecoding::None) {
      encoded->SetPosition(0);
      switch (decoding) {
        case TDecoding::Deflate:
          compressor->DecodeDeflate(*encoded, *target);
          break;
        case TDecoding::GZip:
          compressor->DecodeGZip(*encoded, *target);
          break;
        case TDecoding::Brotli:
          compressor->DecodeBrotli(*encoded, *target);
          break;
        case TDecoding::Zstd:
          compressor->DecodeZstd(*encoded, *target);
          break;
        case TDecoding::None:
          break;
      }
    }
  } catch (...) {
    // Wherever the body stopped, the connection no longer knows where the next response starts.
    client.CloseConnectionQuietly();
    throw;
  }
}

}  // namespace quill
