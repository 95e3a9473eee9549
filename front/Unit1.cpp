#include "front/Unit1.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QTreeWidgetItem>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "System/IdStreams.h"
#include "front/TargetFile.h"
#include "ui_Unit1.h"

// The icons live in a static library, whose resource object nothing else references: register
// them by hand before the first use (in the global namespace, as the macro requires).
static void InitFrontResources() { Q_INIT_RESOURCE(Unit1); }

namespace quill {

namespace {

std::atomic<int32_t> gRunningWorkers{0};

QString BytesText(uint64_t count) { return QString::number(count) + QStringLiteral(" Bytes"); }

// How far a failed download came, behind its message: " (N Bytes received)", or " (N of M Bytes
// received)" when the size is known. N counts what arrived on the connection, as the progress cell
// does.
QString ReceivedText(uint64_t count, uint64_t announced) {
  QString text = QStringLiteral(" (") + QString::number(count);
  if (announced != 0) text += QStringLiteral(" of ") + QString::number(announced);
  return text + QStringLiteral(" Bytes received)");
}

// A message for a single-line cell: each run of line breaks becomes one blank.
QString OneLine(const std::string& message) {
  QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
  QString result;
  result.reserve(text.size());
  bool inBreak = false;
  for (QChar c : text) {
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
      if (!inBreak && !result.isEmpty()) result.push_back(QLatin1Char(' '));
      inBreak = true;
      continue;
    }
    inBreak = false;
    result.push_back(c);
  }
  return result.trimmed();
}

// The message a cancelled download shows, before the bytes that came.
constexpr const char* kCancelled = "Cancelled";

// Whether a server's answer announces byte ranges ("Accept-Ranges: bytes", RFC 9110 section
// 14.3): only then is a retry asked for the rest of a file instead of the whole.
bool AcceptsByteRanges(const TIdHTTPResponse& response) {
  std::string value = response.AllHeaders().ValueOf("Accept-Ranges");
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value.find("bytes") != std::string::npos;
}

// The validator that guards a later Range request with If-Range (RFC 9110 section 13.1.5): a
// strong entity tag, else the Last-Modified date; empty when the answer has neither, and then a
// retry starts again from 0 rather than join two versions of the file.
std::string RangeValidatorOf(const TIdHTTPResponse& response) {
  const std::string tag = response.AllHeaders().ValueOf("ETag");
  if (!tag.empty() && tag.rfind("W/", 0) != 0) return tag;
  return response.AllHeaders().ValueOf("Last-Modified");
}

bool IsHttpsUrl(const QString& url) {
  return url.trimmed().startsWith(QStringLiteral("https://"), Qt::CaseInsensitive);
}

}  // namespace

QString MaskUrlPassword(const QString& url) {
  const qsizetype schemeEnd = url.indexOf(QStringLiteral("://"));
  const qsizetype authorityStart = schemeEnd >= 0 ? schemeEnd + 3 : 0;
  qsizetype authorityEnd = url.size();
  for (qsizetype i = authorityStart; i < url.size(); ++i) {
    const QChar c = url[i];
    if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
      authorityEnd = i;
      break;
    }
  }
  if (authorityEnd == authorityStart) return url;
  // The user information ends at the last "@" of the authority (a password may hold an "@").
  const qsizetype at = url.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
  if (at < authorityStart) return url;
  const qsizetype colon = url.indexOf(QLatin1Char(':'), authorityStart);
  if (colon < 0 || colon > at || colon + 1 == at) return url;  // no password, or an empty one
  return url.left(colon + 1) + QStringLiteral("***") + url.mid(at);
}

// ---------------------------------------------------------------------------------------------
// TSingleDownloadTask

TSingleDownloadTask::TSingleDownloadTask(TForm1& form, QTreeWidgetItem* row, const QString& url)
    : listRow_(row),
      sourceUrl_(url),
      form_(&form),
      listView_(form.ListView_DownloadProgress),
      getFileButton_(form.Btn_GetFile),
      handOver_(form.HandOver()) {
  // The stack handler with a secure mode: http goes through it plain, https verified.
  stackHandler_ = std::make_unique<TIdTlsIOHandler>();
  stackHandler_->SetCAFile(form.DownloadCAFile());
  // A name's IPv6 and IPv4 addresses are tried in turn, so a server on one family only is reached.
  stackHandler_->SetDualStack(true);
  receiveIntercept_ = std::make_unique<TIdConnectionIntercept>();
  httpClient_ = std::make_unique<TIdHTTP>();
  httpClient_->SetIOHandler(stackHandler_.get());
  // Every other setting of the client keeps its default.
  httpClient_->SetReadTimeout(form.DownloadReadTimeout());
  stackHandler_->SetIntercept(receiveIntercept_.get());
  receiveIntercept_->OnReceive = [this](TIdConnectionIntercept* ASender, TBytes& ABuffer) {
    HandleReceive(ASender, ABuffer);
  };
  suspendedWorker_ = std::make_unique<TDownloadRefreshThread>(this);
  workerThread_ = suspendedWorker_.get();
}

