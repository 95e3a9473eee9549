/*
 * Runs whole crawls through RunCrawl against local servers and checks which files, requests and
 * messages result. Most tests script a small site with TestServer, crawl it into a scratch folder
 * through the fixture, then compare the folder with the expected names and the server's request
 * list with the expected traffic. The last test uses a generated site on nginx and, where wget is
 * installed, compares the saved files with those of wget. The random wait between requests is
 * tested apart, without a server.
 */
#include "cli/Crawler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "System/IdSys.h"
#include "tests/support/GeneratedSite.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServer.h"

namespace quill::cli {
namespace {

namespace fs = std::filesystem;
using quill::test::TestServer;

// A site of the scripted server: path and query -> content type and body; anything else is 404.
struct TPage {
  std::string type;
  std::string body;
  std::string location;  // a 301 to it when set
};
using TSite = std::map<std::string, TPage>;

// Takes the text between the first two blanks of the request line: "GET /a?x=1 HTTP/1.1" gives
// "/a?x=1".
std::string TargetOf(const std::string& request) {
  const auto space = request.find(' ');
  const auto end = request.find(' ', space + 1);
  return request.substr(space + 1, end - space - 1);
}

TestServer::Handler Serve(const TSite& site) {
  // The handler keeps its own copy of the site, so it does not depend on the caller's map and does
  // not see later changes to it. The lookup is exact: the query is part of the key, and
  // "/site/dir" and "/site/dir/" are two entries.
  return TestServer::Answers([site](const std::string& request) {
    const auto page = site.find(TargetOf(request));
    if (page == site.end()) return TestServer::Response("HTTP/1.1 404 Not Found", {}, "missing");
    if (!page->second.location.empty()) {
      return TestServer::Response("HTTP/1.1 301 Moved Permanently", {"Location: " + page->second.location}, "");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {"Content-Type: " + page->second.type}, page->second.body);
  });
}

TPage Html(std::string body) { return {"text/html; charset=utf-8", std::move(body), {}}; }

// The crawl writes to root_/out and not to root_ itself. A file that climbs out by one folder is
// thus still within the scratch folder, where Files() finds it and TearDown removes it.
class CrawlerTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = quill::test::MakeScratchFolder("quill-crawl-"); }
  void TearDown() override { fs::remove_all(root_); }

  // Runs a crawl of `url` into root_/out; messages are kept in messages_.
  int Crawl(const std::string& url, TCrawlSettings settings, int parallel = 1) {
    TOptions options;
    options.parallel = parallel;
    // With a single try a failed request is not repeated, so tests can count requests exactly.
    options.tries = 1;
    options.readTimeout = 5000;
    options.connectTimeout = 5000;
    TBatchContext context;
    context.directory = (root_ / "out").string();
    context.errorOutput = [this](std::string_view text) {
      // With several connections the messages can come from different threads. The tests read
      // messages_ without the lock, which is fine only because RunCrawl has returned by then.
      std::lock_guard lock(mutex_);
      messages_ += text;
    };
    return RunCrawl(options, {url}, settings, context);
  }

  // Every file under root_ (not only under out/), relative to root_/out when inside it.
  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // A link to a folder is not a regular file and the iterator does not descend into it, so
      // links are listed by a test of their own.
      if (entry.is_regular_file() || entry.is_symlink()) {
        // The path is computed as text, without resolving links: root_/x becomes "../x", which is
        // how a file outside out/ is recognised.
        files.insert(entry.path().lexically_relative(root_ / "out").generic_string());
      }
    }
    return files;
  }

  static std::string Host(const TestServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

  fs::path root_;
  std::mutex mutex_;
  std::string messages_;
};

