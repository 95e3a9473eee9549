#include "front/Unit1.h"

// The download window under the faults of the client's fault matrix: a download started in the
// window (real widgets on the offscreen platform, a real worker, the in-process scripted server)
// against a peer that closes, resets, stalls, trickles, talks garbage or sends framing that cannot
// be right, against peers that are not there, and against targets that cannot take the bytes.
// Each ends with the failure of the download shown on its row: the red badge (image 2), the
// failure's message in the progress cell, "下載完成" never shown, and Btn_GetFile enabled again.
// The target file ends as the client left it: an existing file keeps its contents when no body
// byte came, and holds exactly the bytes that came otherwise.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidgetItem>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;
const QString kCompleted = QStringLiteral("下載完成");

// The window's boxes and save dialog, answered at once: Yes, the file the test chose, OK.
class AnsweringDialogs : public TFormDialogs {
 public:
  void ShowWarning(QWidget*, const QString&) override { ++warnings; }
  bool AskYesNo(QWidget*, const QString&) override { return true; }
  void ShowInformation(QWidget*, const QString& text) override { information.push_back(text); }
  void ShowPlain(QWidget*, const QString&) override { ++plainBoxes; }
  bool ExecuteSave(QWidget*, const TSaveDialog&, QString& fileName) override {
    fileName = saveAs;
    return true;
  }
  bool OpenExternally(QWidget*, const QUrl&) override { return false; }


  QString saveAs;
  int warnings = 0;
  int plainBoxes = 0;
  std::vector<QString> information;
};

// What the server does with one request; true to go on serving the connection.
using Answer = std::function<bool(TestConnection&, const std::string& request)>;

Answer SendThenClose(std::string bytes) {
  return [bytes](TestConnection& c, const std::string&) {
    c.Send(bytes);
    return false;
  };
}
Answer SendThenReset(std::string bytes) {
  return [bytes](TestConnection& c, const std::string&) {
    if (!bytes.empty()) {
      c.Send(bytes);
      c.Pause(200);
    }
    c.Reset();
    return false;
  };
}
Answer SendAndStay(std::string bytes) {
  return [bytes](TestConnection& c, const std::string&) { return c.Send(bytes); };
}

std::string Head(std::string_view statusLine, std::vector<std::string> headers) {
  return TestServer::Response(statusLine, std::move(headers), "", false);
}

const std::string kOldContents = "previous contents";
const std::string kChunkedHead = Head("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"});
const std::string kLengthHead = Head("HTTP/1.1 200 OK", {"Content-Length: 10"});

struct Row {
  const char* name;
  // The answer to the GET; the HEAD before it gets kLengthHead unless `head` says otherwise.
  Answer get;
  // The progress cell afterwards: the failure's message on one line, or the final count.
  std::string message;
  // The target (an existing file of kOldContents) afterwards.
  std::string file;
  Answer head = nullptr;
  // Whether the download completes (a slow but steady peer) instead of failing.
  bool completes = false;
  // The window's read time-out for the row's download.
  int32_t readTimeout = 5000;
  // Credentials in the URL ("quill:wrong@").
  bool credentials = false;
};