std::shared_ptr<TSingleDownloadTask> TSingleDownloadTask::Create(TForm1& form, QTreeWidgetItem* row,
                                                                 const QString& url) {
  // The constructor is private, so make_shared cannot reach it; the new job is owned at once.
  std::shared_ptr<TSingleDownloadTask> job(new TSingleDownloadTask(form, row, url));
  TListView::SetData(row, QVariant::fromValue(std::weak_ptr<TSingleDownloadTask>(job)));
  return job;
}

std::shared_ptr<TSingleDownloadTask> TSingleDownloadTask::OfRow(const QTreeWidgetItem* row) {
  const QVariant link = TListView::Data(row);
  if (!link.canConvert<std::weak_ptr<TSingleDownloadTask>>()) return nullptr;
  return link.value<std::weak_ptr<TSingleDownloadTask>>().lock();
}

TSingleDownloadTask::~TSingleDownloadTask() {
  receiveIntercept_->OnReceive = nullptr;
  std::unique_ptr<TDownloadRefreshThread> neverStarted;
  {
    std::lock_guard<std::mutex> lock(workerLock_);
    if (workerThread_ != nullptr) workerThread_->Terminate();
    neverStarted = std::move(suspendedWorker_);
    if (neverStarted) neverStarted->job_ = nullptr;
    workerThread_ = nullptr;
  }
  neverStarted.reset();
  listRow_ = nullptr;
  try {
    if (httpClient_->IsConnected()) httpClient_->CloseConnection(true);
  } catch (...) {
    // A connection that fails while being closed is closed all the same.
  }
  httpClient_.reset();
}

void TSingleDownloadTask::SetTargetPath(const std::string& path) { targetPath_ = path; }

void TSingleDownloadTask::StartWorker() {
  std::unique_ptr<TDownloadRefreshThread> worker;
  {
    std::lock_guard<std::mutex> lock(workerLock_);
    worker = std::move(suspendedWorker_);
  }
  if (!worker) throw EThread("Cannot start a thread that was started before");
  worker->keepJob_ = shared_from_this();
  worker->counted_ = true;
  ++gRunningWorkers;
  try {
    worker->Start();
  } catch (...) {
    --gRunningWorkers;
    worker->counted_ = false;
    worker->keepJob_.reset();
    std::lock_guard<std::mutex> lock(workerLock_);
    suspendedWorker_ = std::move(worker);
    throw;
  }
  // From here the worker owns itself (it may even be gone already).
  (void)worker.release();
}

void TSingleDownloadTask::StopWorker() {
  std::lock_guard<std::mutex> lock(workerLock_);
  if (workerThread_ != nullptr) workerThread_->Terminate();
}

bool TSingleDownloadTask::WorkerRunning() const {
  std::lock_guard<std::mutex> lock(workerLock_);
  return workerThread_ != nullptr;
}

bool TSingleDownloadTask::WindowClosing() const { return handOver_->Closing().load(); }

