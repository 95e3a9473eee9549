#include "cli/Downloader.h"

#include <fcntl.h>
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
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Core/IdIOHandlerStack.h"
#include "Protocols/IdHTTP.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "System/IdSys.h"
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

// The body target. Over the .part file its length is always the bytes written: a request to grow
// it (the connection layer sizes a stream to the announced length before the body comes) is not
// passed on, so a run that is killed mid-way never leaves a tail of zeros that a resume would take
// for data. Shrinking is passed on (a followed redirect cuts the target back).
class TPartStream : public TStream {
 public:
  TPartStream(TStream& file, std::function<void(int64_t)> onWrite) : file_(file), onWrite_(std::move(onWrite)) {}

  int64_t Read(void* buffer, int64_t count) override { return file_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t written = file_.Write(buffer, count);
    received_ += written;
    if (onWrite_) onWrite_(received_);
    return written;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return file_.Seek(offset, origin); }
  int64_t Size() override { return file_.Size(); }
  void SetSize(int64_t size) override {
    if (size < file_.Size()) file_.SetSize(size);
  }

  // This run's body bytes, counted from the last StartCount.
  int64_t Received() const { return received_; }
  void StartCount() { received_ = 0; }

 private:
  TStream& file_;
  std::function<void(int64_t)> onWrite_;
  int64_t received_ = 0;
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
    const int64_t target = origin == soBeginning ? offset : origin == soCurrent ? written_ + offset : written_ + offset;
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
  if (dynamic_cast<const EIdIOHandlerPropInvalid*>(&error) || dynamic_cast<const EIdUnknownProtocol*>(&error)) {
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
    if (!sequential_ && file_ && file_->Size() == 0) {
      file_.reset();
      std::remove(partPath_.c_str());
    }
    return code;
  }
  // The note that ends a failed run with a .part file holding bytes.
  std::string KeptNote() {
    if (sequential_ || !file_) return {};
    const int64_t size = file_->Size();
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
  int64_t offset_ = 0;        // bytes of the .part file the request asks to continue
  std::string validator_;     // sent in "If-Range"
  bool planned_ = false;      // a final answer's body plan is in force
  TBodyPlan plan_;
  std::string refusal_;       // why a final answer's body was not read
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
    file_->SetSize(0);
    file_->SetPosition(0);
    Notice(FormatEnglish("the server sent the whole file instead of the rest; '%s' restarts from 0",
                         partPath_));
  }
  if (plan_.position == 0) {
    if (partFd_ >= 0) WriteValidator(partFd_,
                   ChooseValidator(response.AllHeaders().ValueOf("ETag"),
                                   response.AllHeaders().ValueOf("Last-Modified")));
  }
  stream_->StartCount();
  progress_.Start(plan_.position, plan_.expectedSize);
}

