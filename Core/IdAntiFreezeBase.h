#pragma once

// TIdAntiFreezeBase: the hook through which long waits on the main thread let a user interface
// handle its pending work.
//
// At most one anti-freeze exists per process (CurrentAntiFreeze). The waits of the connection
// layer and of the socket handle consult it: while it is in use (it exists, it is Active, and the
// waiting thread is the main thread) they cut their waits into slices of IdleTimeOut ms and call
// RunAntiFreeze between them. The library ships no implementation of ProcessPendingWork; a
// program that wants one derives from this class.

#include <cstdint>
#include <string>

#include "Core/IdBaseComponent.h"
#include "System/IdExport.h"

namespace quill {

class QUILL_EXPORT TIdAntiFreezeBase : public TIdBaseComponent {
 public:
  // Throws EIdException("Only one TIdAntiFreeze can exist per application.") when an anti-freeze
  // exists already; that one stays current.
  TIdAntiFreezeBase();
  explicit TIdAntiFreezeBase(TComponent* AOwner);
  ~TIdAntiFreezeBase() override;

  std::string ClassName() const override { return "TIdAntiFreezeBase"; }

  // The hook is used only while Active.
  bool Active() const { return active_; }
  void SetActive(bool AValue) { active_ = AValue; }
  // Kept for implementations; nothing in the library reads it.
  bool ApplicationHasPriority() const { return applicationHasPriority_; }
  void SetApplicationHasPriority(bool AValue) { applicationHasPriority_ = AValue; }
  // Slice length (ms) of the waits while the hook is in use.
  int32_t IdleTimeOut() const { return idleTimeOut_; }
  void SetIdleTimeOut(int32_t AValue) { idleTimeOut_ = AValue; }
  // Process only when the wait is idle (see RunAntiFreeze).
  bool OnlyWhenIdle() const { return onlyWhenIdle_; }
  void SetOnlyWhenIdle(bool AValue) { onlyWhenIdle_ = AValue; }

  // Lets the user interface handle its pending messages. Runs on the main thread only.
  virtual void ProcessPendingWork() = 0;

  // True when an anti-freeze exists, the calling thread is the main thread and the anti-freeze is
  // Active. False on every other thread.
  static bool AntiFreezeInUse();
  // Calls ProcessPendingWork of the current anti-freeze when it is in use and the wait was idle,
  // or Override is set, or the anti-freeze does not wait for idle moments (OnlyWhenIdle false).
  static void RunAntiFreeze(bool Idle, bool Override = false);

 private:
  void Initialize();

  bool active_ = true;
  bool applicationHasPriority_ = true;
  int32_t idleTimeOut_ = 250;
  bool onlyWhenIdle_ = true;
};

// The one anti-freeze of the process, or nullptr. May be read from any thread; only the main
// thread may use what it points to.
QUILL_EXPORT TIdAntiFreezeBase* CurrentAntiFreeze();

}  // namespace quill
