// quill-download: the download window.
//
//   quill-download [--url URL]
//
// --url puts URL into the URL box in place of the built-in default (the bundled demo server on
// its default port), so that a launcher can point the window at a server it started.

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QLineEdit>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "front/Application.h"
#include "front/Unit1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  quill::SetUpApplication(application);

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Downloads files over HTTP and shows their progress."));
  parser.addHelpOption();
  const QCommandLineOption urlOption(QStringLiteral("url"),
                                     QStringLiteral("The URL the URL box starts with."),
                                     QStringLiteral("URL"));
  parser.addOption(urlOption);
  parser.process(application);

  int result = 0;
  {
    auto form = std::make_unique<quill::TForm1>();
    if (parser.isSet(urlOption)) form->Ed_URL->setText(parser.value(urlOption));
    form->show();
    result = QApplication::exec();
  }
  // Transfers still running when the window has closed are not waited for: they end with the
  // process. Leaving through quick_exit keeps the static objects they may still use alive until
  // the very end.
  if (quill::TDownloadRefreshThread::RunningCount() > 0) {
    std::fflush(nullptr);
    std::quick_exit(result);
  }
  return result;
}
