#pragma once

// The download window and its downloads.
//
// TForm1 is the program's only window: a URL box, the Get-file button and a report list with one
// row per download. Each download is a TSingleDownloadTask (the job: an HTTP client of its own
// whose connection carries a receive intercept that counts every byte that arrives) run by a
// TDownloadRefreshThread (the worker). The worker issues every effect on the window (the two
// boxes, the cells, the icon, the button) through the window's TUiDispatcher, which applies them
// on the user-interface thread in the order they were issued; Closing is the one thing of the
// window a worker reads directly.
//
// A download does, on its worker: open or create the target file (not shared, from offset 0); HEAD
// the URL and show the response's header lines in a plain box; show the announced size
// ("Content-Length" followed by " Bytes"); reset the count, so that the bytes of the HEAD exchange
// are dropped; GET the URL into the file while the progress cell follows the count of raw bytes
// received (response heads included); and then, once, either complete ("下載完成", the finished
// icon, the button enabled) or fail (the failure icon, the failure's message in the progress cell,
// the button enabled).
//
// Lifetime: jobs are kept by the window until it is destroyed, and by their worker until the
// worker ends; a transfer still running when the window closes goes on without touching the window
// and ends with the process.

#include <QMetaType>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/IdTlsIOHandler.h"
#include "Core/IdIntercept.h"
#include "Protocols/IdHTTP.h"
#include "System/IdClasses.h"
#include "System/IdGlobal.h"
#include "System/IdThreads.h"
#include "front/FormControls.h"
#include "front/FormDialogs.h"
#include "front/UiDispatcher.h"

class QCloseEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QResizeEvent;
class QTreeWidgetItem;

namespace Ui {
class TForm1;
}

namespace quill {

class TDownloadRefreshThread;
class TForm1;

// What the window does when it is asked to close.
enum TCloseAction : uint8_t { caNone, caHide, caFree, caMinimize };

// The URL as the window shows it: the password of a "user:password@" part is replaced by "***"
// ("http://user:***@host/"); every other URL is returned unchanged.
QString MaskUrlPassword(const QString& url);

class TSingleDownloadTask : public TObject,
                            public std::enable_shared_from_this<TSingleDownloadTask> {
 public:
  // Columns of a row (the caption is column 0): the local path, the size cell, the progress cell.
  static constexpr int kPathColumn = 1;
  static constexpr int kSizeColumn = 2;
  static constexpr int kProgressColumn = 3;
  // Images of a row.
  static constexpr int32_t kImageDownloading = 0;
  static constexpr int32_t kImageFinished = 1;
  static constexpr int32_t kImageFailed = 2;

  // Builds the job for `row` of `form`'s list and `url` (user-interface thread): the client, its
  // stack I/O handler and the receive intercept bound to HandleReceive, the worker (suspended),
  // and the row's link to the job. Jobs are shared: the window keeps them, and a worker keeps its
  // own while it runs.
  static std::shared_ptr<TSingleDownloadTask> Create(TForm1& form, QTreeWidgetItem* row,
                                                     const QString& url);
  // Releases the job: the intercept is unbound, a worker that never started is asked to stop and
  // deleted, the connection is closed. Never touches the window (its row may be gone already);
  // the row's link, a weak one, simply finds no job any more.
  ~TSingleDownloadTask() override;
  TSingleDownloadTask(const TSingleDownloadTask&) = delete;
  TSingleDownloadTask& operator=(const TSingleDownloadTask&) = delete;

  std::string ClassName() const override { return "TSingleDownloadTask"; }

  // Before StartWorker.
  void SetTargetPath(const std::string& path);
  // Resumes the worker (once). When the system cannot create the thread, EThread is raised and
  // the worker stays suspended, owned by the job.
  void StartWorker();
  // Asks the worker to stop when it has not ended yet; it then skips the download if its body has
  // not begun. Safe from any thread, also after the worker has released itself.
  void StopWorker();
  // Whether the worker exists and has not ended (suspended counts as not ended).
  bool WorkerRunning() const;

  // The whole download (worker thread). Raises what the client and the target file raise.
  void Transfer();
  // Bound to the intercept's OnReceive (worker thread): counts the block and leaves it unchanged.
  void HandleReceive(TIdConnectionIntercept* ASender, TBytes& ABuffer);
  // Stores the count and, while the body's count is shown, updates the progress cell (worker
  // thread).
  void SetReceivedCount(uint64_t count);

  QTreeWidgetItem* ListRow() const { return listRow_; }
  const QString& SourceUrl() const { return sourceUrl_; }
  TIdHTTP& HttpClient() { return *httpClient_; }
  TIdTlsIOHandler& StackHandler() { return *stackHandler_; }
  TIdConnectionIntercept& ReceiveIntercept() { return *receiveIntercept_; }
  // 0 until the HEAD response has been read, and 0 when the size is unknown. Worker thread.
  uint64_t AnnouncedSize() const { return announcedSize_; }
  uint64_t ReceivedCount() const { return receivedCount_; }
  const std::string& TargetPath() const { return targetPath_; }

  // The announced size of a "Content-Length" value: its decimal value, or 0 (unknown) when it is
  // absent, not a plain decimal number, or beyond the 64-bit range.
  static uint64_t AnnouncedSizeOf(std::string_view contentLength);

  // The job a row is linked to, or nullptr when it has none or its job has been released.
  static std::shared_ptr<TSingleDownloadTask> OfRow(const QTreeWidgetItem* row);

 private:
  friend class TDownloadRefreshThread;

  TSingleDownloadTask(TForm1& form, QTreeWidgetItem* row, const QString& url);

  bool WindowClosing() const;
  void PostCell(int column, const QString& text);
  void PostImage(int32_t index);
  void PostRepaint();
  void PostEnableGetFile();
  // Completion and failure, each at most once per download.
  void ReportCompletion();
  void ReportFailure(const std::string& message);

  QTreeWidgetItem* listRow_;  // not owned; written only before the worker starts
  QString sourceUrl_;
  std::unique_ptr<TIdTlsIOHandler> stackHandler_;
  std::unique_ptr<TIdConnectionIntercept> receiveIntercept_;
  std::unique_ptr<TIdHTTP> httpClient_;
  uint64_t announcedSize_ = 0;
  uint64_t receivedCount_ = 0;
  std::string targetPath_;

  // The window and its controls, taken when the job is made. Workers never go through them: they
  // are used only inside effects, which run only while the window is open.
  TForm1* form_;
  TListView* listView_;
  QPushButton* getFileButton_;
  std::shared_ptr<TUiDispatcher> handOver_;

  // The worker: owned here until started, then by itself; cleared (under the lock) when it ends.
  mutable std::mutex workerLock_;
  TDownloadRefreshThread* workerThread_ = nullptr;
  std::unique_ptr<TDownloadRefreshThread> suspendedWorker_;

  // Worker-thread state: the count is shown from the reset before the GET on; the image the job
  // last gave the row (only the job changes it after the row is made); whether the outcome has
  // been reported.
  bool countingBody_ = false;
  int32_t rowImage_ = kImageDownloading;
  bool reported_ = false;
};

// The worker of one job. Created suspended with FreeOnTerminate; releases itself after its body.
class TDownloadRefreshThread : public TThread {
 public:
  explicit TDownloadRefreshThread(TSingleDownloadTask* AJob);
  // The end of the worker: the job's receive event is unbound, its connection closed (telling the
  // peer), and the job let go.
  ~TDownloadRefreshThread() override;