int TDownload::Run() {
  // The URL: http only, with a host.
  TIdURI uri(options_.url);
  if (uri.Protocol().empty() || uri.Host().empty()) {
    return Fail(kExitUsage, FormatEnglish("'%s' is not an http URL (http://host/path)", ShownUrl(options_.url)));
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
    } else if (options_.resume && FileExists(partPath_)) {
      auto part = std::make_unique<TFileStream>(partPath_, fmOpenReadWrite | fmShareExclusive);
      offset_ = part->Size();
      part->SetPosition(offset_);
      if (offset_ > 0) validator_ = ReadValidator(partPath_);
      partFd_ = part->Handle();
      file_ = std::move(part);
    } else {
      auto part = std::make_unique<TFileStream>(partPath_, fmCreate | fmShareExclusive);
      partFd_ = part->Handle();
      file_ = std::move(part);
    }
  } catch (const EStreamError& error) {
    return Fail(kExitFile, OneLine(error.Message()));
  }
  stream_ = std::make_unique<TPartStream>(*file_, [this](int64_t received) { progress_.Update(received); });

  TIdHTTP http;
  auto* handler = new TIdIOHandlerStack(&http);  // owned by the client (component ownership)
  if (context_.recvBufferSize > 0) handler->SetRecvBufferSize(context_.recvBufferSize);
  http.SetIOHandler(handler);
  http.SetHandleRedirects(true);
  // The redirect that reaches RedirectMaximum is not followed: N redirects are followed with N + 1.
  http.SetRedirectMaximum(options_.maxRedirects < std::numeric_limits<int32_t>::max() ? options_.maxRedirects + 1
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
    if (dynamic_cast<const EIdHTTPProtocolException*>(&error) && http.RedirectCounter() >= http.RedirectMaximum() &&
        !http.CurrentResponse().Location().empty()) {
      return Fail(kExitHttp, FormatEnglish("%s: more than %d redirects", shown, options_.maxRedirects));
    }
    TFailure failure = Classify(error);
    if (failure.code == kExitNetwork && planned_) {
      const int64_t size = file_->Size();
      std::string of = plan_.expectedSize >= 0 ? FormatEnglish(" of %d", plan_.expectedSize) : std::string();
      return Fail(kExitNetwork, FormatEnglish("transfer cut at %d%s bytes (%s)%s", size, of, failure.message,
                                              KeptNote()));
    }
    return Fail(failure.code, FormatEnglish("%s: %s%s", shown, failure.message, KeptNote()));
  }
  finish = progress_.Finish();

  TIdHTTPResponse& response = http.CurrentResponse();
  const int32_t status = response.StatusCode();
  if (!refusal_.empty()) {
    return Fail(kExitProtocol, FormatEnglish("%s: %s%s", shown, refusal_, KeptNote()));
  }
  if (offset_ > 0 && status == 416) {
    const auto range = ParseContentRange(response.AllHeaders().ValueOf("Content-Range"));
    if (!range || range->total != offset_) {
      const std::string total = range && range->total >= 0 ? FormatEnglish("%d", range->total) : std::string("?");
      return Fail(kExitHttp, FormatEnglish("%s: the server has %s bytes, '%s' %d: it belongs to another file; "
                                           "remove it to start again",
                                           shown, total, partPath_, offset_));
    }
    Notice(FormatEnglish("'%s' was already complete", partPath_));
    plan_.expectedSize = offset_;
  } else if (http.RedirectCounter() >= http.RedirectMaximum() && !response.Location().empty()) {
    return Fail(kExitHttp, FormatEnglish("%s: more than %d redirects", shown, options_.maxRedirects));
  } else if (status < 200 || status > 299 || !planned_) {
    return Fail(kExitHttp, FormatEnglish("%s: the server answered '%s'", shown, OneLine(response.StatusLine())));
  }

  // Whole? The library raises on every cut it can see; this also holds a ranged answer to the
  // whole file's length.
  const int64_t size = file_->Size();
  if (plan_.expectedSize >= 0 && size != plan_.expectedSize) {
    return Fail(kExitProtocol, FormatEnglish("%s: the server sent %d of %d bytes%s", shown, size,
                                             plan_.expectedSize, KeptNote()));
  }

  if (!sequential_) {
    ::fremovexattr(partFd_, kValidatorAttribute);
    file_.reset();  // closes (and unlocks) before the rename
    partFd_ = -1;
    if (std::rename(partPath_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      return Fail(kExitFile, FormatEnglish("cannot rename '%s' to '%s': %s", partPath_, path_, std::strerror(error)));
    }
  }

  if (!options_.quiet) {
    auto [elapsed, rate] = finish;
    const int64_t received = stream_->Received();
    std::string line = plan_.expectedSize >= 0 ? FormatEnglish("'%s' saved [%d/%d]", path_, size, plan_.expectedSize)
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
    std::string extension = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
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
  if (!ParseDecimal(range.substr(0, dash), result.start) || !ParseDecimal(range.substr(dash + 1), result.end)) {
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
      plan.error = contentRange.empty()
                       ? std::string("a partial answer (206) without Content-Range")
                       : FormatEnglish("a partial answer (206) with an unusable Content-Range '%s'", contentRange);
      return plan;
    }
    if (range->start != offset) {
      plan.action = TBodyPlan::kRefuse;
      plan.error = FormatEnglish("the server sent bytes from %d, but the file continues at %d", range->start, offset);
      return plan;
    }
    const int64_t pieceLength = range->end - range->start + 1;
    if (contentLength >= 0 && contentLength != pieceLength) {
      plan.action = TBodyPlan::kRefuse;
      plan.error = FormatEnglish("Content-Length %d does not match Content-Range '%s'", contentLength, contentRange);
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
