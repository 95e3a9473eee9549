#include "front/TargetFile.h"

#include <utility>

namespace quill {

TTargetFileStream::TTargetFileStream(std::unique_ptr<TFileStream> file) : file_(std::move(file)) {}

TTargetFileStream::~TTargetFileStream() = default;

int64_t TTargetFileStream::Read(void* buffer, int64_t count) { return file_->Read(buffer, count); }

int64_t TTargetFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (!cut_) {
    // The first body byte: what an existing file held from here on is not part of the download.
    const int64_t position = file_->Position();
    if (file_->Size() > position) file_->SetSize(position);
    cut_ = true;
  }
  const int64_t n = file_->Write(buffer, count);
  written_ += n;
  return n;
}

int64_t TTargetFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  return file_->Seek(offset, origin);
}

int64_t TTargetFileStream::Size() { return file_->Size(); }

void TTargetFileStream::SetSize(int64_t size) {
  // Growing is left to the writes, so that the file never holds bytes that did not come.
  if (size >= file_->Size()) return;
  file_->SetSize(size);
}

}  // namespace quill
