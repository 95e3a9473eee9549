#pragma once

// TFormDialogs: the seam through which the download window shows its message boxes and runs its
// save dialog. The window holds one; TQtFormDialogs, the default, shows real Qt dialogs, and tests
// put in their own to answer the boxes and the dialog without a person (and without sleeping).
//
// Every call is made on the user-interface thread and returns when the box or dialog has been
// closed. Texts are shown as plain text, never as markup: a box may show what a server sent.
// Line breaks may be CR LF, LF or CR.

#include <QString>
#include <QUrl>

class QWidget;

namespace quill {

class TSaveDialog;

class TFormDialogs {
 public:
  TFormDialogs() = default;
  TFormDialogs(const TFormDialogs&) = delete;
  TFormDialogs& operator=(const TFormDialogs&) = delete;
  virtual ~TFormDialogs();

  // A warning box with an OK button.
  virtual void ShowWarning(QWidget* parent, const QString& text) = 0;
  // An information box with Yes and No buttons: true only for Yes (No and closing the box are
  // false).
  virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;
  // An information box with an OK button.
  virtual void ShowInformation(QWidget* parent, const QString& text) = 0;
  // A plain box: no icon, an OK button.
  virtual void ShowPlain(QWidget* parent, const QString& text) = 0;
  // Runs a save-file dialog with the settings of `dialog` (its FileName is the starting choice).
  // True with `fileName` set when a file was chosen, false when cancelled.
  virtual bool ExecuteSave(QWidget* parent, const TSaveDialog& dialog, QString& fileName) = 0;
  // Hands a local file or folder to the desktop's handler for it (the Open file and Open folder
  // commands of a row): false when the desktop has none or it failed to start.
  virtual bool OpenExternally(QWidget* parent, const QUrl& location) = 0;
};

// The warning and information boxes are QMessageBoxes; the plain box is a THeaderBox (its text
// scrolls inside a box bounded by the screen) titled with the application's name; the save dialog
// is a QFileDialog in save mode; a location is opened with QDesktopServices.
class TQtFormDialogs : public TFormDialogs {
 public:
  void ShowWarning(QWidget* parent, const QString& text) override;
  bool AskYesNo(QWidget* parent, const QString& text) override;
  void ShowInformation(QWidget* parent, const QString& text) override;
  void ShowPlain(QWidget* parent, const QString& text) override;
  bool ExecuteSave(QWidget* parent, const TSaveDialog& dialog, QString& fileName) override;
  bool OpenExternally(QWidget* parent, const QUrl& location) override;
};

}  // namespace quill
