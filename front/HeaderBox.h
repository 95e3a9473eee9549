#pragma once

// THeaderBox: the plain box that shows a response's header lines.
//
// A server decides how long and how many its header lines are, so the box cannot simply grow with
// its text: 250 lines would make a box thousands of pixels high whose OK button no one can reach,
// while the worker waits for it. The text sits in a read-only view that scrolls inside the box,
// and the box is sized to its text but never beyond the screen's available area (less a margin),
// so OK is always on the screen. The text is plain, never markup, and is not wrapped: header lines
// keep their shape and a long one scrolls sideways. No icon, one OK button.

#include <QDialog>
#include <QString>

class QPlainTextEdit;
class QPushButton;

namespace quill {

class THeaderBox : public QDialog {
 public:
  THeaderBox(QWidget* parent, const QString& title, const QString& text);

  QPlainTextEdit* TextView() const { return textView_; }
  QPushButton* OkButton() const { return okButton_; }

  // The largest share of the screen's available width and height the box may take.
  static constexpr double kScreenShare = 0.8;

 private:
  void FitToScreen();

  QPlainTextEdit* textView_;  // owned by the dialog (Qt parent)
  QPushButton* okButton_;     // owned by the dialog's button box
};

}  // namespace quill
