#include "cli/Segments.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "Protocols/IdHTTP.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "System/IdSys.h"
#include "cli/Checksum.h"
#include "cli/ClientSetup.h"
#include "cli/DecimalText.h"
#include "cli/DisplayText.h"
#include "cli/Failure.h"
#include "cli/HttpDate.h"
#include "cli/PartFile.h"
#include "cli/ProgressBar.h"
#include "cli/ResumePlan.h"
#include "cli/RetryPolicy.h"
#include "cli/TransferProgress.h"

namespace quill::cli {

namespace {

constexpr std::string_view kStateHeader = "quill-get segments 1";
// The receive block of each connection: a quarter of a single download's, so that eight
// connections hold about as much memory as two.
constexpr int32_t kSegmentRecvBufferSize = 128 * 1024;

double SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A stop asked for by another connection; ends a transfer at its next block.
class ESegmentStopped : public EIdException {
 public:
  ESegmentStopped() : EIdException("stopped") {}
};

// More bytes than the range asked for: the body is not the range.
class ESegmentOverrun : public EIdException {
 public:
  using EIdException::EIdException;
};

// The shared file and the run's shared state.
struct TShared {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  // The first failure, or the fallback.
  int code = kExitOk;
  std::string message;
  bool fallback = false;
  std::string fallbackReason;

  void Fail(int exitCode, std::string text) {
    {
      std::lock_guard lock(mutex);
      if (code == kExitOk && !fallback) {
        code = exitCode;
        message = std::move(text);
      }
    }
    stop = true;
    changed.notify_all();
  }
  // A line from a connection's thread (`output` takes one writer at a time).
  void Say(const std::string& line) {
    if (output) output(line + "\n");
  }
  // Waits `ms` milliseconds, or less when the run stops; false when it stopped.
  bool Wait(int64_t ms) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop.load(); });
  }

  std::function<void(std::string_view)> output;
  TRetryPolicy policy;
  // --max-time counts from here, for every range and its retries.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void FallBack(std::string reason) {
    {
      std::lock_guard lock(mutex);
      if (code == kExitOk && !fallback) {
        fallback = true;
        fallbackReason = std::move(reason);
      }
    }
    stop = true;
    changed.notify_all();
  }
};

// The body target of one range request: bytes go to the file at the range's next offset with
// pwrite, and count in `done` only once written. Until `accepting` is set (a 206 for this range
// was seen), bytes are dropped: they belong to a redirect or an error answer.
class TSegmentStream : public TStream {
 public:
  TSegmentStream(TShared& shared, int64_t offset, int64_t limit, std::atomic<int64_t>& done)
      : shared_(shared), offset_(offset), limit_(limit), done_(done) {}

  void Accept() {
    accepting_ = true;
    position_ = 0;
    size_ = 0;
  }

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    if (shared_.stop) throw ESegmentStopped();
    if (!accepting_) {
      position_ += count;
      size_ = std::max(size_, position_);
      return count;
    }
    if (position_ + count > limit_) {
      throw ESegmentOverrun(FormatEnglish("the server sent more than the %d bytes asked for", limit_));
    }
    const auto* bytes = static_cast<const char*>(buffer);
    int64_t left = count;
    while (left > 0) {
      const ssize_t n = ::pwrite(shared_.fd, bytes, static_cast<std::size_t>(std::min<int64_t>(left, 1 << 30)),
                                 offset_ + position_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = errno;
        throw EWriteError(FormatEnglish("cannot write: %s", std::strerror(error)));
      }
      bytes += n;
      left -= n;
      position_ += n;
      done_.fetch_add(n, std::memory_order_release);
    }
    size_ = std::max(size_, position_);
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : size_ + offset;
    return position_;
  }
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override {
    // Growth is not passed on (the file has its length already); a cut only moves the count of
    // bytes that were dropped, since written bytes never need taking back.
    if (size < size_) {
      size_ = size;
      position_ = std::min(position_, size_);
    }
  }

 private:
  TShared& shared_;
  int64_t offset_;  // the file offset of this request's first byte
  int64_t limit_;   // bytes this request may write
  std::atomic<int64_t>& done_;
  bool accepting_ = false;
  int64_t position_ = 0;
  int64_t size_ = 0;
};