uint64_t TSingleDownloadTask::AnnouncedSizeOf(std::string_view contentLength) {
  std::size_t begin = 0;
  std::size_t end = contentLength.size();
  while (begin < end && (contentLength[begin] == ' ' || contentLength[begin] == '\t')) ++begin;
  while (end > begin && (contentLength[end - 1] == ' ' || contentLength[end - 1] == '\t')) --end;
  if (begin == end) return 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = contentLength[i];
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kLimit - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void TSingleDownloadTask::PostCell(int column, const QString& text) {
  handOver_->PostUpdate({listRow_, column},
                        [row = listRow_, column, text] { row->setText(column, text); });
}

void TSingleDownloadTask::PostImage(int32_t index) {
  rowImage_ = index;
  handOver_->Post([list = listView_, row = listRow_, index] { list->SetImageIndex(row, index); });
}

void TSingleDownloadTask::PostRepaint() {
  handOver_->PostUpdate({listView_, -1}, [list = listView_] {
    if (list->isVisible()) list->viewport()->update();
  });
}

void TSingleDownloadTask::PostEnableGetFile() {
  handOver_->Post([button = getFileButton_] { button->setEnabled(true); });
}

void TSingleDownloadTask::Transfer() {
  std::unique_ptr<TFileStream> opened;
  std::error_code error;
  if (std::filesystem::exists(targetPath_, error)) {
    try {
      opened = std::make_unique<TFileStream>(targetPath_, fmOpenReadWrite | fmShareExclusive);
      opened->SetPosition(0);
    } catch (const std::exception& failure) {
      StopWorker();
      opened.reset();
      ReportFailure(failure.what());
      return;
    }
  } else {
    opened = std::make_unique<TFileStream>(targetPath_, fmCreate | fmShareExclusive);
  }
  // A retry continues what the earlier attempt wrote.
  const int64_t existing = resume_ ? opened->Size() : 0;
  // The file grows only with the bytes written, so a transfer that never ends (a window closed
  // in the middle of it) leaves a file no longer than what arrived, never one of the announced
  // length padded with zeros.
  auto file = std::make_unique<TTargetFileStream>(std::move(opened));

  const std::string url = sourceUrl_.toStdString();
  httpClient_->RequestHead(url);
  TIdHTTPResponse& head = httpClient_->CurrentResponse();
  if (!WindowClosing()) {
    const std::string lines = head.AllHeaders().Text();
    handOver_->Send([form = form_, text = QString::fromStdString(lines)] {
      form->Dialogs().ShowPlain(form, text);
    });
  }
  const std::string length = head.AllHeaders().ValueOf("Content-Length");
  PostCell(kSizeColumn, QString::fromStdString(length) + QStringLiteral(" Bytes"));
  announcedSize_ = AnnouncedSizeOf(length);
  shownSize_.store(announcedSize_);
  resumeOffset_ = 0;
  if (existing > 0 && !resumeValidator_.empty() && AcceptsByteRanges(head) &&
      (announcedSize_ == 0 || static_cast<uint64_t>(existing) < announcedSize_)) {
    resumeOffset_ = existing;
    httpClient_->Request().SetRange(std::to_string(existing) + "-");
    httpClient_->Request().CustomHeaders().SetValueOf("If-Range", resumeValidator_);
  }
  countingBody_ = true;
  SetReceivedCount(0);
  {
    // The rate of this attempt counts from its request on.
    std::lock_guard<std::mutex> lock(statusLock_);
    attemptBaseCount_ = 0;
    attemptStart_ = std::chrono::steady_clock::now();
    attemptStarted_ = true;
  }

  body_ = file.get();
  httpClient_->OnHeadersAvailable = [this](TObject*, TIdHeaderList*, bool&) { BodyAnswered(); };
  try {
    httpClient_->RequestGet(url, file.get());
  } catch (...) {
    httpClient_->OnHeadersAvailable = nullptr;
    body_ = nullptr;
    throw;
  }
  httpClient_->OnHeadersAvailable = nullptr;
  body_ = nullptr;
  // The body was written from its first offset on; whatever an existing file held beyond it is
  // not part of the download (also when the body was empty).
  file->SetSize(file->Position());
  file.reset();
  ReportCompletion();
}

void TSingleDownloadTask::BodyAnswered() {
  TIdHTTPResponse& response = httpClient_->CurrentResponse();
  const int32_t code = response.StatusCode();
  if (code < 200 || code > 299) return;  // an error answer writes nothing
  const bool continued = resumeOffset_ > 0 && code == 206 &&
                         response.ContentRangeStart() == resumeOffset_;
  if (continued) {
    // The rest of the file: its bytes go after those already there, and the row counts on from
    // them. Any other answer (a 200 because the file changed or ranges are refused) rewrites the
    // file from 0.
    body_->SetPosition(resumeOffset_);
    SetReceivedCount(receivedCount_ + static_cast<uint64_t>(resumeOffset_));
  }
  std::lock_guard<std::mutex> lock(statusLock_);
  validator_ = continued ? resumeValidator_ : RangeValidatorOf(response);
  // The bytes already in the file did not come in this attempt.
  if (continued) attemptBaseCount_ = static_cast<uint64_t>(resumeOffset_);
  if (IsHttpsUrl(sourceUrl_) && stackHandler_->Secured()) {
    tlsProtocol_ = stackHandler_->ProtocolName();
    tlsCipher_ = stackHandler_->CipherName();
    tlsHost_ = stackHandler_->VerifiedHost();
  }
}

void TSingleDownloadTask::Cancel() {
  if (Finished() || Failed()) return;
  cancelRequested_.store(true);
  // A worker that has not begun skips the transfer; a running one is ended by the client.
  StopWorker();
  httpClient_->Cancel();
}

void TSingleDownloadTask::ContinueFrom(const TSingleDownloadTask& previous) {
  std::lock_guard<std::mutex> lock(previous.statusLock_);
  resume_ = true;
  resumeValidator_ = previous.validator_;
}

bool TSingleDownloadTask::Finished() const {
  std::lock_guard<std::mutex> lock(statusLock_);
  return finished_;
}

bool TSingleDownloadTask::Failed() const {
  std::lock_guard<std::mutex> lock(statusLock_);
  return failed_;
}

TDownloadStatus TSingleDownloadTask::Status() const {
  TDownloadStatus status;
  status.url = MaskUrlPassword(sourceUrl_);
  status.path = QFile::decodeName(QByteArray::fromStdString(targetPath_));
  const bool workerRunning = WorkerRunning();
  status.received = shownCount_.load();
  status.size = shownSize_.load();
  std::lock_guard<std::mutex> lock(statusLock_);
  status.finished = finished_;
  status.failed = failed_;
  status.running = workerRunning && !finished_ && !failed_;
  status.failure = QString::fromStdString(failure_);
  if (attemptStarted_) {
    status.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - attemptStart_)
                         .count();
    status.transferred = status.received > attemptBaseCount_ ? status.received - attemptBaseCount_ : 0;
  }
  status.tlsProtocol = QString::fromStdString(tlsProtocol_);
  status.tlsCipher = QString::fromStdString(tlsCipher_);
  status.tlsHost = QString::fromStdString(tlsHost_);
  return status;
}

