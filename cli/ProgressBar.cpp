/*
 * Turns byte counts and clock readings into the text of a one-line progress display. Start or
 * Restart sets the baseline; Update then feeds the meter and, when a redraw is due, has Render
 * build the line from the stored counts and the meter's rate. The line goes out after a carriage
 * return, over the previous one, and Finish forces a last draw before the line break.
 */
#include "cli/ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "System/IdSys.h"

namespace quill::cli {

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The narrowest bar worth drawing; below it the line goes without one.
constexpr int kMinBarWidth = 10;

}  // namespace

std::string FormatBytes(int64_t bytes) {
  if (bytes < 0) return "--";
  const auto value = static_cast<double>(bytes);
  if (bytes < 1024) return FormatEnglish("%d B", bytes);
  // A figure that would round up to the next unit's 1024 is shown in that unit.
  if (value < kMiB - 0.05 * kKiB) return FormatEnglish("%.1f KiB", value / kKiB);
  // The margin is half of the last decimal shown: 1073689396 bytes would print as 1024.0 MiB, so
  // it becomes 1.00 GiB.
  if (value < kGiB - 0.05 * kMiB) return FormatEnglish("%.1f MiB", value / kMiB);
  return FormatEnglish("%.2f GiB", value / kGiB);
}

std::string FormatRate(double bytesPerSecond) {
  // Negated so that NaN, for which the comparison is false, gives "--" too and does not reach
  // llround.
  if (!(bytesPerSecond >= 0) || !std::isfinite(bytesPerSecond)) return "--";
  return FormatBytes(static_cast<int64_t>(std::llround(bytesPerSecond))) + "/s";
}

std::string FormatEta(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 99.0 * 86400.0) return "--";
  // Rounding up comes before the unit is chosen, so 59.2 becomes 60 and reads "1m00s", not "60s".
  // Smaller parts are cut: 3725 reads "1h02m".
  const auto s = static_cast<int64_t>(std::ceil(seconds));
  if (s < 60) return FormatEnglish("%ds", s);
  if (s < 3600) return FormatEnglish("%dm%.2ds", s / 60, s % 60);
  if (s < 86400) return FormatEnglish("%dh%.2dm", s / 3600, (s % 3600) / 60);
  return FormatEnglish("%dd%.2dh", s / 86400, (s % 86400) / 3600);
}

std::string FormatDuration(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds)) return "--";
  if (seconds < 10) return FormatEnglish("%.2fs", seconds);
  if (seconds < 60) return FormatEnglish("%.1fs", seconds);
  // Time spent is cut, not rounded up as a time left is: 64.0 s is "1m04s".
  return FormatEta(std::floor(seconds));
}

// ---------------------------------------------------------------------------------------------
// TRateMeter

void TRateMeter::Reset(double now, int64_t count) {
  samples_.clear();
  samples_.push_back({now, count});
}

void TRateMeter::Sample(double now, int64_t count) {
  if (samples_.empty()) {
    samples_.push_back({now, count});
    return;
  }
  // A skipped count is not lost: counts are running totals, so the next kept sample includes it.
  if (now - samples_.back().time < kSampleInterval) return;
  samples_.push_back({now, count});
  while (samples_.size() > kWindow) samples_.pop_front();
}

double TRateMeter::Rate() const {
  if (!Ready()) return -1;
  const TSample& first = samples_.front();
  const TSample& last = samples_.back();
  // The rate spans the oldest kept sample to the newest. In a stall, samples with an unchanged
  // count push out the older ones until the difference is 0.
  const double span = last.time - first.time;
  if (span <= 0) return -1;
  return static_cast<double>(std::max<int64_t>(0, last.count - first.count)) / span;
}

// ---------------------------------------------------------------------------------------------
// TProgressBar

TProgressBar::TProgressBar(TOutput output, bool interactive, int width)
    : output_(std::move(output)), interactive_(interactive), width_(std::clamp(width, 20, kMaxWidth)) {}

void TProgressBar::Start(double now, int64_t resumed, int64_t total) {
  resumed_ = std::max<int64_t>(0, resumed);
  total_ = total;
  received_ = 0;
  startTime_ = now;
  lastDraw_ = -1;
  meter_.Reset(now, 0);
}

