#include "Core/IdComponent.h"

#include "System/IdStack.h"

namespace quill {

namespace {

constexpr std::array<std::string_view, 9> kStatusTexts = {
    "Resolving hostname %s.",  // hsResolving
    "Connecting to %s.",       // hsConnecting
    "Connected.",              // hsConnected
    "Disconnecting.",          // hsDisconnecting
    "Disconnected.",           // hsDisconnected
    "%s",                      // hsStatusText
    "%s",                      // ftpTransfer
    "%s",                      // ftpReady
    "%s",                      // ftpAborted
};

}  // namespace

std::string_view StatusText(TIdStatus AStatus) {
  return AStatus < kStatusTexts.size() ? kStatusTexts[AStatus] : std::string_view();
}

namespace detail {

TIdComponentStackUsage::TIdComponentStackUsage() {
  try {
    AcquireStack();
  } catch (...) {
    // A failed creation of the stack leaves the usage counted; no destructor runs for a
    // constructor that throws, so the count is given back here.
    ReleaseStack();
    throw;
  }
}

TIdComponentStackUsage::~TIdComponentStackUsage() { ReleaseStack(); }

}  // namespace detail

TIdComponent::TIdComponent() { Initialize(); }

TIdComponent::TIdComponent(TComponent* AOwner) : TIdBaseComponent(AOwner) { Initialize(); }

TIdComponent::~TIdComponent() = default;

void TIdComponent::Initialize() {
  // The work state starts at 0 for both modes; the stack reference is held by the first base.
}

void TIdComponent::ReportStatus(TIdStatus AStatus) {
  if (!OnStatus) return;
  const TIdFormatArg empty[] = {TIdFormatArg("")};
  ReportStatus(AStatus, std::span<const TIdFormatArg>(empty));
}

void TIdComponent::ReportStatus(TIdStatus AStatus, std::span<const TIdFormatArg> AArgs) {
  if (!OnStatus) return;
  const std::string text = FormatEnglishArgs(StatusText(AStatus), AArgs, TIdUnusedFormatArgs::Ignore);
  OnStatus(this, AStatus, text);
}

void TIdComponent::StartWork(TWorkMode AWorkMode, int64_t ACountMax) {
  if (workOwner_ != nullptr) {
    workOwner_->StartWork(AWorkMode, ACountMax);
    return;
  }
  TWorkInfo& work = work_[AWorkMode];
  ++work.WorkLevel;
  if (work.WorkLevel == 1) {
    work.WorkCountMax = ACountMax;
    work.WorkCount = 0;
    if (OnWorkBegin) {
      try {
        OnWorkBegin(this, AWorkMode, ACountMax);
      } catch (...) {
        // The bracket did not open: the caller's StartWork failed, so no FinishWork may follow.
        --work.WorkLevel;
        throw;
      }
    }
  }
}

void TIdComponent::AddWork(TWorkMode AWorkMode, int64_t ACount) {
  if (workOwner_ != nullptr) {
    workOwner_->AddWork(AWorkMode, ACount);
    return;
  }
  TWorkInfo& work = work_[AWorkMode];
  if (work.WorkLevel < 1) return;
  work.WorkCount += ACount;
  if (OnWork) OnWork(this, AWorkMode, work.WorkCount);
}

void TIdComponent::FinishWork(TWorkMode AWorkMode) {
  if (workOwner_ != nullptr) {
    workOwner_->FinishWork(AWorkMode);
    return;
  }
  TWorkInfo& work = work_[AWorkMode];
  // A FinishWork without its StartWork is ignored: a level below 0 would silence every later
  // bracket of the mode.
  if (work.WorkLevel < 1) return;
  // The bracket closes also when OnWorkEnd raises, or the mode would stay open for good.
  struct Close {
    int32_t& level;
    ~Close() { --level; }
  } close{work.WorkLevel};
  if (work.WorkLevel == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
}

void TIdComponent::SetWorkOwner(TIdComponent* AValue) {
  // The notice asked of an earlier owner is left in place: notices are mutual and shared with any
  // other link between the two components (a connection also watches its handler), so withdrawing
  // it could cut that link. A late notice from the earlier owner no longer matches workOwner_.
  workOwner_ = AValue;
  if (workOwner_ != nullptr) workOwner_->FreeNotification(this);
}

void TIdComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdBaseComponent::Notification(AComponent, AOperation);
  if (AOperation == opRemove && AComponent == workOwner_) workOwner_ = nullptr;
}

}  // namespace quill