void TSingleDownloadTask::HandleReceive(TIdConnectionIntercept* ASender, TBytes& ABuffer) {
  (void)ASender;
  SetReceivedCount(receivedCount_ + ABuffer.size());
  if (WindowClosing()) return;
  if (receivedCount_ < announcedSize_) {
    if (rowImage_ != kImageDownloading) {
      PostImage(kImageDownloading);
      PostRepaint();
    }
  } else {
    PostRepaint();
  }
}

void TSingleDownloadTask::SetReceivedCount(uint64_t count) {
  receivedCount_ = count;
  shownCount_.store(count);
  if (WindowClosing() || !countingBody_ || reported_) return;
  PostCell(kProgressColumn, BytesText(count));
}

void TSingleDownloadTask::ReportCompletion() {
  if (reported_) return;
  reported_ = true;
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    finished_ = true;
  }
  if (WindowClosing()) return;
  PostCell(kProgressColumn, BytesText(receivedCount_));
  handOver_->Send([form = form_] {
    form->Dialogs().ShowInformation(form, QStringLiteral("下載完成"));
  });
  PostImage(kImageFinished);
  PostEnableGetFile();
}

void TSingleDownloadTask::ReportFailure(const std::string& message) {
  if (reported_) return;
  reported_ = true;
  // A cancel ends the transfer with whatever error the cut caused; the row says what happened.
  const std::string shown = CancelRequested() ? std::string(kCancelled) : message;
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    failed_ = true;
    failure_ = shown;
  }
  if (WindowClosing()) return;
  PostImage(kImageFailed);
  PostCell(kProgressColumn, OneLine(shown) + ReceivedText(receivedCount_, announcedSize_));
  PostEnableGetFile();
}

// ---------------------------------------------------------------------------------------------
// TDownloadRefreshThread

TDownloadRefreshThread::TDownloadRefreshThread(TSingleDownloadTask* AJob) : job_(AJob) {
  SetFreeOnTerminate(true);
}

