#pragma once

// What the download tests share: a scratch folder per test, a download run into it with its
// messages kept, and small helpers for files and raw requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/Downloader.h"

namespace quill::cli::test {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& content);
// A repeatable pattern of `size` bytes.
std::string Pattern(std::size_t size);
// The header value of `name` in a raw request, or "" when absent.
std::string HeaderOf(const std::string& request, const std::string& name);

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs with short time-outs, waits between attempts of a few milliseconds and `environment_`
  // as the environment; messages go to messages_, -I heads to output_.
  int Run(TOptions options);
  // One attempt: these tests look at what a single exchange leaves behind.
  int Run(const std::string& url, bool resume = false);

  // Every entry of the scratch root, relative to it, so that a stray file anywhere shows.
  std::vector<std::string> Entries() const;

  fs::path root_;
  fs::path dir_;
  std::string messages_;
  std::string output_;
  std::map<std::string, std::string> environment_;
};

}  // namespace quill::cli::test
