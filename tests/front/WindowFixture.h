#pragma once

// The window tests' fixture: a TForm1 with a dialog seam the test answers (FakeDialogs), the
// scripted server, gates a server script waits at, and helpers that read a row.

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidgetItem>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "front/Unit1.h"
#include "tests/support/TestServer.h"

namespace quill::test {

inline constexpr int kWaitMs = 15000;

inline const QString kNoUrlWarning = QStringLiteral("您沒輸入 URL, 不能執行喔!");
inline const QString kQuestion =
    QStringLiteral("請自行確認您輸入的 URL 是個夠大的檔案, 不然會很快就跑完, 您就看不到效果了.\r\n"
                   "當然, 這個範例也不會為您確認 URL 是否正確, check 部分的 code 請自己加入, 要繼續嗎?");
inline const QString kCompleted = QStringLiteral("下載完成");

// The dialog seam of the window, answered by the test. Every call comes on the user-interface
// thread, where the test itself runs, so the record needs no lock.
class FakeDialogs : public TFormDialogs {
 public:
  struct Call {
    std::string kind;  // "warning", "yesno", "information", "plain", "save"
    QString text;
  };

  void ShowWarning(QWidget*, const QString& text) override { Record("warning", text); }
  bool AskYesNo(QWidget*, const QString& text) override {
    Record("yesno", text);
    return answerYes;
  }
  void ShowInformation(QWidget*, const QString& text) override { Record("information", text); }
  void ShowPlain(QWidget*, const QString& text) override { Record("plain", text); }
  bool ExecuteSave(QWidget*, const TSaveDialog& dialog, QString& fileName) override {
    saveOptions = dialog.Options();
    Record("save", dialog.FileName());
    if (saveAs.isEmpty()) return false;
    fileName = saveAs;
    return true;
  }
  bool OpenExternally(QWidget*, const QUrl& location) override {
    opened.push_back(location);
    return true;
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const Call& call : calls) kinds.push_back(call.kind);
    return kinds;
  }
  int Count(const std::string& kind) const {
    int n = 0;
    for (const Call& call : calls) n += call.kind == kind ? 1 : 0;
    return n;
  }

  bool answerYes = true;
  QString saveAs;  // empty: the dialog is cancelled
  QFileDialog::Options saveOptions;
  // Runs while a box or the dialog is open (after the call is recorded).
  std::function<void(const Call&)> whileOpen;
  std::vector<Call> calls;
  // The locations handed to the desktop (Open file, Open folder), in order.
  std::vector<QUrl> opened;

 private:
  void Record(const std::string& kind, const QString& text) {
    calls.push_back({kind, text});
    if (whileOpen) whileOpen(calls.back());
  }
};

// A gate the scripted server waits at until the test opens it (bounded, so a failing test cannot
// keep the server waiting).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait(int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

using GetAction = std::function<void(TestConnection&)>;

// Serves every connection: a HEAD request gets `head`, any other request runs `get`.
inline TestServer::Handler Serve(std::string head, GetAction get) {
  return [head, get](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      if (request.rfind("HEAD ", 0) == 0) {
        if (!connection.Send(head)) return;
      } else {
        get(connection);
      }
    }
  };
}

inline GetAction Send(std::string response) {
  return [response](TestConnection& connection) { connection.Send(response); };
}

inline std::string Ok(std::vector<std::string> headers, std::string_view body = "") {
  return TestServer::Response("HTTP/1.1 200 OK", std::move(headers), body);
}

inline std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

inline std::optional<std::string> ReadFile(const QString& path) {
  std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const QString& path, const std::string& content) {
  std::ofstream out(QFile::encodeName(path).toStdString(), std::ios::binary | std::ios::trunc);
  out << content;
}

class Unit1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    auto fake = std::make_unique<FakeDialogs>();
    dialogs = fake.get();
    form = std::make_unique<TForm1>(std::move(fake));
    form->show();
    QObject::connect(form->ListView_DownloadProgress, &QTreeWidget::itemChanged,
                     [this](QTreeWidgetItem* item, int column) {
                       if (column == TSingleDownloadTask::kProgressColumn) {
                         progressHistory.push_back(item->text(column));
                       }
                     });
  }

  void TearDown() override {
    for (Gate& gate : gates) gate.Open();
    if (form) form->close();
    server.reset();  // ends every connection a worker may still be reading
    EXPECT_TRUE(WaitForWorkers()) << "a worker did not end";
    form.reset();
  }

  void StartServer(TestServer::Handler handler) { server = std::make_unique<TestServer>(handler); }

  QString Path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

  // The Get-file command as a user runs it: URL, Yes, a file in the save dialog, and the button.
  void StartDownload(const QString& url, const QString& path) {
    form->Ed_URL->setText(url);
    dialogs->answerYes = true;
    dialogs->saveAs = path;
    form->Btn_GetFile->click();
  }
  // The same for a path on the scripted server.
  void StartServerDownload(const char* urlPath, const QString& path) {
    StartDownload(QString::fromStdString(server->Url(urlPath)), path);
  }

  bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    return QTest::qWaitFor(condition, timeoutMs);
  }
  // Waits until every worker has ended, then runs what they handed over to the window and is
  // still queued: a worker ends right after its last posts, before the window has run them.
  bool WaitForWorkers() {
    if (!WaitFor([] { return TDownloadRefreshThread::RunningCount() == 0; })) return false;
    RunHandedOver();
    return true;
  }
  static void RunHandedOver() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }
  // Waits until the row's download has reported its outcome (icon 1 or 2) and its worker has
  // ended.
  bool WaitForOutcome(int row = 0) {
    return WaitFor([&] {
             const int32_t image = Image(row);
             return image == TSingleDownloadTask::kImageFinished ||
                    image == TSingleDownloadTask::kImageFailed;
           }) &&
           WaitForWorkers();
  }

  QTreeWidgetItem* Row(int index = 0) const {
    return form->ListView_DownloadProgress->topLevelItem(index);
  }
  int RowCount() const { return form->ListView_DownloadProgress->topLevelItemCount(); }
  QString Cell(int row, int column) const { return Row(row)->text(column); }
  QString SizeCell(int row = 0) const { return Cell(row, TSingleDownloadTask::kSizeColumn); }
  QString ProgressCell(int row = 0) const {
    return Cell(row, TSingleDownloadTask::kProgressColumn);
  }
  int32_t Image(int row = 0) const { return TListView::ImageIndex(Row(row)); }

  static QString Bytes(std::size_t count) { return QString::number(count) + " Bytes"; }

  QTemporaryDir dir;
  std::unique_ptr<TestServer> server;
  std::unique_ptr<TForm1> form;
  FakeDialogs* dialogs = nullptr;  // owned by the form
  std::vector<QString> progressHistory;
  std::vector<Gate> gates = std::vector<Gate>(4);
};

}  // namespace quill::test