TEST_F(CrawlerTest, FollowsLinksOnceWithinTheRules) {
  TSite site;
  site["/robots.txt"] = {"text/plain", "User-agent: *\nDisallow: /site/private/\n", {}};
  // Among these links, up.html lies above the start folder, localhost is another host, private/ is
  // barred by robots.txt, and the form action and mailto are not links to fetch. "&amp;" must be
  // decoded to '&' before the request, or the query would not match the site's key.
  site["/site/"] = Html(
      "<a href=a.html>a</a><a href='a.html#x'>again</a><a href=/site/b/>b</a>"
      "<a href=../up.html>up</a><a href=private/s.html>secret</a><a href='//localhost/x.html'>other</a>"
      "<a href=q.html?n=1&amp;m=2>query</a><link rel=stylesheet href=s.css><img srcset='i.png 2x'>"
      "<form action=f.cgi></form><a href=dir>dir</a><a href=mailto:x@y>m</a>");
  site["/site/a.html"] = Html("<a href=b/c.html>c</a><a href=/site/>home</a>");
  site["/site/b/"] = Html("<a href=c.html>c</a><a href=../a.html>a</a>");
  site["/site/b/c.html"] = Html("<a href=../b/>loop</a>");
  site["/site/q.html?n=1&m=2"] = Html("query page");
  // Style sheets are searched too: bg.png and more.css are reachable only through this one.
  site["/site/s.css"] = {"text/css", "body{background:url(bg.png)} @import 'more.css';", {}};
  site["/site/bg.png"] = {"image/png", "PNG", {}};
  site["/site/more.css"] = {"text/css", "", {}};
  site["/site/i.png"] = {"image/png", "PNG", {}};
  site["/site/dir"] = {"", "", "/site/dir/"};
  site["/site/dir/"] = Html("the folder");
  // The pages that must not be fetched do exist on the server. A wrong request would therefore
  // succeed and leave a file, instead of vanishing in a 404.
  site["/site/private/s.html"] = Html("never");
  site["/up.html"] = Html("never");
  site["/site/f.cgi"] = Html("never");
  TestServer server(Serve(site));

  TCrawlSettings settings;
  settings.rules.noParent = true;
  EXPECT_EQ(Crawl(server.Url("/site/"), settings), kExitOk) << messages_;
  const std::string h = Host(server);
  // A URL ending in a slash is saved as index.html, a query stays part of the file name, and the
  // redirected "/site/dir" leaves only the file of its target.
  const std::set<std::string> expected = {
      h + "/robots.txt",     h + "/site/index.html", h + "/site/a.html",    h + "/site/b/index.html",
      h + "/site/b/c.html",  h + "/site/q.html?n=1&m=2", h + "/site/s.css", h + "/site/bg.png",
      h + "/site/more.css",  h + "/site/i.png",      h + "/site/dir/index.html"};
  EXPECT_EQ(Files(), expected) << messages_;

  // Each URL once: the loop, the fragment and the second way to "/site/" cost nothing more.
  std::map<std::string, int> asked;
  for (const std::string& request : server.Requests()) ++asked[TargetOf(request)];
  for (const auto& [target, count] : asked) EXPECT_EQ(count, 1) << target;
  EXPECT_EQ(asked.count("/site/private/s.html"), 0u);
  EXPECT_EQ(asked.count("/site/f.cgi"), 0u);
  // The whole crawl, robots.txt and the redirect included, went over one kept connection.
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(CrawlerTest, TwoUrlsOfOneFileAreFetchedOnce) {
  // "/d/" and "/d/index.html" are one file: with several connections they would write it at
  // once. The answers are slow, so that both would be in flight together.
  TestServer server(TestServer::Answers([](const std::string& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string target = TargetOf(request);
    if (target == "/") {
      // Three links, but the last names the file of the start page and the first two share one
      // file. That leaves two requests: "/" and whichever of the two d URLs comes first. Both
      // answer "leaf", so the test does not depend on which one wins.
      return TestServer::Response("HTTP/1.1 200 OK", {"Content-Type: text/html"},
                                  "<a href=d/>d</a><a href=d/index.html>i</a><a href=index.html>r</a>");
    }
    if (target == "/d/" || target == "/d/index.html" || target == "/index.html") {
      return TestServer::Response("HTTP/1.1 200 OK", {"Content-Type: text/html"}, "leaf");
    }
    return TestServer::Response("HTTP/1.1 404 Not Found", {}, "");
  }));
  TCrawlSettings settings;
  // Without this, the request for robots.txt would add to the count below.
  settings.rules.robots = false;
  EXPECT_EQ(Crawl(server.Url("/"), settings, 4), kExitOk) << messages_;
  EXPECT_EQ(server.Requests().size(), 2u) << messages_;
  EXPECT_EQ(Files(), (std::set<std::string>{Host(server) + "/index.html", Host(server) + "/d/index.html"}));
}

TEST_F(CrawlerTest, AHostileSiteStaysInsideTheFolder) {
  TSite site;
  std::string links;
  // The links try plain and encoded dots, encoded slashes, an encoded NUL, another port of the
  // same address, and a path through the symbolic link made below.
  for (const char* link :
       {"../../../../etc/passwd", "/%2e%2e/%2e%2e/escape.html", "..%2F..%2Fescape2.html", "/a%00b.html",
        "/%2F%2Fabs.html", "//127.0.0.1:1/x", "/link/inside.html", "/file.html/inside.html"}) {
    links += std::string("<a href='") + link + "'>x</a>";
  }
  // A name of 400 bytes is more than the 255 that common Linux file systems accept for one path
  // component.
  links += "<a href='/" + std::string(400, 'n') + ".html'>long</a>";
  site["/"] = Html(links);
  site["/etc/passwd"] = {"text/plain", "root", {}};
  site["/escape.html"] = Html("e");
  site["/..%2F..%2Fescape2.html"] = Html("e2");
  site["/a%00b.html"] = Html("nul");
  site["/%2F%2Fabs.html"] = Html("abs");
  site["/link/inside.html"] = Html("through a link");
  site["/file.html"] = Html("a file");
  site["/file.html/inside.html"] = Html("below a file");
  site["/" + std::string(400, 'n') + ".html"] = Html("long");
  TestServer server(Serve(site));

  // A link already in the folder, pointing out of it, is not written through.
  const std::string h = Host(server);
  // Placed beside out/, so a file written through the link would be listed by Files() as
  // "../outside/inside.html" and fail the checks.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "out" / h);
  // The link has to exist before the crawl starts, because the test is about a folder that already
  // holds it.
  ASSERT_EQ(::symlink(outside.c_str(), (root_ / "out" / h / "link").c_str()), 0);

  TCrawlSettings settings;
  settings.rules.robots = false;
  Crawl(server.Url("/"), settings);
  for (const std::string& file : Files()) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(file.starts_with("..")) << messages_;
    EXPECT_TRUE(file.starts_with(h + "/")) << messages_;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  const std::set<std::string> files = Files();
  EXPECT_EQ(files.count(h + "/etc/passwd"), 1u);  // ".." never climbs above the root of the URL
  EXPECT_EQ(files.count(h + "/escape.html"), 1u);  // "%2e%2e" is ".." and goes no higher either
  // %2F stays as three characters in the file name. Decoded, it would turn this single name into a
  // path with two "..".
  EXPECT_EQ(files.count(h + "/..%2F..%2Fescape2.html"), 1u);
  EXPECT_EQ(files.count(h + "/a%00b.html"), 1u);
  EXPECT_EQ(files.count(h + "/%2F%2Fabs.html"), 1u);
  EXPECT_NE(messages_.find("symbolic link"), std::string::npos) << messages_;
}

TEST_F(CrawlerTest, AnEndlessSiteEndsAtTheDepthAndTheBound) {
  // Every page links to two new ones: without bounds this never ends.
  TestServer server(TestServer::Answers([](const std::string& request) {
    const std::string target = TargetOf(request);
    if (target == "/robots.txt") return TestServer::Response("HTTP/1.1 404 Not Found", {}, "");
    // The target ends in a slash, so "/" links to "/0/" and "/1/", and "/0/" to "/0/0/" and
    // "/0/1/". No URL comes twice, so recognising known URLs cannot end the crawl.
    const std::string body = "<a href='" + target + "0/'>0</a><a href='" + target + "1/'>1</a>";
    return TestServer::Response("HTTP/1.1 200 OK", {"Content-Type: text/html"}, body);
  }));
  TCrawlSettings settings;
  // The start page has depth 0, so the limit of 3 allows four levels of pages.
  settings.rules.maxDepth = 3;
  Crawl(server.Url("/"), settings, 4);
  // 1 + 2 + 4 + 8 pages, and the robots.txt that was asked for.
  EXPECT_EQ(server.Requests().size(), 16u);

  // The folder and the messages are emptied so that the checks below see the second crawl alone.
  fs::remove_all(root_ / "out");
  messages_.clear();
  settings.rules.maxDepth = TCrawlRules::kInfiniteDepth;
  settings.rules.maxUrls = 50;
  // The server's request list goes on growing over both crawls, hence the difference below.
  const std::size_t before = server.Requests().size();
  Crawl(server.Url("/"), settings, 4);
  // robots.txt counts among them.
  EXPECT_EQ(server.Requests().size() - before, 50u);
  // One of the 50 URLs is robots.txt, whose 404 leaves no file.
  EXPECT_EQ(Files().size(), 49u);
  EXPECT_NE(messages_.find("50 URLs taken in"), std::string::npos) << messages_;
}

TEST_F(CrawlerTest, RejectedPagesAreReadThenRemovedAndLinksConverted) {
  TSite site;
  site["/"] = Html("<a href=list.html>list</a><img src=keep.png><a href=skip.txt>t</a>");
  site["/list.html"] = Html("<a href=deep.png>d</a> <a href=missing.png>m</a> <a href='//other.invalid/x.png'>o</a>");
  site["/keep.png"] = {"image/png", "P", {}};
  site["/deep.png"] = {"image/png", "D", {}};
  site["/skip.txt"] = {"text/plain", "T", {}};
  TestServer server(Serve(site));
  TCrawlSettings settings;
  // Neither page matches "png", yet deep.png can be found only by reading list.html. skip.txt is
  // neither accepted nor a page, so it is not requested.
  settings.rules.accept = {"png"};
  settings.rules.robots = false;
  Crawl(server.Url("/"), settings);
  const std::string h = Host(server);
  // The pages were read for their links, then removed; the text file was never fetched.
  EXPECT_EQ(Files(), (std::set<std::string>{h + "/keep.png", h + "/deep.png"})) << messages_;
  // This has to come before the second crawl, which has no accept list and may fetch skip.txt.
  for (const std::string& request : server.Requests()) EXPECT_NE(TargetOf(request), "/skip.txt");

  // -k: links to saved files become relative, the others absolute.
  fs::remove_all(root_ / "out");
  // Without the accept list the pages stay on disk, so that list.html can be read back.
  settings.rules.accept.clear();
  settings.convertLinks = true;
  Crawl(server.Url("/"), settings);
  std::ifstream in(root_ / "out" / h / "list.html");
  // The parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A link that stays the same keeps its bytes.
  EXPECT_EQ(page, "<a href=deep.png>d</a> <a href=\"http://" + h +
                      "/missing.png\">m</a> <a href=\"http://other.invalid/x.png\">o</a>");
}

TEST_F(CrawlerTest, RobotsThatFailAllowNothingAndRobotsOffIgnoresThem) {
  TSite site;
  site["/"] = Html("<a href=a.html>a</a>");
  site["/a.html"] = Html("a");
  TestServer server(TestServer::Answers([site](const std::string& request) {
    // A 503 differs from a 404: the rules exist perhaps but are unknown, so links are not
    // followed. The start page is saved all the same.
    if (TargetOf(request) == "/robots.txt") return TestServer::Response("HTTP/1.1 503 Busy", {}, "");
    const auto page = site.find(TargetOf(request));
    if (page == site.end()) return TestServer::Response("HTTP/1.1 404 Not Found", {}, "");
    return TestServer::Response("HTTP/1.1 200 OK", {"Content-Type: text/html"}, page->second.body);
  }));
  TCrawlSettings settings;
  Crawl(server.Url("/"), settings);
  const std::string h = Host(server);
  EXPECT_EQ(Files(), std::set<std::string>{h + "/index.html"}) << messages_;
  EXPECT_NE(messages_.find("could not be read"), std::string::npos) << messages_;

  fs::remove_all(root_ / "out");
  // The server still answers robots.txt with 503, so a.html can appear only if that answer plays
  // no part.
  settings.rules.robots = false;
  Crawl(server.Url("/"), settings);
  EXPECT_EQ(Files(), (std::set<std::string>{h + "/index.html", h + "/a.html"})) << messages_;
}

TEST(CrawlWait, RandomWaitStaysWithinHalfAndOneAndAHalf) {
  // The fixed seed makes the engine give the same sequence on each run.
  std::mt19937 random(7);
  // No wait stays no wait, even when randomness is asked for.
  EXPECT_EQ(CrawlWaitMs(0, true, random), 0);
  EXPECT_EQ(CrawlWaitMs(2000, false, random), 2000);
  // Starts far above the largest allowed wait of 3000, so the first draw replaces it.
  int64_t lowest = 1 << 30;
  int64_t highest = 0;
  for (int i = 0; i < 1000; ++i) {
    const int64_t ms = CrawlWaitMs(2000, true, random);
    lowest = std::min(lowest, ms);
    highest = std::max(highest, ms);
  }
  // The bounds are half of 2000 and one and a half times 2000. The two checks after them require
  // draws near both ends, which a constant or narrow wait would fail.
  EXPECT_GE(lowest, 1000);
  EXPECT_LE(highest, 3000);
  EXPECT_LT(lowest, 1200);  // it does vary
  EXPECT_GT(highest, 2800);
}

}  // namespace
}  // namespace quill::cli

