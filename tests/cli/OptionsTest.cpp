/*
 * Feeds argument lists to ParseArguments and checks the TOptions that come back, or the message
 * left in error when nothing does. Accepted lists cover separate and attached values, bundled
 * letters, shortened long names, options mixed with URLs, and the settings for recursive
 * downloads. Refused lists are kept in tables with a piece of the message each must produce.
 * ParseRate and ParseSeconds, which read rates and times, are also tested directly for their
 * limits and rounding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Options.h"

namespace quill::cli {
namespace {

TEST(Options, ParsesEveryOption) {
  std::string error;
  // Mixes the two ways to give a long option its value, as the next argument and after "=", with
  // single letters that take a value or stand alone.
  auto options =
      ParseArguments({"-o", "out.bin", "-c", "-q", "--max-redirects", "3", "--connect-timeout=1.5",
                      "--read-timeout", "0", "-u", "quill:se:cret", "http://h/x"},
                     error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->url, "http://h/x");
  EXPECT_EQ(options->output, "out.bin");
  EXPECT_TRUE(options->resume);
  EXPECT_TRUE(options->quiet);
  EXPECT_EQ(options->maxRedirects, 3);
  // Times are given in seconds and stored in milliseconds, so 1.5 becomes 1500. A 0 is accepted
  // and stored as 0.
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
  // The output is named twice and the later one counts, so "name" gives way to "other". After "--"
  // a leading dash no longer makes an option.
  auto options = ParseArguments({"-oname", "--output=other", "--", "-not-an-option"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->output, "other");
  EXPECT_EQ(options->url, "http://-not-an-option");  // no scheme: http
}

TEST(Options, SeveralDownloads) {
  std::string error;
  auto options =
      ParseArguments({"-j", "4", "http://h/a", "-s8", "http://h/b", "--content-disposition"}, error);
  ASSERT_TRUE(options) << error;
  // Options may stand between the URLs; the URLs are collected in the order given.
  EXPECT_EQ(options->urls, (std::vector<std::string>{"http://h/a", "http://h/b"}));
  EXPECT_TRUE(options->url.empty());  // no single URL: a batch
  EXPECT_EQ(options->parallel, 4);
  EXPECT_EQ(options->split, 8);
  EXPECT_TRUE(options->contentDisposition);

  // A list alone is enough; its URLs are read by the program.
  auto list = ParseArguments({"--input-file=-", "--parallel=2"}, error);
  // An input file lifts the rule that a URL must be given, so urls stays empty without an error.
  // Its name "-" is passed on as it stands.
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->inputFile, "-");
  EXPECT_TRUE(list->urls.empty());
  EXPECT_EQ(list->parallel, 2);
}

TEST(Options, ChecksumIsParsedOnce) {
  std::string error;
  // The algorithm's name is accepted in capitals and with a dash. SHA-256 has 256 bits, which
  // makes the 64 hex digits given here.
  auto options = ParseArguments({"--checksum", "SHA-256=" + std::string(64, 'A'), "http://h/x"}, error);
  ASSERT_TRUE(options) << error;
  ASSERT_TRUE(options->checksum);
  EXPECT_EQ(options->checksum->algorithm, TChecksumAlgorithm::kSha256);
  EXPECT_EQ(options->checksum->hex, std::string(64, 'a'));  // compared in lower case
}

TEST(Options, VersionAndHelpNeedNoUrl) {
  std::string error;
  // Asking for the version or the help succeeds without a URL, while an empty argument list is
  // refused with "no URL given".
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
  // Several rows sit just past a limit: 17 connections where 16 are allowed, and 2147483648, one
  // more than a signed 32-bit count holds. 2147484 seconds would be 2147484000 ms, which does not
  // fit either. The md5 digest that ends in "zz" has its proper 32 characters, so it fails on the
  // digits and not on the length.
  const Case cases[] = {
      {.name = "no URL", .args = {}, .error = "no URL given"},
      {.name = "-o with two URLs",
       .args = {"-o", "f", "http://a/", "http://b/"},
       .error = "-o names one file"},
      {.name = "-o with a list", .args = {"-o", "f", "-i", "list"}, .error = "-o names one file"},
      {.name = "checksum with two URLs",
       .args = {"--checksum", "md5=00112233445566778899aabbccddeeff", "http://a/", "http://b/"},
       .error = "checks one file"},
      {.name = "no parallel transfers", .args = {"-j", "0", "http://a/"}, .error = "option -j takes 1-64, not '0'"},
      {.name = "too many connections", .args = {"--split=17", "http://a/"}, .error = "--split takes 1-16"},
      {.name = "empty list name", .args = {"-i", ""}, .error = "option -i needs a file name"},
      {.name = "checksum without algorithm",
       .args = {"--checksum", "abcd", "http://a/"},
       .error = "ALGO=HEX"},
      {.name = "unknown algorithm",
       .args = {"--checksum", "crc32=abcd1234", "http://a/"},
       .error = "unknown checksum"},
      {.name = "short digest",
       .args = {"--checksum", "sha1=abcd", "http://a/"},
       .error = "has 40 hex digits"},
      {.name = "not hex",
       .args = {"--checksum", "md5=0011223344556677889900aabbccddzz", "http://a/"},
       .error = "is not a hex digest"},
      {.name = "unknown option", .args = {"--fast", "http://a/"}, .error = "unknown option '--fast'"},
      {.name = "an unknown letter in a bundle", .args = {"-cZ", "http://a/"}, .error = "unknown option '-Z' in '-cZ'"},
      {.name = "an ambiguous prefix", .args = {"--co", "http://a/"}, .error = "'--co' is ambiguous"},
      {.name = "a value for a flag", .args = {"--continue=yes", "http://a/"}, .error = "--continue takes no value"},
      {.name = "-N and -nc", .args = {"-N", "-nc", "http://a/"}, .error = "-N and -nc do not go together"},
      {.name = "an unknown -n letter", .args = {"-nz", "http://a/"}, .error = "unknown option '-nz'"},
      {.name = "a bare -n", .args = {"-n", "http://a/"}, .error = "-n needs a letter"},
      {.name = "seconds not a number", .args = {"-T", "fast", "http://a/"}, .error = "needs seconds"},
      {.name = "the old -P count is a folder now", .args = {"-P", "", "http://a/"}, .error = "needs a folder"},
      {.name = "missing value", .args = {"http://a/", "-o"}, .error = "option -o needs a value"},
      {.name = "empty file name", .args = {"-o", "", "http://a/"}, .error = "needs a file name"},
      {.name = "negative count", .args = {"--max-redirects", "-1", "http://a/"}, .error = "needs a number"},
      {.name = "not a number", .args = {"--read-timeout=5s", "http://a/"}, .error = "not '5s'"},
      {.name = "too large",
       .args = {"--connect-timeout", "2147484", "http://a/"},
       .error = "needs seconds"},
      {.name = "a count too large", .args = {"--max-redirects", "2147483648", "http://a/"}, .error = "needs a number"},
      {.name = "credentials without user", .args = {"-u", ":pw", "http://a/"}, .error = "USER:PASSWORD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a message from the row before cannot satisfy this one.
    std::string error;
    EXPECT_FALSE(ParseArguments(c.args, error));
    // Only a piece of the message is compared, so the wording around it can change without
    // touching the table.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(Options, RetriesProxiesAndTheRequest) {
  std::string error;
  auto options = ParseArguments({"--tries",
                                 "3",
                                 "--retry-wait=7",
                                 "--retry-connrefused",
                                 "--proxy",
                                 "http://u:p@proxy:3128",
                                 "--noproxy",
                                 "localhost,.lan",
                                 "-H",
                                 "X-One: 1",
                                 "--header=X-Two: two words",
                                 "-U",
                                 "agent/1",
                                 "-I",
                                 "--limit-rate",
                                 "1.5k",
                                 "--load-cookies",
                                 "in.txt",
                                 "--save-cookies",
                                 "out.txt",
                                 "-N",
                                 "http://h/x"},
                                error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->tries, 3);
  EXPECT_EQ(options->retryWait, 7);
  EXPECT_TRUE(options->retryConnRefused);
  // A separate flag records that the option was given; with just a URL on the command line,
  // hasProxy is false.
  EXPECT_TRUE(options->hasProxy);
  EXPECT_EQ(options->proxy, "http://u:p@proxy:3128");
  EXPECT_TRUE(options->hasNoProxy);
  EXPECT_EQ(options->noProxy, "localhost,.lan");
  // -H and --header fill the same list, in the order of the arguments.
  EXPECT_EQ(options->headers, (std::vector<std::string>{"X-One: 1", "X-Two: two words"}));
  EXPECT_TRUE(options->hasUserAgent);
  EXPECT_EQ(options->userAgent, "agent/1");
  EXPECT_TRUE(options->head);
  // The suffix k counts 1024 bytes: 1.5 times 1024 is 1536.
  EXPECT_EQ(options->limitRate, 1536);
  EXPECT_EQ(options->loadCookies, "in.txt");
  EXPECT_EQ(options->saveCookies, "out.txt");
  EXPECT_TRUE(options->timestamping);

  auto defaults = ParseArguments({"http://h/"}, error);
  ASSERT_TRUE(defaults) << error;
  EXPECT_EQ(defaults->tries, 5);
  EXPECT_EQ(defaults->retryWait, 30);
  EXPECT_FALSE(defaults->retryConnRefused);
  EXPECT_FALSE(defaults->hasProxy);
  // 0 is what the field holds when no rate was asked for. ParseRate refuses "0" as a value, so the
  // two cannot be confused.
  EXPECT_EQ(defaults->limitRate, 0);
}

TEST(Options, CertificatesAreCheckedUnlessInsecureIsAsked) {
  std::string error;
  // --no-check-certificate and --insecure are two spellings of one switch: both set insecure,
  // which is false unless one of them is given.
  auto options = ParseArguments({"--cacert", "ca.pem", "--capath=certs", "--no-check-certificate", "https://h/x"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->caFile, "ca.pem");
  EXPECT_EQ(options->caPath, "certs");
  EXPECT_TRUE(options->insecure);
  EXPECT_TRUE(ParseArguments({"--insecure", "https://h/x"}, error)->insecure);

  auto defaults = ParseArguments({"https://h/x"}, error);
  ASSERT_TRUE(defaults) << error;
  EXPECT_FALSE(defaults->insecure);
  EXPECT_EQ(defaults->caFile, "");
  EXPECT_EQ(defaults->caPath, "");
  // The option comes last, so there is no next argument to take as its value. The URL before it
  // does not count.
  EXPECT_FALSE(ParseArguments({"https://h/x", "--cacert"}, error));
  EXPECT_EQ(error, "option --cacert needs a value");
}

TEST(Options, RatesTakeSuffixes) {
  struct Case {
    const char* text;
    int64_t rate;  // -1: refused
  };
  // "1.5M" is 1.5 times 1048576, or 1572864. "0.1" is well formed but is less than one byte, and
  // is refused just like "0". Exponents, a second point and a suffix without a number are refused
  // too.
  const Case cases[] = {{"100", 100},  {"64k", 65536}, {"64K", 65536}, {"2M", 2097152}, {"1.5M", 1572864},
                        {"0.5k", 512}, {"0", -1},      {"", -1},       {"k", -1},       {"-5k", -1},
                        {"1e3", -1},   {"1.2.3", -1},  {"10G", -1},    {"0.1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Read back only when ParseRate succeeds; for refused text the test asks nothing about what
    // the variable holds.
    int64_t rate = -1;
    const bool ok = ParseRate(c.text, rate);
    EXPECT_EQ(ok, c.rate >= 0);
    if (ok) {
      EXPECT_EQ(rate, c.rate);
    }
  }
}

TEST(Options, RequestOptionsThatAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  // A line break inside a header would begin a further header line in the request, so both CR LF
  // and a bare LF are refused. The value must also have a name and a colon in front.
  const Case cases[] = {
      {.name = "a header with a line break",
       .args = {"-H", "X-A: 1\r\nX-B: 2", "http://a/"},
       .error = "no CR, LF"},
      {.name = "a header with a bare LF",
       .args = {"--header", "X-A: 1\nHost: evil", "http://a/"},
       .error = "no CR, LF"},
      {.name = "a header without a name", .args = {"-H", ": value", "http://a/"}, .error = "'Name: value'"},
      {.name = "a header without a colon",
       .args = {"-H", "X-A value", "http://a/"},
       .error = "'Name: value'"},
      {.name = "tries neither a count nor inf", .args = {"--tries", "many", "http://a/"}, .error = "not 'many'"},
      {.name = "a rate without a number",
       .args = {"--limit-rate", "fast", "http://a/"},
       .error = "not 'fast'"},
      {.name = "SOCKS without a port", .args = {"--socks5", "proxyhost", "http://a/"}, .error = "HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ParseArguments(c.args, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// getopt_long's reading: bundles, attached values, prefixes, options among the URLs.
TEST(Options, ReadAsGetoptLongReadsThem) {
  // The defaults let a row state only what its arguments change. The loop still compares all of
  // the fields, so an option that sets something it should not is noticed as well.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool resume = false;
    bool quiet = false;
    std::string output = {};
    int32_t tries = TOptions::kDefaultTries;
    std::vector<std::string> urls = {"http://h/x"};
  };
  // A letter that takes a value ends its bundle: in "-qt3" the 3 belongs to -t, and in "-Ocq" the
  // name is "cq", not the flags -c and -q. "--output" is also the start of "--output-dir", but a
  // complete name is taken as it is and not called ambiguous. Both "0" and "inf" are stored as 0
  // tries, meaning no end.
  const Case cases[] = {
      {.name = "two flags bundled", .args = {"-qc", "http://h/x"}, .resume = true, .quiet = true},
      {.name = "a flag and -O with the next argument",
       .args = {"-cO", "file", "http://h/x"},
       .resume = true,
       .output = "file"},
      {.name = "a value attached in a bundle", .args = {"-qt3", "http://h/x"}, .quiet = true, .tries = 3},
      {.name = "the rest of the bundle is the value", .args = {"-Ocq", "http://h/x"}, .output = "cq"},
      {.name = "a prefix of a long option", .args = {"--contin", "--qui", "http://h/x"}, .resume = true, .quiet = true},
      {.name = "a prefix with its value", .args = {"--tri=2", "http://h/x"}, .tries = 2},
      {.name = "a prefix and the next argument", .args = {"--tri", "2", "http://h/x"}, .tries = 2},
      {.name = "a whole name that is a prefix of another", .args = {"--output", "f", "http://h/x"}, .output = "f"},
      {.name = "options after the URL", .args = {"http://h/x", "-c", "-o", "f"}, .resume = true, .output = "f"},
      {.name = "-t 0 tries without end", .args = {"-t", "0", "http://h/x"}, .tries = 0},
      {.name = "-t inf too", .args = {"--tries=inf", "http://h/x"}, .tries = 0},
      {.name = "a lone dash is a URL", .args = {"-"}, .urls = {"http://-"}},
      {.name = "-- ends the options", .args = {"--", "-c"}, .urls = {"http://-c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto options = ParseArguments(c.args, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->resume, c.resume);
    EXPECT_EQ(options->quiet, c.quiet);
    EXPECT_EQ(options->output, c.output);
    EXPECT_EQ(options->tries, c.tries);
    // This also checks that the value of an option was not mistaken for a URL: for "--tri 2" the
    // list must hold the one URL only.
    EXPECT_EQ(options->urls, c.urls);
  }
}

TEST(Options, WgetSpellings) {
  std::string error;
  auto options = ParseArguments({"-P", "downloads/today", "-T", "2.5", "-U", "agent/2", "host:8080/a/b", "https://h/c",
                                 "-j3"},
                                error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->directory, "downloads/today");
  // -T sets the connect and the read timeout together: 2.5 seconds become 2500 ms in both.
  EXPECT_EQ(options->connectTimeout, 2500);
  EXPECT_EQ(options->readTimeout, 2500);
  EXPECT_EQ(options->userAgent, "agent/2");
  EXPECT_EQ(options->parallel, 3);
  EXPECT_FALSE(options->noClobber);
  // -nc is one option of two letters, not -n and -c, and it can end a bundle as in "-qnc".
  // "--no-cl" is about as short as the long name can get, since "--no-c" also begins
  // --no-check-certificate.
  EXPECT_TRUE(ParseArguments({"-nc", "h/x"}, error)->noClobber);
  EXPECT_TRUE(ParseArguments({"-qnc", "h/x"}, error)->noClobber);
  EXPECT_TRUE(ParseArguments({"--no-cl", "h/x"}, error)->noClobber);
  // A URL without a scheme is taken as http; one with a scheme is left as it is.
  EXPECT_EQ(options->urls, (std::vector<std::string>{"http://host:8080/a/b", "https://h/c"}));

  // Here the two timeouts are set apart from each other, unlike with -T, and --max-time is a third
  // limit: 0.25 becomes 250 ms and 1.5 becomes 1500 ms.
  auto curl = ParseArguments({"--output-dir", "d", "--connect-timeout", "0.25", "--read-timeout=90", "--max-time",
                              "1.5", "h/x"},
                             error);
  ASSERT_TRUE(curl) << error;
  EXPECT_EQ(curl->directory, "d");
  EXPECT_EQ(curl->connectTimeout, 250);
  EXPECT_EQ(curl->readTimeout, 90000);  // seconds, not milliseconds
  EXPECT_EQ(curl->maxTime, 1500);
  EXPECT_EQ(curl->url, "http://h/x");
}

TEST(Options, RecursiveDownload) {
  std::string error;
  // Letters bundle with the two-letter options here: "-rnp" is -r with -np, and "-knH" is -k with
  // -nH.
  auto options = ParseArguments({"-rnp", "-l", "2", "--span-hosts", "-D", "a.org, b.org", "-A", "png,*.jpg", "-A",
                                 "gif", "-R", "skip*", "-e", "robots = off", "-knH", "--cut-dirs=2", "-w", "0.5",
                                 "--random-wait", "-j8", "h/site/"},
                                error);
  ASSERT_TRUE(options) << error;
  EXPECT_TRUE(options->recursive);
  // A reference into options, so it can be used only as long as options exists.
  const TCrawlSettings& crawl = options->crawl;
  EXPECT_EQ(crawl.rules.maxDepth, 2);
  EXPECT_TRUE(crawl.rules.noParent);
  EXPECT_TRUE(crawl.rules.spanHosts);
  // A list is split at its commas and the blanks around an entry are dropped, so "b.org" has no
  // blank in front.
  EXPECT_EQ(crawl.rules.domains, (std::vector<std::string>{"a.org", "b.org"}));
  // A second -A adds to the list instead of replacing it: "png,*.jpg" and then "gif" give three
  // patterns.
  EXPECT_EQ(crawl.rules.accept, (std::vector<std::string>{"png", "*.jpg", "gif"}));
  EXPECT_EQ(crawl.rules.reject, std::vector<std::string>{"skip*"});
  // Blanks around the "=" in "robots = off" are accepted.
  EXPECT_FALSE(crawl.rules.robots);
  EXPECT_TRUE(crawl.convertLinks);
  EXPECT_FALSE(crawl.layout.hostFolders);
  EXPECT_EQ(crawl.layout.cutDirs, 2);
  EXPECT_EQ(crawl.waitMs, 500);
  EXPECT_TRUE(crawl.randomWait);
  EXPECT_EQ(options->parallel, 8);
  EXPECT_EQ(options->url, "http://h/site/");

  // The defaults, -l's endless forms and -m.
  auto plain = ParseArguments({"-r", "http://h/"}, error);
  ASSERT_TRUE(plain) << error;
  // -r without -l stops at the default depth, whereas -m further down lifts that limit.
  EXPECT_EQ(plain->crawl.rules.maxDepth, TCrawlRules::kDefaultDepth);
  EXPECT_TRUE(plain->crawl.rules.robots);
  EXPECT_TRUE(plain->crawl.layout.hostFolders);
  // For the depth, 0 means no limit, just like "inf". It does not mean that only the first page is
  // fetched.
  for (const char* depth : {"inf", "0"}) {
    auto endless = ParseArguments({"-r", "-l", depth, "http://h/"}, error);
    ASSERT_TRUE(endless) << error;
    EXPECT_EQ(endless->crawl.rules.maxDepth, TCrawlRules::kInfiniteDepth) << depth;
  }
  // -m stands for several settings at once: recursion, timestamping and unlimited depth.
  auto mirror = ParseArguments({"-m", "http://h/"}, error);
  ASSERT_TRUE(mirror) << error;
  EXPECT_TRUE(mirror->recursive);
  EXPECT_TRUE(mirror->timestamping);
  EXPECT_EQ(mirror->crawl.rules.maxDepth, TCrawlRules::kInfiniteDepth);

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // -o and --checksum both speak of a single file, which does not fit a download that saves many.
  // The digest has the 40 digits sha1 needs, so the refusal comes from -r and not from its length.
  // The list " , " has a comma but no entry.
  const Case refused[] = {
      {{"-r", "-o", "f", "http://h/"}, "-r saves many"},
      {{"-r", "--checksum", "sha1=" + std::string(40, '0'), "http://h/"}, "-r saves many"},
      {{"-e", "robots=maybe", "http://h/"}, "robots=off"},
      {{"-e", "quota=1", "http://h/"}, "robots=off"},
      {{"-A", " , ", "http://h/"}, "needs a list"},
      {{"-l", "-1", "http://h/"}, "-l"},
      {{"--wait", "x", "http://h/"}, "--wait"},
  };
  for (const Case& c : refused) {
    // Every row has at least two arguments, which the trace relies on.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_FALSE(ParseArguments(c.args, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(Options, SecondsTakeDecimals) {
  struct Case {
    const char* text;
    int32_t ms;  // -1: refused
  };
  // Parts of a millisecond are rounded up: 0.0001 s is 0.1 ms and becomes 1, and 1.0009 s becomes
  // 1001. A tiny time thus does not turn into 0. 2147483 s is the largest whole number of seconds
  // whose milliseconds fit in 32 signed bits. Digits may be missing on one side of the point, but
  // not on both.
  const Case cases[] = {{"30", 30000}, {"0", 0},      {"0.5", 500},       {"2.25", 2250}, {".5", 500},
                        {"1.", 1000},  {"0.0001", 1}, {"1.0009", 1001},   {"2147483", 2147483000},
                        {"", -1},      {".", -1},     {"-1", -1},         {"1e3", -1},    {"1.2.3", -1},
                        {"5s", -1},    {"2147484", -1}, {"99999999999999", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t ms = -1;
    const bool ok = ParseSeconds(c.text, ms);
    // -1 marks refused text in the table, so 0 still counts as a valid time and "0" must be
    // accepted.
    EXPECT_EQ(ok, c.ms >= 0);
    if (ok) {
      EXPECT_EQ(ms, c.ms);
    }
  }
}

}  // namespace
}  // namespace quill::cli
