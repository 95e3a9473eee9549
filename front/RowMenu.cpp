/*
 * Builds a row's context menu from one table and maps a chosen action back to its command.
 * BuildRowMenu stores the command's number in its action and enables it by RowCommandApplies;
 * RowCommandOf reads that number back. The form asks RowCommandApplies again before it runs a
 * command, as the row may change while the menu is open.
 */
#include "front/RowMenu.h"

#include <QAction>

#include <array>
#include <utility>

namespace quill {

namespace {

struct TCommandText {
  TRowCommand command;
  const char* text;
};

// Table order is menu order. A command left out here gets no action, and RowCommandOf can't return
// it.
constexpr std::array<TCommandText, 6> kCommands{{
    {TRowCommand::rcCancel, "Cancel"},
    {TRowCommand::rcRetry, "Retry"},
    {TRowCommand::rcOpenFile, "Open file"},
    {TRowCommand::rcOpenFolder, "Open folder"},
    {TRowCommand::rcCopyUrl, "Copy URL"},
    {TRowCommand::rcRemove, "Remove from list"},
}};

}  // namespace

bool RowCommandApplies(TRowCommand command, const TRowState& state) {
  switch (command) {
    case TRowCommand::rcCancel:
      return state.hasJob && state.running;
    case TRowCommand::rcRetry:
      return state.hasJob && !state.running && state.failed;
    case TRowCommand::rcOpenFile:
    case TRowCommand::rcOpenFolder:
      return !state.running && state.finished;
    case TRowCommand::rcCopyUrl:
      return state.hasJob;
    case TRowCommand::rcRemove:
      return !state.running;
  }
  return false;
}

std::unique_ptr<QMenu> BuildRowMenu(const TRowState& state, QWidget* parent) {
  auto menu = std::make_unique<QMenu>(parent);
  for (const TCommandText& entry : kCommands) {
    QAction* action = menu->addAction(QString::fromLatin1(entry.text));  // owned by the menu
    action->setData(static_cast<int>(entry.command));
    action->setEnabled(RowCommandApplies(entry.command, state));
    // The last command changes the list itself; a line keeps it apart from the others.
    if (entry.command == TRowCommand::rcCopyUrl) menu->addSeparator();
  }
  return menu;
}

std::optional<TRowCommand> RowCommandOf(const QAction* action) {
  // A dismissed menu yields a null action. Without the isValid test, an action with no data would
  // read as 0, which is rcCancel.
  if (action == nullptr || !action->data().isValid()) return std::nullopt;
  const int value = action->data().toInt();
  for (const TCommandText& entry : kCommands) {
    if (static_cast<int>(entry.command) == value) return entry.command;
  }
  return std::nullopt;
}

}  // namespace quill
