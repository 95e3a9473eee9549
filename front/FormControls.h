#pragma once

// The controls of the download window that Qt does not have in the form the window needs:
// - TListView: a report-style list (rows of a caption and sub-item texts under column headers)
//   with grid lines, small icons from an image list, an image index and a data link per row, a
//   deletion event for every row it deletes, and events that ask its owner for a row's context
//   menu and tooltip. Its columns are resized by the user; a text too long for its cell is cut
//   as its column says (at the end by default; in the middle for a URL or a path, so that both
//   the host or folder and the file name stay readable).
// - TImageList: an ordered set of icons of one size, picked by index.
// - TSaveDialog: the settings and the result of a save-file dialog. Running it goes through the
//   window's dialog seam (TFormDialogs), so that tests can answer it.
//
// All of them live on the user-interface thread.

#include <QContextMenuEvent>
#include <QFileDialog>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QTreeWidget>
#include <QVector>

#include <cstdint>
#include <functional>

namespace quill {

class TFormDialogs;

class TImageList : public QObject {
  Q_OBJECT

 public:
  explicit TImageList(QObject* parent = nullptr, int32_t width = 16, int32_t height = 16);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t Count() const { return static_cast<int32_t>(icons_.size()); }
  // Adds an icon and returns its index.
  int32_t Add(const QIcon& icon);
  // The icon at `index`; an empty icon for an index out of range (a row without a picture).
  QIcon Icon(int32_t index) const;

 private:
  int32_t width_;
  int32_t height_;
  QVector<QIcon> icons_;
};

class TListView : public QTreeWidget {
  Q_OBJECT
  Q_PROPERTY(bool gridLines READ GridLines WRITE SetGridLines)
  // The widths of the columns in pixels, in order, separated by commas ("150,120,75"): the form's
  // description sets them before its columns exist, so they are kept and applied to each column
  // as it appears.
  Q_PROPERTY(QString columnWidths READ ColumnWidths WRITE SetColumnWidths)

 public:
  // Roles of a row's column 0 that carry the image index and the data link.
  static constexpr int kImageIndexRole = Qt::UserRole + 1;
  static constexpr int kDataRole = Qt::UserRole + 2;

  explicit TListView(QWidget* parent = nullptr);
  // Deletes the remaining rows, with the deletion event for each.
  ~TListView() override;

  bool GridLines() const { return gridLines_; }
  void SetGridLines(bool value);

  QString ColumnWidths() const;
  void SetColumnWidths(const QString& value);

  // How a text too long for a cell of `column` is cut (the list's textElideMode where none was
  // set).
  Qt::TextElideMode ColumnElideMode(int column) const;
  void SetColumnElideMode(int column, Qt::TextElideMode mode);

  // The images of the rows; not owned. Setting it also sets the icon size.
  TImageList* SmallImages() const { return smallImages_; }
  void SetSmallImages(TImageList* images);

  // A row's image index (-1: none) and its icon from SmallImages.
  static int32_t ImageIndex(const QTreeWidgetItem* item);
  void SetImageIndex(QTreeWidgetItem* item, int32_t index);

  // The data link of a row: a value the list keeps for its owner and never reads (invalid when
  // none was set).
  static QVariant Data(const QTreeWidgetItem* item);
  static void SetData(QTreeWidgetItem* item, const QVariant& data);

  // Appends a row (owned by the list from then on) and returns it.
  QTreeWidgetItem* AddItem();
  // Deletes every row, last first, firing OnDeletion for each just before it goes.
  void DeleteItems();
  // Deletes one row of the list, firing OnDeletion just before it goes.
  void DeleteItem(QTreeWidgetItem* item);

  // Called for each row the list deletes, with the list as Sender, while the row still exists.
  std::function<void(QObject* Sender, QTreeWidgetItem* Item)> OnDeletion;
  // Called when the user asks for a row's context menu, with the right mouse button (the row
  // under the pointer) or the menu key (the current row), with the screen position to show it at.
  // Not called where there is no row.
  std::function<void(QTreeWidgetItem* Item, const QPoint& AGlobalPos)> OnContextPopup;
  // Asked for the tooltip of the row under the pointer; an empty text shows none.
  std::function<QString(QTreeWidgetItem* Item)> OnRowHint;
  // Shows the tooltip OnRowHint gives for `item` at `globalPos`, as plain text (never markup: it
  // may hold what a server sent); hides any tooltip when there is none.
  void ShowRowHint(QTreeWidgetItem* item, const QPoint& globalPos);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void ApplyColumnWidths();

  bool gridLines_ = false;
  QVector<int> columnWidths_;
  QVector<Qt::TextElideMode> columnElideModes_;
  TImageList* smallImages_ = nullptr;
};

class TSaveDialog : public QObject {
  Q_OBJECT

 public:
  explicit TSaveDialog(QObject* parent = nullptr);

  // The file chosen by the last Execute that was not cancelled (and the starting choice).
  const QString& FileName() const { return fileName_; }
  void SetFileName(const QString& value) { fileName_ = value; }
  // Empty: every file is shown.
  const QString& Filter() const { return filter_; }
  void SetFilter(const QString& value) { filter_ = value; }
  // Empty: a name is taken as typed.
  const QString& DefaultExt() const { return defaultExt_; }
  void SetDefaultExt(const QString& value) { defaultExt_ = value; }
  // The defaults ask no question when an existing file is chosen.
  QFileDialog::Options Options() const { return options_; }
  void SetOptions(QFileDialog::Options value) { options_ = value; }

  // Runs the dialog through `dialogs` with `parent`; true when a file was chosen (FileName holds
  // it), false when the user cancelled (FileName unchanged).
  bool Execute(TFormDialogs& dialogs, QWidget* parent);

 private:
  QString fileName_;
  QString filter_;
  QString defaultExt_;
  QFileDialog::Options options_ = QFileDialog::DontConfirmOverwrite;
};

}  // namespace quill
