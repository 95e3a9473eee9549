/*
 * Fills in a report-style list on top of QTreeWidget, along with an icon list and the result
 * handling of a save dialog. A row's image index and data link sit in item data of its column 0,
 * so they live and die with the row. Wanted column widths are kept apart from the header and put
 * back whenever its number of sections changes. A delegate asks the list for its grid and cutting
 * settings at each paint, so their setters only store the value and repaint the viewport. Both
 * ways of deleting rows call OnDeletion before the row is taken out.
 */
#include "front/FormControls.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>
#include <memory>

#include "front/FormDialogs.h"

namespace quill {

namespace {

// Draws the cells as usual, then the right and bottom edge of each cell in the grid colour, which
// joins up into the grid of a report list.
class TGridLineDelegate : public QStyledItemDelegate {
 public:
  explicit TGridLineDelegate(TListView* list) : QStyledItemDelegate(list), list_(list) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    if (!list_->GridLines()) return;
    painter->save();
    painter->setPen(option.palette.color(QPalette::Mid));
    const QRect r = option.rect;
    painter->drawLine(r.topRight(), r.bottomRight());
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->restore();
  }

 protected:
  // The base paint calls this to prepare each cell, so the mode set here, after the base has
  // filled the option, replaces the view-wide one.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = list_->ColumnElideMode(index.column());
  }

 private:
  TListView* list_;  // the owner of this delegate
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TImageList

TImageList::TImageList(QObject* parent, int32_t width, int32_t height)
    : QObject(parent), width_(width), height_(height) {}

int32_t TImageList::Add(const QIcon& icon) {
  icons_.push_back(icon);
  return Count() - 1;
}

QIcon TImageList::Icon(int32_t index) const {
  if (index < 0 || index >= Count()) return QIcon();
  return icons_[index];
}

// ---------------------------------------------------------------------------------------------
// TListView

TListView::TListView(QWidget* parent) : QTreeWidget(parent) {
  // A report list: flat rows, whole-row selection, no expansion marks.
  setRootIsDecorated(false);
  setItemsExpandable(false);
  // The view measures one row and uses its height for the others, so all rows must be equally
  // high.
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  header()->setStretchLastSection(false);
  header()->setSectionsMovable(false);
  // The form's widths are where the columns start; the user drags them wider or narrower.
  header()->setSectionResizeMode(QHeaderView::Interactive);
  // A text too long for its cell is cut at its end, unless its column says otherwise.
  setTextElideMode(Qt::ElideRight);
  setItemDelegate(new TGridLineDelegate(this));  // owned by the list (Qt parent)
  connect(header(), &QHeaderView::sectionCountChanged, this, [this] { ApplyColumnWidths(); });
}

// The rows go here, while OnDeletion still exists; the base destructor would delete them without
// the event.
TListView::~TListView() { DeleteItems(); }

void TListView::SetGridLines(bool value) {
  if (gridLines_ == value) return;
  gridLines_ = value;
  viewport()->update();
}

QString TListView::ColumnWidths() const {
  QStringList parts;
  for (int width : columnWidths_) parts.push_back(QString::number(width));
  return parts.join(QLatin1Char(','));
}

// Empty parts are skipped, and a part that is no number or is negative becomes the default width.
// "150,,x" gives two entries: 150 and the default, the latter for column 1.
void TListView::SetColumnWidths(const QString& value) {
  columnWidths_.clear();
  for (const QString& part : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    bool ok = false;
    const int width = part.trimmed().toInt(&ok);
    columnWidths_.push_back(ok && width >= 0 ? width : header()->defaultSectionSize());
  }
  ApplyColumnWidths();
}

// Handles more widths than columns and the reverse: with three widths and two columns, the third
// waits until a column appears.
void TListView::ApplyColumnWidths() {
  const int count = std::min<int>(header()->count(), static_cast<int>(columnWidths_.size()));
  for (int i = 0; i < count; ++i) header()->resizeSection(i, columnWidths_[i]);
}

void TListView::SetSmallImages(TImageList* images) {
  smallImages_ = images;
  if (images != nullptr) setIconSize(QSize(images->Width(), images->Height()));
  // Each item holds its own icon, so the rows must be given theirs again from the stored indexes;
  // a null list clears the icons but keeps the indexes.
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    SetImageIndex(item, ImageIndex(item));
  }
}

int32_t TListView::ImageIndex(const QTreeWidgetItem* item) {
  const QVariant value = item->data(0, kImageIndexRole);
  // An unset value must be told apart here, because toInt would turn it into 0, the first icon.
  return value.isValid() ? value.toInt() : -1;
}

