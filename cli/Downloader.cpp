#include "cli/Downloader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/IdIOHandlerStack.h"
#include "Protocols/IdHTTP.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "System/IdSys.h"
#include "cli/DownloadIOHandler.h"
#include "cli/ProgressBar.h"

#ifndef QUILL_VERSION
#define QUILL_VERSION "0.0.0"
#endif

namespace quill::cli {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Digits only, no sign, no blanks, no overflow.
bool ParseDecimal(std::string_view text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

// Messages of the library may hold CR LF ("Socket Error # 10061\r\nConnection refused."); a
// message line of ours does not.
std::string OneLine(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      out += ": ";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The URL as it may be shown: a password in it is masked.
std::string ShownUrl(const std::string& url) {
  TIdURI uri(url);
  if (uri.Password().empty()) return url;
  uri.SetPassword("***");
  try {
    return uri.Compose({upUserInfo, upFragment});
  } catch (const EIdException&) {
    return "(URL)";
  }
}

double SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string ReadValidator(const std::string& path) {
  char buffer[512];
  const ssize_t n = ::getxattr(path.c_str(), kValidatorAttribute, buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string value(buffer, static_cast<std::size_t>(n));
  // Only a text that can stand in a header line is sent.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return {};
  }
  return value;
}

void WriteValidator(int fd, const std::string& value) {
  // Best effort: a file system without user attributes resumes without "If-Range".
  if (value.empty()) {
    ::fremovexattr(fd, kValidatorAttribute);
  } else {
    ::fsetxattr(fd, kValidatorAttribute, value.data(), value.size(), 0);
  }
}

// Writes a file's bytes in order on a thread of its own, so that the disk's part of a download
// (the kernel's copy into the page cache, block allocation) runs beside the network's instead of
// after it. The bytes are copied into a few slots; Write waits only when every slot is still
// queued. A failure of the file (a full disk) is kept and raised by the next Write or Flush.
class TBackgroundWriter {
 public:
  // Bytes per slot and slots: a megabyte in flight at most.
  static constexpr std::size_t kSlotSize = 256 * 1024;
  static constexpr std::size_t kSlots = 4;

  explicit TBackgroundWriter(TStream& file) : file_(file) {}
  ~TBackgroundWriter() {
    try {
      Flush();
    } catch (...) {
      // A failure was reported to whoever still wrote; nobody is left to tell.
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  TBackgroundWriter(const TBackgroundWriter&) = delete;
  TBackgroundWriter& operator=(const TBackgroundWriter&) = delete;

  void Write(const void* buffer, std::size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
      std::unique_lock lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      changed_.wait(lock, [&] { return failure_ || queued_.size() < kSlots; });
      RethrowFailure();
      TSlot& slot = slots_[next_];
      next_ = (next_ + 1) % kSlots;
      lock.unlock();

      // Rep-movsb copies run at a fraction of their speed when source and destination differ by
      // a few bytes within a cache line; the slot's bytes start at the source's offset in its line.
      if (!slot.memory) slot.memory = std::make_unique_for_overwrite<uint8_t[]>(kSlotSize + 2 * kLine);
      const auto base = reinterpret_cast<std::uintptr_t>(slot.memory.get());
      const std::uintptr_t aligned = (base + kLine - 1) & ~(kLine - 1);
      slot.data =
          reinterpret_cast<uint8_t*>(aligned + (reinterpret_cast<std::uintptr_t>(bytes) & (kLine - 1)));
      slot.length = std::min(count, kSlotSize);
      std::memcpy(slot.data, bytes, slot.length);
      bytes += slot.length;
      count -= slot.length;

      lock.lock();
      queued_.push_back(&slot);
      lock.unlock();
      changed_.notify_all();
    }
  }

  // Waits until everything handed over is in the file.
  void Flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || (queued_.empty() && !busy_); });
    RethrowFailure();
  }

 private:
  static constexpr std::uintptr_t kLine = 64;

  struct TSlot {
    std::unique_ptr<uint8_t[]> memory;
    uint8_t* data = nullptr;
    std::size_t length = 0;
  };

  void RethrowFailure() {
    if (failure_) std::rethrow_exception(failure_);
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queued_.empty(); });
      if (queued_.empty()) return;
      TSlot* slot = queued_.front();
      busy_ = true;
      lock.unlock();
      std::exception_ptr failure;
      try {
        file_.WriteBuffer(slot->data, static_cast<int64_t>(slot->length));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      busy_ = false;
      queued_.pop_front();
      if (failure) {
        failure_ = failure;
        queued_.clear();
      }
      changed_.notify_all();
    }
  }

  TStream& file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<TSlot, kSlots> slots_;
  std::size_t next_ = 0;       // the slot the next Write fills (slots are used in turn)
  std::deque<TSlot*> queued_;  // filled, waiting for the file, in order
  bool busy_ = false;          // the front slot is being written
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// The body target. Over the .part file its length is always the bytes written: a request to grow
// it (the connection layer sizes a stream to the announced length before the body comes) is not
// passed on, so a run that is killed mid-way never leaves a tail of zeros that a resume would take
// for data. Shrinking is passed on (a followed redirect cuts the target back). With `background`
// the bytes reach the file through a TBackgroundWriter; position and size are kept here, and
// anything that moves or cuts the file first waits for the writes in flight.
class TPartStream : public TStream {
 public:
  TPartStream(TStream& file, bool background, std::function<void(int64_t)> onWrite)
      : file_(file), onWrite_(std::move(onWrite)) {
    position_ = file_.Position();
    size_ = file_.Size();
    if (background) writer_ = std::make_unique<TBackgroundWriter>(file_);
  }

