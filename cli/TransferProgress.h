#pragma once

// TTransferProgress: the progress bar of one download with a ticker. While nothing arrives the
// bar is still redrawn (on a thread of its own), so a stall shows as a falling rate rather than a
// frozen figure. Update may be called from the thread that receives the body.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "cli/ProgressBar.h"

namespace quill::cli {

class TTransferProgress {
 public:
  // `output` takes the bar's text; with `interactive` false nothing is drawn and only the count
  // and the times are kept for the summary.
  TTransferProgress(std::function<void(std::string_view)> output, bool interactive, int width);
  ~TTransferProgress() { StopTicker(); }
  TTransferProgress(const TTransferProgress&) = delete;
  TTransferProgress& operator=(const TTransferProgress&) = delete;

  // A body starts: `resumed` bytes were on disk before it, `total` is the whole length (-1 when
  // unknown). A second Start restarts the bar (a body after a redirect or a retry).
  void Start(int64_t resumed, int64_t total);
  // This run's body count.
  void Update(int64_t received);
  // Ends the bar's line; returns (elapsed seconds, mean rate); (0, -1) when no body started.
  std::pair<double, double> Finish();

  bool Started() const { return started_; }

 private:
  void Tick();
  void StopTicker();

  std::mutex mutex_;
  std::condition_variable stopSignal_;
  TProgressBar bar_;
  bool started_ = false;
  bool stop_ = false;
  int64_t received_ = 0;  // the count of a bar that is not drawn
  std::thread ticker_;
};

}  // namespace quill::cli
