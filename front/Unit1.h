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
// A row's context menu (front/RowMenu) offers: Cancel on a running download (the client's cancel:
// the transfer ends at once, the row turns to the failed icon with "Cancelled" and the bytes that
// came, and the file keeps exactly those bytes); Retry on a failed or cancelled one (a new job for
// the same row continues the file with a Range request guarded by If-Range when the server allows
// it, and starts again from 0 otherwise); Open file and Open folder on a finished one (the
// desktop's handler); Copy URL; and Remove from list on a row that is not running, which releases
// its job. A row's tooltip (front/RowHint) holds what its cells cannot. A URL dropped on the
// window, or pasted while the list has the focus, goes into the URL box; Enter there is the
// Get-file command.
//
// Lifetime: jobs are kept by the window until it is destroyed or their row is removed, and by
// their worker until the worker ends; a transfer still running when the window closes goes on
// without touching the window and ends with the process. The window keeps no settings and writes
// no file but the downloads.

#include <QMetaType>
#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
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
#include "front/RowHint.h"
#include "front/RowMenu.h"
#include "front/UiDispatcher.h"

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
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
class TTargetFileStream;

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

  // Ends the download, from any thread. A worker that has not begun skips the transfer; a running
  // one is ended through the client's cancel, within 100 ms wherever it waits (connect,
  // handshake, a silent server, a flowing body). The row then shows the failed icon and
  // "Cancelled" with the bytes that came; the file holds exactly the body bytes written. A
  // download that has already ended is left as it is.
  void Cancel();
  bool CancelRequested() const { return cancelRequested_.load(); }
  // Makes this job carry on the download of `previous` (a failed or cancelled job of the same row
  // and URL, whose worker has ended), before StartWorker: the bytes already in the file are kept
  // and the rest is asked for with a Range request, guarded by If-Range with the validator of the
  // answer that wrote them, when the server announces byte ranges; otherwise the download starts
  // again from 0. The row keeps counting from the bytes already there.
  void ContinueFrom(const TSingleDownloadTask& previous);

  // A snapshot for the row's tooltip (any thread).
  TDownloadStatus Status() const;
  // Whether the download completed / failed (or was cancelled). Any thread.
  bool Finished() const;
  bool Failed() const;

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
  // The GET's answer has arrived (worker thread, from OnHeadersAvailable): where its body goes in
  // the file, the validator for a later retry, the TLS details for the tooltip.
  void BodyAnswered();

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

  std::atomic<bool> cancelRequested_{false};
  // Retry: continue the file of an earlier attempt. Set before the worker starts.
  bool resume_ = false;
  std::string resumeValidator_;
  // The file of the running attempt (worker thread) and the offset a resumed body starts at.
  TTargetFileStream* body_ = nullptr;
  int64_t resumeOffset_ = 0;

  // What the tooltip shows, written by the worker and read by the window.
  mutable std::mutex statusLock_;
  std::atomic<uint64_t> shownCount_{0};
  std::atomic<uint64_t> shownSize_{0};
  uint64_t attemptBaseCount_ = 0;
  std::chrono::steady_clock::time_point attemptStart_{};
  bool attemptStarted_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::string failure_;
  std::string validator_;  // ETag or Last-Modified of the answer that wrote the file
  std::string tlsProtocol_;
  std::string tlsCipher_;
  std::string tlsHost_;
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

  // The row commands (user-interface thread). The state that decides which commands a row
  // offers; the menu of those commands; running one (a command that does not apply does nothing).
  TRowState RowStateOf(QTreeWidgetItem* row) const;
  std::unique_ptr<QMenu> RowMenu(QTreeWidgetItem* row);
  void RunRowCommand(QTreeWidgetItem* row, TRowCommand command);
  // The row's tooltip text (front/RowHint); empty for a row without a job.
  QString RowHintOf(QTreeWidgetItem* row) const;
  // Puts a URL the user dropped or pasted into Ed_URL: its first line, blanks trimmed. Empty text
  // changes nothing.
  void TakeUrl(const QString& text);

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
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Panel1 keeps to the top and GroupBox1 (with its list) fills the rest.
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::shared_ptr<TSingleDownloadTask> JobOfRow(QTreeWidgetItem* row) const;
  void RetryRow(QTreeWidgetItem* row);
  void RemoveRow(QTreeWidgetItem* row);

  std::unique_ptr<Ui::TForm1> ui_;
  std::unique_ptr<TFormDialogs> dialogs_;
  std::vector<std::shared_ptr<TSingleDownloadTask>> jobs_;
  int32_t downloadReadTimeout_ = kDefaultDownloadReadTimeout;
  std::string downloadCAFile_;
};

}  // namespace quill

// The row's link to its job: weak, so that it never outlives the job.
Q_DECLARE_METATYPE(std::weak_ptr<quill::TSingleDownloadTask>)