TDownloadRefreshThread::~TDownloadRefreshThread() {
  if (TSingleDownloadTask* job = job_) {
    {
      std::lock_guard<std::mutex> lock(job->workerLock_);
      job->workerThread_ = nullptr;
    }
    job->receiveIntercept_->OnReceive = nullptr;
    try {
      if (job->httpClient_->IsConnected()) job->httpClient_->CloseConnection(true);
    } catch (...) {
      // The peer is gone already; the connection is closed all the same.
    }
    job_ = nullptr;
  }
  // The job may go with this: the window let go of it already.
  keepJob_.reset();
  if (counted_) --gRunningWorkers;
}

int32_t TDownloadRefreshThread::RunningCount() { return gRunningWorkers.load(); }

void TDownloadRefreshThread::Execute() {
  TSingleDownloadTask* job = job_;
  if (job == nullptr || job->WindowClosing()) return;
  if (Terminated()) {
    // Cancelled before it began: the row says so, with nothing transferred.
    if (job->CancelRequested()) job->ReportFailure(kCancelled);
    return;
  }
  try {
    job->Transfer();
  } catch (const std::exception& failure) {
    job->ReportFailure(failure.what());
    throw;
  } catch (...) {
    job->ReportFailure("Unknown failure");
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// TForm1

TForm1::TForm1(std::unique_ptr<TFormDialogs> dialogs, QWidget* parent)
    : QWidget(parent),
      handOver_(TUiDispatcher::Create(this)),
      Closing(handOver_->Closing()),
      ui_(std::make_unique<Ui::TForm1>()),
      dialogs_(dialogs ? std::move(dialogs) : std::make_unique<TQtFormDialogs>()) {
  InitFrontResources();
  ui_->setupUi(this);
  Panel1 = ui_->Panel1;
  Label_URLHint = ui_->Label_URLHint;
  Ed_URL = ui_->Ed_URL;
  Btn_GetFile = ui_->Btn_GetFile;
  GroupBox1 = ui_->GroupBox1;
  ListView_DownloadProgress = ui_->ListView_DownloadProgress;

  // Tahoma at 11 pixels (the form's description can give a size only in points). Where Tahoma is
  // missing, Noto Sans CJK TC stands in: its Latin letters are about as narrow, so the captions
  // fit their controls, and it carries the Chinese captions too.
  QFont formFont = font();
  formFont.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Noto Sans CJK TC")});
  formFont.setPixelSize(11);
  setFont(formFont);
  // The background is the colour of a button's face.
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);

  // Components without a place on the screen; owned by the window (Qt parent).
  ImageList1 = new TImageList(this, 16, 16);
  ImageList1->setObjectName(QStringLiteral("ImageList1"));
  ImageList1->Add(QIcon(QStringLiteral(":/front/icons/downloading.png")));
  ImageList1->Add(QIcon(QStringLiteral(":/front/icons/finished.png")));
  ImageList1->Add(QIcon(QStringLiteral(":/front/icons/failed.png")));
  ListView_DownloadProgress->SetSmallImages(ImageList1);
  // A long URL or path keeps its host or folder and its file name; the tooltip holds it whole.
  ListView_DownloadProgress->SetColumnElideMode(0, Qt::ElideMiddle);
  ListView_DownloadProgress->SetColumnElideMode(TSingleDownloadTask::kPathColumn, Qt::ElideMiddle);
  SaveDialog1 = new TSaveDialog(this);
  SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));

  connect(Btn_GetFile, &QPushButton::clicked, this, [this] { Btn_GetFileClick(Btn_GetFile); });
  ListView_DownloadProgress->OnDeletion = [this](QObject* Sender, QTreeWidgetItem* Item) {
    ListView_DownloadProgressDeletion(Sender, Item);
  };

  // Enter in the URL box is the Get-file command, while the button offers it.
  connect(Ed_URL, &QLineEdit::returnPressed, this, [this] {
    if (Btn_GetFile->isEnabled()) Btn_GetFileClick(Btn_GetFile);
  });
  // A URL dropped anywhere on the window, or pasted while the list has the focus, goes into the
  // URL box (the box itself takes drops and pastes as any edit does).
  setAcceptDrops(true);
  auto* paste = new QShortcut(QKeySequence::Paste, ListView_DownloadProgress);  // Qt parent owns
  paste->setContext(Qt::WidgetShortcut);
  connect(paste, &QShortcut::activated, this,
          [this] { TakeUrl(QGuiApplication::clipboard()->text()); });
  // The rows' context menu and tooltip.
  ListView_DownloadProgress->OnContextPopup = [this](QTreeWidgetItem* Item, const QPoint& AGlobalPos) {
    std::unique_ptr<QMenu> menu = RowMenu(Item);
    const std::optional<TRowCommand> command = RowCommandOf(menu->exec(AGlobalPos));
    if (command) RunRowCommand(Item, *command);
  };
  ListView_DownloadProgress->OnRowHint = [this](QTreeWidgetItem* Item) { return RowHintOf(Item); };
}

