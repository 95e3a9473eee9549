#include "System/IdThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;

namespace {

// Every wait in these tests ends here at the latest, so a fault fails instead of hanging.
constexpr auto kLimit = 10s;

// Waits (bounded) until `predicate` holds.
bool WaitUntil(const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs a function as its body.
class TFunctionThread : public TThread {
 public:
  explicit TFunctionThread(std::function<void(TFunctionThread&)> body) : body_(std::move(body)) {}
  ~TFunctionThread() override {
    // body_ is ours: stop the thread before it goes (see TThread's ownership notes).
    Terminate();
    if (!Suspended() && !FreeOnTerminate()) WaitFor();
  }
  using TThread::SetReturnValue;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TFunctionThread&)> body_;
};

// Tells a promise when it is destroyed.
class TSelfFreeingThread : public TThread {
 public:
  explicit TSelfFreeingThread(std::promise<std::thread::id>* destroyed) : destroyed_(destroyed) {
    SetFreeOnTerminate(true);
  }
  ~TSelfFreeingThread() override { destroyed_->set_value(std::this_thread::get_id()); }

 protected:
  void Execute() override { throw EConvertError("absorbed"); }

 private:
  std::promise<std::thread::id>* destroyed_;
};

// Once running, it polls only base-class state and a pointer it was given, so ~TThread may stop
// it on its own.
class TPollingThread : public TThread {
 public:
  explicit TPollingThread(std::atomic<bool>* sawStop, std::atomic<bool>* running = nullptr)
      : sawStop_(sawStop), running_(running) {}

 protected:
  void Execute() override {
    std::atomic<bool>* sawStop = sawStop_;
    if (running_ != nullptr) running_->store(true);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!Terminated() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    sawStop->store(Terminated());
  }

