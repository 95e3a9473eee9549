#include "cli/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "Protocols/IdCookieManager.h"
#include "Protocols/IdHTTP.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "System/IdSys.h"
#include "cli/Checksum.h"
#include "cli/ClientSetup.h"
#include "cli/ContentDisposition.h"
#include "cli/CookieJar.h"
#include "cli/DisplayText.h"
#include "cli/Failure.h"
#include "cli/FileNaming.h"
#include "cli/HttpDate.h"
#include "cli/PartFile.h"
#include "cli/PartStream.h"
#include "cli/ProxySettings.h"
#include "cli/RateLimiter.h"
#include "cli/ResumePlan.h"
#include "cli/RetryPolicy.h"
#include "cli/SequentialStream.h"
#include "cli/TransferProgress.h"
#include "cli/UrlInput.h"

namespace quill::cli {

namespace {

// Run's "go on" answer from its steps, beside the exit codes.
constexpr int kGoOn = -1;

// A request line as -v shows it: the credentials of "Authorization" and "Proxy-Authorization"
// as "***" after their scheme.
std::string MaskCredentials(const std::string& line) {
  const auto colon = line.find(':');
  const std::string name = Trim(line.substr(0, colon));
  if (colon == std::string::npos || (!SameText(name, "Authorization") && !SameText(name, "Proxy-Authorization"))) {
    return line;
  }
  const std::string value = Trim(line.substr(colon + 1));
  const auto blank = value.find(' ');
  return name + ": " + (blank == std::string::npos ? std::string() : value.substr(0, blank) + " ") + "***";
}

std::string WaitText(int64_t ms) {
  if (ms < 1000) return FormatEnglish("%d ms", ms);
  return FormatEnglish("%d s", (ms + 500) / 1000);
}

// The outcome of one attempt at the exchange.
struct TAttempt {
  bool done = false;  // the exchange ended without a failure; its answer is to be judged
  TFailure failure{kExitFailure, {}};
  int64_t retryAfter = -1;           // the failed answer's "Retry-After", in seconds
  std::pair<double, double> finish;  // elapsed seconds and mean rate of the body
};

class TDownload {
 public:
  TDownload(const TOptions& options, const TDownloadContext& context)
      : options_(options),
        context_(context),
        progress_([out = context.errorOutput](std::string_view text) { out(text); }, context.interactive,
                  context.width),
        limiter_(options.limitRate) {}

  int Run();

 private:
  // Every line printed goes through here: a text from the server in it can never reach the
  // terminal as a control sequence.
  void Say(const std::string& line) {
    if (context_.errorOutput) context_.errorOutput(EscapeControls(line) + "\n");
  }
  void Notice(const std::string& line) {
    if (!options_.quiet) Say("quill-get: " + line);
  }
  // Reports a failure. An empty .part file is removed: it holds nothing to resume.
  int Fail(int code, const std::string& line) {
    Say("quill-get: " + line);
    Settle();
    if (!sequential_ && !inPlace_ && file_ && PartSize() == 0) {
      stream_.reset();
      file_.reset();
      std::remove(partPath_.c_str());
    }
    return code;
  }
  // The target file's length on disk; -1 when it cannot be read.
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
    if (inPlace_) return FormatEnglish("; '%s' keeps %d bytes: run again with -c to resume", path_, size);
    return FormatEnglish("; '%s' keeps %d bytes: run again with -c to resume", partPath_, size);
  }
  // The file the body is written to, as messages name it.
  const std::string& TargetName() const { return inPlace_ ? path_ : partPath_; }

  int PrepareUrl();
  int OpenOutput();
  int SetUpClient(TIdHTTP& http);
  TAttempt Attempt(TIdHTTP& http);
  int Judge(TIdHTTP& http, const TAttempt& attempt);
  int RunHead(TIdHTTP& http);
  // The length of the resource by a HEAD request; -1 when the server does not tell.
  int64_t RemoteLength(TIdHTTP& http);
  void SaveCookieFile();
  void OnHeaders(TIdHTTP& http, bool& continueExchange);
  // -v: the request head and the response head; -S: the response head.
  void ShowHeads(TIdHTTP& http, TIdHeaderList* headers);

