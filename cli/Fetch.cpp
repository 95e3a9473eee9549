#include "cli/Fetch.h"

#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Protocols/IdHTTP.h"
#include "System/IdSys.h"
#include "cli/ClientSetup.h"
#include "cli/Checksum.h"
#include "cli/ContentDisposition.h"
#include "cli/DisplayText.h"
#include "cli/FileNaming.h"
#include "cli/PartFile.h"
#include "cli/ResumePlan.h"

namespace quill::cli {

namespace {

// A HEAD answer has no body; a small receive block is enough.
constexpr int32_t kProbeRecvBufferSize = 16 * 1024;

bool OffersByteRanges(const std::string& acceptRanges) {
  std::string_view rest = acceptRanges;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (SameText(Trim(rest.substr(0, comma)), "bytes")) return true;
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  return false;
}

}  // namespace

TResourceInfo ProbeResource(const TOptions& options, const TEnvironment& environment) {
  TResourceInfo info;
  try {
    TIdHTTP http;
    ConfigureClient(http, options, kProbeRecvBufferSize, environment);
    http.RequestHead(RequestUrl(options.url));
    TIdHTTPResponse& response = http.CurrentResponse();
    info.status = response.StatusCode();
    info.length = response.ContentLengthKnown() ? response.ContentLength() : -1;
    info.acceptsRanges = OffersByteRanges(response.AcceptRanges());
    info.validator =
        ChooseValidator(response.AllHeaders().ValueOf("ETag"), response.AllHeaders().ValueOf("Last-Modified"));
    info.disposition = response.AllHeaders().ValueOf("Content-Disposition");
    info.lastModified = response.AllHeaders().ValueOf("Last-Modified");
  } catch (const std::exception&) {
    // The download itself meets the failure again and reports it.
    info.status = 0;
  }
  return info;
}

namespace {

int FetchOne(const TOptions& options, const TDownloadContext& context);

}  // namespace

int RunFetch(const TOptions& options, const TDownloadContext& context) {
  if (!options.json) return FetchOne(options, context);
  // --json: the line is put together here, from the download's report and its last message.
  TDownloadContext own = context;
  TDownloadReport report;
  own.report = &report;
  std::string lastMessage;
  own.errorOutput = [&](std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.substr(0, 11) == "quill-get: ") lastMessage = std::string(line.substr(11));
    }
    if (context.errorOutput) context.errorOutput(text);
  };
  const auto started = std::chrono::steady_clock::now();
  TJsonRecord record;
  record.exitCode = FetchOne(options, own);
  record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  record.url = ShownUrl(options.url);
  record.report = report;
  struct stat saved {};
  if (record.exitCode == kExitOk && !report.file.empty() && ::stat(report.file.c_str(), &saved) == 0 &&
      S_ISREG(saved.st_mode)) {
    record.bytes = saved.st_size;
  }
  if (options.checksum) {
    record.checksum = std::string(AlgorithmName(options.checksum->algorithm)) + "=" + options.checksum->hex;
    record.checksumOk = record.exitCode == kExitOk;
  }
  if (record.exitCode != kExitOk) record.error = lastMessage;
  if (context.standardOutput) context.standardOutput(JsonLine(record));
  return record.exitCode;
}

