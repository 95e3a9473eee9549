/*
 * Drives one progress bar from two threads: the caller's, through Start, Update and Finish, and a
 * ticker that redraws during stalls. While the ticker runs, mutex_ guards the bar and stop_.
 * Finish joins the ticker before ending the bar's line, so no redraw can follow it.
 */
#include "cli/TransferProgress.h"

#include <chrono>

namespace quill::cli {

namespace {

double SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TTransferProgress::TTransferProgress(std::function<void(std::string_view)> output, bool interactive,
                                     int width)
    : bar_(std::move(output), interactive, width) {}

void TTransferProgress::Start(int64_t resumed, int64_t total) {
  {
    std::lock_guard lock(mutex_);
    if (started_) {
      bar_.Restart(SteadySeconds(), resumed, total);
    } else {
      bar_.Start(SteadySeconds(), resumed, total);
    }
    started_ = true;
    bar_.Update(SteadySeconds(), 0, true);
  }
  // Assigning over a thread that is still joinable would terminate the program, so a second Start
  // keeps the running ticker.
  if (bar_.Interactive() && !ticker_.joinable()) {
    // A body after a retry starts the ticker again.
    {
      std::lock_guard lock(mutex_);
      stop_ = false;
    }
    ticker_ = std::thread([this] { Tick(); });
  }
}

void TTransferProgress::Update(int64_t received) {
  if (!bar_.Interactive()) {
    received_ = received;
    return;
  }
  std::lock_guard lock(mutex_);
  bar_.Update(SteadySeconds(), received);
}

std::pair<double, double> TTransferProgress::Finish() {
  StopTicker();
  std::lock_guard lock(mutex_);
  const double now = SteadySeconds();
  if (!bar_.Interactive()) bar_.Update(now, received_);
  if (!started_) return {0.0, -1.0};
  bar_.Finish(now);
  return {bar_.Elapsed(now), bar_.MeanRate(now)};
}

void TTransferProgress::Tick() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The wait releases the mutex, which lets Update in between redraws.
    stopSignal_.wait_for(lock, std::chrono::milliseconds(250));
    if (stop_) break;
    bar_.Update(SteadySeconds(), bar_.Received());
  }
}

void TTransferProgress::StopTicker() {
  {
    // Released before the join, because Tick must retake the mutex to see stop_ and return.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopSignal_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

}  // namespace quill::cli