std::vector<Row> Rows() {
  const std::string peerClosed = "Connection Closed Gracefully.";
  const std::string reset = "Socket Error # 10054 Connection reset by peer.";
  const std::string badChunk(TIdCustomHTTP::kInvalidChunkSize);
  return {
      {.name = "close before the status line", .get = SendThenClose(""), .message = peerClosed,
       .file = kOldContents},
      {.name = "close in the head",
       .get = SendThenClose("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Cut: he"),
       .message = peerClosed, .file = kOldContents},
      {.name = "close in a body of known length", .get = SendThenClose(kLengthHead + "hello"),
       .message = peerClosed, .file = "hello"},
      {.name = "close in a chunked body", .get = SendThenClose(kChunkedHead + "5\r\nhello\r\n3\r\nab"),
       .message = peerClosed, .file = "helloab"},
      {.name = "close after the head of the HEAD, then a whole GET",
       .get = SendThenClose(TestServer::Response("HTTP/1.1 200 OK", {}, "0123456789")),
       .message = std::to_string(TestServer::Response("HTTP/1.1 200 OK", {}, "0123456789").size()) +
                  " Bytes",
       .file = "0123456789", .head = SendThenClose(kLengthHead),
       .completes = true},
      {.name = "reset before the status line", .get = SendThenReset(""), .message = reset,
       .file = kOldContents},
      {.name = "reset in the head", .get = SendThenReset("HTTP/1.1 200 OK\r\nContent-"),
       .message = reset, .file = kOldContents},
      {.name = "reset in a body of known length", .get = SendThenReset(kLengthHead + "hello"),
       .message = reset, .file = "hello"},
      {.name = "reset in a chunked body", .get = SendThenReset(kChunkedHead + "5\r\nhello\r\n"),
       .message = reset, .file = "hello"},
      {.name = "a peer that never answers the GET",
       .get =
           [](TestConnection& c, const std::string&) {
             c.WaitForPeerClose(kWaitMs);
             return false;
           },
       .message = "Read timed out.", .file = kOldContents, .readTimeout = 300},
      {.name = "a byte every 100 ms against a read time-out of 50 ms",
       .get =
           [](TestConnection& c, const std::string&) {
             return c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, "0123456789"), 1, 100);
           },
       .message = "Read timed out.", .file = kOldContents, .readTimeout = 50},
      {.name = "a byte every 100 ms within the read time-out",
       .get =
           [](TestConnection& c, const std::string&) {
             return c.Send(kLengthHead) && c.Send("0123456789", 1, 100);
           },
       // The count includes the head of the GET (the bytes of the connection).
       .message = std::to_string(kLengthHead.size() + 10) + " Bytes", .file = "0123456789",
       .completes = true, .readTimeout = 1000},
      {.name = "a garbage status line", .get = SendThenClose("SSH-2.0-OpenSSH_9.2p1\r\n\r\n"),
       .message = "Invalid status line in response", .file = kOldContents},
      {.name = "10,000 header lines",
       .get =
           [](TestConnection& c, const std::string&) {
             std::string head = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 10000; ++i) head += "X-Filler-" + std::to_string(i) + ": v\r\n";
             return c.Send(head + "Content-Length: 10\r\n\r\n0123456789");
           },
       .message = FormatEnglish(TIdCustomHTTP::kHeaderLineLimitExceeded,
                                TIdCustomHTTP::kDefaultHeaderLineLimit),
       .file = kOldContents},
      {.name = "a header line of 1 MiB",
       .get = SendAndStay("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') +
                          "\r\nContent-Length: 10\r\n\r\n0123456789"),
       .message = "Max line length exceeded.", .file = kOldContents},
      {.name = "a chunk size that overflows",
       .get = SendAndStay(kChunkedHead + "5\r\nhello\r\nFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n"),
       .message = badChunk, .file = "hello"},
      {.name = "a negative chunk size",
       .get = SendAndStay(kChunkedHead + "5\r\nhello\r\n-3\r\nabc\r\n0\r\n\r\n"), .message = badChunk,
       .file = "hello"},
      {.name = "an unreadable chunk size",
       .get = SendAndStay(kChunkedHead + "5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n"), .message = badChunk,
       .file = "hello"},
      {.name = "two different Content-Length lines",
       .get = SendAndStay(Head("HTTP/1.1 200 OK", {"Content-Length: 5", "Content-Length: 12"}) +
                          "hello, world"),
       .message = std::string(TIdCustomHTTP::kConflictingContentLength), .file = kOldContents},
      // The window's client follows no redirect: the HEAD fails on it.
      {.name = "a redirect (to itself)", .get = SendAndStay(""),
       .message = "HTTP/1.1 302 Found", .file = kOldContents,
       .head = SendAndStay(Head("HTTP/1.1 302 Found", {"Location: /loop", "Content-Length: 0"}))},
      // Credentials in the URL answered with another refusal: an error, never the error page
      // saved as the file.
      {.name = "a 401 to the credentials of the URL", .get = SendAndStay(""),
       .message = "HTTP/1.1 401 Unauthorized", .file = kOldContents,
       .head = SendAndStay(Head("HTTP/1.1 401 Unauthorized",
                                {"WWW-Authenticate: Basic realm=\"quill\"", "Content-Length: 0"})),
       .credentials = true},
  };
}

TestServer::Handler Serve(const Row& row) {
  Answer head = row.head ? row.head : SendAndStay(kLengthHead);
  Answer get = row.get;
  return [head, get](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest(kWaitMs);
      if (request.empty()) return;
      const bool isHead = request.rfind("HEAD ", 0) == 0;
      if (!(isHead ? head : get)(connection, request)) return;
    }
  };
}