namespace {

int FetchOne(const TOptions& options, const TDownloadContext& context) {
  auto notice = [&](const std::string& line) {
    if (!options.quiet && context.errorOutput) context.errorOutput("quill-get: " + line + "\n");
  };
  // -I saves nothing: no name to choose and nothing to split.
  if (options.head) return RunDownload(options, context);
  const bool wantsName = options.output.empty() && options.contentDisposition;
  std::optional<TResourceInfo> info;
  if (wantsName || options.split > 1) info = ProbeResource(options, context.environment);

  TOptions chosen = options;
  TDownloadContext own = context;
  // -c, -N and -nc are about the file of that name; otherwise a name the tool chose never
  // replaces a file that is there.
  const bool keepName = options.resume || options.timestamping || options.noClobber;
  std::unique_ptr<TReservedName> reserved;  // held until the download has ended
  if (options.output.empty()) {
    std::string name;
    if (wantsName && info->status / 100 == 2) {
      if (auto offered = FileNameFromContentDisposition(info->disposition)) name = SafeFileName(*offered);
    }
    // No name from the HEAD (none offered, or the HEAD refused): the GET's answer may offer one.
    if (wantsName && name.empty()) own.nameFromAnswer = true;
    if (name.empty()) name = FileNameFromUrl(options.url);
    chosen.output = context.directory.empty() ? name : IncludeTrailingPathDelimiter(context.directory) + name;
    if (!keepName) {
      reserved = std::make_unique<TReservedName>(chosen.output);
      chosen.output = reserved->Name();
    }
  }
  const std::string& path = chosen.output;
  if (context.report != nullptr) context.report->file = path;
  if (options.noClobber && path != "-") {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISCHR(existing.st_mode) && !S_ISFIFO(existing.st_mode)) {
      notice(FormatEnglish("'%s' is there already: not downloaded (-nc)", path));
      return kExitOk;
    }
  }
  const std::string statePath = path + std::string(kPartSuffix) + std::string(kSegmentsSuffix);

  struct stat target {};
  const bool regular = path != "-" && (::stat(path.c_str(), &target) != 0 || S_ISREG(target.st_mode));
  struct stat state {};
  const bool haveState = regular && ::stat(statePath.c_str(), &state) == 0;
  if (haveState && !options.resume) std::remove(statePath.c_str());
  const bool continueSegments = haveState && options.resume;
  // What one connection does over the whole file and the ranges do not: the rate limit, the
  // cookie files, -N's condition.
  const char* singleOnly = nullptr;
  if (options.limitRate > 0) {
    singleOnly = "--limit-rate";
  } else if (!options.loadCookies.empty() || !options.saveCookies.empty()) {
    singleOnly = options.loadCookies.empty() ? "--save-cookies" : "--load-cookies";
  } else if (options.timestamping) {
    singleOnly = "-N";
  }
  if (singleOnly != nullptr && regular && options.split > 1 && !continueSegments) {
    notice(FormatEnglish("%s works over one connection; --split is not used", singleOnly));
    chosen.split = 1;
    return RunDownload(chosen, own);
  }
  if (singleOnly != nullptr && continueSegments) {
    notice(FormatEnglish("%s is not applied to the ranges '%s%s' continues", singleOnly, path, kPartSuffix));
  }
  if (!regular || (options.split <= 1 && !continueSegments)) {
    if (options.split > 1) notice(FormatEnglish("--split needs a regular file; '%s' is written over one connection", path));
    chosen.split = 1;
    return RunDownload(chosen, own);
  }

  if (!info) info = ProbeResource(options, context.environment);
  // A file that makes one range only is fetched as one plain download: no state, no range.
  const bool oneRange = info->length > 0 && info->length < 2 * kMinSegmentSize && !continueSegments;
  if (info->status / 100 != 2 || info->length <= 0 || !info->acceptsRanges || oneRange) {
    if (info->status / 100 == 2 && info->length == 0) {
      notice(FormatEnglish("'%s' is empty; one connection", path));
    } else if (info->status / 100 == 2 && info->length < 0) {
      notice("the server does not tell the length; one connection");
    } else if (info->status / 100 == 2 && !info->acceptsRanges) {
      notice(FormatEnglish("the server does not offer byte ranges for %s; one connection", path));
    }
    if (continueSegments) {
      // Its holes cannot be filled by one connection that appends.
      notice(FormatEnglish("'%s%s' has gaps only ranges can fill; it starts again", path, kPartSuffix));
      std::remove((path + std::string(kPartSuffix)).c_str());
      std::remove(statePath.c_str());
      chosen.resume = false;
    }
    chosen.split = 1;
    return RunDownload(chosen, own);
  }
  if (own.report != nullptr) {
    // The ranges' answers are judged inside; the line names the probe's answer and the URL.
    own.report->status = info->status;
    own.report->finalUrl = ShownUrl(RequestUrl(options.url));
  }
  return RunSegmented(chosen, own, *info, path);
}

}  // namespace

}  // namespace quill::cli
