// quill-download-screenshot: makes the picture of the window that the README shows.
//
//   quill-download-screenshot --url URL --out PNG [--after MS] [--menu-out PNG] [--hint-out PNG]
//
// Opens the download window, starts a download of URL as a user would (Yes to the question, a file
// in a scratch folder, OK to the header box) and, MS milliseconds later (default 3000), saves a
// picture of the window to PNG; then, when asked, one with the row's context menu open and one
// with its tooltip shown, and ends. Meant for scripts/screenshot.sh, on a virtual display.

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidgetItem>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "front/Unit1.h"

namespace {

// Answers every box and the save dialog at once, as a user who agrees to everything would.
class TAgreeingDialogs : public quill::TFormDialogs {
 public:
  explicit TAgreeingDialogs(QString target) : target_(std::move(target)) {}
  void ShowWarning(QWidget*, const QString&) override {}
  bool AskYesNo(QWidget*, const QString&) override { return true; }
  void ShowInformation(QWidget*, const QString&) override {}
  void ShowPlain(QWidget*, const QString&) override {}
  bool ExecuteSave(QWidget*, const quill::TSaveDialog&, QString& fileName) override {
    fileName = target_;
    return true;
  }
  bool OpenExternally(QWidget*, const QUrl&) override { return false; }

 private:
  QString target_;
};

// Saves the part of the screen that holds the window and every other window shown (a menu, a
// tooltip).
bool GrabAround(QWidget& form, const QString& path) {
  QRect area = form.frameGeometry();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible()) area = area.united(window->frameGeometry());
  }
  QScreen* screen = form.screen();
  const QPixmap picture = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  if (picture.save(path, "PNG")) return true;
  std::fprintf(stderr, "quill-download-screenshot: cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quill-download"));

  QCommandLineParser parser;
  parser.addHelpOption();
  const QCommandLineOption urlOption(QStringLiteral("url"), QStringLiteral("What to download."),
                                     QStringLiteral("URL"));
  const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("The PNG to write."),
                                     QStringLiteral("PNG"));
  const QCommandLineOption afterOption(QStringLiteral("after"),
                                       QStringLiteral("Milliseconds from the start of the download."),
                                       QStringLiteral("MS"), QStringLiteral("3000"));
  const QCommandLineOption menuOption(
      QStringLiteral("menu-out"), QStringLiteral("A PNG of the row's context menu, taken after the first."),
      QStringLiteral("PNG"));
  const QCommandLineOption hintOption(
      QStringLiteral("hint-out"), QStringLiteral("A PNG of the row's tooltip, taken after the menu."),
      QStringLiteral("PNG"));
  parser.addOption(urlOption);
  parser.addOption(outOption);
  parser.addOption(afterOption);
  parser.addOption(menuOption);
  parser.addOption(hintOption);
  parser.process(application);
  if (!parser.isSet(urlOption) || !parser.isSet(outOption)) {
    std::fprintf(stderr, "quill-download-screenshot: --url and --out are required\n");
    return 2;
  }

  QTemporaryDir scratch;
  if (!scratch.isValid()) {
    std::fprintf(stderr, "quill-download-screenshot: no scratch folder\n");
    return 1;
  }
  const QString target = scratch.filePath(QStringLiteral("demo.bin"));
  const QString out = parser.value(outOption);
  int result = 0;
  {
    quill::TForm1 form(std::make_unique<TAgreeingDialogs>(target));
    form.Ed_URL->setText(parser.value(urlOption));
    form.show();
    QTimer::singleShot(300, &form, [&form] { form.Btn_GetFile->click(); });
    const int shot = 300 + parser.value(afterOption).toInt();
    QTimer::singleShot(shot, &form, [&] {
      if (!form.grab().save(out, "PNG")) {
        std::fprintf(stderr, "quill-download-screenshot: cannot write %s\n", qPrintable(out));
        result = 1;
      }
    });
    // The menu and the tooltip are windows of their own: the pictures are of the screen around
    // the window and them.
    std::unique_ptr<QMenu> menu;
    QTreeWidgetItem* row = nullptr;
    const auto rowCentre = [&] {
      row = form.ListView_DownloadProgress->topLevelItem(0);
      return form.ListView_DownloadProgress->viewport()->mapToGlobal(
          form.ListView_DownloadProgress->visualItemRect(row).center());
    };
    if (parser.isSet(menuOption)) {
      QTimer::singleShot(shot + 100, &form, [&] {
        const QPoint where = rowCentre();
        menu = form.RowMenu(row);
        menu->popup(where);
      });
      QTimer::singleShot(shot + 600, &form, [&] {
        if (!GrabAround(form, parser.value(menuOption))) result = 1;
        menu->close();
      });
    }
    if (parser.isSet(hintOption)) {
      QTimer::singleShot(shot + 800, &form, [&] {
        const QPoint where = rowCentre();
        form.ListView_DownloadProgress->ShowRowHint(row, where);
      });
      QTimer::singleShot(shot + 1400, &form, [&] {
        if (!GrabAround(form, parser.value(hintOption))) result = 1;
      });
    }
    QTimer::singleShot(shot + 1600, &form, [&] { form.close(); });
    QApplication::exec();
  }
  // The transfer may still run; it is not waited for. Its file goes with the scratch folder (the
  // worker writes on into the unlinked file until the process ends).
  scratch.remove();
  std::fflush(nullptr);
  std::quick_exit(result);
}
