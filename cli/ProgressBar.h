#pragma once

// The progress display of quill-get: size, rate and time texts, a smoothed rate meter, and the
// one-line bar that a terminal shows while a download runs.
//
// Counts are 64-bit byte counts. Times are seconds on a monotonic clock, passed in by the caller,
// so that everything here is deterministic and testable; the program feeds it the steady clock.
//
// Honesty rules the display keeps:
// - one count of body bytes written to the file, never raw bytes from the socket;
// - bytes that were already on disk before a resume are shown apart from this run's bytes, and
//   the rate counts only this run's bytes;
// - the rate and the time left read "--" until the meter has a few samples, the time left also
//   when the size is unknown or nothing arrives; a stall brings the rate down to 0 instead of
//   leaving the last figure on the screen.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace quill::cli {

// "0 B", "1023 B", "1.5 KiB", "12.3 MiB", "1.00 GiB" (binary units; GiB with two decimals).
std::string FormatBytes(int64_t bytes);
// FormatBytes of the rate followed by "/s"; "--" for a negative (unknown) rate.
std::string FormatRate(double bytesPerSecond);
// "7s", "1m05s", "2h03m", "3d04h"; seconds are rounded up. "--" for a negative (unknown) time.
std::string FormatEta(double seconds);
// A duration for the summary: "0.42s", "12.3s", "1m04s" (whole seconds past a minute, cut).
std::string FormatDuration(double seconds);

// A rate over a sliding window of samples. A sample is kept only when at least kSampleInterval
// has passed since the previous one, so that bursts of small writes do not crowd the window.
class TRateMeter {
 public:
  static constexpr double kSampleInterval = 0.1;  // seconds between kept samples
  static constexpr std::size_t kWindow = 30;      // samples kept: about three seconds
  static constexpr std::size_t kMinSamples = 3;   // samples before a rate is shown

  // Forgets every sample and starts at (now, count).
  void Reset(double now, int64_t count);
  // Notes the count at `now` (a later time than the last sample's, or it is ignored).
  void Sample(double now, int64_t count);
  // Whether enough samples exist for a rate.
  bool Ready() const { return samples_.size() >= kMinSamples; }
  // Bytes per second over the window; -1 until Ready.
  double Rate() const;

 private:
  struct TSample {
    double time;
    int64_t count;
  };
  std::deque<TSample> samples_;
};

// The bar. Render() builds the line; Update() redraws it through the output function at most
// kRedrawInterval apart; Finish() draws the final state and ends the line. A bar that is not
// interactive (no terminal) draws nothing: only the caller's summary is printed then.
class TProgressBar {
 public:
  static constexpr double kRedrawInterval = 0.1;  // at most ten redraws a second
  // The widest line, however wide the terminal: past it the bar only grows, and is hard to read.
  static constexpr int kMaxWidth = 100;

  using TOutput = std::function<void(std::string_view text)>;

  TProgressBar(TOutput output, bool interactive, int width = 80);

  // Starts a transfer: `resumed` bytes were on disk before this run, `total` is the whole
  // file's size when known (-1 when not). This run's count starts at 0.
  void Start(double now, int64_t resumed, int64_t total);
  // The resumed part and total may change when the answer is known (a restart from 0, a range).
  void Restart(double now, int64_t resumed, int64_t total);
  // This run's count of body bytes written; redraws when kRedrawInterval has passed since the
  // last draw (or `force`).
  void Update(double now, int64_t received, bool force = false);
  // Draws the last state and ends the line (interactive only).
  void Finish(double now);

  // The line for the state at `now`, at most `width` characters.
  std::string Render(double now) const;

  int64_t Resumed() const { return resumed_; }
  int64_t Received() const { return received_; }
  int64_t Total() const { return total_; }
  bool Interactive() const { return interactive_; }
  // The seconds since Start.
  double Elapsed(double now) const { return now - startTime_; }
  // The mean rate of this run since Start (for the summary); -1 when no time has passed.
  double MeanRate(double now) const;

 private:
  TOutput output_;
  bool interactive_;
  int width_;
  TRateMeter meter_;
  int64_t resumed_ = 0;
  int64_t received_ = 0;
  int64_t total_ = -1;
  double startTime_ = 0;
  double lastDraw_ = -1;
  std::size_t lastLength_ = 0;  // of the last drawn line, to blank what a shorter line leaves
};

}  // namespace quill::cli
