/*
 * Checks which file name a fetch ends up with: from the URL, from the server's Content-Disposition
 * header or from -o, and what happens when that name is taken. The tests call the fixture's Fetch,
 * which runs RunFetch with short limits and collects its messages, and then look at the files on
 * disk. Output goes to a folder inside a private scratch root, so a file written outside the
 * intended folder can be noticed. Both tests empty that folder before each row, because the names
 * already present decide the result.
 */
#include "cli/Fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/NginxServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServer.h"

namespace quill::cli {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

class FetchTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's in the string, so root_ can be set only after the
  // call. The output folder sits one level below the root to leave room for detecting strays.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quill-get-fetch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "out";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  int Fetch(const std::string& url, bool contentDisposition) {
    TOptions options;
    options.url = url;
    options.contentDisposition = contentDisposition;
    return Fetch(options);
  }
  // Takes the options by value and overwrites tries and both time-outs, so a test cannot set these
  // through its own options. Clearing messages_ first means the text belongs to the latest fetch
  // alone.
  int Fetch(TOptions options) {
    messages_.clear();
    options.tries = 1;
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
  // Each location adds its own header to an ordinary file. The offers are a path with folders, an
  // encoded name containing a euro sign and an escape byte, and a bare "..".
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
  // "../../up/report final.pdf" keeps only its last part, space included. The byte %1B becomes an
  // underscore while the euro sign stays. For ".." the result is index.html, not the c.bin of the
  // URL.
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
    // Walks the whole tree below the root and expects two entries, the output folder and the one
    // file in it. A leftover .part would be counted too.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 2);
  }
}

// A name the tool chose never replaces a file that is there (wget's ".1", ".2"); -nc skips the
// download; a name given with -o, and -c, keep their meaning.
TEST_F(FetchTest, AnExistingFileIsNeverOverwrittenByAChosenName) {
  using quill::test::TestServer;
  // Answers by path and method. A reply to HEAD must have an empty body, since a client does not
  // read one and would take the bytes for the start of the next answer.
  TestServer server(TestServer::Answers([](const std::string& request) {
    const bool head = request.rfind("HEAD ", 0) == 0;
    if (request.find(" /offer/") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 200 OK", {"Content-Disposition: attachment; filename=\".bashrc\""},
                                  head ? "" : "new");
    }
    if (request.find(" /late/") != std::string::npos) {
      // The HEAD is refused; the GET's answer names the file.
      if (head) return TestServer::Response("HTTP/1.1 405 Method Not Allowed", {}, "");
      return TestServer::Response("HTTP/1.1 200 OK", {"Content-Disposition: attachment; filename=\"late.pdf\""},
                                  "new");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {}, "new");
  }));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> existing;  // files there before, each holding "old"
    bool noClobber = false;
    bool contentDisposition = false;
    bool output = false;  // -o names the first existing file
    std::string saved;    // the file that gets "new", or "" for none
  };
  // In the first row hello.txt and hello.txt.1 are both taken, so the new file becomes
  // hello.txt.2. A name from the server is treated the same way, whether it arrives with the HEAD
  // or only with the GET.
  const Case cases[] = {
      {.name = "numbered past every existing name",
       .path = "/hello.txt",
       .existing = {"hello.txt", "hello.txt.1"},
       .saved = "hello.txt.2"},
      {.name = "a free name is used as it is", .path = "/fresh.txt", .existing = {}, .saved = "fresh.txt"},
      {.name = "-nc skips the download", .path = "/hello.txt", .existing = {"hello.txt"}, .noClobber = true, .saved = ""},
      {.name = "-o replaces what it names", .path = "/other.txt", .existing = {"mine.txt"}, .output = true,
       .saved = "mine.txt"},
      {.name = "a server's dot-file name never replaces the user's",
       .path = "/offer/x",
       .existing = {".bashrc"},
       .contentDisposition = true,
       .saved = ".bashrc.1"},
      {.name = "-nc keeps the dot-file too",
       .path = "/offer/x",
       .existing = {".bashrc"},
       .noClobber = true,
       .contentDisposition = true,
       .saved = ""},
      {.name = "the GET names it when the HEAD is refused",
       .path = "/late/x",
       .existing = {},
       .contentDisposition = true,
       .saved = "late.pdf"},
      {.name = "and never over an existing file",
       .path = "/late/x",
       .existing = {"late.pdf"},
       .contentDisposition = true,
       .saved = "late.pdf.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const std::string& name : c.existing) quill::test::WriteWholeFile((dir_ / name).string(), "old");
    // One server handles all rows and its request list keeps growing, so the count is noted before
    // each fetch.
    const std::size_t before = server.Requests().size();
    TOptions options;
    options.url = server.Url(c.path);
    options.noClobber = c.noClobber;
    options.contentDisposition = c.contentDisposition;
    // A row that sets output must list at least one existing file, as the first one gives the
    // name.
    if (c.output) options.output = (dir_ / c.existing[0]).string();
    // Skipping a download because of -nc also counts as success.
    ASSERT_EQ(Fetch(options), kExitOk) << messages_;
    for (const std::string& name : c.existing) {
      // With -o the saved file is one of the existing ones and now holds "new", so it is left out
      // of the check for old content.
      if (name == c.saved) continue;
      EXPECT_EQ(quill::test::ReadWholeFile((dir_ / name).string()), "old") << name;
    }
    if (c.saved.empty()) {
      EXPECT_NE(messages_.find("is there already: not"), std::string::npos) << messages_;
      // When the URL alone gives the name, the skip must be decided without contacting the server.
      // With Content-Disposition the name is known only after asking, so requests are expected
      // there.
      if (!c.contentDisposition) {
        EXPECT_EQ(server.Requests().size(), before);
      }
    } else {
      EXPECT_EQ(quill::test::ReadWholeFile((dir_ / c.saved).string()), "new") << messages_;
    }
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      (void)entry;
      ++entries;
    }
    // One file is added unless nothing was saved or -o replaced a file in place. The first row
    // gives 2 + 1 = 3 and the -o row 1 + 0 = 1, and a forgotten .part would break the sum.
    EXPECT_EQ(entries, c.existing.size() + (c.saved.empty() || c.output ? 0 : 1));
  }
}

}  // namespace
}  // namespace quill::cli