TForm1::~TForm1() {
  handOver_->Stop();
  ListView_DownloadProgress->DeleteItems();
  ListView_DownloadProgress->OnDeletion = nullptr;
}

void TForm1::Btn_GetFileClick(QObject* Sender) {
  (void)Sender;
  if (Ed_URL->text().isEmpty()) {
    dialogs_->ShowWarning(this, QStringLiteral("您沒輸入 URL, 不能執行喔!"));
    return;
  }
  const QString question =
      QStringLiteral("請自行確認您輸入的 URL 是個夠大的檔案, 不然會很快就跑完, 您就看不到效果了.") +
      QStringLiteral("\r\n") +
      QStringLiteral(
          "當然, 這個範例也不會為您確認 URL 是否正確, check 部分的 code 請自己加入, 要繼續嗎?");
  if (!dialogs_->AskYesNo(this, question)) return;
  if (!SaveDialog1->Execute(*dialogs_, this)) return;

  const QString url = Ed_URL->text();
  const QString fileName = SaveDialog1->FileName();
  QTreeWidgetItem* row = ListView_DownloadProgress->AddItem();
  row->setText(0, MaskUrlPassword(url));
  row->setText(TSingleDownloadTask::kPathColumn, fileName);
  row->setText(TSingleDownloadTask::kSizeColumn, QStringLiteral("0"));
  row->setText(TSingleDownloadTask::kProgressColumn, QStringLiteral("0 Byte"));
  ListView_DownloadProgress->SetImageIndex(row, TSingleDownloadTask::kImageDownloading);
  // The new download is the one the user wants to watch, also when the list is full.
  ListView_DownloadProgress->scrollToItem(row);

  try {
    auto job = TSingleDownloadTask::Create(*this, row, url);
    jobs_.push_back(job);
    job->SetTargetPath(QFile::encodeName(fileName).toStdString());
    job->StartWorker();
  } catch (const std::exception& failure) {
    // No worker runs for this row: it shows why, and the button stays usable.
    ListView_DownloadProgress->SetImageIndex(row, TSingleDownloadTask::kImageFailed);
    row->setText(TSingleDownloadTask::kProgressColumn, OneLine(failure.what()));
    return;
  }
  Btn_GetFile->setEnabled(false);
}

void TForm1::FormClose(QObject* Sender, TCloseAction& Action) {
  (void)Sender;
  (void)Action;
  handOver_->Stop();
}

void TForm1::ListView_DownloadProgressDeletion(QObject* Sender, QTreeWidgetItem* Item) {
  (void)Sender;
  const std::shared_ptr<TSingleDownloadTask> job = TSingleDownloadTask::OfRow(Item);
  if (job && job->WorkerRunning()) job->StopWorker();
}

std::shared_ptr<TSingleDownloadTask> TForm1::JobOfRow(QTreeWidgetItem* row) const {
  return row != nullptr ? TSingleDownloadTask::OfRow(row) : nullptr;
}

TRowState TForm1::RowStateOf(QTreeWidgetItem* row) const {
  TRowState state;
  const std::shared_ptr<TSingleDownloadTask> job = JobOfRow(row);
  const int32_t image = row != nullptr ? TListView::ImageIndex(row) : -1;
  state.hasJob = job != nullptr;
  state.finished = job != nullptr && job->Finished();
  // A row whose worker could not be started shows the failed icon without a failed job.
  state.failed = (job != nullptr && job->Failed()) || image == TSingleDownloadTask::kImageFailed;
  state.running = job != nullptr && job->WorkerRunning() && !state.finished && !state.failed;
  return state;
}

std::unique_ptr<QMenu> TForm1::RowMenu(QTreeWidgetItem* row) {
  return BuildRowMenu(RowStateOf(row), this);
}