  // Not owned; cleared when the worker ends.
  TSingleDownloadTask* Job() const { return job_; }

  // Workers started and not yet ended, in the whole process.
  static int32_t RunningCount();

 protected:
  // Skipped when the window is closing or a stop was requested; otherwise the job's Transfer. A
  // failure is shown on the row and then kept by the thread.
  void Execute() override;

 private:
  friend class TSingleDownloadTask;

  TSingleDownloadTask* job_;
  std::shared_ptr<TSingleDownloadTask> keepJob_;  // set by StartWorker, so the job outlives the window
  bool counted_ = false;
};

class TForm1 : public QWidget {
  Q_OBJECT

  // First of the members: Closing below refers into it.
  std::shared_ptr<TUiDispatcher> handOver_;

 public:
  // Without `dialogs` the window shows real Qt boxes and dialogs.
  explicit TForm1(std::unique_ptr<TFormDialogs> dialogs = nullptr, QWidget* parent = nullptr);
  // Closing is set, the hand-over stops, and the list deletes its rows (each through
  // ListView_DownloadProgressDeletion).
  ~TForm1() override;

  // The controls, owned by the widget tree and named as in the form's description.
  QFrame* Panel1;
  QLabel* Label_URLHint;
  QLineEdit* Ed_URL;
  QPushButton* Btn_GetFile;
  QGroupBox* GroupBox1;
  TListView* ListView_DownloadProgress;
  TImageList* ImageList1;
  TSaveDialog* SaveDialog1;

  // False until the window closes, then true for good. It lives in the hand-over, which every job
  // shares, so that workers still running after the window is gone can read it.
  const std::atomic<bool>& Closing;

  // The Get-file command.
  void Btn_GetFileClick(QObject* Sender);
  // Sets Closing; Action is left as it comes.
  void FormClose(QObject* Sender, TCloseAction& Action);
  // For each row the list deletes: asks the row's worker to stop when it has not ended.
  void ListView_DownloadProgressDeletion(QObject* Sender, QTreeWidgetItem* Item);

  TFormDialogs& Dialogs() { return *dialogs_; }
  const std::shared_ptr<TUiDispatcher>& HandOver() const { return handOver_; }
  // The jobs made so far, in the order of their rows.
  const std::vector<std::shared_ptr<TSingleDownloadTask>>& Jobs() const { return jobs_; }

  // The longest silence of the server that a download waits out before it fails with "Read
  // timed out." (milliseconds; -1 or 0 wait without limit). Without one, a server that accepts
  // and never answers, or a peer that vanishes mid-transfer, would keep the row downloading
  // for good, with no way to stop it. A slow but steady server is served however long the whole
  // transfer takes. Read by downloads started later (user-interface thread only).
  static constexpr int32_t kDefaultDownloadReadTimeout = 120000;
  int32_t DownloadReadTimeout() const { return downloadReadTimeout_; }
  void SetDownloadReadTimeout(int32_t AValue) { downloadReadTimeout_ = AValue; }
  // A PEM file of certificates that https downloads trust besides the system's store (empty:
  // the store alone). Certificates are always checked. Read by downloads started later.
  const std::string& DownloadCAFile() const { return downloadCAFile_; }
  void SetDownloadCAFile(const std::string& AValue) { downloadCAFile_ = AValue; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Panel1 keeps to the top and GroupBox1 (with its list) fills the rest.
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::unique_ptr<Ui::TForm1> ui_;
  std::unique_ptr<TFormDialogs> dialogs_;
  std::vector<std::shared_ptr<TSingleDownloadTask>> jobs_;
  int32_t downloadReadTimeout_ = kDefaultDownloadReadTimeout;
  std::string downloadCAFile_;
};

}  // namespace quill

// The row's link to its job: weak, so that it never outlives the job.
Q_DECLARE_METATYPE(std::weak_ptr<quill::TSingleDownloadTask>)
