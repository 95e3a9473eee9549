#include "cli/Fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/NginxServer.h"

namespace quill::cli {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-get-fetch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "out";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  int Fetch(const std::string& url, bool contentDisposition) {
    messages_.clear();
    TOptions options;
    options.url = url;
    options.contentDisposition = contentDisposition;
    options.connectTimeout = 5000;
    options.readTimeout = 5000;
    TDownloadContext context;
    context.directory = dir_.string();
    context.errorOutput = [this](std::string_view text) { messages_ += text; };
    return RunFetch(options, context);
  }

  fs::path root_;
  fs::path dir_;
  std::string messages_;
};

TEST_F(FetchTest, ContentDispositionNamesTheFileOnlyWhenAskedAndOnlyInTheFolder) {
  NginxServer::Options options;
  options.serverConfig =
      "location /offer/ { add_header Content-Disposition 'attachment; filename=\"../../up/report final.pdf\"'; }\n"
      "    location /utf8/ { add_header Content-Disposition \"attachment; filename*=UTF-8''%E2%82%AC%1B.txt\"; }\n"
      "    location /dots/ { add_header Content-Disposition 'attachment; filename=\"..\"'; }";
  NginxServer nginx(options);
  nginx.WriteFile("offer/a.bin", "first");
  nginx.WriteFile("utf8/b.bin", "second");
  nginx.WriteFile("dots/c.bin", "third");
  struct Case {
    const char* name;
    const char* path;
    bool ask;
    const char* file;
  };
  const Case cases[] = {
      {.name = "opt-in: the URL names it", .path = "/offer/a.bin", .ask = false, .file = "a.bin"},
      {.name = "the offer without its folders", .path = "/offer/a.bin", .ask = true, .file = "report final.pdf"},
      // The escape byte would reach the terminal in every message that names the file.
      {.name = "extended, control byte made safe", .path = "/utf8/b.bin", .ask = true, .file = "\xE2\x82\xAC_.txt"},
      {.name = "a dot name is not taken", .path = "/dots/c.bin", .ask = true, .file = "index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(Fetch(nginx.Url(c.path), c.ask), kExitOk) << messages_;
    EXPECT_TRUE(fs::exists(dir_ / c.file)) << messages_;
    // Nothing was written anywhere else: the scratch root holds the output folder only.
    int entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 2);
  }
}

}  // namespace
}  // namespace quill::cli
