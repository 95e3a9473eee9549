#include "front/UiDispatcher.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quill;

namespace {

constexpr int kWaitMs = 10000;

// Waits, without serving the event loop, until `condition` holds or the time is up.
template <class F>
bool PollWithoutEvents(F condition, int timeoutMs = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class UiDispatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dispatcher->Stop();
    QCoreApplication::processEvents();
  }

  // Serves the event loop until nothing is queued any more.
  bool DrainAll() {
    return QTest::qWaitFor([&] { return dispatcher->PendingCount() == 0; }, kWaitMs);
  }

  QObject context;
  std::shared_ptr<TUiDispatcher> dispatcher = TUiDispatcher::Create(&context);
  std::vector<std::string> ran;
};

// Issued from the user-interface thread, nothing runs before the event loop is served, so the
// queue holds exactly what was issued and merging is deterministic.
TEST_F(UiDispatcherTest, MergesAnUpdateOnlyWhileNothingOrderedStandsBehindIt) {
  struct Op {
    bool ordered;  // Post, else PostUpdate
    int target;
    int part;
    std::string tag;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> expected;
    int64_t merged;
  };
  const std::vector<Case> cases = {
      {.name = "same slot",
       .ops = {{false, 1, 0, "a1"}, {false, 1, 0, "a2"}, {false, 1, 0, "a3"}},
       .expected = {"a3"},
       .merged = 2},
      {.name = "an ordered effect behind the update keeps both",
       .ops = {{false, 1, 0, "a1"}, {true, 0, 0, "X"}, {false, 1, 0, "a2"}},
       .expected = {"a1", "X", "a2"},
       .merged = 0},
      {.name = "updates of other slots in between do not",
       .ops = {{false, 1, 0, "a1"}, {false, 2, 0, "b1"}, {false, 1, 0, "a2"}, {true, 0, 0, "X"}},
       .expected = {"a2", "b1", "X"},
       .merged = 1},
      {.name = "another part of the same target is another slot",
       .ops = {{false, 1, 1, "p1"}, {false, 1, 2, "q1"}, {false, 1, 1, "p2"}},
       .expected = {"p2", "q1"},
       .merged = 1},
      {.name = "after an ordered effect merging starts again",
       .ops = {{false, 1, 0, "a1"}, {true, 0, 0, "X"}, {false, 1, 0, "a2"}, {false, 1, 0, "a3"},
               {true, 0, 0, "Y"}},
       .expected = {"a1", "X", "a3", "Y"},
       .merged = 1},
  };
  static int targets[3];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    const int64_t mergedBefore = dispatcher->MergedCount();
    for (const Op& op : c.ops) {
      auto effect = [this, tag = op.tag] { ran.push_back(tag); };
      if (op.ordered) {
        dispatcher->Post(effect);
      } else {
        dispatcher->PostUpdate({&targets[op.target], op.part}, effect);
      }
    }
    EXPECT_TRUE(ran.empty()) << "effects must wait for the event loop";
    ASSERT_TRUE(DrainAll());
    EXPECT_EQ(ran, c.expected);
    EXPECT_EQ(dispatcher->MergedCount() - mergedBefore, c.merged);
  }
}

// A worker floods two cells and now and then issues an ordered effect that checks what the cells
// hold: each check must see the values issued just before it, and the checks must come in order.
TEST_F(UiDispatcherTest, KeepsTheIssueOrderOfAFloodFromAWorker) {
  constexpr int kRounds = 50000;
  constexpr int kCheckEvery = 250;
  static int cellA;
  static int cellB;
  int a = -1;
  int b = -1;
  std::vector<int> checks;
  std::vector<int> wrong;
  bool offThread = false;
  const std::thread::id ui = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      dispatcher->PostUpdate({&cellA, 0}, [&a, i, &offThread, ui] {
        if (std::this_thread::get_id() != ui) offThread = true;
        a = i;
      });
      dispatcher->PostUpdate({&cellB, 0}, [&b, i] { b = i; });
      if (i % kCheckEvery == kCheckEvery - 1) {
        dispatcher->Post([&, i] {
          checks.push_back(i);
          if (a != i || b != i) wrong.push_back(i);
        });
      }
    }
    done = true;
  });
  const bool finished = QTest::qWaitFor(
      [&] { return done.load() && dispatcher->PendingCount() == 0; }, 60000);
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(offThread);
  EXPECT_TRUE(wrong.empty()) << "first check that saw stale cells: round " << wrong.front();
  ASSERT_EQ(checks.size(), static_cast<std::size_t>(kRounds / kCheckEvery));
  for (std::size_t k = 0; k < checks.size(); ++k) {
    EXPECT_EQ(checks[k], static_cast<int>((k + 1) * kCheckEvery - 1));
  }
  EXPECT_EQ(a, kRounds - 1);
  EXPECT_EQ(b, kRounds - 1);
}

