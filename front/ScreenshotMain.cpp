// quill-download-screenshot: makes the picture of the window that the README shows.
//
//   quill-download-screenshot --url URL --out PNG [--after MS]
//
// Opens the download window, starts a download of URL as a user would (Yes to the question, a file
// in a scratch folder, OK to the header box) and, MS milliseconds later (default 3000), saves a
// picture of the window to PNG and ends. Meant for scripts/screenshot.sh, on a virtual display.

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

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

 private:
  QString target_;
};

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
  parser.addOption(urlOption);
  parser.addOption(outOption);
  parser.addOption(afterOption);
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
    QTimer::singleShot(300 + parser.value(afterOption).toInt(), &form, [&] {
      if (!form.grab().save(out, "PNG")) {
        std::fprintf(stderr, "quill-download-screenshot: cannot write %s\n", qPrintable(out));
        result = 1;
      }
      form.close();
    });
    QApplication::exec();
  }
  // The transfer may still run; it is not waited for. Its file goes with the scratch folder (the
  // worker writes on into the unlinked file until the process ends).
  scratch.remove();
  std::fflush(nullptr);
  std::quick_exit(result);
}
