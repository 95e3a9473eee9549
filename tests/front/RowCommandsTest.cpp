// The commands of a download row (context menu, tooltip) and the ways a URL reaches the URL box,
// driven on real widgets against the scripted server: a slow download cancelled, a failed one
// retried (continued with a range, or started again), a finished one opened, copied and removed.
#include "front/Unit1.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/front/WindowFixture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TlsFront.h"

using namespace quill;
using namespace quill::test;

namespace {

std::vector<QString> MenuTexts(QMenu& menu) {
  std::vector<QString> texts;
  for (QAction* action : menu.actions()) {
    if (!action->isSeparator()) texts.push_back(action->text());
  }
  return texts;
}

// The enabled commands of the row's menu, in order.
std::vector<QString> EnabledCommands(TForm1& form, QTreeWidgetItem* row) {
  std::unique_ptr<QMenu> menu = form.RowMenu(row);
  std::vector<QString> texts;
  for (QAction* action : menu->actions()) {
    if (!action->isSeparator() && action->isEnabled()) texts.push_back(action->text());
  }
  return texts;
}

std::vector<QString> Texts(std::initializer_list<const char*> texts) {
  std::vector<QString> result;
  for (const char* text : texts) result.push_back(QString::fromUtf8(text));
  return result;
}

// A body sent in two halves with a pause at the gate between them, so a test can act while the
// download is running.
GetAction HalfThenWait(const std::string& head, const std::string& body, Gate& gate) {
  return [head, body, &gate](TestConnection& connection) {
    if (!connection.Send(head + body.substr(0, body.size() / 2))) return;
    gate.Wait();
    connection.Send(body.substr(body.size() / 2));
  };
}

// The value of a request header ("" when absent); names compare without regard to case.
std::string HeaderOf(const std::string& request, const std::string& name) {
  std::size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t end = request.find("\r\n", at);
    const std::string line = request.substr(at, end == std::string::npos ? end : end - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        QString::fromStdString(line.substr(0, name.size()))
                .compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) {
      return QString::fromStdString(line.substr(name.size() + 1)).trimmed().toStdString();
    }
  }
  return "";
}

class RowCommandsTest : public Unit1Test {};