  int64_t Read(void* buffer, int64_t count) override {
    Flush();
    const int64_t n = file_.Read(buffer, count);
    position_ += n;
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    if (writer_) {
      writer_->Write(buffer, static_cast<std::size_t>(count));
    } else {
      file_.WriteBuffer(buffer, count);
    }
    position_ += count;
    size_ = std::max(size_, position_);
    received_ += count;
    if (onWrite_) onWrite_(received_);
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t target = origin == soBeginning ? offset
                           : origin == soCurrent ? position_ + offset
                                                 : size_ + offset;
    if (target == position_) return position_;
    Flush();
    position_ = file_.Seek(target, soBeginning);
    return position_;
  }
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override {
    if (size >= size_) return;
    Flush();
    file_.SetSize(size);
    size_ = size;
    // The file's own position follows, so that the next write lands where this stream says.
    position_ = file_.Seek(std::min(position_, size_), soBeginning);
  }

  // Waits until every byte written is in the file; raises the file's failure.
  void Flush() {
    if (writer_) writer_->Flush();
  }

  // This run's body bytes, counted from the last StartCount.
  int64_t Received() const { return received_; }
  void StartCount() { received_ = 0; }

 private:
  TStream& file_;
  std::function<void(int64_t)> onWrite_;
  std::unique_ptr<TBackgroundWriter> writer_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  int64_t received_ = 0;
};

// The .part file: a regular file opened for reading and writing and locked against a second
// download into the same file (flock, taken without waiting). It is opened without truncation: a
// fresh download removes a stale .part and creates a new file, because on ext4 a file truncated
// to 0 and written again is flushed to disk by its close (the "replace by truncate" safeguard),
// which costs a download of a large file a noticeable part of its time for nothing.
class TPartFile : public TStream {
 public:
  // Opens `path` (creating it when absent) and locks it. With `fresh`, an existing file is
  // replaced by an empty one. Throws EFOpenError with the reason.
  TPartFile(const std::string& path, bool fresh) : name_(path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd_ < 0) Raise("cannot open");
      if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        Close();
        if (error == EWOULDBLOCK)
          throw EFOpenError(FormatEnglish("'%s' is in use by another download", name_));
        errno = error;
        Raise("cannot lock");
      }
      struct stat info {};
      if (::fstat(fd_, &info) != 0) Raise("cannot read the size of");
      if (!S_ISREG(info.st_mode)) {
        Close();
        throw EFOpenError(FormatEnglish("'%s' is not a regular file", name_));
      }
      if (!fresh || info.st_size == 0) return;
      // A stale file from an earlier run: removed while locked, then made anew.
      ::unlink(path.c_str());
      Close();
    }
    throw EFOpenError(FormatEnglish("cannot create '%s': it keeps coming back", name_));
  }
  ~TPartFile() override { Close(); }

  int Handle() const { return fd_; }

  int64_t Read(void* buffer, int64_t count) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, static_cast<std::size_t>(std::max<int64_t>(count, 0)));
      if (n >= 0) return n;
      if (errno != EINTR) Raise<EReadError>("cannot read");
    }
  }
  int64_t Write(const void* buffer, int64_t count) override {
    const auto* bytes = static_cast<const char*>(buffer);
    int64_t left = count;
    while (left > 0) {
      const ssize_t n = ::write(fd_, bytes, static_cast<std::size_t>(std::min<int64_t>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Raise<EWriteError>("cannot write");
      bytes += n;
      left -= n;
    }
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t position = ::lseek(fd_, offset, whence);
    if (position < 0) Raise<EStreamError>("cannot seek in");
    return position;
  }
  int64_t Size() override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) Raise<EStreamError>("cannot read the size of");
    return info.st_size;
  }
  void SetSize(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) Raise<EStreamError>("cannot set the size of");
  }

 private:
  // Failures of the open give the descriptor up; later ones keep it (the file stays usable for
  // what was written).
  template <class TError = EFOpenError>
  [[noreturn]] void Raise(const char* what) {
    const int error = errno;
    if constexpr (std::is_same_v<TError, EFOpenError>) Close();
    throw TError(FormatEnglish("%s '%s': %s", what, name_, std::strerror(error)));
  }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  std::string name_;
  int fd_ = -1;
};