std::optional<std::string> ReadFile(const QString& path) {
  std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const QString& path, const std::string& content) {
  std::ofstream out(QFile::encodeName(path).toStdString(), std::ios::binary | std::ios::trunc);
  out << content;
}

class WindowFault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    auto answering = std::make_unique<AnsweringDialogs>();
    dialogs = answering.get();
    form = std::make_unique<TForm1>(std::move(answering));
    form->show();
  }
  void TearDown() override {
    if (form) form->close();
    server.reset();
    EXPECT_TRUE(WaitForWorkers()) << "a worker did not end";
    form.reset();
  }

  // Waits until every worker has ended, then runs what they handed over to the window and is
  // still queued: a worker ends right after its last posts, before the window has run them.
  bool WaitForWorkers() {
    if (!QTest::qWaitFor([] { return TDownloadRefreshThread::RunningCount() == 0; }, kWaitMs)) return false;
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    return true;
  }

  // Starts a download of `url` into `path` as a user does, waits until its row shows an outcome
  // and its worker has ended, and checks the outcome. Returns the row's index.
  int Download(const QString& url, const QString& path, int32_t readTimeout = 5000) {
    const int row = form->ListView_DownloadProgress->topLevelItemCount();
    form->SetDownloadReadTimeout(readTimeout);
    form->Ed_URL->setText(url);
    dialogs->saveAs = path;
    form->Btn_GetFile->click();
    EXPECT_FALSE(form->Btn_GetFile->isEnabled());
    const bool ended = QTest::qWaitFor(
        [&] {
          const int32_t image = Image(row);
          return image == TSingleDownloadTask::kImageFinished ||
                 image == TSingleDownloadTask::kImageFailed;
        },
        kWaitMs);
    EXPECT_TRUE(ended && WaitForWorkers()) << "the download did not end";
    return row;
  }

  // The failure mend: image 2, the message, no completion box, the button enabled.
  void ExpectFailed(int row, const std::string& message) {
    EXPECT_EQ(Image(row), TSingleDownloadTask::kImageFailed);
    // The message, then how many bytes had arrived.
    const std::string cell = ProgressCell(row).toStdString();
    EXPECT_EQ(cell.substr(0, message.size() + 2), message + " (") << cell;
    EXPECT_TRUE(ProgressCell(row).endsWith(QStringLiteral(" Bytes received)"))) << cell;
    EXPECT_TRUE(dialogs->information.empty()) << "a failed download announced its completion";
    EXPECT_TRUE(form->Btn_GetFile->isEnabled());
  }

  int32_t Image(int row) const {
    QTreeWidgetItem* item = form->ListView_DownloadProgress->topLevelItem(row);
    return item != nullptr ? TListView::ImageIndex(item) : -1;
  }
  QString ProgressCell(int row) const {
    return form->ListView_DownloadProgress->topLevelItem(row)->text(
        TSingleDownloadTask::kProgressColumn);
  }
  QString Path(const std::string& name) const { return dir.filePath(QString::fromStdString(name)); }

  QTemporaryDir dir;
  std::unique_ptr<TestServer> server;
  std::unique_ptr<TForm1> form;
  AnsweringDialogs* dialogs = nullptr;  // owned by the form
};

TEST_F(WindowFault, ServerFaultsEndTheRowWithTheFailureAndTheFileAsTheClientLeftIt) {
  int index = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    server = std::make_unique<TestServer>(Serve(row));
    const QString path = Path("target" + std::to_string(index) + ".bin");
    WriteFile(path, kOldContents);
    std::string url = server->Url("/fault");
    if (row.credentials) url.insert(std::string("http://").size(), "quill:wrong@");
    dialogs->information.clear();
    const auto start = Clock::now();
    const int at = Download(QString::fromStdString(url), path, row.readTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    if (row.completes) {
      EXPECT_EQ(Image(at), TSingleDownloadTask::kImageFinished);
      EXPECT_EQ(ProgressCell(at).toStdString(), row.message);
      EXPECT_EQ(dialogs->information, std::vector<QString>{kCompleted});
      EXPECT_TRUE(form->Btn_GetFile->isEnabled());
    } else {
      ExpectFailed(at, row.message);
    }
    EXPECT_EQ(ReadFile(path), row.file);
    server.reset();
    ++index;
  }
}

