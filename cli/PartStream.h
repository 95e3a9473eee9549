#pragma once

// TPartStream: the body target of a download.
//
// Over the .part file its length is always the bytes written: a request to grow it (the
// connection layer sizes a stream to the announced length before the body comes) is not passed
// on, so a run that is killed mid-way never leaves a tail of zeros that a resume would take for
// data. Shrinking is passed on (a followed redirect cuts the target back). With `background` the
// bytes past the first kInlineBytes reach the file through a TBackgroundWriter; position and size
// are kept here, and anything that moves or cuts the file first waits for the writes in flight.
// The first bytes are written in place: a small file is done before a thread would have started,
// and starting one per file costs a run of many small downloads most of its time.

#include <cstdint>
#include <functional>
#include <memory>

#include "System/IdException.h"
#include "System/IdStreams.h"
#include "cli/BackgroundWriter.h"

namespace quill::cli {

// A body that goes on past the end set with TPartStream::LimitTo (a range answered without a
// length, followed by more than the range): its bytes up to the end are in the file.
class EPartOverrun : public EIdException {
 public:
  using EIdException::EIdException;
};

class TPartStream : public TStream {
 public:
  // Bytes written in place before the background writer takes over.
  static constexpr int64_t kInlineBytes = 1 << 20;

  // `file` must outlive the stream. `onWrite` is told this run's body count after each write.
  TPartStream(TStream& file, bool background, std::function<void(int64_t)> onWrite);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override;

  // Waits until every byte written is in the file; raises the file's failure.
  void Flush() {
    if (writer_) writer_->Flush();
  }

  // Lets a reader move body bytes into the file inside the kernel (see SpliceTarget); off by
  // default, and to stay off when something must pace or see every write (a rate limit).
  void AllowSplice(bool allow) { spliceAllowed_ = allow; }
  // The descriptor of the .part file, at this stream's position with every byte written before
  // already in it, for a reader that moves bytes into it with splice(2) and then calls Spliced;
  // -1 when not allowed or the file is not a .part file.
  int SpliceTarget();
  // Counts `count` bytes that a reader put into the file at SpliceTarget as written (position,
  // size and this run's count advance, and the write callback is told).
  void Spliced(int64_t count);

  // No byte goes past file offset `end` (-1: no end): the part that would is not written, and
  // EPartOverrun is raised once the end is reached with bytes left over. Splicing is off then,
  // since the kernel would not stop at the end.
  void LimitTo(int64_t end) { limit_ = end; }

  // This run's body bytes, counted from the last StartCount.
  int64_t Received() const { return received_; }
  void StartCount() { received_ = 0; }

 private:
  TStream& file_;
  std::function<void(int64_t)> onWrite_;
  std::unique_ptr<TBackgroundWriter> writer_;
  int64_t inline_ = 0;       // bytes written in place so far
  bool handedOver_ = false;  // the writer has taken over (for good: the order of bytes stays)
  bool spliceAllowed_ = false;
  int64_t position_ = 0;
  int64_t size_ = 0;
  int64_t received_ = 0;
  int64_t limit_ = -1;
};

}  // namespace quill::cli
