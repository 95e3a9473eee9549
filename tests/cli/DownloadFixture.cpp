#include "tests/cli/DownloadFixture.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quill::cli::test {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

std::string HeaderOf(const std::string& request, const std::string& name) {
  std::istringstream lines(request);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return {};
}

void DownloadTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "quill-get-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  dir_ = root_ / "out";
  fs::create_directories(dir_);
}

void DownloadTest::TearDown() { fs::remove_all(root_); }

int DownloadTest::Run(TOptions options) {
  messages_.clear();
  output_.clear();
  TDownloadContext context;
  context.errorOutput = [this](std::string_view text) { messages_ += text; };
  context.standardOutput = [this](std::string_view text) { output_ += text; };
  context.environment = [this](const char* name) -> const char* {
    const auto found = environment_.find(name);
    return found == environment_.end() ? nullptr : found->second.c_str();
  };
  context.directory = dir_.string();
  context.retryUnitMs = 5;
  options.connectTimeout = 5000;
  options.readTimeout = 5000;
  return RunDownload(options, context);
}

int DownloadTest::Run(const std::string& url, bool resume) {
  TOptions options;
  options.url = url;
  options.resume = resume;
  options.tries = 1;
  return Run(options);
}

std::vector<std::string> DownloadTest::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    names.push_back(fs::relative(entry.path(), root_).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quill::cli::test
