#include "front/HeaderBox.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "front/Application.h"

using namespace quill;

namespace {

QString HeaderLines(int count, int width) {
  QString text;
  for (int i = 0; i < count; ++i) {
    text += QStringLiteral("X-Line-%1: ").arg(i) + QString(width, QLatin1Char('v')) +
            QStringLiteral("\r\n");
  }
  return text;
}

QRect Available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

}  // namespace

// A server chooses how many header lines there are and how long each is: whatever it sends, the
// box stays on the screen with its OK button, and the text scrolls inside it.
TEST(HeaderBoxTest, StaysOnTheScreenWithOkReachableAndScrollsWhatDoesNotFit) {
  struct Case {
    const char* name;
    int lines;
    int width;
    bool scrollsDown;
    bool scrollsAcross;
  };
  const Case cases[] = {
      {.name = "a few short lines", .lines = 6, .width = 20, .scrollsDown = false,
       .scrollsAcross = false},
      {.name = "250 lines", .lines = 250, .width = 20, .scrollsDown = true, .scrollsAcross = false},
      {.name = "one line of 8000 characters", .lines = 1, .width = 8000, .scrollsDown = false,
       .scrollsAcross = true},
      {.name = "many long lines", .lines = 400, .width = 3000, .scrollsDown = true,
       .scrollsAcross = true},
  };
  const QRect screen = Available();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THeaderBox box(nullptr, QStringLiteral("quill-download"), HeaderLines(c.lines, c.width));
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_TRUE(screen.contains(box.frameGeometry())) << "box " << box.frameGeometry().height()
                                                      << " px high on a screen of "
                                                      << screen.height();
    QPushButton* ok = box.OkButton();
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isVisible());
    const QRect okOnScreen(ok->mapToGlobal(QPoint(0, 0)), ok->size());
    EXPECT_TRUE(screen.contains(okOnScreen));
    EXPECT_EQ(box.TextView()->verticalScrollBar()->maximum() > 0, c.scrollsDown);
    EXPECT_EQ(box.TextView()->horizontalScrollBar()->maximum() > 0, c.scrollsAcross);
    // OK closes the box, as the worker waiting for it needs.
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.result(), QDialog::Accepted);
  }
}

TEST(HeaderBoxTest, ShowsTheTextAsPlainLinesWithoutMarkup) {
  THeaderBox box(nullptr, QStringLiteral("t"),
                 QStringLiteral("Server: <b>bold</b>\r\nX-A: 1\rX-B: 2\nX-C: &amp;\r\n"));
  EXPECT_EQ(box.TextView()->toPlainText(),
            QStringLiteral("Server: <b>bold</b>\nX-A: 1\nX-B: 2\nX-C: &amp;"));
  EXPECT_TRUE(box.TextView()->isReadOnly());
}

// The program's set-up names the application but gives it no display name of its own, which the
// desktop would append to the window's title.
TEST(ApplicationTest, SetsTheNameAndNoDisplayNameOfItsOwn) {
  SetUpApplication(*qApp);
  EXPECT_EQ(QApplication::applicationName(), QStringLiteral("quill-download"));
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
  // An unset display name follows the name.
  QApplication::setApplicationName(QStringLiteral("renamed"));
  EXPECT_EQ(QApplication::applicationDisplayName(), QStringLiteral("renamed"));
  QApplication::setApplicationName(QStringLiteral("quill-download"));
}