void TForm1::RunRowCommand(QTreeWidgetItem* row, TRowCommand command) {
  if (row == nullptr || !RowCommandApplies(command, RowStateOf(row))) return;
  const std::shared_ptr<TSingleDownloadTask> job = JobOfRow(row);
  const QString path = row->text(TSingleDownloadTask::kPathColumn);
  switch (command) {
    case TRowCommand::rcCancel:
      job->Cancel();
      break;
    case TRowCommand::rcRetry:
      RetryRow(row);
      break;
    case TRowCommand::rcOpenFile:
      dialogs_->OpenExternally(this, QUrl::fromLocalFile(path));
      break;
    case TRowCommand::rcOpenFolder:
      dialogs_->OpenExternally(this, QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
      break;
    case TRowCommand::rcCopyUrl:
      // The URL as the row shows it: a password never leaves the window.
      QGuiApplication::clipboard()->setText(MaskUrlPassword(job->SourceUrl()));
      break;
    case TRowCommand::rcRemove:
      RemoveRow(row);
      break;
  }
}

void TForm1::RetryRow(QTreeWidgetItem* row) {
  const std::shared_ptr<TSingleDownloadTask> previous = JobOfRow(row);
  if (!previous || previous->WorkerRunning()) return;
  std::shared_ptr<TSingleDownloadTask> job;
  try {
    job = TSingleDownloadTask::Create(*this, row, previous->SourceUrl());
    job->SetTargetPath(previous->TargetPath());
    job->ContinueFrom(*previous);
  } catch (const std::exception& failure) {
    row->setText(TSingleDownloadTask::kProgressColumn, OneLine(failure.what()));
    return;
  }
  // The same row carries on with the new job; the old one is released (its worker has ended).
  std::replace(jobs_.begin(), jobs_.end(), previous, job);
  ListView_DownloadProgress->SetImageIndex(row, TSingleDownloadTask::kImageDownloading);
  try {
    job->StartWorker();
  } catch (const std::exception& failure) {
    ListView_DownloadProgress->SetImageIndex(row, TSingleDownloadTask::kImageFailed);
    row->setText(TSingleDownloadTask::kProgressColumn, OneLine(failure.what()));
  }
}

void TForm1::RemoveRow(QTreeWidgetItem* row) {
  // Effects a worker handed over before it ended may still be queued, and they name the row: the
  // removal goes behind them, so that it runs after the last of them.
  handOver_->Post([this, row] {
    const int index = ListView_DownloadProgress->indexOfTopLevelItem(row);
    if (index < 0) return;
    const std::shared_ptr<TSingleDownloadTask> job = JobOfRow(row);
    ListView_DownloadProgress->DeleteItem(row);
    // The job goes last: its intercept unbound, its worker (if any) asked to stop, its link and
    // row cleared, its connection closed and its client released, in that order.
    if (job) jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
  });
}

QString TForm1::RowHintOf(QTreeWidgetItem* row) const {
  const std::shared_ptr<TSingleDownloadTask> job = JobOfRow(row);
  if (!job) return QString();
  TDownloadStatus status = job->Status();
  // A row whose worker could not start shows its reason in its cell, and only there.
  if (!status.failed && TListView::ImageIndex(row) == TSingleDownloadTask::kImageFailed) {
    status.failed = true;
    status.running = false;
    status.failure = row->text(TSingleDownloadTask::kProgressColumn);
  }
  return RowHint(status);
}

void TForm1::TakeUrl(const QString& text) {
  const QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
  if (!line.isEmpty()) Ed_URL->setText(line);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls() || event->mimeData()->hasText()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QMimeData* data = event->mimeData();
  if (data->hasUrls() && !data->urls().isEmpty()) {
    TakeUrl(data->urls().first().toString());
  } else {
    TakeUrl(data->text());
  }
  event->acceptProposedAction();
}

void TForm1::closeEvent(QCloseEvent* event) {
  TCloseAction action = caHide;
  FormClose(this, action);
  if (action == caNone) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int width = event->size().width();
  const int height = event->size().height();
  Panel1->setGeometry(0, 0, width, Panel1->height());
  const int top = Panel1->height();
  GroupBox1->setGeometry(0, top, width, std::max(0, height - top));
  const QRect list = ListView_DownloadProgress->geometry();
  // The list keeps its margins inside the group box: 2 left, right and bottom, its top as placed.
  ListView_DownloadProgress->setGeometry(list.left(), list.top(),
                                         std::max(0, GroupBox1->width() - 2 * list.left()),
                                         std::max(0, GroupBox1->height() - list.top() - 2));
}

}  // namespace quill