  const TOptions& options_;
  const TDownloadContext& context_;
  TTransferProgress progress_;
  TRateLimiter limiter_;
  std::unique_ptr<TIdCookieManager> cookies_;  // outlives the client that points at it
  std::string requestUrl_;                     // encoded, without user information
  std::string shown_;                          // the URL as messages show it
  TUrlCredentials urlCredentials_;
  std::string path_;
  std::string partPath_;
  // The output: the .part file, FILE itself (inPlace_), or (sequential_) the output itself.
  std::unique_ptr<TStream> file_;
  int partFd_ = -1;  // the target file's descriptor, for its extended attribute
  bool sequential_ = false;
  bool inPlace_ = false;  // -c continues FILE itself: it existed and had no .part beside it
  std::unique_ptr<TPartStream> stream_;
  int64_t offset_ = 0;          // bytes of the target the request asks to continue
  std::string validator_;       // sent in "If-Range"
  std::string ifModifiedSince;  // -N: the date of the existing FILE
  std::time_t localTime_ = 0;   // -N: its time
  bool notNewer_ = false;       // -N: a 200 whose Last-Modified is not newer than FILE
  int64_t keptAtStart_ = 0;     // bytes of the target from before this run (0 after a restart)
  int32_t attempts_ = 0;
  bool bodyStarted_ = false;  // a body began in this run, at firstBody_
  std::chrono::steady_clock::time_point firstBody_;
  bool probing_ = false;  // a HEAD request asks for the length; its answer plans nothing
  bool planned_ = false;  // a final answer's body plan is in force
  bool redirected_ = false;  // stopAtRedirect met a redirect
  TBodyPlan plan_;
  std::string refusal_;  // why a final answer's body was not read
  bool cannotResume_ = false;  // -c met a server that sends the whole file
  TIdHeaderList* currentHeaders_ = nullptr;  // the head OnHeadersAvailable was told of
  std::unique_ptr<TReservedName> lateName_;  // the name the GET's answer offered, until renamed
  int refusalCode_ = kExitProtocol;
};

void TDownload::ShowHeads(TIdHTTP& http, TIdHeaderList* headers) {
  TIdHTTPResponse& response = http.CurrentResponse();
  // A tunnel's answer is not the operation's response; only heads that are are shown.
  if (headers != &response.AllHeaders()) return;
  if (options_.verbose) {
    TIdHTTPRequest& request = http.Request();
    Say("> " + request.RequestMethod() + " " + request.RequestTarget() +
        (http.ProtocolVersion() == pv1_0 ? " HTTP/1.0" : " HTTP/1.1"));
    TIdHeaderList& lines = request.AllHeaders();
    for (int32_t i = 0; i < lines.Count(); ++i) Say("> " + MaskCredentials(lines.Strings(i)));
    Say(">");
  }
  const std::string mark = options_.verbose ? "< " : "  ";
  Say(mark + response.StatusLine());
  for (int32_t i = 0; i < headers->Count(); ++i) Say(mark + headers->Strings(i));
  if (options_.verbose) Say("<");
}

void TDownload::OnHeaders(TIdHTTP& http, bool& continueExchange) {
  if (options_.verbose || options_.serverResponse) ShowHeads(http, currentHeaders_);
  if (probing_) return;
  TIdHTTPResponse& response = http.CurrentResponse();
  if (!IsHttpStatusLine(response.StatusLine())) {
    refusal_ = FormatEnglish("not an HTTP answer: '%s'", response.StatusLine());
    refusalCode_ = kExitProtocol;
    continueExchange = false;
    return;
  }
  if (options_.head) return;
  const int32_t status = response.StatusCode();
  if (context_.result != nullptr) {
    context_.result->status = status;
    context_.result->contentType = response.ContentType();
  }
  if (context_.stopAtRedirect && status / 100 == 3 && status != 304 && !response.Location().empty()) {
    // The client does not follow it (see SetUpClient) and reads its body past, so that the
    // connection stays open for the next URL.
    redirected_ = true;
    if (context_.result != nullptr) context_.result->location = response.Location();
    return;
  }
  // Only an answer whose body is the download is planned: a success that is not a redirect.
  if (status < 200 || status > 299 || !response.Location().empty()) return;
  if (status == 200 && !ifModifiedSince.empty() && offset_ == 0) {
    // -N against a server that ignored "If-Modified-Since": its "Last-Modified" decides, as
    // wget does, and a local file that is not older stays as it is.
    const auto modified = ParseHttpDate(response.AllHeaders().ValueOf("Last-Modified"));
    if (modified && *modified <= localTime_) {
      notNewer_ = true;
      continueExchange = false;
      return;
    }
  }

  const std::string contentRange = response.AllHeaders().ValueOf("Content-Range");
  const int64_t length = response.ContentLengthKnown() ? response.ContentLength() : -1;
  plan_ = PlanBody(offset_, status, contentRange, length);
  planned_ = true;
  if (plan_.action == TBodyPlan::kRestart && sequential_) {
    plan_.action = TBodyPlan::kRefuse;
    plan_.error =
        "the server sent the whole file again instead of the rest, and the output cannot be rewound";
    refusalCode_ = kExitNetwork;
  } else if (plan_.action == TBodyPlan::kRestart && inPlace_) {
    // wget's rule: a file that -c was asked to continue is never cut back.
    plan_.action = TBodyPlan::kRefuse;
    plan_.error = FormatEnglish(
        "cannot resume: the server sent the whole file instead of the rest; '%s' is kept as it is "
        "(remove it to download it again)",
        path_);
    refusalCode_ = kExitFailure;
    cannotResume_ = true;
  } else {
    refusalCode_ = kExitProtocol;
  }
  if (plan_.action == TBodyPlan::kRefuse) {
    refusal_ = plan_.error;
    continueExchange = false;
    return;
  }
  if (plan_.action == TBodyPlan::kRestart) {
    stream_->SetSize(0);
    stream_->SetPosition(0);
    Notice(FormatEnglish("the server sent the whole file instead of the rest; '%s' restarts from 0",
                         TargetName()));
  }
  if (plan_.position == 0) {
    // The file starts with this answer: a retry continues it checked by this answer's validator.
    validator_ = ChooseValidator(response.AllHeaders().ValueOf("ETag"),
                                 response.AllHeaders().ValueOf("Last-Modified"));
    if (partFd_ >= 0) WriteValidator(partFd_, validator_);
  }
  if (plan_.action == TBodyPlan::kRestart) keptAtStart_ = 0;
  if (!bodyStarted_) {
    bodyStarted_ = true;
    firstBody_ = std::chrono::steady_clock::now();
  }
  // A range answered without a length is read to the close: nothing past the range it names may
  // land in the file, or the next -c could not continue it.
  stream_->LimitTo(-1);
  if (status == 206 && !response.ContentLengthKnown()) {
    if (const auto range = ParseContentRange(contentRange)) stream_->LimitTo(range->end + 1);
  }
  stream_->StartCount();
  limiter_.Start();
  progress_.Start(plan_.position, plan_.expectedSize);
  if (context_.onBodyStart) context_.onBodyStart(plan_.position, plan_.expectedSize);
}

int TDownload::PrepareUrl() {
  // Blanks and bytes outside ASCII are sent percent-encoded; user information becomes Basic
  // credentials for the URL's origin and leaves the URL.
  const std::string encoded = EncodeUrlBytes(options_.url);
  urlCredentials_ = TakeUrlCredentials(encoded);
  requestUrl_ = urlCredentials_.url;
  shown_ = urlCredentials_.shown;

  TIdURI uri(requestUrl_);
  if (uri.Protocol().empty() || uri.Host().empty()) {
    return Fail(kExitUsage, FormatEnglish("'%s' is not an http URL (http://host/path)", shown_));
  }
  if (!SameText(uri.Protocol(), "http") && !SameText(uri.Protocol(), "https")) {
    return Fail(kExitUsage, FormatEnglish("%s URLs are not supported (only http and https)", uri.Protocol()));
  }
  return kGoOn;
}

int TDownload::OpenOutput() {
  if (!options_.output.empty()) {
    path_ = options_.output;
  } else {
    path_ = FileNameFromUrl(requestUrl_);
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
  if (sequential_ && options_.checksum) {
    // Written in place, the bytes are out before they could be checked.
    return Fail(kExitUsage, FormatEnglish("--checksum needs a regular file, and '%s' is not one", path_));
  }
  struct stat partInfo {};
  // wget's rule for -c: FILE present with no FILE.part beside it is continued itself.
  inPlace_ = options_.resume && exists && !sequential_ && info.st_size > 0 &&
             ::stat(partPath_.c_str(), &partInfo) != 0 && errno == ENOENT;
  if (options_.timestamping && exists && !sequential_ && !inPlace_) {
    ifModifiedSince = FormatHttpDate(info.st_mtime);
    localTime_ = info.st_mtime;
  }

  try {
    if (path_ == "-") {
      file_ = std::make_unique<TSequentialStream>(STDOUT_FILENO, false, std::string());
    } else if (sequential_) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) {
        const int error = errno;
        return Fail(kExitFile, FormatEnglish("cannot open '%s': %s", path_, std::strerror(error)));
      }
      file_ = std::make_unique<TSequentialStream>(fd, true, path_);
    } else {
      auto part = std::make_unique<TPartFile>(inPlace_ ? path_ : partPath_, !options_.resume);
      offset_ = part->Size();
      keptAtStart_ = offset_;
      part->SetPosition(offset_);
      if (offset_ > 0) validator_ = ReadValidator(TargetName());
      partFd_ = part->Handle();
      file_ = std::move(part);
    }
  } catch (const EStreamError& error) {
    return Fail(kExitFile, OneLine(error.Message()));
  }
  if (inPlace_) {
    Notice(validator_.empty()
               ? FormatEnglish("continuing '%s' at %d bytes; no validator is stored with it, so nothing "
                               "checks that the server's file is still the same",
                               path_, offset_)
               : FormatEnglish("continuing '%s' at %d bytes", path_, offset_));
  }
  stream_ = std::make_unique<TPartStream>(*file_, !sequential_, [this](int64_t received) {
    progress_.Update(received);
    if (context_.onBodyProgress) context_.onBodyProgress(received);
    limiter_.Pace(received);
  });
  // A rate limit paces every block it is told of: the body then comes the ordinary way.
  stream_->AllowSplice(options_.limitRate <= 0);
  return kGoOn;
}

