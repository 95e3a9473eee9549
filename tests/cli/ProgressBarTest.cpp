/*
 * Checks the text and timing of a progress display: the formatters for bytes, rates and times, the
 * rate meter, and the bar that shows them. Time is passed in as plain seconds, so a stall or a
 * second of writes is stepped through without sleeping. Start or Restart sets the clock, the
 * resumed bytes and the total (-1 when unknown), Update feeds the running count, and Render
 * returns the line. Redraws are observed through a callback that collects each text; tests that
 * only read Render pass nullptr.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/ProgressBar.h"

namespace quill::cli {
namespace {

TEST(ProgressFormat, BytesRatesAndTimes) {
  struct Case {
    const char* name;
    int64_t bytes;
    const char* text;
  };
  // KiB and MiB carry one decimal, GiB two: 12 MiB and 300 KiB is 12.29 MiB, shown as 12.3.
  const Case bytes[] = {
      {.name = "zero", .bytes = 0, .text = "0 B"},
      {.name = "below a KiB", .bytes = 1023, .text = "1023 B"},
      {.name = "one KiB", .bytes = 1024, .text = "1.0 KiB"},
      {.name = "KiB with a decimal", .bytes = 1536, .text = "1.5 KiB"},
      // Just below 1 MiB would read "1024.0 KiB": it is shown in the next unit instead.
      {.name = "rounds into MiB", .bytes = 1024 * 1024 - 10, .text = "1.0 MiB"},
      {.name = "MiB", .bytes = 12 * 1024 * 1024 + 300 * 1024, .text = "12.3 MiB"},
      {.name = "GiB", .bytes = 1LL << 30, .text = "1.00 GiB"},
      // Counts past 32 bits stay exact.
      {.name = "beyond 4 GiB", .bytes = 5LL * (1LL << 30) + (1LL << 29), .text = "5.50 GiB"},
      {.name = "unknown", .bytes = -1, .text = "--"},
  };
  for (const Case& c : bytes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatBytes(c.bytes), c.text);
  }

  EXPECT_EQ(FormatRate(2.5 * 1024 * 1024), "2.5 MiB/s");
  EXPECT_EQ(FormatRate(-1), "--");

  struct EtaCase {
    double seconds;
    const char* text;
  };
  // A time left is rounded up, 6.2 s to 7s, and shows two units at most: 90000 s is 86400 + 3600,
  // so 1d01h. Negative and absurdly large values both read as unknown.
  const EtaCase etas[] = {
      {0, "0s"},       {6.2, "7s"},      {59, "59s"}, {65, "1m05s"}, {3600, "1h00m"},
      {7380, "2h03m"}, {90000, "1d01h"}, {-1, "--"},  {1e12, "--"},
  };
  for (const EtaCase& c : etas) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatEta(c.seconds), c.text);
  }

  // A time spent is never rounded up: 64.0 s took 1m04s, not 1m05s.
  const EtaCase durations[] = {{0.42, "0.42s"}, {12.34, "12.3s"}, {64.0, "1m04s"}, {64.9, "1m04s"}, {3599.5, "59m59s"}};
  for (const EtaCase& c : durations) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatDuration(c.seconds), c.text);
  }
}

TEST(RateMeter, NeedsSamplesAndFallsToZeroInAStall) {
  TRateMeter meter;
  meter.Reset(0.0, 0);
  EXPECT_FALSE(meter.Ready());
  // A negative rate means "not known yet", which FormatRate shows as "--".
  EXPECT_LT(meter.Rate(), 0);

  // Samples closer than the interval do not count: a burst of writes is one sample.
  meter.Sample(0.01, 1000);
  meter.Sample(0.02, 2000);
  EXPECT_FALSE(meter.Ready());

  meter.Sample(0.1, 100000);
  meter.Sample(0.2, 200000);
  ASSERT_TRUE(meter.Ready());
  // The counted samples lie on one line from the reset, 100000 bytes per 0.1 s, so the result is
  // the same whichever of them the window starts at.
  EXPECT_NEAR(meter.Rate(), 1e6, 1);

  // Nothing more arrives: the window slides past the last burst and the rate reaches 0.
  for (int i = 3; i < 60; ++i) meter.Sample(0.1 * i, 200000);
  // The count stays at 200000 from 0.2 s to 5.9 s, so the difference is exactly 0 and needs no
  // tolerance.
  EXPECT_EQ(meter.Rate(), 0);
}

TEST(ProgressBar, RendersPercentSizesRateAndEta) {
  TProgressBar bar(nullptr, true, 100);
  bar.Start(0.0, 0, 100 * 1024 * 1024);
  // No rate and no time left before the meter has samples.
  std::string first = bar.Render(0.0);
  EXPECT_NE(first.find("  0% ["), std::string::npos) << first;
  EXPECT_NE(first.find("0 B / 100.0 MiB  --  eta --"), std::string::npos) << first;

  for (int i = 1; i <= 5; ++i) bar.Update(0.1 * i, int64_t{i} * 5 * 1024 * 1024);  // 50 MiB/s
  std::string line = bar.Render(0.5);
  EXPECT_LE(line.size(), 99u);
  EXPECT_NE(line.find(" 25% ["), std::string::npos) << line;
  // 75 MiB are left at 50 MiB/s: 1.5 s, rounded up to 2s.
  EXPECT_NE(line.find("25.0 MiB / 100.0 MiB  50.0 MiB/s  eta 2s"), std::string::npos) << line;
  EXPECT_EQ(line.find('+'), std::string::npos) << "nothing was resumed: " << line;
}

TEST(ProgressBar, ShowsResumedBytesApartFromThisRun) {
  TProgressBar bar(nullptr, true, 100);
  bar.Start(0.0, 60 * 1024 * 1024, 100 * 1024 * 1024);
  // Update takes this run's bytes without the resumed ones: 60 + 5 MiB gives the 65% below.
  for (int i = 1; i <= 5; ++i) bar.Update(0.1 * i, int64_t{i} * 1024 * 1024);  // 10 MiB/s, 5 MiB
  std::string line = bar.Render(0.5);
  EXPECT_NE(line.find(" 65% ["), std::string::npos) << line;
  EXPECT_NE(line.find("65.0 MiB / 100.0 MiB (60.0 MiB resumed)"), std::string::npos) << line;
  // The rate counts this run's bytes only, so the time left is 35 MiB at 10 MiB/s.
  EXPECT_NE(line.find("10.0 MiB/s  eta 4s"), std::string::npos) << line;
  // The bar shows the resumed share with '+' and this run's with '='.
  const auto open = line.find('[');
  // Fatal, because npos + 1 wraps to 0 and the next check would look at the line's first
  // character.
  ASSERT_NE(open, std::string::npos);
  EXPECT_EQ(line[open + 1], '+');
  EXPECT_NE(line.find("+="), std::string::npos) << line;
}

TEST(ProgressBar, UnknownSizeHasNoPercentAndNoEta) {
  TProgressBar bar(nullptr, true, 80);
  bar.Start(0.0, 0, -1);
  for (int i = 1; i <= 5; ++i) bar.Update(0.1 * i, int64_t{i} * 1024);
  std::string line = bar.Render(0.5);
  // Comparing the whole line also rules out an empty bar or trailing blanks.
  EXPECT_EQ(line, "5.0 KiB  10.0 KiB/s");
}

TEST(ProgressBar, RedrawsAtMostTenTimesASecondAndOnlyOnATerminal) {
  std::vector<std::string> drawn;
  TProgressBar bar([&](std::string_view text) { drawn.emplace_back(text); }, true, 80);
  bar.Start(0.0, 0, 1000);
  for (int i = 0; i <= 100; ++i) bar.Update(i * 0.01, i * 10);  // 101 writes in one second
  EXPECT_GE(drawn.size(), 10u);
  EXPECT_LE(drawn.size(), 11u);
  // Checked before Finish, whose closing line end does not start with a carriage return.
  for (const std::string& text : drawn) EXPECT_EQ(text.front(), '\r');
  bar.Finish(1.0);
  EXPECT_EQ(drawn.back(), "\n");
  // The line end is a write of its own, so the last drawn bar is the entry before it.
  EXPECT_NE(drawn[drawn.size() - 2].find("100% ["), std::string::npos);

  std::vector<std::string> quiet;
  TProgressBar piped([&](std::string_view text) { quiet.emplace_back(text); }, false, 80);
  piped.Start(0.0, 0, 1000);
  // Even with the flag that the other tests use to get a redraw at once, nothing may be written
  // when the output is not a terminal.
  piped.Update(0.5, 500, true);
  piped.Finish(1.0);
  EXPECT_TRUE(quiet.empty());
}

TEST(ProgressBar, AShorterLineBlanksWhatTheLongerOneLeft) {
  std::vector<std::string> drawn;
  TProgressBar bar([&](std::string_view text) { drawn.emplace_back(text); }, true, 80);
  bar.Start(0.0, 0, -1);
  bar.Update(0.0, 5LL * 1024 * 1024 * 1024, true);  // "5.00 GiB  --"
  bar.Restart(1.0, 0, -1);
  bar.Update(1.0, 0, true);  // "0 B  --"
  ASSERT_EQ(drawn.size(), 2u);
  // "5.00 GiB  --" has 12 characters and "0 B  --" has 7, so 5 blanks must follow. Restart
  // therefore has to keep the length of the line still on the screen.
  EXPECT_EQ(drawn[1].size(), drawn[0].size());
}

TEST(ProgressBar, AWideTerminalGetsAHundredColumnsAtMost) {
  TProgressBar bar(nullptr, true, 300);
  bar.Start(0.0, 0, 1 << 20);
  bar.Update(0.5, 1 << 19, true);
  const std::string line = bar.Render(0.5);
  EXPECT_LE(line.size(), 100u) << line;
  // The lower bound shows that the bar grows to fill the hundred columns rather than staying
  // short.
  EXPECT_GE(line.size(), 90u) << line;
}

TEST(ProgressBar, NarrowTerminalDropsTheBar) {
  TProgressBar bar(nullptr, true, 30);
  bar.Start(0.0, 0, 1 << 20);
  std::string line = bar.Render(0.0);
  // 30 columns less the one kept free.
  EXPECT_LE(line.size(), 29u);
  EXPECT_EQ(line.find('['), std::string::npos) << line;
}

}  // namespace
}  // namespace quill::cli
