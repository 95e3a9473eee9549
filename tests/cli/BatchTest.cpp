#include "cli/Batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Fetch.h"
#include "tests/support/NginxServer.h"

namespace quill::cli {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

TEST(Batch, UrlListsSkipBlanksAndComments) {
  EXPECT_EQ(ParseUrlList("http://h/a\r\n\n  http://h/b  \n# a comment\n\t\nhttp://h/c"),
            (std::vector<std::string>{"http://h/a", "http://h/b", "http://h/c"}));
  EXPECT_TRUE(ParseUrlList("\n# only\n\r\n").empty());
}

TEST(Batch, TheWorstExitCodeWins) {
  struct Case {
    std::vector<int> codes;
    int worst;
  };
  const Case cases[] = {
      {.codes = {0, 0}, .worst = 0},
      {.codes = {0, 1, 0}, .worst = 1},
      {.codes = {1, 8}, .worst = 8},        // any specific failure before the generic one
      {.codes = {8, 4, 7}, .worst = 4},     // the lower code wins, as with wget
      {.codes = {9, 8}, .worst = 8},
      {.codes = {3, 2, 4}, .worst = 2},
      {.codes = {0, 9}, .worst = 9},
  };
  for (const Case& c : cases) {
    int worst = 0;
    for (int code : c.codes) worst = WorseExitCode(worst, code);
    EXPECT_EQ(worst, c.worst) << ::testing::PrintToString(c.codes);
  }
}

TEST(Batch, TwoUrlsNeverWriteTheSameFile) {
  const std::vector<std::string> names =
      BatchFileNames({"http://a/x/index.html", "http://b/", "http://c/index.html.1", "http://d/y/index.html",
                      "http://e/file.bin"},
                     "/tmp/out");
  // The third URL's own name is "index.html.1": the fourth counts on past it.
  EXPECT_EQ(names, (std::vector<std::string>{"/tmp/out/index.html", "/tmp/out/index.html.1",
                                             "/tmp/out/index.html.1.1", "/tmp/out/index.html.2",
                                             "/tmp/out/file.bin"}));
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
}

// RunBatch with a stand-in for the download: how many run at once, what each is given, and what
// the run reports.
TEST(Batch, RunsAtMostParallelAtOnceAndReportsTheWorst) {
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) urls.push_back("http://h/f" + std::to_string(i));
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<std::string> outputs;
  auto fake = [&](const TOptions& options, const TDownloadContext& context) {
    const int now = running.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(mutex);
      outputs.push_back(options.output);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    running.fetch_sub(1);
    if (options.url == "http://h/f3") {
      context.errorOutput("quill-get: http://h/f3: the server answered 'HTTP/1.1 404 Not Found'\n");
      return static_cast<int>(kExitHttp);
    }
    if (options.url == "http://h/f7") {
      context.errorOutput("quill-get: http://h/f7: Connection refused\n");
      return static_cast<int>(kExitNetwork);
    }
    context.errorOutput("quill-get: '" + options.output + "' saved [1/1]\n");
    return static_cast<int>(kExitOk);
  };

  TOptions options;
  options.parallel = 3;
  TBatchContext context;
  std::string messages;
  std::mutex messagesMutex;
  context.errorOutput = [&](std::string_view text) {
    std::lock_guard lock(messagesMutex);
    messages += text;
  };
  context.directory = "/tmp/d";
  EXPECT_EQ(RunBatch(options, urls, context, fake), kExitNetwork) << messages;
  EXPECT_EQ(most.load(), 3);
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs.size(), 10u);
  EXPECT_EQ(outputs.front(), "/tmp/d/f0");

  // Each line says which transfer it belongs to; the summary lists every failure.
  EXPECT_NE(messages.find("quill-get: [1/10] '/tmp/d/f0' saved [1/1]\n"), std::string::npos) << messages;
  const auto summary = messages.find("quill-get: 2 of 10 downloads failed:\n");
  ASSERT_NE(summary, std::string::npos) << messages;
  EXPECT_NE(messages.find("quill-get:   [4/10] http://h/f3: the server answered 'HTTP/1.1 404 Not Found' (exit 8)\n",
                          summary),
            std::string::npos)
      << messages;
  EXPECT_NE(messages.find("quill-get:   [8/10] http://h/f7: Connection refused (exit 4)\n", summary),
            std::string::npos)
      << messages;
}

TEST(Batch, ATransferThatThrowsIsAFailureNotAnAbort) {
  TOptions options;
  options.parallel = 2;
  TBatchContext context;
  std::string messages;
  std::mutex mutex;
  context.errorOutput = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    messages += text;
  };
  auto fake = [](const TOptions& one, const TDownloadContext&) -> int {
    if (one.url == "http://h/bad") throw std::runtime_error("out of luck");
    return kExitOk;
  };
  EXPECT_EQ(RunBatch(options, {"http://h/good", "http://h/bad"}, context, fake), kExitFailure);
  EXPECT_NE(messages.find("[2/2] out of luck (exit 1)"), std::string::npos) << messages;
}