int TDownload::SetUpClient(TIdHTTP& http) {
  // A proxy setting that cannot be used is a usage error, told before anything is sent.
  std::optional<TProxyChoice> proxy;
  std::string error;
  const TIdURI uri(requestUrl_);
  if (!ChooseProxy(options_, uri.Protocol(), uri.Host(), context_.environment, proxy, error)) {
    return Fail(kExitUsage, error);
  }
  const int32_t block = context_.recvBufferSize > 0 ? context_.recvBufferSize : kRecvBufferSize;
  // A kept client was set up by its keeper, for URLs of this one's origin.
  if (context_.client == nullptr)
    ConfigureClient(http, options_, limiter_.BlockSize(block), context_.environment);

  if (context_.cookies != nullptr) {
    http.SetCookieManager(context_.cookies);
  } else if (!options_.loadCookies.empty() || !options_.saveCookies.empty()) {
    cookies_ = std::make_unique<TIdCookieManager>();
    bool absent = false;
    if (!options_.loadCookies.empty() &&
        !LoadCookies(*cookies_, options_.loadCookies, std::time(nullptr), error, absent)) {
      return Fail(kExitFile, error);
    }
    if (absent) Notice(FormatEnglish("'%s' does not exist yet: no cookies to send", options_.loadCookies));
    http.SetCookieManager(cookies_.get());
  }

  // A kept client serves downloads of both kinds in turn.
  http.SetHandleRedirects(!context_.stopAtRedirect);
  http.OnHeadersAvailable = [this, &http](TObject*, TIdHeaderList* headers, bool& continueExchange) {
    currentHeaders_ = headers;
    OnHeaders(http, continueExchange);
  };
  return kGoOn;
}

