#pragma once

// TIdComponent: the networking component with status and work notifications.
//
// Status: ReportStatus formats the fixed text of a status (StatusText) and fires OnStatus.
//
// Work: reads and writes report their progress per mode (wmRead, wmWrite) in brackets:
//   StartWork(mode, max) ... AddWork(mode, n) ... FinishWork(mode)
// Only the outermost bracket of a mode announces itself (OnWorkBegin) and ends (OnWorkEnd); every
// AddWork inside a bracket, at any depth, adds to the running total of the outermost one and fires
// OnWork with it. Work outside a bracket is not counted. The two modes are independent. Callers
// pair every StartWork with exactly one FinishWork, also when the bracketed operation fails.
// Counts are 64-bit, in the events too, so a transfer above 2 GiB is reported truthfully.
//
// A component with a WorkOwner counts nothing itself: every work report goes to the owner, whose
// own operations run (so an owner with an owner forwards again) and whose events fire with the
// owner as sender. A connection is the work owner of its I/O handler.
//
// Every TIdComponent holds a usage reference on the shared socket stack for its whole life, so
// the socket layer stays up while any networking component exists.
//
// Events run synchronously on the thread that reports; exceptions they raise propagate into the
// operation that reported.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "Core/IdBaseComponent.h"
#include "System/IdExport.h"
#include "System/IdSys.h"

namespace quill {

enum TIdStatus : uint8_t {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted,
};

enum TWorkMode : uint8_t { wmRead = 0, wmWrite = 1 };

// The status's format text ("Resolving hostname %s.", "Connected.", "%s", ...). Fixed for the
// life of the process.
QUILL_EXPORT std::string_view StatusText(TIdStatus AStatus);

using TIdStatusEvent =
    std::function<void(TObject* ASender, TIdStatus AStatus, const std::string& AStatusText)>;
using TWorkBeginEvent =
    std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

namespace detail {

// Holds a usage reference on the shared socket stack. TIdComponent derives from it first, so the
// reference is taken before and dropped after the whole component, owned components included.
class QUILL_EXPORT TIdComponentStackUsage {
 protected:
  TIdComponentStackUsage();
  ~TIdComponentStackUsage();
  TIdComponentStackUsage(const TIdComponentStackUsage&) = delete;
  TIdComponentStackUsage& operator=(const TIdComponentStackUsage&) = delete;
};

}  // namespace detail

class QUILL_EXPORT TIdComponent : private detail::TIdComponentStackUsage, public TIdBaseComponent {
 public:
  TIdComponent();
  explicit TIdComponent(TComponent* AOwner);
  ~TIdComponent() override;

  std::string ClassName() const override { return "TIdComponent"; }

  // Fire OnStatus with the status's text formatted with fixed English settings. Without Args the
  // text is formatted with one empty argument; arguments the text has no place for are ignored
  // ("Connected." reported with the host stays "Connected."). Nothing is formatted when OnStatus
  // is empty.
  void ReportStatus(TIdStatus AStatus);
  void ReportStatus(TIdStatus AStatus, std::span<const TIdFormatArg> AArgs);
  template <class... TArgs>
    requires(sizeof...(TArgs) > 0)
  void ReportStatus(TIdStatus AStatus, const TArgs&... AArgs) {
    if (!OnStatus) return;
    const TIdFormatArg args[] = {TIdFormatArg(AArgs)...};
    ReportStatus(AStatus, std::span<const TIdFormatArg>(args));
  }

  // The work brackets; see the top of this file.
  virtual void StartWork(TWorkMode AWorkMode, int64_t ACountMax);
  virtual void AddWork(TWorkMode AWorkMode, int64_t ACount);
  virtual void FinishWork(TWorkMode AWorkMode);

  // Bytes counted so far in the current (or last) outermost bracket of the mode.
  int64_t WorkCount(TWorkMode AWorkMode) const { return work_[AWorkMode].WorkCount; }
  // The total announced by the outermost bracket; 0 when none was announced.
  int64_t WorkCountMax(TWorkMode AWorkMode) const { return work_[AWorkMode].WorkCountMax; }
  // Nesting depth of the mode's brackets.
  int32_t WorkLevel(TWorkMode AWorkMode) const { return work_[AWorkMode].WorkLevel; }

  // The component every work report goes to instead; not owned. Cleared when that component is
  // destroyed.
  TIdComponent* WorkOwner() const { return workOwner_; }
  void SetWorkOwner(TIdComponent* AValue);

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  struct TWorkInfo {
    int64_t WorkCount = 0;
    int64_t WorkCountMax = 0;
    int32_t WorkLevel = 0;
  };

  void Initialize();

  std::array<TWorkInfo, 2> work_{};
  TIdComponent* workOwner_ = nullptr;
};

}  // namespace quill
