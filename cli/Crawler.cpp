#include "cli/Crawler.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Protocols/IdHTTP.h"
#include "Protocols/IdURI.h"
#include "System/IdSys.h"
#include "cli/ClientSetup.h"
#include "cli/DisplayText.h"
#include "cli/HtmlLinks.h"
#include "cli/LinkConverter.h"
#include "cli/Robots.h"

namespace quill::cli {

namespace {

constexpr std::string_view kPrefix = "quill-get: ";
// Redirect aliases followed when -k looks a link up: more would be a loop.
constexpr int kMaxAliasSteps = 20;

std::string MediaType(std::string_view contentType) {
  return LowerCase(Trim(contentType.substr(0, contentType.find(';'))));
}

// "scheme://authority" of a normalised URL.
std::string OriginOf(const std::string& url) {
  const TIdURIReference ref = TIdURIReference::Split(url);
  return ref.Scheme + "://" + ref.Authority;
}

// The path and query of a normalised URL, as robots rules are matched against them.
std::string TargetOf(const std::string& url) {
  const TIdURIReference ref = TIdURIReference::Split(url);
  return ref.HasQuery ? ref.Path + "?" + ref.Query : ref.Path;
}

// At most `limit` bytes of a file; nothing when it cannot be read.
std::optional<std::string> ReadPrefix(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char block[64 * 1024];
  while (text.size() < limit) {
    in.read(block, static_cast<std::streamsize>(std::min(sizeof block, limit - text.size())));
    text.append(block, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  return text;
}

enum class TPageKind { kNone, kHtml, kCss };

TPageKind KindByName(const std::string& path) {
  std::string lower = LowerCase(path);
  lower = lower.substr(0, lower.find('?'));
  if (lower.ends_with(".html") || lower.ends_with(".htm") || lower.ends_with(".xhtml")) return TPageKind::kHtml;
  if (lower.ends_with(".css")) return TPageKind::kCss;
  return TPageKind::kNone;
}

struct TJob {
  std::string url;  // normalised
  int depth = 0;
  bool forLinks = false;  // refused by -A or -R: read and removed
};

// What one connection's worker keeps from one URL to the next.
struct TWorker {
  // The client kept while the URLs go to one origin, so that they share a connection.
  std::unique_ptr<TIdHTTP> client;
  std::string clientOrigin;
  bool fetched = false;  // a request went out already: --wait applies
  std::mt19937 random{std::random_device{}()};
};

struct TRobotsEntry {
  std::mutex mutex;
  bool known = false;
  TRobotsRules rules;
};

struct TPage {
  std::string url;
  std::string path;  // relative to the target folder
  TPageKind kind = TPageKind::kNone;
};

class TCrawl {
 public:
  TCrawl(const TOptions& options, const TCrawlSettings& settings, const TBatchContext& context,
         const TRunOne& runOne, const std::string& firstUrl)
      : options_(options), settings_(settings), context_(context), runOne_(runOne),
        scope_(settings.rules, firstUrl) {}

  int Run(const std::vector<std::string>& startUrls);

 private:
  void Say(const std::string& line) {
    std::lock_guard lock(outputMutex_);
    if (context_.errorOutput) context_.errorOutput(EscapeControls(line) + "\n");
  }
  void Notice(const std::string& line) {
    if (!options_.quiet) Say(std::string(kPrefix) + line);
  }
  std::string FullPath(const std::string& relative) const {
    return context_.directory.empty() ? relative : IncludeTrailingPathDelimiter(context_.directory) + relative;
  }
  // Takes `url` in at `depth` unless it was taken in before or the bound is reached. Locked.
  void TakeIn(const std::string& url, int depth, bool forLinks);
  void Work();
  void Process(const TJob& job, TWorker& worker);
  const TRobotsRules& RobotsFor(const std::string& origin, TWorker& worker);
  // The worker's client for `origin` (null when it cannot be kept: each download makes its own).
  TIdHTTP* KeptClient(const std::string& origin, const TOptions& one, TWorker& worker);
  // The download of `one` with the worker's kept client and `result`.
  int Fetch(const TOptions& one, TWorker& worker, TDownloadResult& result, bool stopAtRedirect, bool silent);
  void FollowLinks(const TJob& job, const std::string& pageUrl, const std::string& text, TPageKind kind);
  void ConvertAll();
  std::optional<std::string> LocalFileOf(const std::string& url) const;

  const TOptions& options_;
  const TCrawlSettings& settings_;
  const TBatchContext& context_;
  const TRunOne& runOne_;
  TCrawlScope scope_;

  std::mutex mutex_;  // guards everything below but the robots entries' contents
  std::condition_variable wake_;
  std::deque<TJob> queue_;
  int busy_ = 0;
  std::unordered_set<std::string> seen_;
  bool boundTold_ = false;
  std::unordered_map<std::string, std::string> files_;    // URL -> saved file (relative)
  std::unordered_map<std::string, std::string> aliases_;  // redirecting URL -> its target
  std::unordered_map<std::string, std::string> claimed_;  // file (relative) -> the URL fetching it
  std::vector<TPage> pages_;
  std::map<std::string, std::unique_ptr<TRobotsEntry>> robots_;
  int worst_ = kExitOk;
  int saved_ = 0;
  int failed_ = 0;
  std::mutex outputMutex_;
};

void TCrawl::TakeIn(const std::string& url, int depth, bool forLinks) {
  if (seen_.count(url) != 0) return;
  if (seen_.size() >= settings_.rules.maxUrls) {
    if (!boundTold_) {
      boundTold_ = true;
      Notice(FormatEnglish("%d URLs taken in: no more are followed", settings_.rules.maxUrls));
    }
    return;
  }
  seen_.insert(url);
  queue_.push_back({url, depth, forLinks});
}

const TRobotsRules& TCrawl::RobotsFor(const std::string& origin, TWorker& worker) {
  TRobotsEntry* entry = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto& slot = robots_[origin];
    if (!slot) slot = std::make_unique<TRobotsEntry>();
    entry = slot.get();
  }
  // One fetch per host; the others of the host wait for it here.
  std::lock_guard lock(entry->mutex);
  if (entry->known) return entry->rules;
  entry->known = true;
  const std::string url = origin + "/robots.txt";
  const auto path = MirrorPath(url, settings_.layout);
  std::string error;
  if (!path || !PrepareMirrorFolders(context_.directory, *path, error)) {
    if (!error.empty()) Say(std::string(kPrefix) + error);
    return entry->rules;
  }
  {
    std::lock_guard mapLock(mutex_);
    seen_.insert(url);
  }
  TOptions one = options_;
  one.url = url;
  one.output = FullPath(*path);
  one.quiet = true;  // a missing robots.txt is no failure worth a line
  TDownloadResult result;
  // RFC 9309 section 2.3.1.2: redirects of robots.txt are followed.
  Fetch(one, worker, result, false, true);
  if (result.saved || result.notModified) {
    if (const auto text = ReadPrefix(one.output, kMaxRobotsBytes)) {
      entry->rules = TRobotsRules::Parse(*text, settings_.robotsAgent);
    }
    std::lock_guard mapLock(mutex_);
    files_[url] = *path;
  } else if (result.status == 0 || result.status >= 500) {
    // RFC 9309 section 2.3.1.4: unreachable means all is disallowed.
    entry->rules = TRobotsRules::DisallowAll();
    Notice(FormatEnglish("%s could not be read: nothing of %s is fetched", url, origin));
  }
  return entry->rules;
}

void TCrawl::FollowLinks(const TJob& job, const std::string& pageUrl, const std::string& text, TPageKind kind) {
  std::vector<std::string> references;
  std::string base = pageUrl;
  if (kind == TPageKind::kHtml) {
    const THtmlLinks links = ExtractHtmlLinks(text);
    if (!links.base.empty()) {
      if (const auto resolved = ResolveLink(pageUrl, links.base)) base = *resolved;
    }
    references = links.References();
  } else {
    for (const TLinkSpan& span : ExtractCssLinks(text)) references.push_back(text.substr(span.offset, span.length));
  }
  std::lock_guard lock(mutex_);
  for (const std::string& reference : references) {
    const auto url = ResolveLink(base, reference);
    if (!url) continue;
    const TCrawlScope::TVerdict verdict = scope_.Judge(*url, job.depth + 1);
    if (verdict == TCrawlScope::kSkip) continue;
    TakeIn(*url, job.depth + 1, verdict == TCrawlScope::kFetchForLinks);
  }
}

TIdHTTP* TCrawl::KeptClient(const std::string& origin, const TOptions& one, TWorker& worker) {
  // A rate limit is a download's own state, and so are cookie files without the run's jar; its
  // client then stays its own.
  const bool sharable = options_.limitRate == 0 && (context_.cookies != nullptr ||
                                                    (options_.loadCookies.empty() && options_.saveCookies.empty()));
  if (!sharable || origin != worker.clientOrigin) {
    worker.client.reset();
    worker.clientOrigin.clear();
  }
  if (sharable && !worker.client) {
    try {
      worker.client = std::make_unique<TIdHTTP>();
      ConfigureClient(*worker.client, one, kRecvBufferSize, context_.environment);
      worker.clientOrigin = origin;
    } catch (const std::exception&) {
      worker.client.reset();  // the download meets the proxy setting again and reports it
    }
  }
  return worker.client.get();
}

int TCrawl::Fetch(const TOptions& one, TWorker& worker, TDownloadResult& result, bool stopAtRedirect, bool silent) {
  TDownloadContext transfer;
  transfer.client = KeptClient(OriginOf(one.url), one, worker);
  if (!silent) {
    transfer.errorOutput = [this](std::string_view text) {
      std::lock_guard lock(outputMutex_);
      if (context_.errorOutput) context_.errorOutput(text);
    };
  }
  transfer.standardOutput = context_.standardOutput;
  transfer.environment = context_.environment;
  transfer.retryUnitMs = context_.retryUnitMs;
  transfer.cookies = context_.cookies;  // one jar for the whole run
  transfer.result = &result;
  transfer.stopAtRedirect = stopAtRedirect;
  worker.fetched = true;
  try {
    return runOne_(one, transfer);
  } catch (const std::exception& failure) {
    if (!silent) Say(std::string(kPrefix) + failure.what());
    return kExitFailure;
  }
}

void TCrawl::Process(const TJob& job, TWorker& worker) {
  const std::string origin = OriginOf(job.url);
  if (settings_.rules.robots && job.depth > 0 && !RobotsFor(origin, worker).Allows(TargetOf(job.url))) return;

  auto path = MirrorPath(job.url, settings_.layout);
  if (!path) {
    Say(FormatEnglish("%s%s: no safe local name for it; not fetched", kPrefix, job.url));
    return;
  }
  // "/dir" where the folder "dir" was made for "/dir/...": most servers redirect it to "/dir/",
  // which is then not fetched twice; what else comes is the folder's index.
  if (struct stat info {}; ::lstat(FullPath(*path).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *path += "/index.html";
  }
  {
    // Two URLs of one file ("/d/" and "/d/index.html"): the first one fetches it, the other
    // stands for it, so that two downloads never write one file at once.
    std::lock_guard lock(mutex_);
    const auto [claim, fresh] = claimed_.try_emplace(*path, job.url);
    if (!fresh && claim->second != job.url) {
      aliases_[job.url] = claim->second;
      return;
    }
  }
  std::string error;
  if (!PrepareMirrorFolders(context_.directory, *path, error)) {
    Say(std::string(kPrefix) + error);
    std::lock_guard lock(mutex_);
    worst_ = WorseExitCode(worst_, kExitFile);
    ++failed_;
    return;
  }
  if (worker.fetched) {
    const int64_t ms = CrawlWaitMs(settings_.waitMs, settings_.randomWait, worker.random);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  TOptions one = options_;
  one.url = job.url;
  one.output = FullPath(*path);
  TDownloadResult result;
  const int code = Fetch(one, worker, result, true, false);

  if (!result.location.empty()) {
    const auto target = ResolveLink(job.url, result.location);
    std::lock_guard lock(mutex_);
    if (!target) return;
    aliases_[job.url] = *target;
    // The target counts at the depth of the link that led here.
    const TCrawlScope::TVerdict verdict = scope_.Judge(*target, job.depth);
    if (verdict != TCrawlScope::kSkip) TakeIn(*target, job.depth, verdict == TCrawlScope::kFetchForLinks);
    return;
  }
  if (code != kExitOk) {
    std::lock_guard lock(mutex_);
    worst_ = WorseExitCode(worst_, code);
    ++failed_;
    return;
  }
  if (!result.saved && !result.notModified) return;

  TPageKind kind = TPageKind::kNone;
  if (result.saved) {
    const std::string type = MediaType(result.contentType);
    if (IsHtmlType(type)) kind = TPageKind::kHtml;
    if (IsCssType(type)) kind = TPageKind::kCss;
  } else {
    kind = KindByName(*path);
  }
  const bool deeper = settings_.rules.maxDepth == TCrawlRules::kInfiniteDepth || job.depth < settings_.rules.maxDepth;
  if (kind != TPageKind::kNone && deeper) {
    if (const auto text = ReadPrefix(one.output, kMaxHtmlBytes)) FollowLinks(job, job.url, *text, kind);
  }
  if (job.forLinks) {
    Notice(FormatEnglish("removing '%s': -A or -R refuse it", one.output));
    std::remove(one.output.c_str());
    return;
  }
  std::lock_guard lock(mutex_);
  files_[job.url] = *path;
  ++saved_;
  if (kind != TPageKind::kNone) pages_.push_back({job.url, *path, kind});
}

void TCrawl::Work() {
  TWorker worker;
  for (;;) {
    TJob job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) {
        wake_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    try {
      Process(job, worker);
    } catch (const std::exception& failure) {
      Say(std::string(kPrefix) + failure.what());
      std::lock_guard lock(mutex_);
      worst_ = WorseExitCode(worst_, kExitFailure);
      ++failed_;
    }
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    wake_.notify_all();
  }
}

std::optional<std::string> TCrawl::LocalFileOf(const std::string& url) const {
  std::string at = url;
  for (int step = 0; step <= kMaxAliasSteps; ++step) {
    if (const auto file = files_.find(at); file != files_.end()) return file->second;
    const auto alias = aliases_.find(at);
    if (alias == aliases_.end()) return std::nullopt;
    at = alias->second;
  }
  return std::nullopt;
}

void TCrawl::ConvertAll() {
  int converted = 0;
  for (const TPage& page : pages_) {
    const std::string full = FullPath(page.path);
    const auto text = ReadPrefix(full, kMaxHtmlBytes * 2);
    if (!text) continue;
    auto lookup = [this](const std::string& url) { return LocalFileOf(url); };
    const std::string rewritten = page.kind == TPageKind::kHtml ? ConvertHtmlLinks(*text, page.url, page.path, lookup)
                                                                : ConvertCssLinks(*text, page.url, page.path, lookup);
    if (rewritten == *text) continue;
    const std::string temporary = full + ".quill-k";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
      if (!out) {
        Say(FormatEnglish("%scannot write '%s'", kPrefix, temporary));
        std::remove(temporary.c_str());
        continue;
      }
    }
    if (std::rename(temporary.c_str(), full.c_str()) != 0) {
      std::remove(temporary.c_str());
      continue;
    }
    ++converted;
  }
  Notice(FormatEnglish("links converted in %d files", converted));
}

int TCrawl::Run(const std::vector<std::string>& startUrls) {
  {
    std::lock_guard lock(mutex_);
    for (const std::string& start : startUrls) {
      const auto url = NormalizeCrawlUrl(EncodeTargetText(start));
      if (!url) {
        Say(FormatEnglish("%s'%s' is not an http URL (http://host/path)", kPrefix, ShownUrl(start)));
        worst_ = WorseExitCode(worst_, kExitUsage);
        ++failed_;
        continue;
      }
      // A start URL is fetched whatever the rules say, but -A and -R still decide whether it is kept.
      TakeIn(*url, 0, scope_.Judge(*url, 0) == TCrawlScope::kFetchForLinks);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const int workers = std::clamp(options_.parallel, 1, TOptions::kMaxParallel);
  if (workers == 1) {
    Work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { Work(); });
    for (std::thread& thread : threads) thread.join();
  }
  if (settings_.convertLinks) ConvertAll();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string summary = FormatEnglish("%s%d %s saved in %s", kPrefix, saved_, saved_ == 1 ? "file" : "files",
                                      FormatEnglish("%d.%d s", static_cast<int64_t>(seconds),
                                                    static_cast<int64_t>(seconds * 10) % 10));
  if (failed_ > 0) summary += FormatEnglish(", %d failed", failed_);
  if (failed_ > 0 || !options_.quiet) Say(summary);
  return worst_;
}

}  // namespace

int64_t CrawlWaitMs(int32_t waitMs, bool randomWait, std::mt19937& random) {
  if (waitMs <= 0) return 0;
  double factor = 1.0;
  if (randomWait) factor = std::uniform_real_distribution<double>(0.5, 1.5)(random);
  return static_cast<int64_t>(waitMs * factor + 0.5);
}

bool IsHtmlType(std::string_view contentType) {
  const std::string type = MediaType(contentType);
  return type == "text/html" || type == "application/xhtml+xml";
}

bool IsCssType(std::string_view contentType) { return MediaType(contentType) == "text/css"; }

int RunCrawl(const TOptions& options, const std::vector<std::string>& startUrls, const TCrawlSettings& settings,
             const TBatchContext& context, const TRunOne& runOne) {
  std::string first;
  for (const std::string& start : startUrls) {
    if (const auto url = NormalizeCrawlUrl(EncodeTargetText(start))) {
      first = *url;
      break;
    }
  }
  TCrawl crawl(options, settings, context, runOne, first);
  return crawl.Run(startUrls);
}

}  // namespace quill::cli