// Fetches what is left of one range; records a failure or the fallback in `shared`.
void FetchSegment(const TOptions& options, const TEnvironment& environment, const TSegmentState& state,
                  std::size_t index, std::atomic<int64_t>& done, TShared& shared) {
  const TSegment& segment = state.segments[index];
  const std::string which = FormatEnglish("range %d of %d", index + 1, state.segments.size());
  int32_t failures = 0;  // attempts of this range that failed
  while (!shared.stop) {
    const int64_t from = segment.start + done.load(std::memory_order_acquire);
    if (from > segment.end) return;
    TIdHTTP http;
    try {
      ConfigureClient(http, options, kSegmentRecvBufferSize, environment);
    } catch (const std::exception& error) {
      shared.Fail(kExitUsage, FormatEnglish("%s: %s", which, OneLine(error.what())));
      return;
    }
    http.Request().SetRange(FormatEnglish("%d-%d", from, segment.end));
    if (!state.validator.empty()) http.Request().CustomHeaders().SetValueOf("If-Range", state.validator);
    TSegmentStream stream(shared, from, segment.end - from + 1, done);
    std::string refusal;
    http.OnHeadersAvailable = [&](TObject*, TIdHeaderList*, bool& continueExchange) {
      TIdHTTPResponse& response = http.CurrentResponse();
      const int32_t status = response.StatusCode();
      if (!response.Location().empty() && status / 100 == 3) return;  // followed; its body is dropped
      if (status == 200 || status == 416) {
        shared.FallBack(status == 200 ? "the server sent the whole file for a range"
                                      : "the server refused a range of the file it announced");
        continueExchange = false;
        return;
      }
      if (status != 206) return;  // an error answer, raised by the client
      const std::string contentRange = response.AllHeaders().ValueOf("Content-Range");
      const auto range = ParseContentRange(contentRange);
      if (range && range->total >= 0 && range->total != state.total) {
        // The file is not the one the ranges were planned for (replaced, or a server whose HEAD
        // tells another length): its ranges cannot be joined.
        shared.FallBack(FormatEnglish("the server's file is %d bytes now, not %d", range->total, state.total));
        continueExchange = false;
        return;
      }
      if (!range || range->start != from || range->end > segment.end) {
        refusal = FormatEnglish("%s: asked for bytes %d-%d of %d, the server sent '%s'", which, from, segment.end,
                                state.total, EscapeControls(contentRange));
        continueExchange = false;
        return;
      }
      if (response.ContentLengthKnown() && response.ContentLength() != range->end - range->start + 1) {
        refusal = FormatEnglish("%s: Content-Length %d does not match Content-Range '%s'", which,
                                response.ContentLength(), EscapeControls(contentRange));
        continueExchange = false;
        return;
      }
      stream.Accept();
    };
    const int64_t before = done.load(std::memory_order_acquire);
    if (options.maxTime > 0) {
      const int64_t left = options.maxTime - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - shared.started)
                                                 .count();
      if (left <= 0) {
        shared.Fail(kExitNetwork, FormatEnglish("%s: %s", which, MaxTimeText(options.maxTime)));
        return;
      }
      http.SetOperationTimeout(static_cast<int32_t>(left));
    }
    try {
      http.RequestGet(RequestUrl(options.url), &stream);
    } catch (const ESegmentStopped&) {
      return;
    } catch (const std::exception& error) {
      if (shared.stop) return;
      const TFailure failure = ClassifyFailure(error, FailureSettingOf(http, options, error));
      // A transient failure is tried again, as a single download's is; the range continues
      // where its bytes stopped, the other connections run on meanwhile.
      ++failures;
      if (!shared.policy.Allows(failure.kind, failures)) {
        shared.Fail(failure.code, FormatEnglish("%s: %s", which, failure.message));
        return;
      }
      const int64_t retryAfter =
          dynamic_cast<const EIdHTTPProtocolException*>(&error)
              ? ParseRetryAfter(http.CurrentResponse().AllHeaders().ValueOf("Retry-After"), std::time(nullptr))
              : -1;
      const int64_t wait = shared.policy.WaitMs(failures, retryAfter);
      if (!options.quiet)
        shared.Say(FormatEnglish("quill-get: %s: %s; retrying in %s (%s)", which, failure.message,
                               FormatDuration(static_cast<double>(wait) / 1000),
                               shared.policy.AttemptText(failures + 1)));
      if (!shared.Wait(wait)) return;
      continue;
    }
    if (shared.stop) return;
    if (!refusal.empty()) {
      shared.Fail(kExitProtocol, refusal);
      return;
    }
    const int32_t status = http.CurrentResponse().StatusCode();
    if (status != 206) {
      shared.Fail(kExitHttp, FormatEnglish("%s: the server answered '%s'", which,
                                           EscapeControls(OneLine(http.CurrentResponse().StatusLine()))));
      return;
    }
    // A shorter range than asked is taken; the rest is asked for again. An answer that brought
    // nothing would do so forever.
    if (done.load(std::memory_order_acquire) == before) {
      shared.Fail(kExitProtocol, FormatEnglish("%s: the server sent an empty range", which));
      return;
    }
  }
}