TEST_F(UiDispatcherTest, SendReturnsAfterTheEffectRanOnTheUserInterfaceThread) {
  const std::thread::id ui = std::this_thread::get_id();
  std::thread::id ranOn;
  auto result = std::async(std::launch::async, [&] {
    const bool sent = dispatcher->Send([&] { ranOn = std::this_thread::get_id(); });
    // Reading ranOn here is ordered after the effect by Send itself.
    return sent && ranOn == ui;
  });
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      kWaitMs));
  EXPECT_TRUE(result.get());
}

TEST_F(UiDispatcherTest, StopReleasesAWaitingSendAndDropsItsEffect) {
  bool effectRan = false;
  auto result = std::async(std::launch::async, [&] {
    return dispatcher->Send([&] { effectRan = true; });
  });
  // The event loop is not served, so the effect cannot run: the worker waits.
  ASSERT_TRUE(PollWithoutEvents([&] { return dispatcher->WaitingCount() == 1; }));
  dispatcher->Stop();
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  QCoreApplication::processEvents();
  EXPECT_FALSE(effectRan);
  EXPECT_TRUE(dispatcher->Closing().load());
  EXPECT_EQ(dispatcher->WaitingCount(), 0);
}

TEST_F(UiDispatcherTest, DropsWhatIsQueuedAtStopAndWhatArrivesLater) {
  dispatcher->Post([&] { ran.push_back("queued post"); });
  dispatcher->PostUpdate({this, 0}, [&] { ran.push_back("queued update"); });
  dispatcher->Stop();
  EXPECT_EQ(dispatcher->PendingCount(), 0u);
  auto late = std::async(std::launch::async, [&] {
    dispatcher->Post([&] { ran.push_back("late post"); });
    dispatcher->PostUpdate({this, 0}, [&] { ran.push_back("late update"); });
    return dispatcher->Send([&] { ran.push_back("late send"); });
  });
  ASSERT_EQ(late.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_FALSE(late.get());
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(dispatcher->Send([&] { ran.push_back("ui send"); }));
  EXPECT_TRUE(ran.empty());
}

TEST_F(UiDispatcherTest, SendOnTheUserInterfaceThreadRunsAtOnce) {
  EXPECT_TRUE(dispatcher->Send([&] { ran.push_back("now"); }));
  EXPECT_EQ(ran, std::vector<std::string>{"now"});
}

// A modal box runs a nested event loop; effects issued meanwhile (by other downloads) are served
// inside it, in order, instead of waiting for the box to close.
TEST_F(UiDispatcherTest, ServesLaterEffectsInsideANestedEventLoop) {
  bool secondRan = false;
  bool secondSeenInside = false;
  dispatcher->Post([&] {
    ran.push_back("box opens");
    secondSeenInside = QTest::qWaitFor([&] { return secondRan; }, kWaitMs);
    ran.push_back("box closes");
  });
  dispatcher->Post([&] {
    ran.push_back("second");
    secondRan = true;
  });
  ASSERT_TRUE(DrainAll());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 3; }, kWaitMs));
  EXPECT_TRUE(secondSeenInside);
  EXPECT_EQ(ran, (std::vector<std::string>{"box opens", "second", "box closes"}));
}

// One drain runs at most what was queued when it began; what effects queue meanwhile waits for
// the next call, so the event loop's other events get their turn in between.
TEST_F(UiDispatcherTest, ADrainYieldsToOtherEventsBeforeRunningWhatArrivedDuringIt) {
  dispatcher->Post([&] {
    ran.push_back("first");
    QMetaObject::invokeMethod(&context, [&] { ran.push_back("other event"); }, Qt::QueuedConnection);
    dispatcher->Post([&] { ran.push_back("issued during the drain"); });
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 3; }, kWaitMs));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "other event", "issued during the drain"}));
}

}  // namespace