TEST(RowMenuTest, EachCommandAppliesToTheStatesWhereItMakesSense) {
  struct Case {
    const char* name;
    TRowState state;
    std::vector<QString> enabled;
  };
  const std::vector<Case> cases = {
      {"running", {.hasJob = true, .running = true}, Texts({"Cancel", "Copy URL"})},
      {"failed or cancelled", {.hasJob = true, .failed = true},
       Texts({"Retry", "Copy URL", "Remove from list"})},
      {"finished", {.hasJob = true, .finished = true},
       Texts({"Open file", "Open folder", "Copy URL", "Remove from list"})},
      {"a row whose job could not start", {.failed = true}, Texts({"Remove from list"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QMenu> menu = BuildRowMenu(c.state, nullptr);
    EXPECT_EQ(MenuTexts(*menu), Texts({"Cancel", "Retry", "Open file", "Open folder", "Copy URL",
                                       "Remove from list"}));
    std::vector<QString> enabled;
    for (QAction* action : menu->actions()) {
      if (action->isSeparator() || !action->isEnabled()) continue;
      enabled.push_back(action->text());
      ASSERT_TRUE(RowCommandOf(action).has_value());
    }
    EXPECT_EQ(enabled, c.enabled);
  }
}

TEST(RowHintTest, SaysWhatTheCellsCannotHold) {
  TDownloadStatus running;
  running.url = QStringLiteral("https://example.test/a/very/long/path/file.iso");
  running.path = QStringLiteral("/home/user/Downloads/file.iso");
  running.running = true;
  running.received = 25'000'000;
  running.size = 100'000'000;
  running.transferred = 20'000'000;
  running.seconds = 10;
  running.tlsProtocol = QStringLiteral("TLSv1.3");
  running.tlsCipher = QStringLiteral("TLS_AES_256_GCM_SHA384");
  running.tlsHost = QStringLiteral("example.test");
  EXPECT_EQ(RowHint(running),
            QStringLiteral("URL: https://example.test/a/very/long/path/file.iso\n"
                           "File: /home/user/Downloads/file.iso\n"
                           "2.0 MB/s, 25 %, 37 s left\n"
                           "TLSv1.3, TLS_AES_256_GCM_SHA384, certificate verified for example.test"));

  TDownloadStatus failed;
  failed.url = QStringLiteral("http://example.test/x");
  failed.path = QStringLiteral("/tmp/x");
  failed.failed = true;
  failed.failure = QStringLiteral("Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(RowHint(failed), QStringLiteral("URL: http://example.test/x\nFile: /tmp/x\n"
                                            "Socket Error # 10061\r\nConnection refused."));

  // An unknown size gives the rate alone.
  running.size = 0;
  running.tlsProtocol.clear();
  EXPECT_TRUE(RowHint(running).endsWith(QStringLiteral("\n2.0 MB/s")));

  EXPECT_EQ(DurationText(64.0), QStringLiteral("1m04s"));
  EXPECT_EQ(DurationText(59.9), QStringLiteral("59 s"));
  EXPECT_EQ(DurationText(7300), QStringLiteral("2h01m"));
  EXPECT_EQ(RateText(999), QStringLiteral("999 B/s"));
  EXPECT_EQ(RateText(1'500'000), QStringLiteral("1.5 MB/s"));
}

TEST_F(RowCommandsTest, CancelEndsARunningDownloadAndTheFileKeepsTheBytesThatCame) {
  const std::string body = Pattern(20000);
  const std::string head = TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 20000"}, "");
  StartServer(Serve(Ok({"Content-Length: 20000"}), HalfThenWait(head, body, gates[0])));
  StartServerDownload("/slow.bin", Path("slow.bin"));
  ASSERT_TRUE(WaitFor([&] { return ProgressCell().endsWith(" Bytes") && ProgressCell() != Bytes(0); }));
  EXPECT_EQ(EnabledCommands(*form, Row()), Texts({"Cancel", "Copy URL"}));

  form->RunRowCommand(Row(), TRowCommand::rcCancel);
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageFailed);
  EXPECT_TRUE(ProgressCell().startsWith(QStringLiteral("Cancelled (")))
      << ProgressCell().toStdString();
  EXPECT_TRUE(ProgressCell().endsWith(QStringLiteral(" of 20000 Bytes received)")));
  // The file holds what arrived of the body, never more and never padded.
  const std::optional<std::string> saved = ReadFile(Path("slow.bin"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, body.substr(0, saved->size()));
  EXPECT_LE(saved->size(), body.size() / 2);
  EXPECT_EQ(EnabledCommands(*form, Row()), Texts({"Retry", "Copy URL", "Remove from list"}));
  EXPECT_TRUE(form->RowHintOf(Row()).contains(QStringLiteral("\nCancelled")));
}

TEST_F(RowCommandsTest, CancelEndsADownloadWhoseServerNeverAnswers) {
  // The HEAD is answered, the GET never: the worker waits for a head that does not come (the
  // read time-out is two minutes).
  StartServer(Serve(Ok({"Content-Length: 100"}), [this](TestConnection&) { gates[0].Wait(); }));
  StartServerDownload("/silent.bin", Path("silent.bin"));
  ASSERT_TRUE(WaitFor([&] { return ProgressCell() == Bytes(0); }));
  form->RunRowCommand(Row(), TRowCommand::rcCancel);
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(ProgressCell(), QStringLiteral("Cancelled (0 of 100 Bytes received)"));
}

TEST_F(RowCommandsTest, RetryContinuesWithARangeGuardedByTheValidator) {
  const std::string body = Pattern(10000);
  std::vector<std::string> ranges;
  std::vector<std::string> validators;
  std::mutex lock;
  int gets = 0;
  StartServer([&](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      if (request.rfind("HEAD ", 0) == 0) {
        connection.Send(Ok({"Content-Length: 10000", "Accept-Ranges: bytes", "ETag: \"v1\""}));
        continue;
      }
      int get;
      {
        std::lock_guard<std::mutex> guard(lock);
        get = ++gets;
        ranges.push_back(HeaderOf(request, "Range"));
        validators.push_back(HeaderOf(request, "If-Range"));
      }
      if (get == 1) {
        // The first answer stops after 4000 bytes of its body.
        connection.Send(TestServer::Response("HTTP/1.1 200 OK",
                                             {"Content-Length: 10000", "ETag: \"v1\""}, "") +
                        body.substr(0, 4000));
        connection.Close();
        return;
      }
      connection.Send(TestServer::Response(
          "HTTP/1.1 206 Partial Content",
          {"Content-Range: bytes 4000-9999/10000", "Content-Length: 6000", "ETag: \"v1\""},
          body.substr(4000)));
    }
  });
  StartServerDownload("/cut.bin", Path("cut.bin"));
  ASSERT_TRUE(WaitForOutcome());
  ASSERT_EQ(Image(), TSingleDownloadTask::kImageFailed);
  ASSERT_EQ(ReadFile(Path("cut.bin")), body.substr(0, 4000));
  const auto first = form->Jobs().front();

  form->RunRowCommand(Row(), TRowCommand::rcRetry);
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageFinished);
  EXPECT_EQ(ReadFile(Path("cut.bin")), body);
  EXPECT_EQ(RowCount(), 1);
  ASSERT_EQ(form->Jobs().size(), 1u);
  EXPECT_NE(form->Jobs().front(), first);  // a new job carries the same row on
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=4000-"}));
  EXPECT_EQ(validators, (std::vector<std::string>{"", "\"v1\""}));
}