class TSegmentedDownload {
 public:
  TSegmentedDownload(const TOptions& options, const TDownloadContext& context, const TResourceInfo& info,
                     std::string path)
      : options_(options),
        context_(context),
        info_(info),
        path_(std::move(path)),
        partPath_(path_ + std::string(kPartSuffix)),
        statePath_(partPath_ + std::string(kSegmentsSuffix)),
        output_([this](std::string_view text) {
          std::lock_guard lock(outputMutex_);
          if (context_.errorOutput) context_.errorOutput(text);
        }),
        progress_(output_, context.interactive, context.width) {}

  ~TSegmentedDownload() {
    if (shared_.fd >= 0) ::close(shared_.fd);
  }

  int Run();

 private:
  void Say(const std::string& line) { output_(line + "\n"); }
  void Notice(const std::string& line) {
    if (!options_.quiet) Say("quill-get: " + line);
  }
  int Fail(int code, const std::string& line) {
    Say("quill-get: " + line);
    return code;
  }
  // One connection from the start, the state and the .part given up.
  int FallBack(const std::string& reason) {
    CloseFile();
    std::remove(statePath_.c_str());
    std::remove(partPath_.c_str());
    Notice(reason + "; downloading over one connection from the start");
    TOptions single = options_;
    single.output = path_;
    single.resume = false;
    single.split = 1;
    return RunDownload(single, context_);
  }
  void CloseFile() {
    if (shared_.fd >= 0) ::close(std::exchange(shared_.fd, -1));
  }
  // Opens and locks FILE.part; with `fresh` a file left by an earlier run is replaced.
  std::string OpenPart(bool fresh);
  // The state with every range's count as it is now.
  TSegmentState Snapshot() const {
    TSegmentState state = state_;
    for (std::size_t i = 0; i < state.segments.size(); ++i) {
      state.segments[i].done = std::min(state.segments[i].Length(), done_[i].load(std::memory_order_acquire));
    }
    return state;
  }
  std::string SaveState() {
    try {
      WriteSegmentState(statePath_, Snapshot());
    } catch (const std::exception& error) {
      return OneLine(error.what());
    }
    return {};
  }
  int64_t DoneNow() const {
    int64_t sum = 0;
    for (std::size_t i = 0; i < state_.segments.size(); ++i) {
      sum += std::min(state_.segments[i].Length(), done_[i].load(std::memory_order_acquire));
    }
    return sum;
  }
  std::string KeptNote() const {
    return FormatEnglish("; '%s' keeps %d of %d bytes: run again with -c to resume", partPath_, DoneNow(),
                         state_.total);
  }

