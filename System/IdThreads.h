#pragma once

// Threads and the multi-reader, single-writer lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "System/IdExport.h"
#include "System/IdRuntime.h"

namespace quill {

// A thread that runs the virtual Execute of a derived class.
//
// Creation: a thread object is always constructed suspended, because a base constructor cannot
// start Execute before the derived object exists. "Created running" is spelt Start() right after
// construction (or TThread::CreateStarted<T>(args...)).
//
// Ownership:
// - By default the creator owns the object (a std::unique_ptr or a member). Its destructor asks a
//   running thread to stop (Terminate) and joins it. That last resort runs after the derived
//   parts are destroyed, so a derived class must stop the thread in its own destructor
//   (Terminate(); if started, WaitFor();) whenever its Execute uses the derived class's members
//   or may not have begun yet: Execute is called on the new thread, and a derived part that is
//   already gone cannot run.
// - With FreeOnTerminate set (before Start), the thread owns itself once started and deletes
//   itself after Execute and OnTerminate have run; from Start on the creator never touches it
//   again. Hold it in a unique_ptr while suspended and start it with `p.release()->Start()`.
//
// An exception leaving Execute is caught and kept (FatalException), never ending the process.
class QUILL_EXPORT TThread {
 public:
  TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Constructs a T and starts it; for threads the caller keeps (not FreeOnTerminate).
  template <class T, class... A>
  static std::unique_ptr<T> CreateStarted(A&&... args) {
    auto thread = std::make_unique<T>(std::forward<A>(args)...);
    thread->Start();
    return thread;
  }

  // Starts a suspended thread. EThread when it was started before, or when the system cannot
  // create a thread (the object is then still suspended and owned by its creator).
  void Start();
  void Resume() { Start(); }

  // Sets the stop request that Execute polls through Terminated(). Safe from any thread.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }

  // Waits until the thread has ended and returns ReturnValue(). Returns at once when it has been
  // joined before. EThread for a thread that was never started (waiting would never end), for a
  // FreeOnTerminate thread, and when called on the thread itself.
  int32_t WaitFor();

  bool Suspended() const { return !started_.load(); }
  // True once Execute and OnTerminate have returned.
  bool Finished() const { return finished_.load(); }
  bool FreeOnTerminate() const { return freeOnTerminate_.load(); }
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }

  // The system thread's identity; a default id before Start.
  std::thread::id ThreadID() const;

  // What left Execute (or OnTerminate), if anything; read them after WaitFor.
  std::exception_ptr FatalException() const { return fatalException_; }
  // what() of the kept exception; "Unknown exception" for a non-standard one; empty for none.
  const std::string& FatalExceptionMessage() const { return fatalMessage_; }
  int32_t ReturnValue() const { return returnValue_.load(); }

  // Runs on the thread after Execute, before the object frees itself.
  std::function<void(TThread*)> OnTerminate;

 protected:
  // The thread's body.
  virtual void Execute() = 0;
  void SetReturnValue(int32_t value) { returnValue_.store(value); }

 private:
  void Run();
  void Keep(std::exception_ptr error);

  std::thread thread_;
  // Held by Start while thread_ is set up; the new thread passes through it before Execute, so
  // it never sees a half-assigned thread_ (which a self-freeing thread detaches at its end).
  mutable std::mutex startMutex_;
  // Held while joining, so that concurrent waiters all wait for the end.
  std::mutex joinMutex_;
  std::thread::id threadId_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<int32_t> returnValue_{0};
  std::exception_ptr fatalException_;
  std::string fatalMessage_;
};

// A lock that many threads may hold for reading at once, or one thread for writing.
//
// - Readers may nest (a thread holding it for reading may take it for reading again, even while a
//   writer waits).
// - The writer may take it again for writing and for reading; each Begin needs its End.
// - Waiting writers are preferred over new readers, so writers are not starved.
// - A thread holding it only for reading may not ask to write (two such threads would wait for
//   each other forever): that throws EThread. Ending what was not begun throws EThread.
class QUILL_EXPORT TMultiReadExclusiveWriteSynchronizer {
 public:
  TMultiReadExclusiveWriteSynchronizer() = default;
  TMultiReadExclusiveWriteSynchronizer(const TMultiReadExclusiveWriteSynchronizer&) = delete;
  TMultiReadExclusiveWriteSynchronizer& operator=(const TMultiReadExclusiveWriteSynchronizer&) =
      delete;
  ~TMultiReadExclusiveWriteSynchronizer();

  void BeginRead();
  void EndRead();
  // Always returns true: nobody else can have written between the call and the grant in a way
  // that the caller could have seen (there is no upgrade from reading).
  bool BeginWrite();
  void EndWrite();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id writer_;                            // the writing thread, or default
  int32_t writeDepth_ = 0;                            // nested BeginWrite of the writer
  int32_t writerReads_ = 0;                           // BeginRead of the writer while writing
  int32_t waitingWriters_ = 0;
  std::unordered_map<std::thread::id, int32_t> readers_;  // reading threads and their depth
};

// Holds a lock for reading / writing for one scope.
class QUILL_EXPORT TReadLockGuard {
 public:
  explicit TReadLockGuard(TMultiReadExclusiveWriteSynchronizer& lock) : lock_(lock) { lock_.BeginRead(); }
  ~TReadLockGuard() { lock_.EndRead(); }
  TReadLockGuard(const TReadLockGuard&) = delete;
  TReadLockGuard& operator=(const TReadLockGuard&) = delete;

 private:
  TMultiReadExclusiveWriteSynchronizer& lock_;
};

class QUILL_EXPORT TWriteLockGuard {
 public:
  explicit TWriteLockGuard(TMultiReadExclusiveWriteSynchronizer& lock) : lock_(lock) { lock_.BeginWrite(); }
  ~TWriteLockGuard() { lock_.EndWrite(); }
  TWriteLockGuard(const TWriteLockGuard&) = delete;
  TWriteLockGuard& operator=(const TWriteLockGuard&) = delete;

 private:
  TMultiReadExclusiveWriteSynchronizer& lock_;
};

}  // namespace quill
