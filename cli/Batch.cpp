#include "cli/Batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <thread>

#include "Protocols/IdHTTP.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdSys.h"
#include "cli/ClientSetup.h"
#include "cli/DisplayText.h"
#include "cli/FileNaming.h"
#include "cli/MultiProgress.h"

namespace quill::cli {

namespace {

constexpr std::string_view kPrefix = "quill-get: ";

// Where a code stands: 0 best, then 1, then 9 down to 2.
int Severity(int code) {
  if (code == kExitOk) return 0;
  if (code == kExitFailure || code < 0) return 1;
  return 100 - code;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "scheme://host:port" of a URL a kept client may fetch; empty for one with credentials of its
// own (they are for that URL alone) or one that does not parse.
std::string SharableOrigin(const std::string& url) {
  try {
    TIdURI uri(url);
    if (!uri.Username().empty() || !uri.Password().empty() || uri.Host().empty()) return {};
    return LowerCase(uri.Protocol()) + "://" + LowerCase(uri.Host()) + ":" + uri.Port();
  } catch (const EIdException&) {
    return {};
  }
}

struct TOutcome {
  int code = kExitOk;
  std::string lastMessage;  // the transfer's last line, without the program's prefix
};

}  // namespace

std::vector<std::string> ParseUrlList(std::string_view text) {
  std::vector<std::string> urls;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    urls.push_back(std::move(line));
  }
  return urls;
}

int WorseExitCode(int a, int b) { return Severity(b) > Severity(a) ? b : a; }

std::vector<std::string> BatchFileNames(const std::vector<std::string>& urls, const std::string& directory,
                                        bool avoidExisting) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  const std::string folder = directory.empty() ? std::string() : IncludeTrailingPathDelimiter(directory);
  for (const std::string& url : urls) {
    const std::string base = folder + FileNameFromUrl(url);
    std::string name;
    if (avoidExisting) {
      name = UnusedName(base, [&](const std::string& candidate) { return taken.count(candidate) != 0; });
    } else {
      // "name.1" may itself be the name of another URL of the list: count on until a free one.
      name = base;
      for (int32_t number = 1; taken.count(name) != 0; ++number) name = FormatEnglish("%s.%d", base, number);
    }
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

int RunBatch(const TOptions& options, const std::vector<std::string>& urls, const TBatchContext& context,
             const TRunOne& runOne) {
  const int count = static_cast<int>(urls.size());
  if (count == 0) return kExitOk;
  const int workers = std::clamp(options.parallel, 1, count);
  // A name from "Content-Disposition" is known only when the answer comes; the download picks it.
  const std::vector<std::string> names =
      options.contentDisposition
          ? std::vector<std::string>()
          : BatchFileNames(urls, context.directory,
                           !options.resume && !options.timestamping && !options.noClobber);

  TMultiProgress display(context.errorOutput, context.interactive && !options.quiet, context.width,
                         context.rows, count);
  std::vector<TOutcome> outcomes(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  std::mutex outputMutex;

  auto work = [&] {
    // The worker's client, kept while its URLs go to one origin without credentials of their own,
    // so that they share a connection.
    std::unique_ptr<TIdHTTP> client;
    std::string clientOrigin;
    for (;;) {
      const int index = next.fetch_add(1);
      if (index >= count) return;
      TOutcome& outcome = outcomes[static_cast<std::size_t>(index)];
      const std::string tag = FormatEnglish("[%d/%d] ", index + 1, count);

      TOptions one = options;
      one.url = urls[static_cast<std::size_t>(index)];
      one.output = names.empty() ? std::string() : names[static_cast<std::size_t>(index)];
      const int id = display.Add(names.empty() ? FileNameFromUrl(one.url) : BaseName(one.output));

      // A rate limit is the download's own state; its client stays its own. (Cookies are the
      // run's jar, shared anyway.)
      const bool sharable = options.limitRate == 0 && (context.cookies != nullptr ||
                                                       (options.loadCookies.empty() && options.saveCookies.empty()));
      const std::string origin = sharable ? SharableOrigin(one.url) : std::string();
      if (origin.empty() || origin != clientOrigin) {
        client.reset();
        clientOrigin.clear();
      }
      if (!origin.empty() && !client) {
        try {
          client = std::make_unique<TIdHTTP>();
          ConfigureClient(*client, one, kRecvBufferSize, context.environment);
          clientOrigin = origin;
        } catch (const std::exception&) {
          // A proxy setting that cannot be used: the download meets it again and reports it.
          client.reset();
        }
      }

      TDownloadContext transfer;
      transfer.client = client.get();
      transfer.interactive = false;
      transfer.directory = context.directory;
      transfer.cookies = context.cookies;
      if (context.standardOutput) {
        // One head at a time: the heads of transfers running at once never mix.
        transfer.standardOutput = [&context, &outputMutex](std::string_view text) {
          std::lock_guard lock(outputMutex);
          context.standardOutput(text);
        };
      }
      transfer.environment = context.environment;
      transfer.retryUnitMs = context.retryUnitMs;
      transfer.errorOutput = [&display, &outcome, tag](std::string_view text) {
        std::string tagged;
        while (!text.empty()) {
          const auto end = text.find('\n');
          std::string_view line = text.substr(0, end);
          text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
          if (line.substr(0, kPrefix.size()) == kPrefix) line.remove_prefix(kPrefix.size());
          outcome.lastMessage = std::string(line);
          tagged += std::string(kPrefix) + tag + std::string(line) + "\n";
        }
        display.Message(tagged);
      };
      transfer.onBodyStart = [&display, id](int64_t resumed, int64_t total) {
        display.Start(id, resumed, total);
      };
      transfer.onBodyProgress = [&display, id](int64_t received) { display.Update(id, received); };

      try {
        outcome.code = runOne(one, transfer);
      } catch (const std::exception& failure) {
        outcome.code = kExitFailure;
        transfer.errorOutput(std::string(kPrefix) + failure.what() + "\n");
      }
      display.Remove(id, outcome.code != kExitOk);
    }
  };

  if (workers == 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
  }
  display.Finish();

  int worst = kExitOk;
  int failed = 0;
  for (const TOutcome& outcome : outcomes) {
    worst = WorseExitCode(worst, outcome.code);
    if (outcome.code != kExitOk) ++failed;
  }
  std::string summary;
  if (failed > 0) {
    summary = count == 1 ? FormatEnglish("%sthe download failed:\n", kPrefix)
                         : FormatEnglish("%s%d of %d downloads failed:\n", kPrefix, failed, count);
    for (int i = 0; i < count; ++i) {
      const TOutcome& outcome = outcomes[static_cast<std::size_t>(i)];
      if (outcome.code == kExitOk) continue;
      const std::string what =
          outcome.lastMessage.empty() ? ShownUrl(urls[static_cast<std::size_t>(i)]) : outcome.lastMessage;
      summary += FormatEnglish("%s  [%d/%d] %s (exit %d)\n", kPrefix, i + 1, count, what, outcome.code);
    }
  } else if (!options.quiet) {
    if (options.head) {
      summary = FormatEnglish("%sall %d answered\n", kPrefix, count);
    } else if (count == 1) {
      summary = FormatEnglish("%sthe download was saved\n", kPrefix);
    } else {
      summary = FormatEnglish("%sall %d downloads saved\n", kPrefix, count);
    }
  }
  if (context.errorOutput && !summary.empty()) context.errorOutput(summary);
  return worst;
}

}  // namespace quill::cli
