/*
 * Maps URLs to paths in a mirror folder and prepares the folders for them. MirrorPath works on
 * text alone: it turns a URL and a TMirrorLayout into a relative path, or into no value if there
 * is no host or the path grows too long. PrepareMirrorFolders then takes such a path, creates its
 * folders below a root, and refuses with a message when a symbolic link or the wrong kind of entry
 * is in the way. Its tests run in scratch folders on the real file system.
 */
#include "cli/MirrorPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/ServerProcess.h"

namespace quill::cli {
namespace {

namespace fs = std::filesystem;

TEST(MirrorPath, LaidOutAsWgetLaysItOut) {
  struct Case {
    const char* name;
    const char* url;
    TMirrorLayout layout;
    const char* path;
  };
  // Cutting 2 folders from "/a/b/c/d.txt" leaves "c/d.txt"; a cut larger than the depth still
  // leaves the file name. Escapes are decoded unless the result would act as a separator, a
  // control byte or a ".." segment: "%20" becomes a blank, while "%2F" stays and "%2e%2e" is
  // written "%2E%2E". The query is not decoded, and a "/" in it becomes "%2F".
  const Case cases[] = {
      {.name = "file", .url = "http://h/a/b.html", .layout = {}, .path = "h/a/b.html"},
      {.name = "folder", .url = "http://h/a/", .layout = {}, .path = "h/a/index.html"},
      {.name = "root", .url = "http://h/", .layout = {}, .path = "h/index.html"},
      {.name = "port", .url = "http://127.0.0.1:8080/x", .layout = {}, .path = "127.0.0.1:8080/x"},
      {.name = "query", .url = "http://h/p.html?x=1&y=%2F", .layout = {}, .path = "h/p.html?x=1&y=%2F"},
      {.name = "folder query", .url = "http://h/d/?C=N", .layout = {}, .path = "h/d/index.html?C=N"},
      {.name = "decoded", .url = "http://h/my%20dir/f%C3%A9.txt", .layout = {}, .path = "h/my dir/f\xC3\xA9.txt"},
      {.name = "no host folder", .url = "http://h/a/b", .layout = {.hostFolders = false}, .path = "a/b"},
      {.name = "cut dirs", .url = "http://h/a/b/c/d.txt", .layout = {.cutDirs = 2}, .path = "h/c/d.txt"},
      {.name = "cut more dirs than there are", .url = "http://h/a/d.txt",
       .layout = {.hostFolders = false, .cutDirs = 5}, .path = "d.txt"},
      {.name = "user information dropped", .url = "http://u:p@h/x", .layout = {}, .path = "h/x"},
      // What a hostile site may try: none of it leaves the folder or acts as a separator.
      {.name = "encoded slash", .url = "http://h/a%2F..%2F..%2Fetc/passwd", .layout = {},
       .path = "h/a%2F..%2F..%2Fetc/passwd"},
      {.name = "encoded dot dot", .url = "http://h/%2e%2e/%2E%2E/x", .layout = {}, .path = "h/%2E%2E/%2E%2E/x"},
      {.name = "encoded dot dot file", .url = "http://h/a/%2e%2e", .layout = {}, .path = "h/a/%2E%2E"},
      {.name = "encoded NUL and controls", .url = "http://h/a%00b%0A", .layout = {}, .path = "h/a%00b%0A"},
      {.name = "empty segments", .url = "http://h//a///b", .layout = {}, .path = "h/a/b"},
      {.name = "dot dot host", .url = "http://../x", .layout = {}, .path = "%2E%2E/x"},
      {.name = "slash in query", .url = "http://h/q?a=/etc/passwd", .layout = {}, .path = "h/q?a=%2Fetc%2Fpasswd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = MirrorPath(c.url, c.layout);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, c.path);
  }
  // Without a host there is no top folder to file the page under, so both the relative URL and the
  // one with an empty host give no value.
  EXPECT_FALSE(MirrorPath("/relative", {}).has_value());
  EXPECT_FALSE(MirrorPath("http:///x", {}).has_value());
}

TEST(MirrorPath, LongNamesAreCutApartAndLongPathsRefused) {
  // The two names differ only in their 301st character, which a plain cut would drop, and the
  // second download would then land on the first one's file.
  const std::string a = "http://h/" + std::string(300, 'a') + "1";
  const std::string b = "http://h/" + std::string(300, 'a') + "2";
  const auto pathA = MirrorPath(a, {});
  const auto pathB = MirrorPath(b, {});
  ASSERT_TRUE(pathA && pathB);
  EXPECT_NE(*pathA, *pathB);  // the cut keeps them two files
  // The 2 is for "h/"; the rest is one segment at its full limit.
  EXPECT_EQ(pathA->size(), 2 + kMaxMirrorSegment);
  // Escapes are never cut in half.
  const auto escaped = MirrorPath("http://h/" + std::string(300, '\x01'), {});
  ASSERT_TRUE(escaped);
  const std::string name = escaped->substr(2);
  // Each byte 0x01 is written as "%01", three characters, so the part in front of the "~" must
  // have a length divisible by three. A remainder would mean that an escape was split.
  EXPECT_EQ(name.substr(0, name.find('~')).size() % 3, 0u);
  std::string deep = "http://h";
  // Each segment is only 100 characters, but 40 of them with their slashes and the host come to
  // 4041. It is the total that is refused here, not a segment.
  for (int i = 0; i < 40; ++i) deep += "/" + std::string(100, 'd');
  EXPECT_FALSE(MirrorPath(deep, {}).has_value());
}

// Gives each test a scratch folder of its own as the mirror's root. TearDown runs even after a
// failed ASSERT, and remove_all deletes the links planted in the root without following them.
class PrepareMirrorFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = quill::test::MakeScratchFolder("quill-mirror-"); }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(PrepareMirrorFoldersTest, CreatesFoldersAndNeverWritesThroughLinks) {
  std::string error;
  // The last part of the path is the file and is not created; only the folders before it are. The
  // second call must accept folders that already exist, as each further file of a mirror needs
  // them.
  ASSERT_TRUE(PrepareMirrorFolders(root_, "h/a/b/c.html", error)) << error;
  EXPECT_TRUE(fs::is_directory(root_ + "/h/a/b"));
  EXPECT_TRUE(PrepareMirrorFolders(root_, "h/a/b/c.html", error)) << "again: " << error;

