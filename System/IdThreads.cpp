/*
 * Runs a derived class's Execute on a std::thread, and implements a re-entrant lock for many
 * readers or one writer. Start creates the thread; its Run calls Execute, then OnTerminate, and
 * finally either marks the object finished or deletes it, while WaitFor and the destructor join
 * under joinMutex_. The lock keeps its state under one mutex, and blocked callers sleep on one
 * condition variable, rechecking their condition at each wake-up.
 */
#include "System/IdThreads.h"

#include <system_error>

namespace quill {

// ---------------------------------------------------------------------------------------------
// TThread

TThread::TThread() = default;

TThread::~TThread() {
  std::lock_guard<std::mutex> join(joinMutex_);
  // Nothing to join when the thread was never started, was joined by WaitFor, or was detached by
  // Run before deleting itself.
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own body (Execute or OnTerminate deleted it): joining would wait for
    // ourselves.
    thread_.detach();
    return;
  }
  Terminate();
  thread_.join();
}

void TThread::Start() {
  std::lock_guard<std::mutex> lock(startMutex_);
  // Checked under startMutex_, so of two concurrent calls only one can create a thread.
  if (started_.load()) throw EThread("Cannot start a thread that was started before");
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    throw EThread(std::string("Cannot create a thread: ") + error.what());
  }
  // Set before the unlock: Run waits for startMutex_, so Execute already sees its ThreadID and
  // Suspended() as false.
  threadId_ = thread_.get_id();
  started_.store(true);
  // Past the unlock a self-freeing thread may already be gone: nothing here touches it again.
}

int32_t TThread::WaitFor() {
  if (freeOnTerminate_.load()) throw EThread("Cannot wait for a thread that frees itself");
  if (!started_.load()) throw EThread("Cannot wait for a thread that was never started");
  std::lock_guard<std::mutex> join(joinMutex_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw EThread("A thread cannot wait for itself");
    }
    thread_.join();
  }
  return ReturnValue();
}

std::thread::id TThread::ThreadID() const {
  std::lock_guard<std::mutex> lock(startMutex_);
  return threadId_;
}

void TThread::Keep(std::exception_ptr error) {
  try {
    // Stored before the message is built, so a failed string allocation cannot lose it.
    fatalException_ = error;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fatalMessage_ = e.what();
    } catch (...) {
      fatalMessage_ = "Unknown exception";
    }
  } catch (...) {
    // Out of memory while keeping the message: the exception itself is kept.
  }
}

// The gate is released before Execute begins; holding it longer would deadlock a body that calls
// ThreadID, which locks the same mutex.
void TThread::Run() {
  { std::lock_guard<std::mutex> gate(startMutex_); }
  try {
    Execute();
  } catch (...) {
    Keep(std::current_exception());
  }
  try {
    if (OnTerminate) OnTerminate(this);
  } catch (...) {
    // The first failure wins: an exception from OnTerminate does not replace one from Execute.
    if (!fatalException_) Keep(std::current_exception());
  }
  if (freeOnTerminate_.load()) {
    // Nobody else holds this object any more: it is ours to release.
    thread_.detach();
    finished_.store(true);
    delete this;
    return;
  }
  finished_.store(true);
}

// ---------------------------------------------------------------------------------------------
// TMultiReadExclusiveWriteSynchronizer

TMultiReadExclusiveWriteSynchronizer::~TMultiReadExclusiveWriteSynchronizer() = default;

void TMultiReadExclusiveWriteSynchronizer::BeginRead() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  // The writer's own reads are counted apart from readers_, since waiting here for writeDepth_ to
  // reach 0 would be waiting for itself.
  if (writeDepth_ > 0 && writer_ == self) {
    ++writerReads_;
    return;
  }
  auto it = readers_.find(self);
  if (it != readers_.end()) {
    // A nested read must not wait for a waiting writer: that writer waits for this reader.
    ++it->second;
    return;
  }
  changed_.wait(lock, [this] { return writeDepth_ == 0 && waitingWriters_ == 0; });
  readers_.emplace(self, 1);
}

void TMultiReadExclusiveWriteSynchronizer::EndRead() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  if (writeDepth_ > 0 && writer_ == self) {
    if (writerReads_ == 0) throw EThread("The lock is not held for reading by this thread");
    --writerReads_;
    return;
  }
  auto it = readers_.find(self);
  if (it == readers_.end()) throw EThread("The lock is not held for reading by this thread");
  if (--it->second == 0) {
    readers_.erase(it);
    // Writers need readers_ empty, so only the last reader's exit can let one proceed.
    if (readers_.empty()) changed_.notify_all();
  }
}

bool TMultiReadExclusiveWriteSynchronizer::BeginWrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  if (writeDepth_ > 0 && writer_ == self) {
    ++writeDepth_;
    return true;
  }
  if (readers_.count(self) != 0) {
    throw EThread("A thread that holds the lock for reading cannot take it for writing");
  }
  // Counted before the wait, which holds back new readers while the present ones drain.
  ++waitingWriters_;
  changed_.wait(lock, [this] { return writeDepth_ == 0 && readers_.empty(); });
  --waitingWriters_;
  writer_ = self;
  writeDepth_ = 1;
  return true;
}

void TMultiReadExclusiveWriteSynchronizer::EndWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  if (writeDepth_ == 0 || writer_ != self) {
    throw EThread("The lock is not held for writing by this thread");
  }
  if (--writeDepth_ > 0) return;
  writer_ = std::thread::id();
  if (writerReads_ > 0) {
    // The writer still reads: it stays a reader until its last EndRead.
    readers_.emplace(self, writerReads_);
    writerReads_ = 0;
  }
  changed_.notify_all();
}

}  // namespace quill