// A scratch folder, removed afterwards.
class BatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-get-batch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Run(const std::vector<std::string>& urls, int parallel) {
    TOptions options;
    options.parallel = parallel;
    options.connectTimeout = 5000;
    options.readTimeout = 5000;
    TBatchContext context;
    context.directory = dir_.string();
    context.errorOutput = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      messages_ += text;
    };
    return RunBatch(options, urls, context, RunFetch);
  }

  fs::path dir_;
  std::mutex mutex_;
  std::string messages_;
};

TEST_F(BatchRun, AFailingUrlAmongGoodOnesFromNginx) {
  NginxServer nginx;
  std::vector<std::string> urls;
  std::vector<uint64_t> digests;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    digests.push_back(nginx.WriteLargeFile(name, 300000 + static_cast<uint64_t>(i) * 70001));
    urls.push_back(nginx.Url("/" + name));
    if (i == 2) urls.push_back(nginx.Url("/missing.bin"));
  }
  EXPECT_EQ(Run(urls, 4), kExitHttp) << messages_;
  for (int i = 0; i < 6; ++i) {
    const fs::path file = dir_ / ("f" + std::to_string(i) + ".bin");
    ASSERT_TRUE(fs::exists(file)) << messages_;
    EXPECT_EQ(test::FileDigest(file.string()), digests[static_cast<std::size_t>(i)]);
  }
  // Nothing of the failed one is left, and the summary names it.
  EXPECT_FALSE(fs::exists(dir_ / "missing.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.bin.part"));
  EXPECT_NE(messages_.find("1 of 7 downloads failed"), std::string::npos) << messages_;
  EXPECT_NE(messages_.find("[4/7] " + nginx.Url("/missing.bin")), std::string::npos) << messages_;
}

TEST_F(BatchRun, AWorkerKeepsItsConnectionForOneServer) {
  NginxServer nginx;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "k" + std::to_string(i) + ".bin";
    nginx.WriteLargeFile(name, 5000);
    urls.push_back(nginx.Url("/" + name));
  }
  // A URL with credentials of its own gets a client (and connection) of its own.
  const std::string withCredentials = "http://quill:secret@127.0.0.1:" + std::to_string(nginx.Port()) + "/k0.bin";
  urls.insert(urls.begin() + 2, withCredentials);
  ASSERT_EQ(Run(urls, 1), kExitOk) << messages_;
  // The access log has "CONNECTION REQUESTS ..." lines: the first two URLs share a connection,
  // the one with credentials has its own, the last two share a new one.
  std::vector<std::string> connections;
  std::istringstream log(nginx.AccessLog());
  std::string line;
  while (std::getline(log, line)) connections.push_back(line.substr(0, line.find(' ')));
  ASSERT_EQ(connections.size(), 5u) << nginx.AccessLog();
  EXPECT_EQ(connections[0], connections[1]) << nginx.AccessLog();
  EXPECT_NE(connections[2], connections[1]) << nginx.AccessLog();
  EXPECT_NE(connections[3], connections[2]) << nginx.AccessLog();
  EXPECT_EQ(connections[3], connections[4]) << nginx.AccessLog();
}

TEST(Batch, NamesOnDiskAreNumberedPastToo) {
  const fs::path folder = fs::temp_directory_path() / ("quill-get-names-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const char* name : {"hello.txt", "hello.txt.1", "b.bin"}) std::ofstream(folder / name) << "old";
  const std::vector<std::string> urls = {"http://a/hello.txt", "http://b/hello.txt", "http://c/b.bin",
                                         "http://d/new.bin"};
  const std::string dir = folder.string() + "/";
  // Without -c, -N and -nc nothing on disk is replaced, in a batch as for one URL.
  EXPECT_EQ(BatchFileNames(urls, folder.string(), true),
            (std::vector<std::string>{dir + "hello.txt.2", dir + "hello.txt.3", dir + "b.bin.1", dir + "new.bin"}));
  // With them the names are the files they are about.
  EXPECT_EQ(BatchFileNames(urls, folder.string(), false),
            (std::vector<std::string>{dir + "hello.txt", dir + "hello.txt.1", dir + "b.bin", dir + "new.bin"}));
  fs::remove_all(folder);
}

TEST(Batch, TheSummaryOfOneDownloadIsInTheSingular) {
  struct Case {
    const char* name;
    int code;
    const char* summary;
  };
  const Case cases[] = {
      {.name = "saved", .code = kExitOk, .summary = "quill-get: the download was saved\n"},
      {.name = "failed", .code = kExitHttp, .summary = "quill-get: the download failed:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string messages;
    TBatchContext context;
    context.errorOutput = [&](std::string_view text) { messages += text; };
    TOptions options;
    const int code = RunBatch(options, {"http://h/one"}, context,
                              [&](const TOptions&, const TDownloadContext&) { return c.code; });
    EXPECT_EQ(code, c.code);
    EXPECT_NE(messages.find(c.summary), std::string::npos) << messages;
    EXPECT_EQ(messages.find("1 downloads"), std::string::npos) << messages;
  }
}

}  // namespace
}  // namespace quill::cli
