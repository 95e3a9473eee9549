#include "cli/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "Protocols/IdHTTP.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "System/IdSys.h"
#include "cli/Checksum.h"
#include "cli/ClientSetup.h"
#include "cli/DisplayText.h"
#include "cli/Failure.h"
#include "cli/FileNaming.h"
#include "cli/PartFile.h"
#include "cli/PartStream.h"
#include "cli/ResumePlan.h"
#include "cli/SequentialStream.h"
#include "cli/TransferProgress.h"

namespace quill::cli {

namespace {

class TDownload {
 public:
  TDownload(const TOptions& options, const TDownloadContext& context)
      : options_(options),
        context_(context),
        progress_([out = context.errorOutput](std::string_view text) { out(text); }, context.interactive,
                  context.width) {}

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
  TTransferProgress progress_;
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
  if (context_.onBodyStart) context_.onBodyStart(plan_.position, plan_.expectedSize);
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
  if (sequential_ && options_.checksum) {
    // Written in place, the bytes are out before they could be checked.
    return Fail(kExitUsage, FormatEnglish("--checksum needs a regular file, and '%s' is not one", path_));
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
  stream_ = std::make_unique<TPartStream>(*file_, !sequential_, [this](int64_t received) {
    progress_.Update(received);
    if (context_.onBodyProgress) context_.onBodyProgress(received);
  });

  TIdHTTP http;
  ConfigureClient(http, options_, context_.recvBufferSize > 0 ? context_.recvBufferSize : kRecvBufferSize);
  TIdHTTPRequest& request = http.Request();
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
    TFailure failure = ClassifyFailure(error);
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

  if (!sequential_ && options_.checksum) {
    std::string mismatch;
    try {
      mismatch = ChecksumMismatch(partFd_, *options_.checksum, partPath_);
    } catch (const std::exception& error) {
      return Fail(kExitFile, OneLine(error.what()));
    }
    if (!mismatch.empty()) return Fail(kExitChecksum, mismatch);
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
int RunDownload(const TOptions& options, const TDownloadContext& context) {
  TDownload download(options, context);
  return download.Run();
}

}  // namespace quill::cli