TAttempt TDownload::Attempt(TIdHTTP& http) {
  TAttempt attempt;
  planned_ = false;
  plan_ = {};
  refusal_.clear();
  notNewer_ = false;
  TIdHTTPRequest& request = http.Request();
  request.SetRange(offset_ > 0 ? FormatEnglish("%d-", offset_) : std::string());
  request.CustomHeaders().SetValueOf("If-Range", offset_ > 0 ? validator_ : std::string());
  const bool conditional = !ifModifiedSince.empty() && offset_ == 0;
  request.CustomHeaders().SetValueOf("If-Modified-Since", conditional ? ifModifiedSince : std::string());

  try {
    std::vector<int16_t> ignored;
    if (offset_ > 0) ignored.push_back(416);
    if (conditional) ignored.push_back(304);
    http.RequestGet(requestUrl_, stream_.get(), std::span<const int16_t>(ignored));
  } catch (const EPartOverrun& overrun) {
    // The range is in the file; what came after it is dropped. The judge checks the length.
    attempt.finish = progress_.Finish();
    Notice(FormatEnglish("%s: %s; the rest is dropped", shown_, overrun.Message()));
    try {
      stream_->Flush();
    } catch (const std::exception& error) {
      attempt.failure = {kExitFile, OneLine(error.what())};
      return attempt;
    }
    // The connection is in the middle of a body: it is not used again.
    try {
      http.CloseConnection(false);
    } catch (const std::exception&) {
    }
    attempt.done = true;
    return attempt;
  } catch (const std::exception& error) {
    attempt.finish = progress_.Finish();
    // The redirect that reaches the limit is raised as the error answer it is.
    if (dynamic_cast<const EIdHTTPProtocolException*>(&error) &&
        http.RedirectCounter() >= http.RedirectMaximum() && !http.CurrentResponse().Location().empty()) {
      attempt.failure = {kExitHttp,
                         FormatEnglish("%s: more than %d redirects", shown_, options_.maxRedirects)};
      return attempt;
    }
    attempt.failure = ClassifyFailure(error, FailureSettingOf(http, options_, error));
    // A line that is no status line, then a close (another protocol, text): not an HTTP answer.
    const std::string& statusLine = http.CurrentResponse().StatusLine();
    if (!statusLine.empty() && !IsHttpStatusLine(statusLine)) {
      attempt.failure = {kExitProtocol, FormatEnglish("not an HTTP answer: '%s'", OneLine(statusLine))};
    }
    if (attempt.failure.code == kExitNetwork && planned_) {
      Settle();
      const int64_t size = PartSize();
      const std::string of =
          plan_.expectedSize >= 0 ? FormatEnglish(" of %d", plan_.expectedSize) : std::string();
      attempt.failure.message =
          FormatEnglish("transfer cut at %d%s bytes (%s)", size, of, attempt.failure.message);
    } else {
      attempt.failure.message = FormatEnglish("%s: %s", shown_, attempt.failure.message);
    }
    if (dynamic_cast<const EIdHTTPProtocolException*>(&error)) {
      attempt.retryAfter =
          ParseRetryAfter(http.CurrentResponse().AllHeaders().ValueOf("Retry-After"), std::time(nullptr));
    }
    return attempt;
  }
  // The summary's time includes the last writes reaching the file.
  try {
    stream_->Flush();
  } catch (const std::exception& error) {
    attempt.finish = progress_.Finish();
    attempt.failure = {kExitFile, OneLine(error.what())};
    return attempt;
  }
  attempt.finish = progress_.Finish();
  attempt.done = true;
  return attempt;
}

