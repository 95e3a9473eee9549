#include "Core/IdAntiFreezeBase.h"

#include <atomic>

#include "System/IdException.h"
#include "System/IdGlobal.h"
#include "System/IdSocketHandle.h"

namespace quill {

namespace {

constexpr std::string_view kOnlyOneAntiFreeze = "Only one TIdAntiFreeze can exist per application.";

// Written on creation and destruction of an anti-freeze (normally on the main thread), read by
// waits on every thread.
std::atomic<TIdAntiFreezeBase*> gCurrentAntiFreeze{nullptr};

// The socket handle's readiness wait lies below this layer; it reaches the anti-freeze through
// this table, registered when the first anti-freeze takes its place.
int32_t CurrentIdleTimeOut() {
  TIdAntiFreezeBase* current = CurrentAntiFreeze();
  return current != nullptr ? current->IdleTimeOut() : 250;
}

const TIdAntiFreezeHooks kAntiFreezeHooks{
    &TIdAntiFreezeBase::AntiFreezeInUse,
    &CurrentIdleTimeOut,
    &TIdAntiFreezeBase::RunAntiFreeze,
};

}  // namespace

TIdAntiFreezeBase* CurrentAntiFreeze() { return gCurrentAntiFreeze.load(std::memory_order_acquire); }

TIdAntiFreezeBase::TIdAntiFreezeBase() { Initialize(); }

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner) : TIdBaseComponent(AOwner) { Initialize(); }

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
  // Only the current anti-freeze gives up the place; one that never took it leaves it alone.
  TIdAntiFreezeBase* self = this;
  gCurrentAntiFreeze.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void TIdAntiFreezeBase::Initialize() {
  if (!InDesignMode()) {
    TIdAntiFreezeBase* none = nullptr;
    if (!gCurrentAntiFreeze.compare_exchange_strong(none, this, std::memory_order_acq_rel)) {
      EIdException::RaiseWith(std::string(kOnlyOneAntiFreeze));
    }
    SetAntiFreezeHooks(&kAntiFreezeHooks);
  }
  active_ = true;
  applicationHasPriority_ = true;
  idleTimeOut_ = 250;
  onlyWhenIdle_ = true;
}

bool TIdAntiFreezeBase::AntiFreezeInUse() {
  // The main-thread test comes before anything is read through the pointer: other threads never
  // touch the anti-freeze itself.
  TIdAntiFreezeBase* current = CurrentAntiFreeze();
  return current != nullptr && IsMainThread() && current->Active();
}

void TIdAntiFreezeBase::RunAntiFreeze(bool Idle, bool Override) {
  if (!AntiFreezeInUse()) return;
  TIdAntiFreezeBase* current = CurrentAntiFreeze();
  if (Idle || Override || !current->OnlyWhenIdle()) current->ProcessPendingWork();
}

}  // namespace quill
