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

TEST(Options, SeveralDownloads) {
  std::string error;
  auto options = ParseArguments({"-P", "4", "http://h/a", "-s8", "http://h/b", "--content-disposition"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->urls, (std::vector<std::string>{"http://h/a", "http://h/b"}));
  EXPECT_TRUE(options->url.empty());  // no single URL: a batch
  EXPECT_EQ(options->parallel, 4);
  EXPECT_EQ(options->split, 8);
  EXPECT_TRUE(options->contentDisposition);

  // A list alone is enough; its URLs are read by the program.
  auto list = ParseArguments({"--input-file=-", "--parallel=2"}, error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->inputFile, "-");
  EXPECT_TRUE(list->urls.empty());
  EXPECT_EQ(list->parallel, 2);
}

TEST(Options, ChecksumIsParsedOnce) {
  std::string error;
  auto options =
      ParseArguments({"--checksum", "SHA-256=" + std::string(64, 'A'), "http://h/x"}, error);
  ASSERT_TRUE(options) << error;
  ASSERT_TRUE(options->checksum);
  EXPECT_EQ(options->checksum->algorithm, TChecksumAlgorithm::kSha256);
  EXPECT_EQ(options->checksum->hex, std::string(64, 'a'));  // compared in lower case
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
      {.name = "-o with two URLs", .args = {"-o", "f", "http://a/", "http://b/"}, .error = "-o names one file"},
      {.name = "-o with a list", .args = {"-o", "f", "-i", "list"}, .error = "-o names one file"},
      {.name = "checksum with two URLs",
       .args = {"--checksum", "md5=00112233445566778899aabbccddeeff", "http://a/", "http://b/"},
       .error = "checks one file"},
      {.name = "no parallel transfers", .args = {"-P", "0", "http://a/"}, .error = "from 1 to 64"},
      {.name = "too many connections", .args = {"--split=17", "http://a/"}, .error = "from 1 to 16"},
      {.name = "empty list name", .args = {"-i", ""}, .error = "option -i needs a file name"},
      {.name = "checksum without algorithm", .args = {"--checksum", "abcd", "http://a/"}, .error = "ALGO=HEX"},
      {.name = "unknown algorithm", .args = {"--checksum", "crc32=abcd1234", "http://a/"}, .error = "unknown checksum"},
      {.name = "short digest", .args = {"--checksum", "sha1=abcd", "http://a/"}, .error = "has 40 hex digits"},
      {.name = "not hex",
       .args = {"--checksum", "md5=0011223344556677889900aabbccddzz", "http://a/"},
       .error = "is not a hex digest"},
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
