#include "Protocols/IdHTTPBodyReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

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

// A body nobody keeps has been read as far as it is worth reading.
struct TBudgetSpent {};

// Passes at most `budget` bytes on to its target, then raises TBudgetSpent; everything else is
// the target's.
class TBudgetStream final : public TStream {
 public:
  TBudgetStream(TStream& target, int64_t budget) : target_(target), left_(budget) {}

  int64_t Read(void* buffer, int64_t count) override { return target_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    if (count > left_) {
      if (left_ > 0) target_.WriteBuffer(buffer, left_);
      left_ = 0;
      throw TBudgetSpent{};
    }
    target_.WriteBuffer(buffer, count);
    left_ -= count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return target_.Seek(offset, origin); }
  int64_t Size() override { return target_.Size(); }
  void SetSize(int64_t size) override { target_.SetSize(size); }

 private:
  TStream& target_;
  int64_t left_;
};

// Gathers the data of small chunks into blocks for the stream behind it, so a body of tiny chunks
// costs one write of the stream per block instead of one (and, for a file, a size and a position
// call or four) per chunk.
class TChunkGatherer {
 public:
  static constexpr int32_t kBlock = 64 * 1024;

  explicit TChunkGatherer(TStream& target) : target_(target) {}

  // Moves ACount bytes out of AInput (which holds them) into the block.
  void Take(TIdBuffer& AInput, int32_t ACount) {
    if (block_.capacity() == 0) block_.reserve(kBlock);
    AInput.TakeBytes(block_, ACount, true);
    if (block_.size() >= static_cast<std::size_t>(kBlock)) Flush();
  }

  void Flush() {
    if (block_.empty()) return;
    TBytes block = std::move(block_);
    block_.clear();
    target_.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
    block.clear();
    block_ = std::move(block);  // the storage serves the next block
  }

 private:
  TStream& target_;
  TBytes block_;
};

