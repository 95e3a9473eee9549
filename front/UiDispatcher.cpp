#include "front/UiDispatcher.h"

#include <QMetaObject>

#include <utility>

namespace quill {

std::size_t TUiDispatcher::TSlotHash::operator()(const TSlot& slot) const noexcept {
  const std::size_t a = std::hash<const void*>()(slot.target);
  const std::size_t b = std::hash<int32_t>()(slot.part);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

TUiDispatcher::TUiDispatcher(QObject* context)
    : context_(context), uiThread_(std::this_thread::get_id()) {}

TUiDispatcher::~TUiDispatcher() = default;

std::shared_ptr<TUiDispatcher> TUiDispatcher::Create(QObject* context) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<TUiDispatcher>(new TUiDispatcher(context));
}

void TUiDispatcher::ScheduleLocked() {
  if (scheduled_ || context_ == nullptr) return;
  scheduled_ = true;
  // The queued call holds only a weak link: a call that arrives after the last owner has let go
  // does nothing.
  std::weak_ptr<TUiDispatcher> weak = weak_from_this();
  QMetaObject::invokeMethod(
      context_,
      [weak] {
        if (auto self = weak.lock()) self->Drain();
      },
      Qt::QueuedConnection);
}

bool TUiDispatcher::Enqueue(TItem item) {
  if (closing_.load()) return false;
  const uint64_t seq = frontSeq_ + queue_.size();
  if (item.update) {
    pendingUpdates_[item.slot] = seq;
  } else {
    barrierSeq_ = seq + 1;
  }
  queue_.push_back(std::move(item));
  ScheduleLocked();
  return true;
}

void TUiDispatcher::Post(TEffect effect) {
  std::lock_guard<std::mutex> lock(mutex_);
  Enqueue(TItem{std::move(effect), false, {}, nullptr});
}

void TUiDispatcher::PostUpdate(TSlot slot, TEffect effect) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_.load()) return;
  auto it = pendingUpdates_.find(slot);
  if (it != pendingUpdates_.end() && it->second >= barrierSeq_ && it->second >= frontSeq_) {
    // Nothing ordered stands behind the queued update of this slot: take its place.
    queue_[static_cast<std::size_t>(it->second - frontSeq_)].effect = std::move(effect);
    ++merged_;
    return;
  }
  Enqueue(TItem{std::move(effect), true, slot, nullptr});
}

bool TUiDispatcher::Send(TEffect effect) {
  if (std::this_thread::get_id() == uiThread_) {
    if (closing_.load()) return false;
    if (effect) effect();
    return true;
  }
  auto ticket = std::make_shared<TTicket>();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!Enqueue(TItem{std::move(effect), false, {}, ticket})) return false;
  ++waiting_;
  ran_.wait(lock, [&] { return ticket->done || closing_.load(); });
  --waiting_;
  return ticket->done;
}

void TUiDispatcher::Stop() {
  std::deque<TItem> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_.load()) return;
    closing_.store(true);
    context_ = nullptr;
    dropped.swap(queue_);
    frontSeq_ += dropped.size();
    pendingUpdates_.clear();
    ran_.notify_all();
  }
  // The dropped effects are destroyed outside the lock: what they hold is none of its business.
}

void TUiDispatcher::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A call posted from now on drains what this one leaves, also from inside a nested event loop
  // that one of the effects below may run.
  scheduled_ = false;
  std::size_t budget = queue_.size();
  while (budget > 0 && !queue_.empty() && !closing_.load()) {
    --budget;
    TItem item = std::move(queue_.front());
    queue_.pop_front();
    const uint64_t seq = frontSeq_++;
    if (item.update) {
      auto it = pendingUpdates_.find(item.slot);
      if (it != pendingUpdates_.end() && it->second == seq) pendingUpdates_.erase(it);
    }
    // Should this effect run a nested event loop (a modal box), a pending call there serves the
    // effects behind it; otherwise this loop gets to them first and that call finds less to do.
    if (!queue_.empty()) ScheduleLocked();
    lock.unlock();
    try {
      if (item.effect) item.effect();
    } catch (...) {
      // An exception must not leave a queued call of the event loop; the effects of the window
      // do not throw, so there is nothing more to do with one.
    }
    item.effect = nullptr;
    lock.lock();
    if (item.ticket) {
      item.ticket->done = true;
      ran_.notify_all();
    }
  }
  if (!queue_.empty()) ScheduleLocked();
}

std::size_t TUiDispatcher::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

int32_t TUiDispatcher::WaitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

int64_t TUiDispatcher::MergedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return merged_;
}

}  // namespace quill