namespace quill::cli {
namespace {

// Every regular file below `folder`, relative to it.
std::set<std::string> FilesBelow(const fs::path& folder) {
  std::set<std::string> files;
  // The iterator throws on a folder that does not exist. With an empty set, a crawl that saved
  // nothing fails the comparisons instead of ending the test with an exception.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(folder).generic_string());
  }
  return files;
}

// Looks at the same fixed path that the command below runs, so a wget elsewhere on the PATH does
// not count.
bool HaveWget() { return ::access("/usr/bin/wget", X_OK) == 0; }

TEST(CrawlerNginx, SavesTheSameFilesAsWgetOverKeptConnections) {
  quill::test::NginxServer::Options config;
  config.serverConfig = quill::test::GeneratedSiteConfig();
  quill::test::NginxServer server(config);
  const std::size_t written = quill::test::WriteGeneratedSite(server);
  ASSERT_GT(written, 300u);
  const fs::path scratch = quill::test::MakeScratchFolder("quill-crawl-nginx-");
  // This test has no fixture to clean up after it. The destructor also runs when an ASSERT or
  // GTEST_SKIP leaves the function early.
  struct TCleanup {
    fs::path path;
    ~TCleanup() { fs::remove_all(path); }
  } cleanup{scratch};

  TOptions options;
  // Sets the upper limit for the number of connections checked against the access log.
  options.parallel = 8;
  options.quiet = true;
  options.tries = 1;
  TCrawlSettings settings;
  settings.rules.noParent = true;
  std::mutex mutex;
  std::string messages;
  TBatchContext context;
  context.directory = (scratch / "quill").string();
  context.errorOutput = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    messages += text;
  };
  EXPECT_EQ(RunCrawl(options, {server.Url("/site/")}, settings, context), kExitOk) << messages;
  const std::set<std::string> ours = FilesBelow(scratch / "quill");