// An output that is not a regular file (a device such as /dev/null, a pipe, standard output):
// written in order as the bytes come. It cannot be renamed or resumed, so no .part file is made
// for it; its size is the count written.
class TSequentialStream : public TStream {
 public:
  // `fd` is owned when `owned`.
  TSequentialStream(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~TSequentialStream() override {
    if (owned_) ::close(fd_);
  }

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    const auto* bytes = static_cast<const char*>(buffer);
    int64_t left = count;
    while (left > 0) {
      const ssize_t n = ::write(fd_, bytes, static_cast<std::size_t>(std::min<int64_t>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = errno;
        throw EWriteError(FormatEnglish("cannot write '%s': %s", name_, std::strerror(error)));
      }
      bytes += n;
      left -= n;
    }
    written_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t target = origin == soBeginning ? offset
                           : origin == soCurrent ? written_ + offset
                                                 : written_ + offset;
    if (target != written_) throw EStreamError(FormatEnglish("'%s' cannot be rewound", name_));
    return written_;
  }
  int64_t Size() override { return written_; }
  void SetSize(int64_t size) override {
    if (size != written_) throw EStreamError(FormatEnglish("'%s' cannot be rewound", name_));
  }

 private:
  int fd_;
  bool owned_;
  std::string name_;
  int64_t written_ = 0;
};

// The progress bar with a ticker: while nothing arrives the bar is still redrawn, so a stall
// shows as a falling rate rather than a frozen figure.
class TProgress {
 public:
  explicit TProgress(const TDownloadContext& context)
      : bar_([out = context.errorOutput](std::string_view text) { out(text); }, context.interactive,
             context.width) {}

  ~TProgress() { StopTicker(); }

  void Start(int64_t resumed, int64_t total) {
    {
      std::lock_guard lock(mutex_);
      if (started_) {
        bar_.Restart(SteadySeconds(), resumed, total);
      } else {
        bar_.Start(SteadySeconds(), resumed, total);
      }
      started_ = true;
      bar_.Update(SteadySeconds(), 0, true);
    }
    if (bar_.Interactive() && !ticker_.joinable()) {
      ticker_ = std::thread([this] { Tick(); });
    }
  }

  void Update(int64_t received) {
    if (!bar_.Interactive()) {
      received_ = received;
      return;
    }
    std::lock_guard lock(mutex_);
    bar_.Update(SteadySeconds(), received);
  }

  // Ends the bar's line; returns (elapsed seconds, mean rate).
  std::pair<double, double> Finish() {
    StopTicker();
    std::lock_guard lock(mutex_);
    const double now = SteadySeconds();
    if (!bar_.Interactive()) bar_.Update(now, received_);
    if (!started_) return {0.0, -1.0};
    bar_.Finish(now);
    return {bar_.Elapsed(now), bar_.MeanRate(now)};
  }

  bool Started() const { return started_; }

 private:
  void Tick() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      stopSignal_.wait_for(lock, std::chrono::milliseconds(250));
      if (stop_) break;
      bar_.Update(SteadySeconds(), bar_.Received());
    }
  }

  void StopTicker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopSignal_.notify_all();
    if (ticker_.joinable()) ticker_.join();
  }

  std::mutex mutex_;
  std::condition_variable stopSignal_;
  TProgressBar bar_;
  bool started_ = false;
  bool stop_ = false;
  int64_t received_ = 0;  // the count of a bar that is not drawn
  std::thread ticker_;
};