TEST_F(RowCommandsTest, RetryStartsAgainWhenTheServerOffersNoRanges) {
  const std::string body = Pattern(3000);
  int gets = 0;
  std::vector<std::string> ranges;
  StartServer([&](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      if (request.rfind("HEAD ", 0) == 0) {
        connection.Send(Ok({"Content-Length: 3000", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT"}));
        continue;
      }
      ranges.push_back(HeaderOf(request, "Range"));
      if (++gets == 1) {
        connection.Send(TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 3000"}, "") +
                        body.substr(0, 1000));
        connection.Close();
        return;
      }
      connection.Send(Ok({"Content-Length: 3000"}, body));
    }
  });
  StartServerDownload("/again.bin", Path("again.bin"));
  ASSERT_TRUE(WaitForOutcome());
  form->RunRowCommand(Row(), TRowCommand::rcRetry);
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageFinished);
  EXPECT_EQ(ReadFile(Path("again.bin")), body);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", ""}));
}

TEST_F(RowCommandsTest, AFinishedRowOpensCopiesAndLeavesTheList) {
  const std::string body = Pattern(1000);
  StartServer(Serve(Ok({"Content-Length: 1000"}), Send(Ok({}, body))));
  const std::string url = server->Url("/done.bin");
  const std::string withPassword =
      "http://user:secret@127.0.0.1:" + std::to_string(server->Port()) + "/done.bin";
  StartDownload(QString::fromStdString(withPassword), Path("done.bin"));
  ASSERT_TRUE(WaitForOutcome());
  ASSERT_EQ(Image(), TSingleDownloadTask::kImageFinished);
  EXPECT_EQ(EnabledCommands(*form, Row()),
            Texts({"Open file", "Open folder", "Copy URL", "Remove from list"}));

  form->RunRowCommand(Row(), TRowCommand::rcOpenFile);
  form->RunRowCommand(Row(), TRowCommand::rcOpenFolder);
  ASSERT_EQ(dialogs->opened.size(), 2u);
  EXPECT_EQ(dialogs->opened[0], QUrl::fromLocalFile(Path("done.bin")));
  EXPECT_EQ(dialogs->opened[1], QUrl::fromLocalFile(dir.path()));

  // The URL as the row shows it: the password stays in the window.
  form->RunRowCommand(Row(), TRowCommand::rcCopyUrl);
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QString::fromStdString("http://user:***@127.0.0.1:" + std::to_string(server->Port()) +
                                   "/done.bin"));

  // A command that does not apply does nothing.
  form->RunRowCommand(Row(), TRowCommand::rcRetry);
  EXPECT_EQ(TDownloadRefreshThread::RunningCount(), 0);

  std::weak_ptr<TSingleDownloadTask> job = form->Jobs().front();
  form->RunRowCommand(Row(), TRowCommand::rcRemove);
  ASSERT_TRUE(WaitFor([&] { return RowCount() == 0; }));
  EXPECT_TRUE(form->Jobs().empty());
  EXPECT_TRUE(job.expired());  // the job was released with its row
  EXPECT_EQ(ReadFile(Path("done.bin")), body);  // the file stays
}