  const TOptions& options_;
  const TDownloadContext& context_;
  const TResourceInfo& info_;
  std::string path_;
  std::string partPath_;
  std::string statePath_;
  // Every line and the bar go through here: the connections' threads write too.
  std::mutex outputMutex_;
  std::function<void(std::string_view)> output_;
  TTransferProgress progress_;
  TSegmentState state_;
  std::unique_ptr<std::atomic<int64_t>[]> done_;
  TShared shared_;
};

std::string TSegmentedDownload::OpenPart(bool fresh) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(partPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      const int error = errno;
      return FormatEnglish("cannot open '%s': %s", partPath_, std::strerror(error));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return FormatEnglish("'%s' is in use by another download", partPath_);
      return FormatEnglish("cannot lock '%s': %s", partPath_, std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return FormatEnglish("'%s' is not a regular file", partPath_);
    }
    if (!fresh || info.st_size == 0) {
      shared_.fd = fd;
      return {};
    }
    // A stale file: removed while locked, then made anew (cli/PartFile.h says why not truncated).
    ::unlink(partPath_.c_str());
    ::close(fd);
  }
  return FormatEnglish("cannot create '%s': it keeps coming back", partPath_);
}

int TSegmentedDownload::Run() {
  const int32_t connections = std::max<int32_t>(1, options_.split);
  // The plan: the state of an earlier run when it belongs to the same file, else a new one.
  bool fresh = true;
  if (options_.resume) {
    struct stat partInfo {};
    const bool havePart = ::stat(partPath_.c_str(), &partInfo) == 0 && S_ISREG(partInfo.st_mode);
    auto earlier = havePart ? ReadSegmentState(statePath_) : std::nullopt;
    if (earlier) {
      if (earlier->total != info_.length || earlier->validator != info_.validator) {
        Notice(FormatEnglish("'%s' was made from another version of the file; it starts again", partPath_));
      } else {
        if (earlier->validator.empty()) {
          Notice(FormatEnglish("the server gives no validator: '%s' is continued assuming the file is unchanged",
                               partPath_));
        }
        state_ = *earlier;
        fresh = false;
      }
    } else if (havePart && partInfo.st_size > 0 && partInfo.st_size <= info_.length) {
      // A single-connection .part: its bytes are the file's first ones, if its validator agrees.
      char buffer[512];
      const ssize_t n = ::getxattr(partPath_.c_str(), kValidatorAttribute, buffer, sizeof buffer);
      const std::string validator = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
      // Without a validator nothing tells; it is continued, as one connection would.
      if (validator.empty() || validator == info_.validator) {
        if (validator.empty()) {
          Notice(FormatEnglish("'%s' has no validator: it is continued assuming the file is unchanged", partPath_));
        }
        state_ = PlanSegments(info_.length, connections, partInfo.st_size);
        fresh = false;
      } else {
        Notice(FormatEnglish("'%s' was made from another version of the file; it starts again", partPath_));
      }
    }
  }
  if (fresh) {
    state_ = PlanSegments(info_.length, connections);
    std::remove(statePath_.c_str());
  }
  state_.validator = info_.validator;

  if (std::string error = OpenPart(fresh); !error.empty()) return Fail(kExitFile, error);
  done_ = std::make_unique<std::atomic<int64_t>[]>(state_.segments.size());
  for (std::size_t i = 0; i < state_.segments.size(); ++i) done_[i] = state_.segments[i].done;
  // The state goes to disk before the first byte goes into the file.
  if (std::string error = SaveState(); !error.empty()) {
    // Nothing is written yet: a new file can still go over one connection (a name too long for
    // the state's suffix, a folder that takes no new file). A state of an earlier run cannot be
    // given up: its file has gaps.
    if (fresh) return FallBack(FormatEnglish("the state of the ranges cannot be kept (%s)", error));
    CloseFile();
    return Fail(kExitFile, FormatEnglish("cannot keep the state of a segmented download (%s)", error));
  }

  const int64_t resumed = state_.Done();
  const double started = SteadySeconds();
  progress_.Start(resumed, state_.total);
  if (context_.onBodyStart) context_.onBodyStart(resumed, state_.total);

  shared_.output = output_;
  shared_.policy.tries = options_.tries;
  shared_.policy.maxWaitSeconds = options_.retryWait;
  shared_.policy.retryConnectFailures = options_.retryConnRefused;
  if (context_.retryUnitMs > 0) shared_.policy.unitMs = context_.retryUnitMs;

  std::vector<std::thread> threads;
  std::size_t active = 0;
  for (std::size_t i = 0; i < state_.segments.size(); ++i) {
    if (state_.segments[i].Whole()) continue;
    ++active;
    {
      std::lock_guard lock(shared_.mutex);
      ++shared_.running;
    }
    threads.emplace_back([this, i] {
      FetchSegment(options_, context_.environment, state_, i, done_[i], shared_);
      {
        std::lock_guard lock(shared_.mutex);
        --shared_.running;
      }
      shared_.changed.notify_all();
    });
  }
  if (active > 1 || resumed > 0) {
    Notice(FormatEnglish("%d ranges over %d connections%s", state_.segments.size(), active,
                         resumed > 0 ? FormatEnglish(", %d bytes already there", resumed) : std::string()));
  }

  // The progress and the state, while the connections run.
  double lastSave = started;
  std::string saveFailure;
  {
    std::unique_lock lock(shared_.mutex);
    while (shared_.running > 0) {
      shared_.changed.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      const double now = SteadySeconds();
      const int64_t received = DoneNow() - resumed;
      progress_.Update(received);
      if (context_.onBodyProgress) context_.onBodyProgress(received);
      if (now - lastSave >= 1.0) {
        lastSave = now;
        if (std::string error = SaveState(); !error.empty() && saveFailure.empty()) saveFailure = error;
      }
      lock.lock();
    }
  }
  for (std::thread& thread : threads) thread.join();
  const int64_t received = DoneNow() - resumed;
  progress_.Update(received);
  if (context_.onBodyProgress) context_.onBodyProgress(received);
  const auto [elapsed, rate] = progress_.Finish();
  if (std::string error = SaveState(); !error.empty() && saveFailure.empty()) saveFailure = error;

  if (shared_.fallback) return FallBack(shared_.fallbackReason);
  if (shared_.code != kExitOk) return Fail(shared_.code, shared_.message + KeptNote());
  if (!saveFailure.empty()) {
    return Fail(kExitFile, FormatEnglish("cannot keep the state of a segmented download (%s)%s", saveFailure,
                                         KeptNote()));
  }

  // Whole: every range, and the file's length.
  const TSegmentState last = Snapshot();
  struct stat info {};
  if (!last.Whole() || ::fstat(shared_.fd, &info) != 0 || info.st_size != last.total) {
    return Fail(kExitProtocol, FormatEnglish("'%s' is not whole (%d of %d bytes)%s", partPath_,
                                             static_cast<int64_t>(info.st_size), last.total, KeptNote()));
  }
  if (options_.checksum) {
    std::string mismatch;
    try {
      mismatch = ChecksumMismatch(shared_.fd, *options_.checksum, partPath_);
    } catch (const std::exception& error) {
      return Fail(kExitFile, OneLine(error.what()));
    }
    if (!mismatch.empty()) return Fail(kExitChecksum, mismatch);
  }
  CloseFile();
  if (std::rename(partPath_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    return Fail(kExitFile, FormatEnglish("cannot rename '%s' to '%s': %s", partPath_, path_, std::strerror(error)));
  }
  std::remove(statePath_.c_str());
  // The file takes the server's time, as a single download's does.
  if (options_.useServerTimestamps) {
    if (const auto modified = ParseHttpDate(info_.lastModified)) {
      timespec times[2] = {{0, UTIME_OMIT}, {*modified, 0}};
      ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
    }
  }

  if (!options_.quiet) {
    std::string line = FormatEnglish("'%s' saved [%d/%d]", path_, last.total, last.total);
    if (received != last.total) {
      line += FormatEnglish(", %d new bytes in %s", received, FormatDuration(elapsed));
    } else {
      line += FormatEnglish(" in %s", FormatDuration(elapsed));
    }
    if (received > 0 && rate >= 0) line += " (" + FormatRate(rate) + ")";
    line += FormatEnglish(" over %d connections", active);
    Say(line);
  }
  return kExitOk;
}

}  // namespace

