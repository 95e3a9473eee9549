#pragma once

// TUiDispatcher: hands effects on the window from worker threads to the user-interface thread.
//
// Order: effects run on the user-interface thread in the order they were issued. Two kinds of
// effect may be merged, so that a transfer that issues tens of thousands of updates a second
// does not flood the event loop:
// - An update (PostUpdate) names the slot it sets (a cell, a repaint request). While an update of
//   the same slot is still queued and no ordered effect (Post, Send) has been queued after it, the
//   new update takes the old one's place in the queue and the old one never runs. Updates of
//   different slots do not depend on each other, and an ordered effect is never overtaken, so
//   the window goes through the same states as without merging, minus intermediate values.
// - An ordered effect (Post) always runs, in order, and is never merged.
// Send queues an ordered effect and waits until it has run (the message boxes of a download).
//
// Running: the queue is drained by queued calls on the user-interface thread, each running at
// most the effects present when it began, so that input and painting get their turn between
// drains. An effect that runs a nested event loop (a modal box) lets the following effects run
// meanwhile, still in order of issue.
//
// Stopping: Stop (the window is closing) sets Closing for good, drops everything queued, releases
// every waiting Send (it returns false) and drops whatever is issued later. After Stop no effect
// runs and the context object is never touched again, so the window may go away while workers
// that still hold the dispatcher run on.
//
// Lifetime: shared by the window and every download job (std::shared_ptr), so that a worker that
// outlives the window still finds its Closing flag.

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quill {

class TUiDispatcher : public std::enable_shared_from_this<TUiDispatcher> {
 public:
  using TEffect = std::function<void()>;

  // What an update sets: an object and a part of it (a row and a column, a list and its paint).
  struct TSlot {
    const void* target = nullptr;
    int32_t part = 0;
    bool operator==(const TSlot& other) const = default;
  };

  // Effects are run through queued calls on `context`, which must live on the user-interface
  // thread (the thread that calls Create) until Stop has been called.
  static std::shared_ptr<TUiDispatcher> Create(QObject* context);
  ~TUiDispatcher();
  TUiDispatcher(const TUiDispatcher&) = delete;
  TUiDispatcher& operator=(const TUiDispatcher&) = delete;

  // Any thread. Queue an ordered effect / an update of `slot` (see the merging rule above).
  // Dropped after Stop.
  void Post(TEffect effect);
  void PostUpdate(TSlot slot, TEffect effect);
  // Any thread. Queues an ordered effect and waits until it has run: true when it ran, false when
  // it was dropped by Stop (before or while waiting). On the user-interface thread the effect runs
  // at once (after nothing: the caller is already in order), since waiting there would never end.
  bool Send(TEffect effect);

  // User-interface thread. See Stopping above. Calling it again does nothing.
  void Stop();

  // Set by Stop, for good. Read by workers from any thread.
  const std::atomic<bool>& Closing() const { return closing_; }

  // Observations for tests and benchmarks.
  std::size_t PendingCount() const;  // effects queued and not yet run
  int32_t WaitingCount() const;      // Send calls waiting now
  int64_t MergedCount() const;       // updates that took the place of an older one

 private:
  struct TTicket {
    bool done = false;
  };
  struct TItem {
    TEffect effect;
    bool update = false;
    TSlot slot;
    std::shared_ptr<TTicket> ticket;  // set for Send
  };
  struct TSlotHash {
    std::size_t operator()(const TSlot& slot) const noexcept;
  };

  explicit TUiDispatcher(QObject* context);
  // Queues `item` and schedules a drain; mutex_ is held. False when stopped.
  bool Enqueue(TItem item);
  void ScheduleLocked();
  void Drain();

  QObject* context_;  // not owned; the window that receives the queued calls, cleared by Stop
  std::thread::id uiThread_;
  std::atomic<bool> closing_{false};

  mutable std::mutex mutex_;
  std::condition_variable ran_;
  std::deque<TItem> queue_;
  // Sequence numbers: the item at queue_[i] has the number frontSeq_ + i.
  uint64_t frontSeq_ = 0;
  // One past the number of the last ordered effect queued; updates below it may not be merged.
  uint64_t barrierSeq_ = 0;
  // Queued updates by slot: the sequence number of the latest one of each slot.
  std::unordered_map<TSlot, uint64_t, TSlotHash> pendingUpdates_;
  bool scheduled_ = false;
  int32_t waiting_ = 0;
  int64_t merged_ = 0;
};

}  // namespace quill
