// The manual page and the bash completion name every option that --help lists, so neither falls
// behind the program.

#include "cli/Options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace quill::cli {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every "-x" (or wget's "-nc") and "--long-name" at the start of an option line of the help.
std::set<std::string> HelpOptions() {
  std::set<std::string> names;
  std::istringstream lines(UsageText());
  std::string line;
  const std::regex option(R"(^\s+(-n[A-Za-z]|-[A-Za-z])?(,\s+)?(--[a-z0-9-]+)?)");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, option)) continue;
    if (match[1].matched) names.insert(match[1]);
    if (match[3].matched) names.insert(match[3]);
  }
  return names;
}

TEST(Documentation, ManualAndCompletionNameEveryOption) {
  const std::set<std::string> options = HelpOptions();
  ASSERT_GT(options.size(), 40u);
  // roff writes a minus as "\-".
  std::string manual = Read(std::string(QUILL_SOURCE_DIR) + "/cli/quill-get.1");
  manual = std::regex_replace(manual, std::regex(R"(\\-)"), "-");
  manual = std::regex_replace(manual, std::regex(R"(\\f[BIR])"), "");
  const std::string completion = Read(std::string(QUILL_SOURCE_DIR) + "/cli/quill-get.bash-completion");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(completion.empty());
  for (const std::string& name : options) {
    SCOPED_TRACE(name);
    const std::regex word("(^|[^-a-z])" + name + "([^-a-z]|$)");
    EXPECT_TRUE(std::regex_search(manual, word)) << "not in quill-get.1";
    EXPECT_TRUE(std::regex_search(completion, word)) << "not in quill-get.bash-completion";
  }
  // Every exit code of the program has its entry.
  for (int code : {kExitOk, kExitFailure, kExitUsage, kExitFile, kExitNetwork, kExitTls, kExitProtocol, kExitHttp,
                   kExitChecksum}) {
    EXPECT_NE(manual.find(".B " + std::to_string(code) + "\n"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace quill::cli
