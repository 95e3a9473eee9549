#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Options.h"

namespace quill::cli {
namespace {

TEST(Options, ParsesEveryOption) {
  std::string error;
  auto options =
      ParseArguments({"-o", "out.bin", "-c", "-q", "--max-redirects", "3", "--connect-timeout=1500",
                      "--read-timeout", "0", "-u", "quill:se:cret", "http://h/x"},
                     error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->url, "http://h/x");
  EXPECT_EQ(options->output, "out.bin");
  EXPECT_TRUE(options->resume);
  EXPECT_TRUE(options->quiet);
  EXPECT_EQ(options->maxRedirects, 3);
  EXPECT_EQ(options->connectTimeout, 1500);
  EXPECT_EQ(options->readTimeout, 0);
  EXPECT_TRUE(options->hasCredentials);
  EXPECT_EQ(options->username, "quill");
  EXPECT_EQ(options->password, "se:cret");  // only the first colon splits
}

TEST(Options, Defaults) {
  std::string error;
  auto options = ParseArguments({"http://h/"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->maxRedirects, 15);
  EXPECT_FALSE(options->resume);
  EXPECT_FALSE(options->hasCredentials);
  EXPECT_TRUE(options->output.empty());
}

TEST(Options, AttachedValuesAndTheEndOfOptions) {
  std::string error;
  auto options = ParseArguments({"-oname", "--output=other", "--", "-not-an-option"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->output, "other");
  EXPECT_EQ(options->url, "-not-an-option");
}

TEST(Options, VersionAndHelpNeedNoUrl) {
  std::string error;
  auto version = ParseArguments({"-V"}, error);
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->showVersion);
  auto help = ParseArguments({"--help"}, error);
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->showHelp);
  EXPECT_NE(VersionText().find("quill-get "), std::string::npos);
}

TEST(Options, UsageErrorsSayWhatIsWrong) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {.name = "no URL", .args = {}, .error = "no URL given"},
      {.name = "two URLs", .args = {"http://a/", "http://b/"}, .error = "one URL at a time"},
      {.name = "unknown option", .args = {"--fast", "http://a/"}, .error = "unknown option '--fast'"},
      {.name = "bundled flags", .args = {"-cq", "http://a/"}, .error = "unknown option '-cq'"},
      {.name = "missing value", .args = {"http://a/", "-o"}, .error = "option -o needs a value"},
      {.name = "empty file name", .args = {"-o", "", "http://a/"}, .error = "needs a file name"},
      {.name = "negative count", .args = {"--max-redirects", "-1", "http://a/"}, .error = "needs a number"},
      {.name = "not a number", .args = {"--read-timeout=5s", "http://a/"}, .error = "not '5s'"},
      {.name = "too large",
       .args = {"--connect-timeout", "2147483648", "http://a/"},
       .error = "needs a number"},
      {.name = "credentials without user", .args = {"-u", ":pw", "http://a/"}, .error = "USER:PASSWORD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ParseArguments(c.args, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace quill::cli