// How a failure of the library maps to an exit code and a message.
struct TFailure {
  int code;
  std::string message;
};

TFailure Classify(const std::exception& error) {
  const std::string text = OneLine(error.what());
  if (const auto* http = dynamic_cast<const EIdHTTPProtocolException*>(&error)) {
    return {kExitHttp, FormatEnglish("the server answered '%s'", OneLine(http->Message()))};
  }
  if (dynamic_cast<const EIdHTTPMalformedResponse*>(&error) ||
      dynamic_cast<const EIdReadLnMaxLineLengthExceeded*>(&error)) {
    return {kExitProtocol, FormatEnglish("malformed answer: %s", text)};
  }
  if (dynamic_cast<const EIdConnClosedGracefully*>(&error)) {
    return {kExitNetwork, "the server closed the connection early"};
  }
  if (dynamic_cast<const EIdSocketError*>(&error) || dynamic_cast<const EIdReadTimeout*>(&error) ||
      dynamic_cast<const EIdConnectTimeout*>(&error) || dynamic_cast<const EIdConnectException*>(&error) ||
      dynamic_cast<const EIdClosedSocket*>(&error) || dynamic_cast<const EIdNotConnected*>(&error) ||
      dynamic_cast<const EIdSocketHandleError*>(&error) || dynamic_cast<const EIdStackError*>(&error)) {
    return {kExitNetwork, text};
  }
  if (dynamic_cast<const EIdIOHandlerPropInvalid*>(&error) ||
      dynamic_cast<const EIdUnknownProtocol*>(&error)) {
    return {kExitFailure, FormatEnglish("%s (only http URLs can be fetched)", text)};
  }
  if (dynamic_cast<const EStreamError*>(&error)) return {kExitFile, text};
  return {kExitFailure, text};
}

class TDownload {
 public:
  TDownload(const TOptions& options, const TDownloadContext& context)
      : options_(options), context_(context), progress_(context) {}

  int Run();

 private:
  void Say(const std::string& line) {
    if (context_.errorOutput) context_.errorOutput(line + "\n");
  }
  void Notice(const std::string& line) {
    if (!options_.quiet) Say("quill-get: " + line);
  }
  // Reports a failure. An empty .part file is removed: it holds nothing to resume.
  int Fail(int code, const std::string& line) {
    Say("quill-get: " + line);
    Settle();
    if (!sequential_ && file_ && PartSize() == 0) {
      stream_.reset();
      file_.reset();
      std::remove(partPath_.c_str());
    }
    return code;
  }
  // The .part file's length on disk; -1 when it cannot be read.
  int64_t PartSize() {
    try {
      return file_->Size();
    } catch (const std::exception&) {
      return -1;
    }
  }
  // Lets the writes in flight reach the file; a failure among them has been reported already or
  // is reported by the caller.
  void Settle() {
    if (!stream_) return;
    try {
      stream_->Flush();
    } catch (const std::exception&) {
    }
  }
  // The note that ends a failed run with a .part file holding bytes.
  std::string KeptNote() {
    if (sequential_ || !file_) return {};
    Settle();
    const int64_t size = PartSize();
    if (size <= 0) return {};
    return FormatEnglish("; '%s' keeps %d bytes: run again with -c to resume", partPath_, size);
  }

  void OnHeaders(TIdHTTP& http, bool& continueExchange);

  const TOptions& options_;
  const TDownloadContext& context_;
  TProgress progress_;
  std::string path_;
  std::string partPath_;
  // The output: the .part file, or (sequential_) the output itself.
  std::unique_ptr<TStream> file_;
  int partFd_ = -1;  // the .part file's descriptor, for its extended attribute
  bool sequential_ = false;
  std::unique_ptr<TPartStream> stream_;
  int64_t offset_ = 0;     // bytes of the .part file the request asks to continue
  std::string validator_;  // sent in "If-Range"
  bool planned_ = false;   // a final answer's body plan is in force
  TBodyPlan plan_;
  std::string refusal_;  // why a final answer's body was not read
};