 private:
  std::atomic<bool>* sawStop_;
  std::atomic<bool>* running_;
};

TEST(ThreadTest, FreeOnTerminateDeletesItselfOnItsOwnThread) {
  std::promise<std::thread::id> destroyed;
  std::future<std::thread::id> done = destroyed.get_future();
  auto thread = std::make_unique<TSelfFreeingThread>(&destroyed);
  thread.release()->Start();  // from here on the thread owns itself
  ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

TEST(ThreadTest, ExceptionLeavingExecuteIsKept) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  const Case cases[] = {
      {.name = "library exception", .raise = [] { throw EConvertError("bad number"); },
       .message = "bad number"},
      {.name = "standard exception", .raise = [] { throw std::runtime_error("runtime"); },
       .message = "runtime"},
      {.name = "anything else", .raise = [] { throw 42; }, .message = "Unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFunctionThread thread([&](TFunctionThread&) { c.raise(); });
    thread.Start();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.FatalExceptionMessage(), c.message);
    ASSERT_TRUE(thread.FatalException());
  }
  TFunctionThread typed([](TFunctionThread&) { throw EConvertError("typed"); });
  typed.Start();
  typed.WaitFor();
  EXPECT_THROW(std::rethrow_exception(typed.FatalException()), EConvertError);
}

TEST(ThreadTest, TerminateIsSeenByExecute) {
  std::atomic<bool> sawStop{false};
  TPollingThread thread(&sawStop);
  EXPECT_TRUE(thread.Suspended());
  thread.Start();
  EXPECT_FALSE(thread.Suspended());
  EXPECT_FALSE(thread.Terminated());
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(sawStop.load());
  EXPECT_FALSE(thread.FatalException());
}

TEST(ThreadTest, DestroyingARunningThreadStopsAndJoinsIt) {
  std::atomic<bool> sawStop{false};
  std::atomic<bool> running{false};
  {
    TPollingThread thread(&sawStop, &running);
    thread.Start();
    // The derived part must not be gone before Execute has begun (see TThread's notes).
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  }
  EXPECT_TRUE(sawStop.load());  // the destructor asked it to stop and waited
}

TEST(ThreadTest, SuspendedThreadIsDestroyedCleanlyAndCannotBeWaitedFor) {
  std::atomic<bool> ran{false};
  {
    TFunctionThread thread([&](TFunctionThread&) { ran = true; });
    EXPECT_THROW(thread.WaitFor(), EThread);
  }
  EXPECT_FALSE(ran.load());
}

TEST(ThreadTest, OnTerminateRunsOnTheThreadAfterExecute) {
  std::vector<std::string> order;  // written by the thread, read after WaitFor
  std::thread::id terminateThread;
  TFunctionThread thread([&](TFunctionThread& self) {
    order.push_back("execute");
    self.SetReturnValue(7);
  });
  thread.OnTerminate = [&](TThread*) {
    order.push_back("terminate");
    terminateThread = std::this_thread::get_id();
  };
  thread.Start();
  EXPECT_THROW(thread.Start(), EThread);
  EXPECT_EQ(thread.WaitFor(), 7);
  EXPECT_EQ(thread.WaitFor(), 7);  // a second wait returns at once
  EXPECT_EQ(order, (std::vector<std::string>{"execute", "terminate"}));
  EXPECT_EQ(terminateThread, thread.ThreadID());
  EXPECT_NE(terminateThread, std::this_thread::get_id());
}

TEST(ThreadTest, CreateStartedRunsAtOnce) {
  std::promise<void> ran;
  auto thread = TThread::CreateStarted<TFunctionThread>([&](TFunctionThread&) { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready);
  thread->WaitFor();
}

// ---------------------------------------------------------------------------------------------
// TMultiReadExclusiveWriteSynchronizer

TEST(MultiReadLockTest, WriterReentersForWritingAndReading) {
  TMultiReadExclusiveWriteSynchronizer lock;
  std::atomic<bool> otherRead{false};
  lock.BeginWrite();
  lock.BeginWrite();
  lock.BeginRead();
  {
    TReadLockGuard nestedRead(lock);
    TWriteLockGuard nestedWrite(lock);
  }
  std::thread reader([&] {
    lock.BeginRead();
    otherRead = true;
    lock.EndRead();
  });
  lock.EndRead();
  lock.EndWrite();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(otherRead.load());  // still held for writing once
  lock.EndWrite();
  EXPECT_TRUE(WaitUntil([&] { return otherRead.load(); }));
  reader.join();
}

TEST(MultiReadLockTest, ReadersShareTheLock) {
  TMultiReadExclusiveWriteSynchronizer lock;
  std::atomic<int> inside{0};
  std::atomic<bool> bothInside[2] = {false, false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      TReadLockGuard guard(lock);
      ++inside;
      bothInside[i] = WaitUntil([&] { return inside.load() == 2; });
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(bothInside[0].load());
  EXPECT_TRUE(bothInside[1].load());
}

TEST(MultiReadLockTest, NestedReadDoesNotWaitForAWaitingWriter) {
  TMultiReadExclusiveWriteSynchronizer lock;
  std::atomic<bool> wrote{false};
  lock.BeginRead();
  std::thread writer([&] {
    TWriteLockGuard guard(lock);
    wrote = true;
  });
  std::this_thread::sleep_for(20ms);  // let the writer queue up
  lock.BeginRead();                   // would deadlock if it queued behind the writer
  lock.EndRead();
  EXPECT_FALSE(wrote.load());
  lock.EndRead();
  EXPECT_TRUE(WaitUntil([&] { return wrote.load(); }));
  writer.join();
}

TEST(MultiReadLockTest, MisuseIsReportedNotDeadlocked) {
  TMultiReadExclusiveWriteSynchronizer lock;
  EXPECT_THROW(lock.EndRead(), EThread);
  EXPECT_THROW(lock.EndWrite(), EThread);
  lock.BeginRead();
  EXPECT_THROW(lock.BeginWrite(), EThread);  // a reader cannot upgrade
  lock.EndRead();
  EXPECT_TRUE(lock.BeginWrite());
  lock.EndWrite();
}

TEST(MultiReadLockTest, WritersExcludeEveryoneUnderLoad) {
  TMultiReadExclusiveWriteSynchronizer lock;
  int64_t counter = 0;  // guarded by the lock only: a broken lock is a data race (TSan)
  std::atomic<bool> torn{false};
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          TWriteLockGuard write(lock);
          const int64_t before = counter;
          counter = before + 1;
          TReadLockGuard readInsideWrite(lock);
          if (counter != before + 1) torn = true;
        } else {
          TReadLockGuard read(lock);
          const int64_t seen = counter;
          TReadLockGuard nested(lock);
          if (counter != seen) torn = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int64_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) expected += ((i + t) % 3 == 0) ? 1 : 0;
  }
  EXPECT_EQ(counter, expected);
  EXPECT_FALSE(torn.load());
}

}  // namespace