  // A link planted in the folder (by an earlier run, or by hand) is not followed out of it.
  const std::string outside = quill::test::MakeScratchFolder("quill-outside-");
  // This link stands where a folder is expected. The folder behind it must still be empty after
  // the refusal, which shows that the check comes before anything is created.
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/h/out").c_str()), 0);
  EXPECT_FALSE(PrepareMirrorFolders(root_, "h/out/x.html", error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_empty(outside));
  // The link's target does not exist, so a test that follows links would report that nothing is
  // there. The entry itself has to be examined.
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (root_ + "/h/a/file.html").c_str()), 0);
  EXPECT_FALSE(PrepareMirrorFolders(root_, "h/a/file.html", error));
  // A link at the ".part" name beside the target is refused as well, although the final name is
  // still free.
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (root_ + "/h/a/other.html.part").c_str()), 0);
  EXPECT_FALSE(PrepareMirrorFolders(root_, "h/a/other.html", error));
  // This folder is not below root_, so TearDown would not remove it.
  fs::remove_all(outside);

  // A file where a folder is needed, and a folder where the file goes.
  quill::test::WriteWholeFile(root_ + "/h/plain", "x");
  EXPECT_FALSE(PrepareMirrorFolders(root_, "h/plain/x.html", error));
  // "h/a" is a folder made by the first call of this test, so this check depends on that earlier
  // step.
  EXPECT_FALSE(PrepareMirrorFolders(root_, "h/a", error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;

  // The target folder itself is made when missing.
  EXPECT_TRUE(PrepareMirrorFolders(root_ + "/new", "h/x", error)) << error;
  EXPECT_TRUE(fs::is_directory(root_ + "/new/h"));
}

}  // namespace
}  // namespace quill::cli