int64_t TSegmentState::Done() const {
  int64_t sum = 0;
  for (const TSegment& segment : segments) sum += std::min(segment.done, segment.Length());
  return sum;
}

bool TSegmentState::Whole() const {
  return std::all_of(segments.begin(), segments.end(), [](const TSegment& s) { return s.Whole(); });
}

TSegmentState PlanSegments(int64_t total, int32_t count, int64_t done) {
  TSegmentState state;
  state.total = total;
  if (total <= 0) return state;
  done = std::clamp<int64_t>(done, 0, total);
  if (done > 0) state.segments.push_back({0, done - 1, done});
  const int64_t rest = total - done;
  if (rest == 0) return state;
  const int64_t most = std::max<int64_t>(1, rest / kMinSegmentSize);
  const int64_t parts = std::clamp<int64_t>(count, 1, most);
  const int64_t base = rest / parts;
  const int64_t extra = rest % parts;  // the first `extra` ranges take one byte more
  int64_t start = done;
  for (int64_t i = 0; i < parts; ++i) {
    const int64_t length = base + (i < extra ? 1 : 0);
    state.segments.push_back({start, start + length - 1, 0});
    start += length;
  }
  return state;
}

std::string FormatSegmentState(const TSegmentState& state) {
  std::string text(kStateHeader);
  text += FormatEnglish("\ntotal %d\nvalidator %s\n", state.total, state.validator);
  for (const TSegment& segment : state.segments) {
    text += FormatEnglish("range %d %d %d\n", segment.start, segment.end, segment.done);
  }
  return text;
}