// Peers that are not there fail the HEAD: nothing is shown but the failure, and the target is
// left as it was.
TEST_F(WindowFault, RefusedPortAndUnknownHostFailTheRow) {
  const quill::test::RefusingPort refused;
  struct Case {
    const char* name;
    std::string url;
    std::string message;
  } cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(refused.Port()) + "/file",
       "Socket Error # 10061 Connection refused."},
      // Too long a label for a DNS query: the resolver refuses it without asking anyone.
      {"unknown host", "http://" + std::string(70, 'q') + ".invalid/file",
       "Socket Error # 11001 Host not found."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = Path("absent" + std::to_string(index++) + ".bin");
    WriteFile(path, kOldContents);
    const int row = Download(QString::fromStdString(c.url), path);
    ExpectFailed(row, c.message);
    EXPECT_EQ(dialogs->plainBoxes, 0) << "a header box for a HEAD that failed";
    EXPECT_EQ(ReadFile(path), kOldContents);
  }
}

// A tmpfs of 1 MiB, mounted for the test when it runs as root, optionally made read-only after
// `prepare` has put files on it.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& folder) : folder_(folder) {
    if (::geteuid() != 0) {
      why_ = "not running as root";
    } else if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
      why_ = std::string("mount -t tmpfs -o size=1m failed: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool MakeReadOnly() {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   "size=1m") == 0;
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
};

// A file system that fills up halfway through the body: the write's reason is shown, the file
// keeps what fitted, and "下載完成" never comes.
TEST_F(WindowFault, AFullFileSystemFailsTheRowWithTheReason) {
  const std::string mountPoint = dir.filePath("small").toStdString();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(mountPoint)));
  SmallFileSystem small(mountPoint);
  if (!small.Mounted()) {
    GTEST_SKIP() << "a full file system needs a 1 MiB tmpfs, which this run cannot mount ("
                 << small.Why() << "); run the tests as root to cover it";
  }
  const std::string body(2 << 20, 'b');
  server = std::make_unique<TestServer>(
      TestServer::Replies({Head("HTTP/1.1 200 OK", {"Content-Length: 2097152"}),
                           TestServer::Response("HTTP/1.1 200 OK", {}, body)}));
  const QString path = QString::fromStdString(mountPoint + "/big.bin");
  const int row = Download(QString::fromStdString(server->Url("/big")), path);
  ExpectFailed(row, "Stream write error: " + std::string(std::strerror(ENOSPC)));
  const std::optional<std::string> written = ReadFile(path);
  ASSERT_TRUE(written.has_value());
  EXPECT_LE(written->size(), size_t{1} << 20);
  EXPECT_EQ(*written, body.substr(0, written->size()));
}

// A target that cannot be opened for writing fails before any request: a read-only file for an
// ordinary user, a file on a file system mounted read-only for root (who may write any file).
TEST_F(WindowFault, AReadOnlyTargetFailsTheRowBeforeAnyRequest) {
  server = std::make_unique<TestServer>(
      TestServer::Replies({kLengthHead, TestServer::Response("HTTP/1.1 200 OK", {}, "0123456789")}));
  const std::string folder = dir.filePath("readonly").toStdString();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  const QString path = QString::fromStdString(folder + "/kept.bin");
  std::unique_ptr<SmallFileSystem> small;
  std::string reason;
  if (::geteuid() == 0) {
    small = std::make_unique<SmallFileSystem>(folder);
    if (!small->Mounted()) GTEST_SKIP() << "root cannot be kept from writing a file without a read-only mount: " << small->Why();
    WriteFile(path, kOldContents);
    ASSERT_TRUE(small->MakeReadOnly()) << std::strerror(errno);
    reason = std::strerror(EROFS);
  } else {
    WriteFile(path, kOldContents);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
    reason = std::strerror(EACCES);
  }
  const int row = Download(QString::fromStdString(server->Url("/kept")), path);
  ExpectFailed(row, "Cannot open file \"" + path.toStdString() + "\". " + reason);
  EXPECT_EQ(server->ConnectionCount(), 0) << "a request went out for a target that cannot be written";
  EXPECT_EQ(dialogs->plainBoxes, 0);
  EXPECT_EQ(ReadFile(path), kOldContents);
}

}  // namespace