void TProgressBar::Restart(double now, int64_t resumed, int64_t total) {
  resumed_ = std::max<int64_t>(0, resumed);
  total_ = total;
  received_ = 0;
  startTime_ = now;
  meter_.Reset(now, 0);
}

void TProgressBar::Update(double now, int64_t received, bool force) {
  received_ = received;
  meter_.Sample(now, received);
  if (!interactive_ || !output_) return;
  // A negative lastDraw_ means that nothing was drawn since Start, so the first update draws at
  // once.
  if (!force && lastDraw_ >= 0 && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  std::string line = Render(now);
  const std::size_t length = line.size();
  // A line of 55 characters after one of 60 gets 5 blanks. The stored length leaves them out,
  // since those cells are then blank already.
  if (length < lastLength_) line.append(lastLength_ - length, ' ');
  lastLength_ = length;
  output_("\r" + line);
}

void TProgressBar::Finish(double now) {
  if (!interactive_ || !output_) return;
  Update(now, received_, true);
  output_("\n");
  lastLength_ = 0;
}

double TProgressBar::MeanRate(double now) const {
  const double elapsed = now - startTime_;
  if (elapsed <= 0) return -1;
  return static_cast<double>(received_) / elapsed;
}

std::string TProgressBar::Render(double now) const {
  const int64_t done = resumed_ + received_;
  const bool sizeKnown = total_ >= 0;

  // The figures right of the bar.
  std::string sizes = FormatBytes(done);
  if (sizeKnown) sizes += " / " + FormatBytes(total_);
  if (resumed_ > 0) sizes += " (" + FormatBytes(resumed_) + " resumed)";

  const double rate = meter_.Rate();
  std::string tail = "  " + FormatRate(rate);
  if (sizeKnown) {
    double eta = -1;
    const int64_t left = std::max<int64_t>(0, total_ - done);
    // With nothing left the time is 0 even without a rate; otherwise a rate of 0 or -1 leaves eta
    // at -1, shown as "--".
    if (left == 0) {
      eta = 0;
    } else if (rate > 0) {
      eta = static_cast<double>(left) / rate;
    }
    tail += "  eta " + FormatEta(eta);
  }

  if (!sizeKnown) return sizes + tail;

  int percent = 100;
  // An empty file counts as complete. The cast cuts, so 99.9 shows as 99, and long double keeps
  // done * 100 from overflowing.
  if (total_ > 0) {
    percent = static_cast<int>(
        std::min<int64_t>(100, static_cast<int64_t>(static_cast<long double>(done) * 100 / total_)));
  }
  std::string head = FormatEnglish("%3d%%", percent);

  // One column is kept free: a line that fills the last column wraps on many terminals.
  const int fixed = static_cast<int>(head.size() + sizes.size() + tail.size()) + 4;  // " [" "] "
  // At width_ 80, " 50%", "5.0 MiB / 10.0 MiB" and "  1.0 MiB/s  eta 5s" take 4 + 18 + 19 columns,
  // and brackets and spaces 4 more: 80 - 1 - 45 leaves 34 cells.
  const int barWidth = width_ - 1 - fixed;
  if (barWidth < kMinBarWidth) {
    std::string line = head + " " + sizes + tail;
    if (static_cast<int>(line.size()) > width_ - 1) line.resize(static_cast<std::size_t>(width_ - 1));
    return line;
  }

  int filled = barWidth;
  int resumedCells = 0;
  if (total_ > 0) {
    filled = static_cast<int>(std::min<long double>(
        barWidth, static_cast<long double>(std::min(done, total_)) * barWidth / total_));
    // Capped at filled, so the number of '=' cells below cannot go negative.
    resumedCells = static_cast<int>(std::min<long double>(
        filled, static_cast<long double>(std::min(resumed_, total_)) * barWidth / total_));
  }
  std::string bar(static_cast<std::size_t>(resumedCells), '+');
  bar.append(static_cast<std::size_t>(filled - resumedCells), '=');
  // The arrow takes one of the empty cells, which keeps the width: 17 filled of 34 are followed by
  // '>' and 16 blanks.
  if (filled < barWidth) {
    bar.push_back('>');
    bar.append(static_cast<std::size_t>(barWidth - filled - 1), ' ');
  }
  return head + " [" + bar + "] " + sizes + tail;
}

}  // namespace quill::cli
