/*
 * Passes a download's body on to a file while keeping position, size and received count itself,
 * because the file's own offset can lag behind blocks queued in the background writer. Body bytes
 * come in through Write, or a reader puts them into the descriptor from SpliceTarget and reports
 * them with Spliced. Reads, seeks and cuts call Flush before they touch the file.
 */
#include "cli/PartStream.h"

#include <algorithm>
#include <utility>

#include "System/IdSys.h"
#include "cli/PartFile.h"

namespace quill::cli {

TPartStream::TPartStream(TStream& file, bool background, std::function<void(int64_t)> onWrite)
    : file_(file), onWrite_(std::move(onWrite)) {
  position_ = file_.Position();
  size_ = file_.Size();
  if (background) writer_ = std::make_unique<TBackgroundWriter>(file_);
}

int64_t TPartStream::Read(void* buffer, int64_t count) {
  Flush();
  const int64_t n = file_.Read(buffer, count);
  position_ += n;
  return n;
}

int64_t TPartStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // With limit_ 1000 and position_ 900, a block of 300 writes 100 bytes through the inner call,
  // which ends exactly at the limit and so passes this check; then it throws.
  if (limit_ >= 0 && position_ + count > limit_) {
    const int64_t room = std::max<int64_t>(limit_ - position_, 0);
    if (room > 0) Write(buffer, room);
    throw EPartOverrun(FormatEnglish("the server sent more than the range it announced, which ends at %d", limit_));
  }
  // The block that would cross kInlineBytes goes to the writer whole, and so does each later one,
  // however small: a write in place could overtake queued blocks.
  if (writer_ && (handedOver_ || inline_ + count > kInlineBytes)) {
    handedOver_ = true;
    writer_->Write(buffer, static_cast<std::size_t>(count));
  } else {
    file_.WriteBuffer(buffer, count);
    inline_ += count;
  }
  position_ += count;
  size_ = std::max(size_, position_);
  received_ += count;
  if (onWrite_) onWrite_(received_);
  return count;
}

int TPartStream::SpliceTarget() {
  auto* part = spliceAllowed_ && limit_ < 0 ? dynamic_cast<TPartFile*>(&file_) : nullptr;
  if (part == nullptr) return -1;
  Flush();
  // The kernel writes at the descriptor's own offset.
  if (part->Position() != position_) return -1;
  return part->Handle();
}

void TPartStream::Spliced(int64_t count) {
  if (count <= 0) return;
  position_ += count;
  size_ = std::max(size_, position_);
  received_ += count;
  if (onWrite_) onWrite_(received_);
}

int64_t TPartStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = origin == soBeginning ? offset
                         : origin == soCurrent ? position_ + offset
                                               : size_ + offset;
  // A seek to the current place returns without waiting for the writer.
  if (target == position_) return position_;
  Flush();
  position_ = file_.Seek(target, soBeginning);
  return position_;
}

void TPartStream::SetSize(int64_t size) {
  if (size >= size_) return;
  Flush();
  file_.SetSize(size);
  size_ = size;
  // The file's own position follows, so that the next write lands where this stream says.
  position_ = file_.Seek(std::min(position_, size_), soBeginning);
}

}  // namespace quill::cli