void TDownload::OnHeaders(TIdHTTP& http, bool& continueExchange) {
  TIdHTTPResponse& response = http.CurrentResponse();
  const int32_t status = response.StatusCode();
  // Only an answer whose body is the download is planned: a success that is not a redirect.
  if (status < 200 || status > 299 || !response.Location().empty()) return;

  const std::string contentRange = response.AllHeaders().ValueOf("Content-Range");
  const int64_t length = response.ContentLengthKnown() ? response.ContentLength() : -1;
  plan_ = PlanBody(offset_, status, contentRange, length);
  planned_ = true;
  if (plan_.action == TBodyPlan::kRefuse) {
    refusal_ = plan_.error;
    continueExchange = false;
    return;
  }
  if (plan_.action == TBodyPlan::kRestart) {
    stream_->SetSize(0);
    stream_->SetPosition(0);
    Notice(
        FormatEnglish("the server sent the whole file instead of the rest; '%s' restarts from 0", partPath_));
  }
  if (plan_.position == 0 && partFd_ >= 0) {
    WriteValidator(partFd_, ChooseValidator(response.AllHeaders().ValueOf("ETag"),
                                            response.AllHeaders().ValueOf("Last-Modified")));
  }
  stream_->StartCount();
  progress_.Start(plan_.position, plan_.expectedSize);
}

