/*
 * Shows a block of lines in a terminal, one for each transfer that fits plus a summary, and
 * redraws it in place. Add, Start, Update and Remove change the table of lines and then call Draw,
 * which erases the old block and writes the new one in a single output call. An optional thread
 * redraws between these events, so mutex_ guards the shared state, and Draw and Erase run with it
 * held.
 */
#include "cli/MultiProgress.h"

#include <algorithm>
#include <chrono>

#include "System/IdSys.h"

namespace quill::cli {

namespace {

double SteadyNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// `text` in exactly `width` columns: cut with "~" or padded with blanks. Bytes count as columns;
// a UTF-8 name may look a little shorter than its column, never longer.
std::string Column(const std::string& text, std::size_t width) {
  // `width` must be at least 1, since width - 1 would wrap at 0. "download.iso" in 8 columns gives
  // "downloa~".
  if (text.size() <= width) return text + std::string(width - text.size(), ' ');
  std::string cut = text.substr(0, width - 1);
  // Never leave half of a UTF-8 sequence behind.
  while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
  if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
  cut.push_back('~');
  return cut + std::string(width - std::min(width, cut.size()), ' ');
}

}  // namespace

TMultiProgress::TMultiProgress(TOutput output, bool interactive, int width, int rows, int transfers,
                               TClock clock, bool ticker)
    : output_(std::move(output)),
      interactive_(interactive),
      width_(std::max(width, 40)),
      rows_(std::max(rows, 3)),
      transfers_(transfers),
      clock_(std::move(clock)) {
  if (interactive_ && ticker) ticker_ = std::thread([this] { Tick(); });
}

TMultiProgress::~TMultiProgress() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that Tick cannot miss it between its test and its wait. The lock is
    // released before the join, or Tick could never finish.
    stop_ = true;
  }
  stopSignal_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

double TMultiProgress::Now() const { return clock_ ? clock_() : SteadyNow(); }

int TMultiProgress::Add(std::string label) {
  std::lock_guard lock(mutex_);
  const int id = nextId_++;
  TLine& line = lines_[id];
  line.label = std::move(label);
  const int labelWidth = std::min(kLabelWidth, width_ / 3);
  // The bar has no output of its own; Render asks it for its text. The split must match the one in
  // Render, with one column for the blank between.
  line.bar = std::make_unique<TProgressBar>(nullptr, false, width_ - labelWidth - 1);
  Draw(Now(), true);
  return id;
}

void TMultiProgress::Start(int id, int64_t resumed, int64_t total) {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(id);
  if (it == lines_.end()) return;
  const double now = Now();
  if (it->second.started) {
    it->second.bar->Restart(now, resumed, total);
  } else {
    it->second.bar->Start(now, resumed, total);
  }
  it->second.started = true;
  it->second.bar->Update(now, 0);
  Draw(now, true);
}

void TMultiProgress::Update(int id, int64_t received) {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(id);
  if (it == lines_.end()) return;
  const double now = Now();
  it->second.bar->Update(now, received);
  Draw(now, false);
}

void TMultiProgress::Remove(int id, bool failed) {
  std::lock_guard lock(mutex_);
  // A second Remove of an id finds nothing, so no transfer is counted twice.
  if (lines_.erase(id) == 0) return;
  ++done_;
  if (failed) ++failed_;
  Draw(Now(), true);
}

void TMultiProgress::Message(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!output_) return;
  if (!interactive_ || finished_) {
    output_(text);
    return;
  }
  output_(Erase() + std::string(text));
  // Zero, so that Draw does not erase the message. The block follows directly, so the text has to
  // end in a newline.
  drawnLines_ = 0;
  Draw(Now(), true);
}

void TMultiProgress::Finish() {
  std::lock_guard lock(mutex_);
  if (interactive_ && output_ && drawnLines_ > 0) output_(Erase());
  drawnLines_ = 0;
  finished_ = true;
}

std::vector<std::string> TMultiProgress::Render(double now) const {
  std::vector<std::string> result;
  const int labelWidth = std::min(kLabelWidth, width_ / 3);
  // One row goes to the summary and one stays free: 24 rows show 22 transfers, and the minimum of
  // 3 shows one.
  const int shown = rows_ - 2;
  int hidden = 0;
  for (const auto& [id, line] : lines_) {
    if (static_cast<int>(result.size()) >= shown) {
      ++hidden;
      continue;
    }
    std::string text = Column(line.label, static_cast<std::size_t>(labelWidth)) + " ";
    text += line.started ? line.bar->Render(now) : std::string("waiting for the answer");
    // A line that filled the terminal could wrap, and Erase would then go up too few rows.
    if (static_cast<int>(text.size()) > width_ - 1) text.resize(static_cast<std::size_t>(width_ - 1));
    result.push_back(std::move(text));
  }
  std::string last = FormatEnglish("[%d/%d done] %d running", done_, transfers_, lines_.size());
  if (hidden > 0) last += FormatEnglish(" (%d not shown)", hidden);
  if (failed_ > 0) last += FormatEnglish(", %d failed", failed_);
  result.push_back(std::move(last));
  return result;
}

void TMultiProgress::Draw(double now, bool force) {
  if (!interactive_ || finished_ || !output_) return;
  if (!force && lastDraw_ >= 0 && now - lastDraw_ < TProgressBar::kRedrawInterval) return;
  lastDraw_ = now;
  const std::vector<std::string> lines = Render(now);
  // Erase must run before drawnLines_ changes, as it needs the height of the old block.
  std::string text = Erase();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  drawnLines_ = static_cast<int>(lines.size());
  output_(text);
}

std::string TMultiProgress::Erase() const {
  if (drawnLines_ == 0) return {};
  std::string text = "\r";
  // The cursor rests on the block's last line, so 3 lines need 2 steps up.
  if (drawnLines_ > 1) text += FormatEnglish("\033[%dA", drawnLines_ - 1);
  return text + "\033[J";
}

void TMultiProgress::Tick() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Waiting releases the mutex, so updates go on meanwhile; an early wake-up only redraws
    // sooner.
    stopSignal_.wait_for(lock, std::chrono::milliseconds(250));
    if (stop_) break;
    const double now = Now();
    for (auto& [id, line] : lines_) {
      // The same byte count with a new time, so the bar of a stalled transfer still sees the clock
      // move on.
      if (line.started) line.bar->Update(now, line.bar->Received());
    }
    Draw(now, true);
  }
}

}  // namespace quill::cli
