#pragma once

// The progress display of several downloads at once: on a terminal, a block of lines at the
// bottom of the screen, one per running transfer and a last line with the counts of the whole
// run, redrawn in place; messages (notices, summaries, errors) are printed above the block, so
// they scroll away as usual while the block stays. Without a terminal nothing is drawn and
// messages are written as they come.
//
// Every figure a line shows is the transfer's own count of body bytes handed to its file (what
// TProgressBar shows for a single download): a transfer that stalls shows a falling rate, one
// that has not started its body shows no size. All operations may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/ProgressBar.h"

namespace quill::cli {

class TMultiProgress {
 public:
  using TOutput = std::function<void(std::string_view text)>;
  using TClock = std::function<double()>;

  // The widest label column; longer names are cut with "~" at their end.
  static constexpr int kLabelWidth = 24;

  // `width` and `rows` are the terminal's; at most rows - 2 transfer lines are drawn (the rest
  // are counted on the last line), so the block never scrolls the screen. `clock` returns
  // monotonic seconds (the steady clock when empty). `ticker` redraws the block four times a
  // second while nothing reports, so a stall shows.
  TMultiProgress(TOutput output, bool interactive, int width, int rows, int transfers, TClock clock = {},
                 bool ticker = true);
  ~TMultiProgress();
  TMultiProgress(const TMultiProgress&) = delete;
  TMultiProgress& operator=(const TMultiProgress&) = delete;

  // A transfer begins; its line shows `label` (normally the file name). Returns its id.
  int Add(std::string label);
  // The body starts or restarts: `resumed` bytes were on disk, `total` is the size (-1: unknown).
  void Start(int id, int64_t resumed, int64_t total);
  // This run's count of body bytes written.
  void Update(int id, int64_t received);
  // The transfer ended; `failed` counts it on the last line.
  void Remove(int id, bool failed);
  // Prints `text` (whole lines, each ending in "\n") above the block.
  void Message(std::string_view text);
  // Erases the block (before the run's last words).
  void Finish();

  // The block's lines at `now`, without control sequences.
  std::vector<std::string> Render(double now) const;
  bool Interactive() const { return interactive_; }

 private:
  struct TLine {
    std::string label;
    std::unique_ptr<TProgressBar> bar;
    bool started = false;
  };

  double Now() const;
  void Draw(double now, bool force);  // mutex_ held
  std::string Erase() const;          // mutex_ held: back to the block's first line, cleared below
  void Tick();

  TOutput output_;
  bool interactive_;
  int width_;
  int rows_;
  int transfers_;
  TClock clock_;
  mutable std::mutex mutex_;
  std::map<int, TLine> lines_;
  int nextId_ = 0;
  int done_ = 0;
  int failed_ = 0;
  int drawnLines_ = 0;  // lines of the block on the screen
  double lastDraw_ = -1;
  bool finished_ = false;
  bool stop_ = false;
  std::condition_variable stopSignal_;
  std::thread ticker_;
};

}  // namespace quill::cli