int64_t TDownload::RemoteLength(TIdHTTP& http) {
  TIdHTTPRequest& request = http.Request();
  request.SetRange(std::string());
  request.CustomHeaders().SetValueOf("If-Range", std::string());
  request.CustomHeaders().SetValueOf("If-Modified-Since", std::string());
  probing_ = true;
  try {
    http.RequestHead(requestUrl_);
  } catch (const std::exception&) {
    probing_ = false;
    return -1;
  }
  probing_ = false;
  TIdHTTPResponse& response = http.CurrentResponse();
  return response.ContentLengthKnown() ? response.ContentLength() : -1;
}

int TDownload::Judge(TIdHTTP& http, const TAttempt& attempt) {
  TIdHTTPResponse& response = http.CurrentResponse();
  const int32_t status = response.StatusCode();
  if (redirected_) {
    stream_.reset();
    file_.reset();
    if (!inPlace_) std::remove(partPath_.c_str());
    return kExitOk;
  }
  if (notNewer_) {
    Notice(FormatEnglish("the server ignored If-Modified-Since; '%s' is not older than the server's file: "
                         "not downloaded",
                         path_));
    stream_.reset();
    file_.reset();
    std::remove(partPath_.c_str());
    if (context_.result != nullptr) context_.result->notModified = true;
    return kExitOk;
  }
  if (!refusal_.empty()) {
    // A file the server will not continue is not one to "run again with -c".
    return Fail(refusalCode_, FormatEnglish("%s: %s%s", shown_, refusal_, cannotResume_ ? "" : KeptNote()));
  }
  if (status == 304 && !ifModifiedSince.empty() && offset_ == 0) {
    Notice(FormatEnglish("'%s' is not older than the server's file: not downloaded", path_));
    if (context_.result != nullptr) context_.result->notModified = true;
    stream_.reset();
    file_.reset();
    std::remove(partPath_.c_str());
    return kExitOk;
  }
  if (offset_ > 0 && status == 416) {
    const std::string contentRange = response.AllHeaders().ValueOf("Content-Range");
    int64_t total = -1;
    if (contentRange.empty()) {
      // Some servers (Apache httpd, lighttpd) answer without "Content-Range": the length then
      // comes from a HEAD request.
      total = RemoteLength(http);
    } else if (const auto range = ParseContentRange(contentRange)) {
      total = range->total;
    }
    if (total != offset_) {
      const std::string shownTotal = total >= 0 ? FormatEnglish("%d", total) : std::string("?");
      return Fail(kExitHttp,
                  FormatEnglish("%s: the server has %s bytes, '%s' %d: it belongs to another file; "
                                "remove it to start again",
                                shown_, shownTotal, TargetName(), offset_));
    }
    Notice(FormatEnglish("'%s' was already complete", TargetName()));
    plan_.expectedSize = offset_;
  } else if (http.RedirectCounter() >= http.RedirectMaximum() && !response.Location().empty()) {
    return Fail(kExitHttp, FormatEnglish("%s: more than %d redirects", shown_, options_.maxRedirects));
  } else if (status < 200 || status > 299 || !planned_) {
    return Fail(kExitHttp,
                FormatEnglish("%s: the server answered '%s'", shown_, OneLine(response.StatusLine())));
  }

  // Whole? The library raises on every cut it can see; this also holds a ranged answer to the
  // whole file's length.
  const int64_t size = file_->Size();
  int64_t received = stream_->Received();
  if (plan_.expectedSize >= 0 && size != plan_.expectedSize) {
    return Fail(kExitProtocol, FormatEnglish("%s: the server sent %d of %d bytes%s", shown_, size,
                                             plan_.expectedSize, KeptNote()));
  }

  if (!sequential_ && options_.checksum) {
    std::string mismatch;
    try {
      mismatch = ChecksumMismatch(partFd_, *options_.checksum, TargetName());
    } catch (const std::exception& error) {
      return Fail(kExitFile, OneLine(error.what()));
    }
    if (!mismatch.empty()) return Fail(kExitChecksum, mismatch);
  }
  if (!sequential_ && !inPlace_ && context_.nameFromAnswer) {
    // --content-disposition when the HEAD offered no name: the GET's answer may.
    if (auto offered = FileNameFromContentDisposition(response.AllHeaders().ValueOf("Content-Disposition"))) {
      const std::string named = FolderOf(path_) + SafeFileName(*offered);
      struct stat existing {};
      if (named != path_ && options_.noClobber && ::lstat(named.c_str(), &existing) == 0) {
        Notice(FormatEnglish("'%s' is there already: not saved (-nc)", named));
        stream_.reset();
        file_.reset();
        std::remove(partPath_.c_str());
        return kExitOk;
      }
      if (named != path_) {
        lateName_ = std::make_unique<TReservedName>(named);
        path_ = lateName_->Name();
      }
    }
  }
  if (!sequential_) {
    // The validator stays with the file, so that a later -c on it can check it.
    stream_.reset();
    file_.reset();  // closes (and unlocks) before the rename
    partFd_ = -1;
    if (!inPlace_ && std::rename(partPath_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      return Fail(kExitFile,
                  FormatEnglish("cannot rename '%s' to '%s': %s", partPath_, path_, std::strerror(error)));
    }
    if (options_.useServerTimestamps && received > 0) {
      // The file takes the server's date (wget's default), so -N compares with it next time.
      if (const auto modified = ParseHttpDate(response.AllHeaders().ValueOf("Last-Modified"))) {
        timespec times[2] = {{0, UTIME_OMIT}, {*modified, 0}};
        ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
      }
    }
  }

  if (context_.result != nullptr) context_.result->saved = true;
  if (!options_.quiet) {
    auto [elapsed, rate] = attempt.finish;
    if (attempts_ > 1 && bodyStarted_) {
      // After retries the summary counts the whole run: every byte kept from its attempts, over
      // the time since the first body began (the waits between them included).
      received = size - keptAtStart_;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstBody_).count();
      rate = elapsed > 0 ? static_cast<double>(received) / elapsed : -1.0;
    }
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

int TDownload::RunHead(TIdHTTP& http) {
  int code = kExitOk;
  std::string failure;
  try {
    http.RequestHead(requestUrl_);
  } catch (const std::exception& error) {
    const TFailure classified = ClassifyFailure(error, FailureSettingOf(http, options_, error));
    code = classified.code;
    failure = FormatEnglish("%s: %s", shown_, classified.message);
  }
  TIdHTTPResponse& response = http.CurrentResponse();
  if (!response.StatusLine().empty() && context_.standardOutput) {
    std::string head = EscapeControls(response.StatusLine()) + "\r\n";
    TIdHeaderList& headers = response.AllHeaders();
    for (int32_t i = 0; i < headers.Count(); ++i) head += EscapeControls(headers.Strings(i)) + "\r\n";
    context_.standardOutput(head + "\r\n");
  }
  if (!refusal_.empty()) return Fail(refusalCode_, FormatEnglish("%s: %s", shown_, refusal_));
  if (!failure.empty()) return Fail(code, failure);
  return kExitOk;
}

void TDownload::SaveCookieFile() {
  if (!cookies_ || options_.saveCookies.empty()) return;
  std::string error;
  if (!SaveCookies(*cookies_, options_.saveCookies, std::time(nullptr), error)) Say("quill-get: " + error);
}

int TDownload::Run() {
  if (int code = PrepareUrl(); code != kGoOn) return code;
  if (!options_.head) {
    if (int code = OpenOutput(); code != kGoOn) return code;
  }

  std::unique_ptr<TIdHTTP> ownClient;
  if (context_.client == nullptr) ownClient = std::make_unique<TIdHTTP>();
  TIdHTTP& http = context_.client != nullptr ? *context_.client : *ownClient;
  // The handlers refer to this download: a kept client must not call them after it ends.
  struct TUnbind {
    TIdHTTP& http;
    bool kept;
    bool shared;
    ~TUnbind() {
      http.OnHeadersAvailable = nullptr;
      if (kept || shared) http.SetCookieManager(nullptr);
    }
  } unbind{http, context_.client != nullptr, context_.cookies != nullptr};
  // --json: the download's side of the line, whatever way it ends.
  struct TReport {
    TDownload& download;
    TIdHTTP& http;
    ~TReport() {
      TDownloadReport* report = download.context_.report;
      if (report == nullptr) return;
      report->status = http.CurrentResponse().StatusCode();
      report->retries = std::max(download.attempts_ - 1, 0);
      report->file = download.options_.head ? std::string() : download.path_;
      try {
        if (!http.CurrentUrl().Host().empty()) report->finalUrl = ShownUrl(http.CurrentUrl().Compose());
      } catch (const std::exception&) {
      }
    }
  } report{*this, http};
  if (int code = SetUpClient(http); code != kGoOn) return code;
  if (options_.head) {
    const int code = RunHead(http);
    SaveCookieFile();
    return code;
  }

  TRetryPolicy policy;
  policy.tries = options_.tries;
  policy.maxWaitSeconds = options_.retryWait;
  policy.retryConnectFailures = options_.retryConnRefused;
  if (context_.retryUnitMs > 0) policy.unitMs = context_.retryUnitMs;

  int code = kExitOk;
  const auto started = std::chrono::steady_clock::now();
  for (int32_t number = 1;; ++number) {
    ++attempts_;
    if (options_.maxTime > 0) {
      // --max-time holds the whole download, its retries and their waits included: each attempt
      // gets what is left of it as the client's deadline for the operation.
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
      const int64_t left = options_.maxTime - spent;
      if (left <= 0) {
        code = Fail(kExitNetwork, FormatEnglish("%s: %s%s", shown_, MaxTimeText(options_.maxTime), KeptNote()));
        break;
      }
      http.SetOperationTimeout(static_cast<int32_t>(left));
    }
    const TAttempt attempt = Attempt(http);
    if (attempt.done) {
      code = Judge(http, attempt);
      break;
    }
    if (!policy.Allows(attempt.failure.kind, number)) {
      code = Fail(attempt.failure.code, attempt.failure.message + KeptNote());
      break;
    }
    int64_t wait = policy.WaitMs(number, attempt.retryAfter);
    if (options_.maxTime > 0) {
      // A wait that would outlast --max-time ends with it.
      const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
      wait = std::clamp<int64_t>(options_.maxTime - spent, 0, wait);
    }
    // -q keeps errors only: a retry that may still succeed is not one.
    if (!options_.quiet)
      Say(FormatEnglish("quill-get: %s; retrying in %s (%s)", attempt.failure.message, WaitText(wait),
                      policy.AttemptText(number + 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    // The next attempt continues what has arrived, checked by the validator of the answer that
    // started it.
    Settle();
    offset_ = std::max<int64_t>(PartSize(), 0);
  }
  SaveCookieFile();
  return code;
}

}  // namespace

int RunDownload(const TOptions& options, const TDownloadContext& context) {
  TDownload download(options, context);
  return download.Run();
}

}  // namespace quill::cli
