#include <gtest/gtest.h>

#include <string>

#include "cli/DisplayText.h"

namespace quill::cli {
namespace {

TEST(DisplayText, EscapesEveryByteThatCouldDriveATerminal) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {.name = "plain", .text = "404 Not Found", .shown = "404 Not Found"},
      {.name = "ESC as wget shows it", .text = "Not \x1b[31mFound", .shown = "Not \\033[31mFound"},
      {.name = "bell, CR, tab, NUL", .text = std::string("a\a\r\t\0b", 6), .shown = "a\\007\\015\\011\\000b"},
      {.name = "DEL", .text = "x\x7fy", .shown = "x\\177y"},
      {.name = "printable UTF-8 stays",
       .text = "caf\xc3\xa9 \xe2\x82\xac",
       .shown = "caf\xc3\xa9 \xe2\x82\xac"},
      {.name = "a C1 control in UTF-8 (CSI)",
       .text = "a\xc2\x9b"
               "31m",
       .shown = "a\\302\\23331m"},
      {.name = "the 8-bit CSI byte alone",
       .text = "a\x9b"
               "2J",
       .shown = "a\\2332J"},
      {.name = "an overlong ESC", .text = "\xc0\x9b", .shown = "\\300\\233"},
      {.name = "a cut sequence", .text = "\xe2\x82", .shown = "\\342\\202"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.text), c.shown);
  }
}

TEST(DisplayText, LibraryMessagesBecomeOneLine) {
  EXPECT_EQ(OneLine("Socket Error # 10061\r\nConnection refused."),
            "Socket Error # 10061: Connection refused.");
  EXPECT_EQ(OneLine("a\n\n\nb"), "a: b");
}

TEST(DisplayText, ShownUrlsMaskThePassword) {
  EXPECT_EQ(ShownUrl("http://u:hunter2@h/x"), "http://u:***@h/x");
  EXPECT_EQ(ShownUrl("http://h/x"), "http://h/x");
}

}  // namespace
}  // namespace quill::cli
