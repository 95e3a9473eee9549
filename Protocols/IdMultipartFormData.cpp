#include "Protocols/IdMultipartFormData.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "System/IdSys.h"

namespace quill {

namespace {

std::string RandomBoundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator failed to seed: the system's own source still serves.
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary(TIdMultipartFormData::kBoundaryPrefix);
  for (unsigned char byte : bytes) {
    boundary.push_back(kHex[byte >> 4]);
    boundary.push_back(kHex[byte & 15]);
  }
  return boundary;
}

// '"', CR and LF as browsers write them in a quoted parameter.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// One piece of the body: text held in memory, or a span of a file read when its turn comes.
struct TSegment {
  std::string Text;
  std::string FileName;  // empty for text
  int64_t Size = 0;
  int64_t Start = 0;  // offset in the body
};

// Produces the body from its segments as it is read; holds one open file at a time.
class TMultipartStream : public TStream {
 public:
  TMultipartStream(std::vector<TSegment> segments, std::string delimiter)
      : segments_(std::move(segments)), delimiter_(std::move(delimiter)) {
    for (TSegment& segment : segments_) {
      segment.Start = size_;
      size_ += segment.Size;
    }
  }

  int64_t Read(void* buffer, int64_t count) override {
    auto* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count && position_ < size_) {
      const std::size_t index = SegmentAt(position_);
      const TSegment& segment = segments_[index];
      const int64_t offset = position_ - segment.Start;
      const int64_t want = std::min(count - done, segment.Size - offset);
      int64_t got = 0;
      if (segment.FileName.empty()) {
        std::memcpy(out + done, segment.Text.data() + offset, static_cast<std::size_t>(want));
        got = want;
      } else {
        got = ReadFile(index, offset, out + done, want);
      }
      done += got;
      position_ += got;
    }
    return done;
  }

  int64_t Write(const void*, int64_t) override {
    throw EStreamError("A form's body cannot be written");
  }

  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : size_;
    position_ = std::clamp<int64_t>(base + offset, 0, size_);
    return position_;
  }

  int64_t Size() override { return size_; }

 private:
  std::size_t SegmentAt(int64_t position) const {
    std::size_t index = 0;
    while (index + 1 < segments_.size() && segments_[index + 1].Start <= position) ++index;
    return index;
  }

  // Reads from the file of segment `index` at `offset`, checking for the boundary as it goes.
  int64_t ReadFile(std::size_t index, int64_t offset, char* into, int64_t want) {
    const TSegment& segment = segments_[index];
    if (openIndex_ != index || file_ == nullptr || fileOffset_ != offset) {
      file_ = std::make_unique<TFileStream>(segment.FileName, fmOpenRead | fmShareDenyWrite);
      file_->SetPosition(offset);
      openIndex_ = index;
      fileOffset_ = offset;
      // A read that does not follow the last one (a rewind) starts its check afresh; the bytes
      // before it were checked when they first passed.
      tail_.clear();
    }
    const int64_t got = file_->Read(into, want);
    if (got <= 0) EIdMultipartFileChanged::RaiseWith(FormatEnglish(EIdMultipartFileChanged::kMessageFormat, segment.FileName));
    // The delimiter may straddle two reads: the end of the last read is searched with this one.
    std::string window = tail_;
    window.append(into, static_cast<std::size_t>(got));
    if (window.find(delimiter_) != std::string::npos) {
      file_.reset();
      EIdMultipartBoundaryInFile::RaiseWith(
          FormatEnglish(EIdMultipartBoundaryInFile::kMessageFormat, segment.FileName));
    }
    const std::size_t keep = std::min(window.size(), delimiter_.size() - 1);
    tail_ = window.substr(window.size() - keep);
    fileOffset_ += got;
    if (fileOffset_ == segment.Size) file_.reset();
    return got;
  }

  std::vector<TSegment> segments_;
  std::string delimiter_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  std::unique_ptr<TFileStream> file_;
  std::size_t openIndex_ = 0;
  int64_t fileOffset_ = 0;
  std::string tail_;
};

}  // namespace

TIdMultipartFormData::TIdMultipartFormData() : boundary_(RandomBoundary()) {}

TIdMultipartFormData::~TIdMultipartFormData() = default;

void TIdMultipartFormData::AddField(std::string AName, std::string AValue,
                                    std::string AContentType) {
  parts_.push_back({.Name = std::move(AName), .Value = std::move(AValue), .FileName = {},
                    .ShownName = {}, .ContentType = std::move(AContentType), .IsFile = false});
}

void TIdMultipartFormData::AddFile(std::string AName, std::string AFileName,
                                   std::string AContentType, std::string AShownName) {
  if (AShownName.empty()) {
    const auto slash = AFileName.find_last_of('/');
    AShownName = slash == std::string::npos ? AFileName : AFileName.substr(slash + 1);
  }
  parts_.push_back({.Name = std::move(AName), .Value = {}, .FileName = std::move(AFileName),
                    .ShownName = std::move(AShownName), .ContentType = std::move(AContentType),
                    .IsFile = true});
}

void TIdMultipartFormData::AddFileData(std::string AName, std::string AContent,
                                       std::string AShownName, std::string AContentType) {
  parts_.push_back({.Name = std::move(AName), .Value = std::move(AContent), .FileName = {},
                    .ShownName = std::move(AShownName), .ContentType = std::move(AContentType),
                    .IsFile = true});
}

std::string TIdMultipartFormData::PartHead(const TPart& APart) const {
  std::string head = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + Quoted(APart.Name);
  if (APart.IsFile) head += "; filename=" + Quoted(APart.ShownName);
  head += "\r\n";
  if (!APart.ContentType.empty()) head += "Content-Type: " + APart.ContentType + "\r\n";
  return head + "\r\n";
}

TStream& TIdMultipartFormData::Body() {
  // A boundary that occurs in a part held in memory (or in a name) is drawn again.
  const auto occurs = [this] {
    const std::string delimiter = "--" + boundary_;
    return std::any_of(parts_.begin(), parts_.end(), [&](const TPart& part) {
      return part.Value.find(delimiter) != std::string::npos ||
             part.Name.find(delimiter) != std::string::npos ||
             part.ShownName.find(delimiter) != std::string::npos ||
             part.ContentType.find(delimiter) != std::string::npos;
    });
  };
  while (occurs()) boundary_ = RandomBoundary();

  std::vector<TSegment> segments;
  std::string text;
  for (const TPart& part : parts_) {
    text += PartHead(part);
    if (part.FileName.empty()) {
      text += part.Value;
    } else {
      const int64_t size = TFileStream(part.FileName, fmOpenRead | fmShareDenyWrite).Size();
      segments.push_back({.Text = std::move(text), .FileName = {}, .Size = 0, .Start = 0});
      segments.back().Size = static_cast<int64_t>(segments.back().Text.size());
      segments.push_back({.Text = {}, .FileName = part.FileName, .Size = size, .Start = 0});
      text.clear();
    }
    text += "\r\n";
  }
  text += "--" + boundary_ + "--\r\n";
  segments.push_back({.Text = std::move(text), .FileName = {}, .Size = 0, .Start = 0});
  segments.back().Size = static_cast<int64_t>(segments.back().Text.size());
  // Empty segments are dropped so that every position belongs to one with bytes.
  std::erase_if(segments, [](const TSegment& segment) { return segment.Size == 0; });
  body_ = std::make_unique<TMultipartStream>(std::move(segments), "--" + boundary_);
  return *body_;
}

}  // namespace quill
