/*
 * Tests how a download name is taken from a Content-Disposition header and then made fit for use
 * as a file name. FileNameFromContentDisposition parses the header, decodes the name and drops
 * folders, giving nullopt when no name is left. Its result still has to pass through SafeFileName,
 * which deals with control bytes and dot names.
 */
#include "cli/ContentDisposition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/FileNaming.h"

namespace quill::cli {
namespace {

TEST(ContentDisposition, ReadsTheOfferedName) {
  struct Case {
    const char* name;
    const char* header;
    std::optional<std::string> file;
  };
  // Backslashes are doubled once for C++ and once for the header's quoted string. The Windows case
  // therefore sends C:\\x\\run.exe within quotes, which unescapes to C:\x\run.exe and is cut after
  // the last backslash to run.exe.
  const Case cases[] = {
      {.name = "token", .header = "attachment; filename=report.pdf", .file = "report.pdf"},
      {.name = "quoted", .header = "attachment; filename=\"my report.pdf\"", .file = "my report.pdf"},
      {.name = "semicolon and escapes in quotes",
       .header = "attachment; filename=\"a;b \\\"c\\\".txt\"; size=3",
       .file = "a;b \"c\".txt"},
      {.name = "case and blanks", .header = "Attachment ;  FileName = x.bin ", .file = "x.bin"},
      {.name = "extended wins", .header = "attachment; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt",
       .file = "\xE2\x82\xAC rates.txt"},
      {.name = "extended first", .header = "attachment; filename*=utf-8'en'caf%C3%A9.txt; filename=cafe.txt",
       .file = "caf\xC3\xA9.txt"},
      {.name = "latin-1 becomes UTF-8", .header = "attachment; filename*=iso-8859-1''%E9t%E9.txt", .file = "\xC3\xA9t\xC3\xA9.txt"},
      {.name = "unknown charset falls back", .header = "attachment; filename*=koi8-r''%C1.txt; filename=a.txt",
       .file = "a.txt"},
      {.name = "broken escape falls back", .header = "attachment; filename*=UTF-8''%G1.txt; filename=b.txt",
       .file = "b.txt"},
      // A server offers a name, never a place.
      {.name = "path dropped", .header = "attachment; filename=\"../../etc/passwd\"", .file = "passwd"},
      {.name = "windows path dropped", .header = "attachment; filename=\"C:\\\\x\\\\run.exe\"", .file = "run.exe"},
      {.name = "encoded path dropped", .header = "attachment; filename*=UTF-8''..%2F..%2Fbashrc", .file = "bashrc"},
      {.name = "only a folder", .header = "attachment; filename=\"dir/\"", .file = std::nullopt},
      {.name = "no name", .header = "inline", .file = std::nullopt},
      {.name = "empty", .header = "", .file = std::nullopt},
      {.name = "unterminated quote", .header = "attachment; filename=\"open.txt", .file = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Optionals are compared, so a case that expects nullopt also fails on an empty name.
    EXPECT_EQ(FileNameFromContentDisposition(c.header), c.file);
  }
}

TEST(ContentDisposition, OfferedNamesGoThroughTheSafeRules) {
  // Control bytes (an escape that would drive the terminal when the name is printed) and the
  // dot names are made safe like a name from a URL.
  auto offered = FileNameFromContentDisposition("attachment; filename*=UTF-8''a%1B%5B2Jb%0A.txt");
  ASSERT_TRUE(offered);
  // %1B and %0A decode to control bytes and become '_', while %5B decodes to '[', which is
  // printable and stays.
  EXPECT_EQ(SafeFileName(*offered), "a_[2Jb_.txt");
  auto dots = FileNameFromContentDisposition("attachment; filename=\"..\"");
  ASSERT_TRUE(dots);
  EXPECT_EQ(SafeFileName(*dots), "index.html");
}

}  // namespace
}  // namespace quill::cli
