#include "front/Application.h"

#include <QApplication>

namespace quill {

void SetUpApplication(QApplication& application) {
  (void)application;
  QApplication::setApplicationName(QStringLiteral("quill-download"));
  // The window is the program's only top-level window, so it carries the program's taskbar
  // entry, and closing it ends the event loop.
  QApplication::setQuitOnLastWindowClosed(true);
}

}  // namespace quill