  const std::string h = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_GT(ours.size(), 300u);
  // A sample of names that are easy to get wrong: the query remains in the name, while an escaped
  // blank in a URL becomes a plain blank on disk.
  for (const std::string& file : {h + "/robots.txt", h + "/site/index.html", h + "/site/s1/p1.html?v=2",
                                  h + "/site/img/bg.png", h + "/site/print.css", h + "/site/pic-2x.png",
                                  h + "/site/s4/t2/deep/with space.txt", h + "/site/auto/sub/item19.png",
                                  h + "/site/loop/c.html", h + "/site/auto/index.html"}) {
    EXPECT_EQ(ours.count(file), 1u) << file;
  }
  for (const std::string& file : ours) {
    EXPECT_TRUE(file.starts_with(h + "/")) << file;  // no other host
    EXPECT_FALSE(file.starts_with(h + "/site/private/")) << file;
    EXPECT_NE(file, h + "/outside.html");
  }

  // Each URL was asked for once, over at most one kept connection a worker.
  const std::string log = server.AccessLog();
  std::map<std::string, int> asked;
  std::set<std::string> connections;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const auto open = line.find('"');
    const auto close = line.find('"', open + 1);
    // The first word of a log line is taken as the connection and the text in the first pair of
    // quotes as the request. A change to the log format in the server's configuration has to keep
    // both in place.
    connections.insert(line.substr(0, line.find(' ')));
    ++asked[line.substr(open + 1, close - open - 1)];
  }
  for (const auto& [request, count] : asked) EXPECT_EQ(count, 1) << request;
  EXPECT_LE(connections.size(), 8u);

  // Only the comparison is left out without wget; the expectations above have already been
  // checked.
  if (!HaveWget()) {
    GTEST_SKIP() << "wget is not installed: the comparison with it is skipped (scripts/setup.sh installs it)";
  }
  fs::create_directories(scratch / "wget");
  // wget saves below the current folder, in one named after host and port, so it gets a folder of
  // its own whose relative paths can be compared directly. -np is the counterpart of noParent, and
  // the single quotes keep the shell from interpreting the path and the URL.
  const std::string command = "cd '" + (scratch / "wget").string() + "' && /usr/bin/wget -r -np -q '" +
                              server.Url("/site/") + "'";
  // wget also ends with a non-zero status when the server answers a request with an error, so a
  // dead link in the generated site would fail here.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(ours, FilesBelow(scratch / "wget"));
}

}  // namespace
}  // namespace quill::cli