int TDownload::Run() {
  // The URL: http only, with a host.
  TIdURI uri(options_.url);
  if (uri.Protocol().empty() || uri.Host().empty()) {
    return Fail(kExitUsage,
                FormatEnglish("'%s' is not an http URL (http://host/path)", ShownUrl(options_.url)));
  }
  if (!SameText(uri.Protocol(), "http")) {
    return Fail(kExitUsage, FormatEnglish("%s URLs are not supported (only http)", uri.Protocol()));
  }

  // The file and its .part companion.
  if (!options_.output.empty()) {
    path_ = options_.output;
  } else {
    path_ = FileNameFromUrl(options_.url);
    if (!context_.directory.empty()) path_ = IncludeTrailingPathDelimiter(context_.directory) + path_;
  }
  partPath_ = path_ + std::string(kPartSuffix);

  // "-" is standard output; an existing output that is not a regular file (a device, a pipe) is
  // written in place: a .part file beside /dev/null renamed over it would replace the device.
  struct stat info {};
  const bool exists = path_ != "-" && ::stat(path_.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) {
    return Fail(kExitFile, FormatEnglish("'%s' is a folder", path_));
  }
  sequential_ = path_ == "-" || (exists && !S_ISREG(info.st_mode));
  if (sequential_ && options_.resume) {
    return Fail(kExitUsage, FormatEnglish("-c needs a regular file, and '%s' is not one", path_));
  }

  try {
    if (path_ == "-") {
      file_ = std::make_unique<TSequentialStream>(STDOUT_FILENO, false, "standard output");
    } else if (sequential_) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) {
        const int error = errno;
        return Fail(kExitFile, FormatEnglish("cannot open '%s': %s", path_, std::strerror(error)));
      }
      file_ = std::make_unique<TSequentialStream>(fd, true, path_);
    } else {
      auto part = std::make_unique<TPartFile>(partPath_, !options_.resume);
      offset_ = part->Size();
      part->SetPosition(offset_);
      if (offset_ > 0) validator_ = ReadValidator(partPath_);
      partFd_ = part->Handle();
      file_ = std::move(part);
    }
  } catch (const EStreamError& error) {
    return Fail(kExitFile, OneLine(error.Message()));
  }
  stream_ = std::make_unique<TPartStream>(*file_, !sequential_,
                                          [this](int64_t received) { progress_.Update(received); });

  TIdHTTP http;
  auto* handler = new TDownloadIOHandler(&http);  // owned by the client (component ownership)
  handler->SetRecvBufferSize(context_.recvBufferSize > 0 ? context_.recvBufferSize : kRecvBufferSize);
  http.SetIOHandler(handler);
  http.SetHandleRedirects(true);
  // The redirect that reaches RedirectMaximum is not followed: N redirects are followed with N + 1.
  http.SetRedirectMaximum(options_.maxRedirects < std::numeric_limits<int32_t>::max()
                              ? options_.maxRedirects + 1
                              : options_.maxRedirects);
  http.SetConnectTimeout(options_.connectTimeout);
  http.SetReadTimeout(options_.readTimeout);
  TIdHTTPRequest& request = http.Request();
  request.SetUserAgent(std::string("quill-get/") + QUILL_VERSION);
  request.SetAccept("*/*");
  if (options_.hasCredentials) {
    request.SetUsername(options_.username);
    request.SetPassword(options_.password);
    request.SetBasicAuthentication(true);
  }
  if (offset_ > 0) {
    request.SetRange(FormatEnglish("%d-", offset_));
    if (!validator_.empty()) request.CustomHeaders().SetValueOf("If-Range", validator_);
  }
  http.OnHeadersAvailable = [this, &http](TObject*, TIdHeaderList*, bool& continueExchange) {
    OnHeaders(http, continueExchange);
  };

  const std::string shown = ShownUrl(options_.url);
  std::pair<double, double> finish;  // elapsed seconds and mean rate of the body
  try {
    if (offset_ > 0) {
      http.RequestGet(options_.url, stream_.get(), {416});
    } else {
      http.RequestGet(options_.url, stream_.get());
    }
  } catch (const std::exception& error) {
    finish = progress_.Finish();
    // The redirect that reaches the limit is raised as the error answer it is.
    if (dynamic_cast<const EIdHTTPProtocolException*>(&error) &&
        http.RedirectCounter() >= http.RedirectMaximum() && !http.CurrentResponse().Location().empty()) {
      return Fail(kExitHttp, FormatEnglish("%s: more than %d redirects", shown, options_.maxRedirects));
    }
    TFailure failure = Classify(error);
    if (failure.code == kExitNetwork && planned_) {
      Settle();
      const int64_t size = PartSize();
      std::string of = plan_.expectedSize >= 0 ? FormatEnglish(" of %d", plan_.expectedSize) : std::string();
      return Fail(kExitNetwork,
                  FormatEnglish("transfer cut at %d%s bytes (%s)%s", size, of, failure.message, KeptNote()));
    }
    return Fail(failure.code, FormatEnglish("%s: %s%s", shown, failure.message, KeptNote()));
  }
  // The summary's time includes the last writes reaching the file.
  std::string writeFailure;
  try {
    stream_->Flush();
  } catch (const std::exception& error) {
    writeFailure = OneLine(error.what());
  }
  finish = progress_.Finish();
  if (!writeFailure.empty()) return Fail(kExitFile, writeFailure + KeptNote());

  TIdHTTPResponse& response = http.CurrentResponse();
  const int32_t status = response.StatusCode();
  if (!refusal_.empty()) {
    return Fail(kExitProtocol, FormatEnglish("%s: %s%s", shown, refusal_, KeptNote()));
  }
  if (offset_ > 0 && status == 416) {
    const auto range = ParseContentRange(response.AllHeaders().ValueOf("Content-Range"));
    if (!range || range->total != offset_) {
      const std::string total =
          range && range->total >= 0 ? FormatEnglish("%d", range->total) : std::string("?");
      return Fail(kExitHttp,
                  FormatEnglish("%s: the server has %s bytes, '%s' %d: it belongs to another file; "
                                "remove it to start again",
                                shown, total, partPath_, offset_));
    }
    Notice(FormatEnglish("'%s' was already complete", partPath_));
    plan_.expectedSize = offset_;
  } else if (http.RedirectCounter() >= http.RedirectMaximum() && !response.Location().empty()) {
    return Fail(kExitHttp, FormatEnglish("%s: more than %d redirects", shown, options_.maxRedirects));
  } else if (status < 200 || status > 299 || !planned_) {
    return Fail(kExitHttp,
                FormatEnglish("%s: the server answered '%s'", shown, OneLine(response.StatusLine())));
  }

  // Whole? The library raises on every cut it can see; this also holds a ranged answer to the
  // whole file's length.
  const int64_t size = file_->Size();
  const int64_t received = stream_->Received();
  if (plan_.expectedSize >= 0 && size != plan_.expectedSize) {
    return Fail(kExitProtocol, FormatEnglish("%s: the server sent %d of %d bytes%s", shown, size,
                                             plan_.expectedSize, KeptNote()));
  }

  if (!sequential_) {
    ::fremovexattr(partFd_, kValidatorAttribute);
    stream_.reset();
    file_.reset();  // closes (and unlocks) before the rename
    partFd_ = -1;
    if (std::rename(partPath_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      return Fail(kExitFile,
                  FormatEnglish("cannot rename '%s' to '%s': %s", partPath_, path_, std::strerror(error)));
    }
  }

  if (!options_.quiet) {
    auto [elapsed, rate] = finish;
    std::string line = plan_.expectedSize >= 0
                           ? FormatEnglish("'%s' saved [%d/%d]", path_, size, plan_.expectedSize)
                           : FormatEnglish("'%s' saved [%d]", path_, size);
    if (received == 0 && size > 0) {
      // Nothing new: the file was complete already.
    } else if (received != size) {
      line += FormatEnglish(", %d new bytes in %s", received, FormatDuration(elapsed));
    } else {
      line += FormatEnglish(" in %s", FormatDuration(elapsed));
    }
    if (received > 0 && rate >= 0) line += " (" + FormatRate(rate) + ")";
    Say(line);
  }
  return kExitOk;
}

}  // namespace