std::optional<TSegmentState> ParseSegmentState(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a cut file
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 4 || lines[0] != kStateHeader) return std::nullopt;
  TSegmentState state;
  if (lines[1].substr(0, 6) != "total " || !ParseDecimal(lines[1].substr(6), state.total) || state.total <= 0) {
    return std::nullopt;
  }
  if (lines[2].substr(0, 10) != "validator ") return std::nullopt;
  state.validator = std::string(lines[2].substr(10));
  for (char c : state.validator) {
    if (c == '\r' || c == '\0') return std::nullopt;
  }
  int64_t next = 0;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.substr(0, 6) != "range ") return std::nullopt;
    line.remove_prefix(6);
    TSegment segment;
    int64_t* fields[] = {&segment.start, &segment.end, &segment.done};
    for (int f = 0; f < 3; ++f) {
      const auto blank = line.find(' ');
      if ((blank == std::string_view::npos) != (f == 2)) return std::nullopt;
      if (!ParseDecimal(line.substr(0, blank), *fields[f])) return std::nullopt;
      line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    }
    if (segment.start != next || segment.end < segment.start || segment.end >= state.total ||
        segment.done > segment.Length()) {
      return std::nullopt;
    }
    next = segment.end + 1;
    state.segments.push_back(segment);
  }
  if (next != state.total) return std::nullopt;
  return state;
}

std::optional<TSegmentState> ReadSegmentState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // A state file is small; anything large is not one.
  if (text.str().size() > 64 * 1024) return std::nullopt;
  return ParseSegmentState(text.str());
}

void WriteSegmentState(const std::string& path, const TSegmentState& state) {
  const std::string temporary = path + ".new";
  const std::string text = FormatSegmentState(state);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    const int error = errno;
    throw EWriteError(FormatEnglish("cannot write '%s': %s", temporary, std::strerror(error)));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw EWriteError(FormatEnglish("cannot write '%s': %s", temporary, std::strerror(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw EWriteError(FormatEnglish("cannot rename '%s': %s", temporary, std::strerror(error)));
  }
}

int RunSegmented(const TOptions& options, const TDownloadContext& context, const TResourceInfo& info,
                 const std::string& path) {
  TSegmentedDownload download(options, context, info, path);
  return download.Run();
}

}  // namespace quill::cli
