#include "front/FormDialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "front/FormControls.h"
#include "front/HeaderBox.h"

namespace quill {

namespace {

// Qt breaks lines at LF; a CR of a CR LF pair would show as a stray mark.
QString DisplayText(const QString& text) {
  QString result = text;
  result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return result;
}

int RunBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
           QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
  QMessageBox box(icon, title, DisplayText(text), buttons, parent);
  // Never markup: the text may come from a server.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(defaultButton);
  return box.exec();
}

QString BoxTitle() { return QApplication::applicationDisplayName(); }

}  // namespace

TFormDialogs::~TFormDialogs() = default;

void TQtFormDialogs::ShowWarning(QWidget* parent, const QString& text) {
  RunBox(parent, QMessageBox::Warning, QStringLiteral("Warning"), text, QMessageBox::Ok,
         QMessageBox::Ok);
}

bool TQtFormDialogs::AskYesNo(QWidget* parent, const QString& text) {
  return RunBox(parent, QMessageBox::Information, QStringLiteral("Information"), text,
                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
}

void TQtFormDialogs::ShowInformation(QWidget* parent, const QString& text) {
  RunBox(parent, QMessageBox::Information, QStringLiteral("Information"), text, QMessageBox::Ok,
         QMessageBox::Ok);
}

void TQtFormDialogs::ShowPlain(QWidget* parent, const QString& text) {
  // What this box shows comes from a server, as long and as many lines as it likes: it scrolls
  // inside a box that fits the screen.
  THeaderBox box(parent, BoxTitle(), text);
  box.exec();
}

bool TQtFormDialogs::ExecuteSave(QWidget* parent, const TSaveDialog& dialog, QString& fileName) {
  QFileDialog fileDialog(parent);
  fileDialog.setAcceptMode(QFileDialog::AcceptSave);
  fileDialog.setFileMode(QFileDialog::AnyFile);
  fileDialog.setOptions(dialog.Options());
  if (!dialog.Filter().isEmpty()) fileDialog.setNameFilter(dialog.Filter());
  fileDialog.setDefaultSuffix(dialog.DefaultExt());
  if (!dialog.FileName().isEmpty()) fileDialog.selectFile(dialog.FileName());
  if (fileDialog.exec() != QDialog::Accepted) return false;
  const QStringList files = fileDialog.selectedFiles();
  if (files.isEmpty()) return false;
  fileName = files.front();
  return true;
}

bool TQtFormDialogs::OpenExternally(QWidget* parent, const QUrl& location) {
  (void)parent;
  return QDesktopServices::openUrl(location);
}

}  // namespace quill
