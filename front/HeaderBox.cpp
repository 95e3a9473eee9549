#include "front/HeaderBox.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLayout>
#include <QMargins>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

namespace quill {

namespace {

QString DisplayText(const QString& text) {
  QString result = text;
  result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  // The header text ends with a line break; an empty last line would only add a blank row.
  while (result.endsWith(QLatin1Char('\n'))) result.chop(1);
  return result;
}

}  // namespace

THeaderBox::THeaderBox(QWidget* parent, const QString& title, const QString& text)
    : QDialog(parent) {
  setWindowTitle(title);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  textView_ = new QPlainTextEdit(this);
  textView_->setReadOnly(true);
  textView_->setLineWrapMode(QPlainTextEdit::NoWrap);
  textView_->setFrameShape(QFrame::NoFrame);
  textView_->setPlainText(DisplayText(text));
  textView_->setBackgroundRole(QPalette::Window);
  layout->addWidget(textView_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  okButton_ = buttons->button(QDialogButtonBox::Ok);
  okButton_->setDefault(true);
  okButton_->setFocus();
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  FitToScreen();
}

void THeaderBox::FitToScreen() {
  const QScreen* screen = parentWidget() != nullptr ? parentWidget()->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 800, 600);
  const int maxWidth = static_cast<int>(available.width() * kScreenShare);
  const int maxHeight = static_cast<int>(available.height() * kScreenShare);

  // What the text needs without scrolling, measured line by line.
  const QFontMetrics metrics(textView_->font());
  const QStringList lines = textView_->toPlainText().split(QLatin1Char('\n'));
  int textWidth = 0;
  for (const QString& line : lines) textWidth = std::max(textWidth, metrics.horizontalAdvance(line));
  const int frame = 2 * (textView_->frameWidth() + static_cast<int>(textView_->document()->documentMargin()));
  // One line more than the text holds: the view scrolls as soon as its last line is cut at all.
  const int textHeight = static_cast<int>(lines.size() + 1) * metrics.lineSpacing() + frame;
  const int scrollBar = textView_->verticalScrollBar()->sizeHint().width();
  // The margins and the button row, as the layout places them around the view.
  const QMargins margins = layout()->contentsMargins();
  const int buttonRow = okButton_->sizeHint().height() + layout()->spacing();
  const QSize rest(margins.left() + margins.right(), margins.top() + margins.bottom() + buttonRow);

  const int width = std::clamp(textWidth + frame + scrollBar + rest.width(), 240, maxWidth);
  const int height = std::clamp(textHeight + rest.height(), 120, maxHeight);
  setMaximumSize(available.size());
  resize(width, height);
  // Centred over the parent when there is one, and kept inside the available area either way.
  QRect placed(QPoint(0, 0), QSize(width, height));
  placed.moveCenter(parentWidget() != nullptr ? parentWidget()->frameGeometry().center()
                                              : available.center());
  placed.moveLeft(std::clamp(placed.left(), available.left(), available.right() - width + 1));
  placed.moveTop(std::clamp(placed.top(), available.top(), available.bottom() - height + 1));
  move(placed.topLeft());
}

}  // namespace quill
