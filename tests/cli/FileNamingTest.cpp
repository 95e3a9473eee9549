/*
 * Derives local file names from URLs with FileNameFromUrl, first over a table and then for one
 * overlong name. The expected names fit one order of steps: query and fragment go first, the last
 * path segment is taken next, and percent escapes are decoded after that, so a decoded separator
 * turns into "_" inside the name instead of splitting it. A segment that is empty, "." or ".."
 * gives "index.html".
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/FileNaming.h"

namespace quill::cli {
namespace {

TEST(FileNameFromUrl, NamesNeverLeaveTheFolder) {
  struct Case {
    const char* name;
    const char* url;
    const char* file;
  };
  // "a%0Ab%00c%1B" holds three control bytes, and one "_" replaces each: "a_b_c_". The "%" that
  // ends "100%" has no hex digits after it and stays as written.
  const Case cases[] = {
      {.name = "plain", .url = "http://h/dir/file.tar.gz", .file = "file.tar.gz"},
      {.name = "query and fragment", .url = "http://h/a/b.bin?x=1/2#frag/x", .file = "b.bin"},
      {.name = "percent-decoded", .url = "http://h/my%20file.txt", .file = "my file.txt"},
      {.name = "no path", .url = "http://h", .file = "index.html"},
      {.name = "root", .url = "http://h/", .file = "index.html"},
      {.name = "folder", .url = "http://h/dir/", .file = "index.html"},
      {.name = "query only", .url = "http://h?name=../x", .file = "index.html"},
      {.name = "dot", .url = "http://h/.", .file = "index.html"},
      {.name = "dot dot", .url = "http://h/a/..", .file = "index.html"},
      {.name = "encoded dot dot", .url = "http://h/%2e%2e", .file = "index.html"},
      // An encoded separator cannot smuggle a path in.
      {.name = "encoded slashes", .url = "http://h/..%2F..%2Fetc%2Fpasswd", .file = ".._.._etc_passwd"},
      {.name = "encoded backslash", .url = "http://h/..%5C..%5Cboot.ini", .file = ".._.._boot.ini"},
      {.name = "backslash separator", .url = "http://h/a\\b\\c.txt", .file = "c.txt"},
      {.name = "control bytes", .url = "http://h/a%0Ab%00c%1B", .file = "a_b_c_"},
      {.name = "bad escape kept", .url = "http://h/100%", .file = "100%"},
      {.name = "relative text", .url = "some/where/x.iso", .file = "x.iso"},
      // "-" would mean standard output.
      {.name = "a dash", .url = "http://h/dir/-", .file = "_"},
      {.name = "an encoded dash", .url = "http://h/%2D?x", .file = "_"},
      {.name = "a dash in a name", .url = "http://h/-x-", .file = "-x-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileNameFromUrl(c.url), c.file);
  }

  // A name past NAME_MAX would fail to open; it is cut, keeping its extension and room for
  // ".part".
  std::string longName = FileNameFromUrl("http://h/" + std::string(400, 'a') + ".zip");
  // The name going in is 404 characters long. Together the two checks show that the cut comes out
  // of the run of "a" and not off the end.
  EXPECT_EQ(longName.size(), kMaxNameLength);
  EXPECT_EQ(longName.substr(longName.size() - 4), ".zip");
}

}  // namespace
}  // namespace quill::cli