TEST_F(RowCommandsTest, TheTooltipOfAnHttpsRowNamesTheTlsVersionCipherAndHost) {
  quill::test::TestCertificates certs;
  const quill::test::TestCertificates::Issued cert = certs.Issue("localhost");
  const std::string body = Pattern(2000);
  StartServer(Serve(Ok({"Content-Length: 2000"}), Send(Ok({}, body))));
  quill::test::TlsFront front(server->Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});
  form->SetDownloadCAFile(certs.CaFile());
  StartDownload(QString::fromStdString(front.Url("/secure.bin")), Path("secure.bin"));
  ASSERT_TRUE(WaitForOutcome());
  const QString hint = form->RowHintOf(Row());
  EXPECT_TRUE(hint.startsWith(QString::fromStdString("URL: " + front.Url("/secure.bin") + "\nFile: ") +
                              Path("secure.bin")))
      << hint.toStdString();
  EXPECT_TRUE(hint.contains(QStringLiteral("\nTLSv1.")) && hint.contains(QStringLiteral(", TLS_")) &&
              hint.endsWith(QStringLiteral("certificate verified for localhost")))
      << hint.toStdString();
}

TEST_F(RowCommandsTest, ARunningRowsTooltipGivesRateShareAndTimeLeft) {
  const std::string body = Pattern(20000);
  const std::string head = TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 20000"}, "");
  StartServer(Serve(Ok({"Content-Length: 20000"}), HalfThenWait(head, body, gates[0])));
  StartServerDownload("/rate.bin", Path("rate.bin"));
  ASSERT_TRUE(WaitFor([&] { return ProgressCell() != Bytes(0) && ProgressCell().endsWith(" Bytes"); }));
  const QString hint = form->RowHintOf(Row());
  EXPECT_TRUE(hint.contains(QStringLiteral("/s, ")) && hint.contains(QStringLiteral(" %, ")) &&
              hint.endsWith(QStringLiteral(" left")))
      << hint.toStdString();
  gates[0].Open();
  ASSERT_TRUE(WaitForOutcome());
}

TEST_F(RowCommandsTest, AUrlDroppedOrPastedGoesIntoTheUrlBoxAndEnterStartsTheDownload) {
  form->Ed_URL->clear();
  QMimeData dropped;
  dropped.setUrls({QUrl(QStringLiteral("http://example.test/dropped.iso"))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form.get(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form.get(), &drop);
  EXPECT_EQ(form->Ed_URL->text(), QStringLiteral("http://example.test/dropped.iso"));

  QGuiApplication::clipboard()->setText(QStringLiteral("  http://example.test/pasted.iso\nmore"));
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  form->ListView_DownloadProgress->setFocus();
  QTest::keySequence(form->ListView_DownloadProgress, QKeySequence::Paste);
  EXPECT_EQ(form->Ed_URL->text(), QStringLiteral("http://example.test/pasted.iso"));

  StartServer(Serve(Ok({"Content-Length: 10"}), Send(Ok({}, "0123456789"))));
  form->Ed_URL->setText(QString::fromStdString(server->Url("/enter.bin")));
  dialogs->saveAs = Path("enter.bin");
  QTest::keyClick(form->Ed_URL, Qt::Key_Return);
  ASSERT_EQ(RowCount(), 1);
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(ReadFile(Path("enter.bin")), "0123456789");
}

TEST_F(RowCommandsTest, ColumnsAreResizableAndLongTextsKeepBothEnds) {
  TListView* list = form->ListView_DownloadProgress;
  EXPECT_EQ(list->ColumnElideMode(0), Qt::ElideMiddle);
  EXPECT_EQ(list->ColumnElideMode(TSingleDownloadTask::kPathColumn), Qt::ElideMiddle);
  EXPECT_EQ(list->ColumnElideMode(TSingleDownloadTask::kSizeColumn), Qt::ElideRight);
  EXPECT_EQ(list->ColumnElideMode(TSingleDownloadTask::kProgressColumn), Qt::ElideRight);
  for (int column = 0; column < list->columnCount(); ++column) {
    EXPECT_EQ(list->header()->sectionResizeMode(column), QHeaderView::Interactive);
  }
  const int before = list->width();
  form->resize(form->width() + 200, form->height() + 100);
  RunHandedOver();
  EXPECT_EQ(list->width(), before + 200);
}

}  // namespace