void TListView::SetImageIndex(QTreeWidgetItem* item, int32_t index) {
  item->setData(0, kImageIndexRole, index);
  item->setIcon(0, smallImages_ != nullptr ? smallImages_->Icon(index) : QIcon());
}

QVariant TListView::Data(const QTreeWidgetItem* item) { return item->data(0, kDataRole); }

void TListView::SetData(QTreeWidgetItem* item, const QVariant& data) {
  item->setData(0, kDataRole, data);
}

QTreeWidgetItem* TListView::AddItem() {
  auto item = std::make_unique<QTreeWidgetItem>();
  QTreeWidgetItem* row = item.get();
  addTopLevelItem(item.release());  // the list owns its rows
  return row;
}

void TListView::DeleteItems() {
  while (topLevelItemCount() > 0) {
    // The index is taken before the callback and used after it, so OnDeletion must not add or
    // remove rows.
    const int last = topLevelItemCount() - 1;
    if (OnDeletion) OnDeletion(this, topLevelItem(last));
    std::unique_ptr<QTreeWidgetItem> row(takeTopLevelItem(last));
  }
}

Qt::TextElideMode TListView::ColumnElideMode(int column) const {
  return column >= 0 && column < columnElideModes_.size() ? columnElideModes_[column]
                                                          : textElideMode();
}

// Columns before this one get the list's present mode as their own. Setting column 2 first stores
// three entries, and columns 0 and 1 no longer follow a later setTextElideMode.
void TListView::SetColumnElideMode(int column, Qt::TextElideMode mode) {
  if (column < 0) return;
  while (columnElideModes_.size() <= column) columnElideModes_.push_back(textElideMode());
  columnElideModes_[column] = mode;
  viewport()->update();
}

void TListView::DeleteItem(QTreeWidgetItem* item) {
  const int index = indexOfTopLevelItem(item);
  // A null item or one that is not a top-level row of this list is ignored, without an event.
  if (index < 0) return;
  if (OnDeletion) OnDeletion(this, item);
  std::unique_ptr<QTreeWidgetItem> row(takeTopLevelItem(index));
}

void TListView::contextMenuEvent(QContextMenuEvent* event) {
  QTreeWidgetItem* item = nullptr;
  QPoint where;
  if (event->reason() == QContextMenuEvent::Keyboard) {
    item = currentItem();
    if (item != nullptr) {
      // The current row may be scrolled out of view, and its rectangle must be read after it has
      // been brought back.
      scrollToItem(item);
      where = viewport()->mapToGlobal(visualItemRect(item).center());
    }
  } else {
    item = itemAt(viewport()->mapFromGlobal(event->globalPos()));
    where = event->globalPos();
  }
  if (item == nullptr || !OnContextPopup) {
    QTreeWidget::contextMenuEvent(event);
    return;
  }
  // Makes the clicked row current first, so a handler that works on the current row acts on the
  // one the menu is for.
  setCurrentItem(item);
  OnContextPopup(item, where);
  event->accept();
}

void TListView::ShowRowHint(QTreeWidgetItem* item, const QPoint& globalPos) {
  const QString hint = item != nullptr && OnRowHint ? OnRowHint(item) : QString();
  if (hint.isEmpty()) {
    QToolTip::hideText();
    return;
  }
  // Escaping makes any tags in the hint show as typed, and the pre style keeps its line breaks and
  // stops wrapping.
  const QString plain =
      QStringLiteral("<p style='white-space:pre'>") + hint.toHtmlEscaped() + QStringLiteral("</p>");
  QToolTip::showText(globalPos, plain, viewport(), visualItemRect(item));
}

bool TListView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip && OnRowHint) {
    auto* help = static_cast<QHelpEvent*>(event);
    ShowRowHint(itemAt(help->pos()), help->globalPos());
    // Handled even when the hint is empty, so the base class does not show a tooltip of its own.
    return true;
  }
  return QTreeWidget::viewportEvent(event);
}

// ---------------------------------------------------------------------------------------------
// TSaveDialog

TSaveDialog::TSaveDialog(QObject* parent) : QObject(parent) {}

bool TSaveDialog::Execute(TFormDialogs& dialogs, QWidget* parent) {
  QString chosen;
  // The dialog writes into a local, so a cancelled run leaves the earlier file name in place.
  if (!dialogs.ExecuteSave(parent, *this, chosen) || chosen.isEmpty()) return false;
  fileName_ = chosen;
  return true;
}

}  // namespace quill