std::string FileNameFromUrl(std::string_view url) {
  // The path ends at the query or the fragment; the name is what follows its last "/" (or "\",
  // which some servers and users write as a separator).
  std::string_view rest = url;
  const auto scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const auto pathStart = rest.find_first_of("/?#");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find_last_of("/\\");
  if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);

  std::string name = PercentDecode(rest);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  if (name.size() > kMaxNameLength) {
    // Keep the extension, which tells what the file is.
    const auto dot = name.find_last_of('.');
    std::string extension =
        dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    name = name.substr(0, kMaxNameLength - extension.size()) + extension;
  }
  if (name.empty() || name == "." || name == "..") return "index.html";
  return name;
}

std::optional<TContentRange> ParseContentRange(std::string_view value) {
  std::string text = Trim(value);
  std::string_view rest = text;
  // The unit, case-insensitive, then one or more blanks.
  if (rest.size() < 6 || !SameText(rest.substr(0, 5), "bytes") || (rest[5] != ' ' && rest[5] != '\t')) {
    return std::nullopt;
  }
  rest.remove_prefix(6);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = rest.substr(0, slash);
  std::string_view total = rest.substr(slash + 1);

  TContentRange result;
  if (total != "*" && !ParseDecimal(total, result.total)) return std::nullopt;
  if (range == "*") {
    if (result.total < 0) return std::nullopt;  // "bytes */*" says nothing
    return result;
  }
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!ParseDecimal(range.substr(0, dash), result.start) ||
      !ParseDecimal(range.substr(dash + 1), result.end)) {
    return std::nullopt;
  }
  if (result.start > result.end) return std::nullopt;
  if (result.total >= 0 && result.end >= result.total) return std::nullopt;
  return result;
}

TBodyPlan PlanBody(int64_t offset, int32_t status, std::string_view contentRange, int64_t contentLength) {
  TBodyPlan plan;
  if (status == 206) {
    const auto range = ParseContentRange(contentRange);
    if (!range || range->start < 0) {
      plan.action = TBodyPlan::kRefuse;
      plan.error =
          contentRange.empty()
              ? std::string("a partial answer (206) without Content-Range")
              : FormatEnglish("a partial answer (206) with an unusable Content-Range '%s'", contentRange);
      return plan;
    }
    if (range->start != offset) {
      plan.action = TBodyPlan::kRefuse;
      plan.error =
          FormatEnglish("the server sent bytes from %d, but the file continues at %d", range->start, offset);
      return plan;
    }
    const int64_t pieceLength = range->end - range->start + 1;
    if (contentLength >= 0 && contentLength != pieceLength) {
      plan.action = TBodyPlan::kRefuse;
      plan.error =
          FormatEnglish("Content-Length %d does not match Content-Range '%s'", contentLength, contentRange);
      return plan;
    }
    plan.position = offset;
    // The file is whole at the resource's length; a range that stops short of it leaves the
    // file incomplete, which the length check after the transfer reports.
    plan.expectedSize = range->total >= 0 ? range->total : range->end + 1;
    return plan;
  }
  plan.action = offset > 0 ? TBodyPlan::kRestart : TBodyPlan::kWrite;
  plan.position = 0;
  plan.expectedSize = status == 204 ? 0 : contentLength;
  return plan;
}

std::string ChooseValidator(std::string_view etag, std::string_view lastModified) {
  const std::string tag = Trim(etag);
  // A strong entity tag is a quoted string; "W/" marks a weak one.
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag;
  return Trim(lastModified);
}

int RunDownload(const TOptions& options, const TDownloadContext& context) {
  TDownload download(options, context);
  return download.Run();
}

}  // namespace quill::cli
