#include "cli/MultiProgress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::cli {
namespace {

// A display on a fake clock that records everything it writes.
struct Screen {
  std::string written;
  double now = 100.0;
  TMultiProgress display{[this](std::string_view text) { written += text; }, true, 80, 6, 5,
                         [this] { return now; }, false};
};

TEST(MultiProgress, ALinePerRunningTransferAndTheCounts) {
  Screen screen;
  const int a = screen.display.Add("alpha.bin");
  const int b = screen.display.Add("a-name-far-longer-than-its-column.iso");
  screen.display.Start(a, 0, 1000);
  for (int i = 1; i <= 5; ++i) {
    screen.now += 0.2;
    screen.display.Update(a, i * 100);
  }
  std::vector<std::string> lines = screen.display.Render(screen.now);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("alpha.bin", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" 50%"), std::string::npos) << lines[0];
  // A long name is cut with "~" in its column; a transfer without an answer says so.
  EXPECT_EQ(lines[1].substr(0, 24), "a-name-far-longer-than-~");
  EXPECT_NE(lines[1].find("waiting for the answer"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "[0/5 done] 2 running");
  for (const std::string& line : lines) EXPECT_LT(line.size(), 80u);

  screen.display.Remove(a, false);
  screen.display.Remove(b, true);
  lines = screen.display.Render(screen.now);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[2/5 done] 0 running, 1 failed");
}

TEST(MultiProgress, TheBlockNeverOutgrowsTheScreen) {
  // Six rows: four transfer lines and the counts; the rest are counted, not drawn, so that moving
  // the cursor up to redraw never runs off the top of the screen.
  Screen screen;
  for (int i = 0; i < 5; ++i) screen.display.Add("file" + std::to_string(i));
  const std::vector<std::string> lines = screen.display.Render(screen.now);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "[0/5 done] 5 running (1 not shown)");
}

TEST(MultiProgress, MessagesGoAboveTheBlock) {
  Screen screen;
  screen.display.Add("one");
  screen.display.Add("two");
  screen.written.clear();
  screen.display.Message("quill-get: 'zero' saved\n");
  // Back to the block's first line, cleared to the end of the screen, the message, the block
  // drawn again below it.
  EXPECT_EQ(screen.written.rfind("\r\033[2A\033[Jquill-get: 'zero' saved\n", 0), 0u) << screen.written;
  EXPECT_NE(screen.written.find("one"), std::string::npos);
  EXPECT_NE(screen.written.find("[0/5 done] 2 running"), std::string::npos);

  // Finish takes the block away: the last words of the run stand alone.
  screen.written.clear();
  screen.display.Finish();
  EXPECT_EQ(screen.written, "\r\033[2A\033[J");
  screen.display.Message("done\n");
  EXPECT_EQ(screen.written, "\r\033[2A\033[Jdone\n");
}

TEST(MultiProgress, WithoutATerminalOnlyMessagesAreWritten) {
  std::string written;
  TMultiProgress display([&](std::string_view text) { written += text; }, false, 80, 24, 2);
  const int id = display.Add("x");
  display.Start(id, 0, 10);
  display.Update(id, 5);
  display.Message("line\n");
  display.Remove(id, false);
  display.Finish();
  EXPECT_EQ(written, "line\n");
}

}  // namespace
}  // namespace quill::cli