// Sets the client's flag that the bytes read are the frame of a body, not the body, for the life
// of the scope.
class TFramingRead {
 public:
  explicit TFramingRead(bool& flag) : flag_(flag), saved_(std::exchange(flag, true)) {}
  ~TFramingRead() { flag_ = saved_; }
  TFramingRead(const TFramingRead&) = delete;
  TFramingRead& operator=(const TFramingRead&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// Cuts `stream` at its position, as a read of known length leaves its stream: bytes of an older
// content beyond what the body wrote must not pass for part of it.
void CutAtPosition(TStream& stream) {
  const int64_t position = stream.Position();
  if (stream.Size() > position) stream.SetSize(position);
}

// The codings a header lists over all its lines, in the order they were applied, each trimmed;
// "identity" (no coding) is left out.
std::vector<std::string> Codings(const TIdHeaderList& headers, const char* name) {
  std::vector<std::string> codings;
  TStringList values;
  headers.CollectValues(name, &values);
  for (int32_t i = 0; i < values.Count(); ++i) {
    std::string rest = values.Strings(i);
    while (!rest.empty()) {
      std::string coding = Trim(SplitHead(rest, ","));
      if (!coding.empty() && !SameText(coding, "identity")) codings.push_back(std::move(coding));
    }
  }
  return codings;
}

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
  ReadBodyWithin(response, TIdCustomHTTP::kMaxReplyBodySize);
}

std::string TIdHTTPBodyReader::ReadErrorBody(TIdHTTPResponse& response, int64_t cap) {
  TCappedTextStream text(cap);
  {
    TBodyTargetSwap swap(response, &text);
    try {
      ReadBodyWithin(response, cap);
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

void TIdHTTPBodyReader::ReadBody(TIdHTTPResponse& response) { ReadBodyWithin(response, -1); }

void TIdHTTPBodyReader::ReadChunked(TIdIOHandler& handler, TStream& destination) {
  TIdCustomHTTP& client = client_;
  client.ReportStatus(hsStatusText, TIdCustomHTTP::kChunkStarted);
  TChunkGatherer gatherer(destination);
  bool anyChunk = false;  // the stream is cut at its end only once a chunk has been written to it
  try {
    int64_t size = 0;
    {
      TFramingRead framing(client.framingRead_);
      size = ReadChunkSize();
    }
    while (size > 0) {
      anyChunk = true;
      if (size >= kDirectChunkSize) {
        // A large chunk goes the way of any body of known length, straight into the stream.
        gatherer.Flush();
        handler.ReadToStream(&destination, size, false);
      } else {
        for (int64_t left = size; left > 0;) {
          TIdBuffer& input = *handler.InputBuffer();
          if (input.ByteCount() == 0) {
            // As a read of known length waits: EIdReadTimeout after ReadTimeout without data,
            // EIdConnClosedGracefully once the peer has closed.
            handler.FillInputBuffer(false, -1, true);
            handler.CheckForPeerClose(true, true);
            continue;
          }
          const auto n = static_cast<int32_t>(std::min<int64_t>(left, input.ByteCount()));
          gatherer.Take(input, n);
          left -= n;
        }
      }
      TFramingRead framing(client.framingRead_);
      // The chunk data ends with a line end of its own; anything else means the size was wrong
      // and the rest of the body would be misread.
      if (!client.ReadProtocolLine().empty()) {
        EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kMissingChunkEnd));
      }
      size = ReadChunkSize();
    }
    gatherer.Flush();
    if (anyChunk) CutAtPosition(destination);
    TFramingRead framing(client.framingRead_);
    ReadChunkTrailer();
  } catch (const TBudgetSpent&) {
    throw;
  } catch (...) {
    // What did arrive is written before the failure goes on.
    try {
      gatherer.Flush();
      if (anyChunk) CutAtPosition(destination);
    } catch (...) {
      // The failure being raised is the one that matters.
    }
    throw;
  }
}

void TIdHTTPBodyReader::ReadBodyWithin(TIdHTTPResponse& response, int64_t budget) {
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

  try {
    // Framing (RFC 9112 section 6.3): with "Transfer-Encoding" the body is chunked when chunked
    // is the last coding, and otherwise runs until the close; "Content-Length" then frames
    // nothing. The codings before chunked are undone like content codings.
    std::vector<std::string> transferCodings = Codings(response.AllHeaders(), "Transfer-Encoding");
    bool chunked = false;
    if (!transferCodings.empty() && SameText(transferCodings.back(), "chunked")) {
      chunked = true;
      transferCodings.pop_back();
    }
    for (const std::string& coding : transferCodings) {
      // Chunked applied before another coding (or twice) cannot be framed.
      if (SameText(coding, "chunked")) {
        EIdHTTPUnsupportedCoding::RaiseWith(
            FormatEnglish(TIdCustomHTTP::kUnsupportedTransferCoding, coding));
      }
    }
    const bool transferCoded = chunked || !transferCodings.empty();
    const bool untilClose = transferCoded ? !chunked : !response.ContentLengthKnown();

    TStream* target = response.BodyTarget();
    TNullStream sink;
    if (target == nullptr) {
      // Nobody wants this body, but the connection must pass over it to stay in step. A body
      // that runs until the close is not worth reading: the connection goes instead.
      const bool lengthInDoubt =
          response.ContentLengthConflict() || response.ContentLengthInvalid();
      if (untilClose && (transferCoded || !lengthInDoubt)) {
        client.CloseConnection(true);
        client.DiscardInput();
        return;
      }
      target = &sink;
    }

    if (!transferCoded) {
      if (response.ContentLengthConflict()) {
        // Two lengths: either reading would leave the rest of the other to be taken as the next
        // response (RFC 9112 section 6.3).
        EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kConflictingContentLength));
      }
      if (response.ContentLengthInvalid()) {
        // Read until the close, a body behind "12abc" would pass for a whole one.
        EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kInvalidContentLength));
      }
    }

    // Decoding: every coding is undone, the last applied first, each into the one applied before
    // it and the first into the target, as the bytes arrive. A body that is dropped needs none.
    TIdZLibCompressorBase* compressor = client.Compressor();
    std::vector<std::unique_ptr<TIdDecodingStream>> decoders;  // the target's first
    TStream* destination = target;
    auto undo = [&](const std::string& coding, std::string_view message) {
      std::unique_ptr<TIdDecodingStream> decoder =
          compressor != nullptr ? compressor->MakeDecoder(coding, *destination) : nullptr;
      if (decoder == nullptr) EIdHTTPUnsupportedCoding::RaiseWith(FormatEnglish(message, coding));
      destination = decoder.get();
      decoders.push_back(std::move(decoder));
    };
    if (target != &sink) {
      // Without a compressor the content is kept as it came: the client offered no coding.
      if (compressor != nullptr) {
        for (const std::string& coding : Codings(response.AllHeaders(), "Content-Encoding")) {
          undo(coding, TIdCustomHTTP::kUnsupportedContentCoding);
        }
      }
      for (const std::string& coding : transferCodings) {
        undo(coding, TIdCustomHTTP::kUnsupportedTransferCoding);
      }
    }
    std::unique_ptr<TBudgetStream> bounded;
    if (budget >= 0) {
      bounded = std::make_unique<TBudgetStream>(*destination, budget);
      destination = bounded.get();
    }

    TIdIOHandler* handler = client.IOHandler();
    if (handler == nullptr) throw EIdNotConnected();
    // One work bracket for the whole body, whatever its framing; the reads inside nest in it.
    const int64_t announced = !transferCoded && response.ContentLength() > 0 ? response.ContentLength() : 0;
    client.StartWork(wmRead, announced);
    try {
      if (chunked) {
        ReadChunked(*handler, *destination);
      } else if (untilClose) {
        handler->ReadToStream(destination, -1, true);
      } else if (response.ContentLength() > 0) {
        // A close before the last byte raises EIdConnClosedGracefully, the bytes that came
        // written.
        handler->ReadToStream(destination, response.ContentLength(), false);
      }
      for (auto decoder = decoders.rbegin(); decoder != decoders.rend(); ++decoder) {
        (*decoder)->Finish();
      }
    } catch (...) {
      client.FinishWork(wmRead);
      throw;
    }
    client.FinishWork(wmRead);
  } catch (const TBudgetSpent&) {
    // The rest of a body nobody keeps is not worth waiting for: the connection goes instead.
    client.CloseConnectionQuietly();
  } catch (...) {
    // Wherever the body stopped, the connection no longer knows where the next response starts.
    client.CloseConnectionQuietly();
    throw;
  }
}

}  // namespace quill
