#pragma once

// The context menu of a download row: its commands, in their order, each enabled only where it
// applies to the row's state. Cancel stands first, so that on a running row (where it is the
// command one wants) the menu key and Enter reach it at once.
//
// User-interface thread only.

#include <QMenu>

#include <memory>
#include <optional>

class QAction;
class QWidget;

namespace quill {

enum class TRowCommand { rcCancel, rcRetry, rcOpenFile, rcOpenFolder, rcCopyUrl, rcRemove };

// What a row is doing, as far as its commands care.
struct TRowState {
  bool hasJob = false;    // a download job is linked to the row (Retry needs its URL and file)
  bool running = false;   // its worker has not ended
  bool finished = false;  // it completed (the finished icon)
  bool failed = false;    // it failed or was cancelled (the failed icon)
};

// Whether `command` applies to a row in `state`: Cancel to a running row; Retry to a failed or
// cancelled one; Open file and Open folder to a finished one; Copy URL to any row with a job; Remove
// from list to any row that is not running.
bool RowCommandApplies(TRowCommand command, const TRowState& state);

// The menu, owned by the caller, with one action per command ("Cancel", "Retry", "Open file",
// "Open folder", "Copy URL", "Remove from list").
std::unique_ptr<QMenu> BuildRowMenu(const TRowState& state, QWidget* parent);

// The command an action of that menu stands for; none for any other action.
std::optional<TRowCommand> RowCommandOf(const QAction* action);

}  // namespace quill
