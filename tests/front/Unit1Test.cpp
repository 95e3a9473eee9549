#include "front/Unit1.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidgetItem>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "System/IdStreams.h"
#include "tests/support/TestCertificates.h"
#include "tests/front/WindowFixture.h"
#include "tests/support/TestServer.h"
#include "tests/support/TlsFront.h"

using namespace quill;
using namespace quill::test;

namespace {

// ---------------------------------------------------------------------------------------------
// The window as described

TEST_F(Unit1Test, WindowHasEveryControlWithItsNameCaptionAndPlace) {
  EXPECT_EQ(form->objectName(), "Form1");
  EXPECT_EQ(form->windowTitle(), QStringLiteral("顯示下載進度與 Thread 使用"));
  EXPECT_EQ(form->size(), QSize(572, 182));
  EXPECT_EQ(form->font().families().value(0), "Tahoma");
  EXPECT_EQ(form->font().pixelSize(), 11);
  EXPECT_FALSE(form->Closing.load());

  struct Control {
    const char* name;
    QWidget* widget;
    const char* parent;
    QRect geometry;
    QString caption;
  };
  const std::vector<Control> controls = {
      {"Panel1", form->Panel1, "Form1", {0, 0, 572, 41}, {}},
      {"Label_URLHint", form->Label_URLHint, "Panel1", {8, 14, 81, 13}, "URL to get a file:"},
      {"Ed_URL", form->Ed_URL, "Panel1", {96, 11, 393, 21}, "http://127.0.0.1:8080/demo.bin"},
      {"Btn_GetFile", form->Btn_GetFile, "Panel1", {495, 9, 75, 25}, "Get file"},
      {"GroupBox1", form->GroupBox1, "Form1", {0, 41, 572, 141}, QStringLiteral("下載的進度")},
      {"ListView_DownloadProgress", form->ListView_DownloadProgress, "GroupBox1", {2, 15, 568, 124},
       {}},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.widget, nullptr);
    EXPECT_EQ(form->findChild<QWidget*>(c.name), c.widget);
    EXPECT_EQ(c.widget->parentWidget()->objectName(), c.parent);
    EXPECT_EQ(c.widget->geometry(), c.geometry);
  }
  EXPECT_EQ(form->Label_URLHint->text(), controls[1].caption);
  EXPECT_EQ(form->Ed_URL->text(), controls[2].caption);
  EXPECT_EQ(form->Btn_GetFile->text(), controls[3].caption);
  EXPECT_EQ(form->GroupBox1->title(), controls[4].caption);
  EXPECT_EQ(form->Panel1->frameShape(), QFrame::NoFrame);
  EXPECT_TRUE(form->Btn_GetFile->isEnabled());

  // The list: four columns with their captions and widths, grid lines, small icons, no rows.
  TListView* list = form->ListView_DownloadProgress;
  const QStringList captions = {QStringLiteral("下載的 URL"), QStringLiteral("存放到本機的位置"),
                                QStringLiteral("檔案大小"), QStringLiteral("下載進度")};
  const int widths[] = {150, 120, 75, 218};
  ASSERT_EQ(list->columnCount(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list->headerItem()->text(i), captions[i]);
    EXPECT_EQ(list->header()->sectionSize(i), widths[i]);
  }
  EXPECT_TRUE(list->GridLines());
  EXPECT_FALSE(list->rootIsDecorated());
  EXPECT_EQ(list->iconSize(), QSize(16, 16));
  EXPECT_EQ(list->topLevelItemCount(), 0);

  // The three icons: a blue badge, a page, a red badge, each 16 x 16.
  auto* images = form->findChild<TImageList*>("ImageList1");
  ASSERT_EQ(images, form->ImageList1);
  EXPECT_EQ(list->SmallImages(), images);
  ASSERT_EQ(images->Count(), 3);
  std::vector<QImage> pictures;
  for (int i = 0; i < 3; ++i) {
    pictures.push_back(images->Icon(i).pixmap(16, 16).toImage());
    EXPECT_EQ(pictures.back().size(), QSize(16, 16)) << "image " << i;
  }
  const QColor badge0 = pictures[0].pixelColor(3, 8);
  const QColor badge2 = pictures[2].pixelColor(3, 8);
  EXPECT_GT(badge0.blue(), badge0.red() + 80) << "image 0 is a blue badge";
  EXPECT_GT(badge2.red(), badge2.blue() + 80) << "image 2 is a red badge";
  EXPECT_NE(pictures[1], pictures[0]);
  EXPECT_NE(pictures[1], pictures[2]);

  auto* save = form->findChild<TSaveDialog*>("SaveDialog1");
  ASSERT_EQ(save, form->SaveDialog1);
  EXPECT_TRUE(save->Options().testFlag(QFileDialog::DontConfirmOverwrite));
  EXPECT_TRUE(save->Filter().isEmpty());
  EXPECT_TRUE(save->DefaultExt().isEmpty());
}

TEST_F(Unit1Test, TabOrderRunsFromTheButtonToTheUrlBoxToTheList) {
  std::vector<QWidget*> order;
  QWidget* w = form->Btn_GetFile;
  for (int guard = 0; guard < 50 && order.size() < 3; ++guard) {
    if (w->focusPolicy() & Qt::TabFocus) order.push_back(w);
    w = w->nextInFocusChain();
  }
  const std::vector<QWidget*> expected = {form->Btn_GetFile, form->Ed_URL,
                                          form->ListView_DownloadProgress};
  EXPECT_EQ(order, expected);
}

TEST_F(Unit1Test, MasksThePasswordOfAUrl) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:secret@host/file", "http://user:***@host/file"},
      {"http://user:secret@host:8080", "http://user:***@host:8080"},
      {"http://user:p@ss@host/a@b", "http://user:***@host/a@b"},
      {"http://user:secret@host?q=a:b@c", "http://user:***@host?q=a:b@c"},
      {"user:secret@host/file", "user:***@host/file"},
      {"http://user@host/file", "http://user@host/file"},
      {"http://user:@host/file", "http://user:@host/file"},
      {"http://host:8080/a:b@c", "http://host:8080/a:b@c"},
      {"http://host/", "http://host/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskUrlPassword(QString::fromUtf8(c.url)), QString::fromUtf8(c.shown));
  }
}

TEST_F(Unit1Test, AnnouncedSizeIsAPlainDecimalOrUnknown) {
  struct Case {
    const char* value;
    uint64_t size;
  };
  const Case cases[] = {
      {"0", 0},
      {"1024", 1024},
      {" 42 ", 42},
      {"3000000000", 3000000000ULL},
      {"9223372036854775807", 9223372036854775807ULL},
      {"9223372036854775808", 0},
      {"-1", 0},
      {"+5", 0},
      {"0x10", 0},
      {"12abc", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(TSingleDownloadTask::AnnouncedSizeOf(c.value), c.size);
  }
}

// ---------------------------------------------------------------------------------------------
// The Get-file command before a download starts

TEST_F(Unit1Test, GetFileStopsAtAnEmptyUrlAtNoAndAtACancelledDialog) {
  StartServer(Serve(Ok({"Content-Length: 0"}), Send(Ok({}))));
  struct Case {
    const char* name;
    QString url;
    bool yes;
    QString saveAs;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"empty URL: only the warning", "", true, Path("a.bin"), {"warning"}},
      {"answered No", QString::fromStdString(server->Url("/a")), false, Path("a.bin"), {"yesno"}},
      {"blanks are not empty", "   ", false, Path("a.bin"), {"yesno"}},
      {"dialog cancelled", QString::fromStdString(server->Url("/a")), true, "", {"yesno", "save"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs->calls.clear();
    form->Ed_URL->setText(c.url);
    dialogs->answerYes = c.yes;
    dialogs->saveAs = c.saveAs;
    form->Btn_GetFile->click();
    EXPECT_EQ(dialogs->Kinds(), c.calls);
    EXPECT_EQ(RowCount(), 0);
    EXPECT_TRUE(form->Btn_GetFile->isEnabled());
    EXPECT_TRUE(form->Jobs().empty());
  }
  EXPECT_EQ(dialogs->calls.front().text, kQuestion);
  dialogs->calls.clear();
  form->Ed_URL->clear();
  form->Btn_GetFile->click();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].text, kNoUrlWarning);
  EXPECT_EQ(server->ConnectionCount(), 0);
}

TEST_F(Unit1Test, AStartedDownloadShowsItsRowAtOnceAndDisablesTheButton) {
  StartServer([this](TestConnection& connection) {
    connection.ReadRequest();
    gates[0].Wait();
  });
  const QString url = QString::fromStdString(server->Url("/big.bin"));
  StartDownload(url, Path("big.bin"));
  // Nothing of the worker has reached the window yet: the event loop has not run.
  EXPECT_EQ(dialogs->Kinds(), (std::vector<std::string>{"yesno", "save"}));
  EXPECT_TRUE(dialogs->saveOptions.testFlag(QFileDialog::DontConfirmOverwrite));
  ASSERT_EQ(RowCount(), 1);
  EXPECT_EQ(Cell(0, 0), url);
  EXPECT_EQ(Cell(0, TSingleDownloadTask::kPathColumn), Path("big.bin"));
  EXPECT_EQ(SizeCell(), "0");
  EXPECT_EQ(ProgressCell(), "0 Byte");
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageDownloading);
  EXPECT_FALSE(Row()->icon(0).isNull());
  EXPECT_FALSE(form->Btn_GetFile->isEnabled());
  ASSERT_EQ(form->Jobs().size(), 1u);
  EXPECT_EQ(TSingleDownloadTask::OfRow(Row()), form->Jobs()[0]);
  EXPECT_EQ(form->Jobs()[0]->SourceUrl(), url);
}

// ---------------------------------------------------------------------------------------------
// A download from start to end

// The GET response arrives in three steps: nothing until the test has seen the reset count, then
// exactly the announced size in raw bytes (head included), then one byte more, then the rest.
TEST_F(Unit1Test, ADownloadShowsHeadersSizeAndCountAndCompletesOnceAtTheEnd) {
  const std::string body = Pattern(3000);
  const std::string head = Ok({"Content-Length: 3000", "X-Served-By: test"});
  const std::string get = Ok({"X-Served-By: test"}, body);
  StartServer(Serve(head, [&](TestConnection& connection) {
    gates[0].Wait();
    connection.Send(get.substr(0, 3000));
    gates[1].Wait();
    connection.Send(get.substr(3000, 1));
    gates[2].Wait();
    connection.Send(get.substr(3001));
  }));
  StartServerDownload("/file.bin", Path("file.bin"));

  // The HEAD exchange: its header lines in a plain box, the size, and the count reset to 0 (the
  // HEAD bytes are not part of it).
  ASSERT_TRUE(WaitFor([&] { return ProgressCell() == "0 Bytes"; }));
  ASSERT_EQ(dialogs->Count("plain"), 1);
  EXPECT_EQ(dialogs->calls[2].text,
            QString::fromStdString("Content-Length: 3000\r\nX-Served-By: test\r\n"));
  EXPECT_EQ(SizeCell(), "3000 Bytes");

  // A count equal to the announced size is a count, and so is one above it: the download is not
  // over until the GET is.
  gates[0].Open();
  ASSERT_TRUE(WaitFor([&] { return ProgressCell() == Bytes(3000); }));
  gates[1].Open();
  ASSERT_TRUE(WaitFor([&] { return ProgressCell() == Bytes(3001); }));
  QTest::qWait(50);  // a completion issued by mistake would show within this
  EXPECT_EQ(dialogs->Count("information"), 0);
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageDownloading);
  EXPECT_FALSE(form->Btn_GetFile->isEnabled());

  gates[2].Open();
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageFinished);
  EXPECT_EQ(ProgressCell(), Bytes(get.size()));
  EXPECT_TRUE(form->Btn_GetFile->isEnabled());
  ASSERT_EQ(dialogs->Count("information"), 1);
  EXPECT_EQ(dialogs->calls.back().text, kCompleted);
  EXPECT_EQ(ReadFile(Path("file.bin")), body);
}

// "localhost" served on ::1 alone: the job tries the name's IPv6 address beside its IPv4 one.
TEST_F(Unit1Test, ADownloadFromLocalhostServedOnIPv6AloneCompletes) {
  try {
    server = std::make_unique<TestServer>(
        Serve(Ok({"Content-Length: 3"}), Send(Ok({}, "six"))), TestServer::Family::IPv6);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  StartDownload(QStringLiteral("http://localhost:%1/v6.txt").arg(server->Port()), Path("v6.txt"));
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageFinished);
  EXPECT_EQ(ReadFile(Path("v6.txt")), "six");
}

// A download started when the list is already longer than it can show is scrolled into view.
TEST_F(Unit1Test, ANewRowIsScrolledIntoView) {
  StartServer(Serve(Ok({"Content-Length: 2"}), Send(Ok({}, "ok"))));
  TListView* list = form->ListView_DownloadProgress;
  for (int i = 0; i < 40; ++i) list->AddItem()->setText(0, QStringLiteral("earlier %1").arg(i));
  list->scrollToTop();
  StartServerDownload("/last", Path("last.bin"));
  QTreeWidgetItem* row = Row(RowCount() - 1);
  EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(row)))
      << "row at " << list->visualItemRect(row).top() << " in a viewport of "
      << list->viewport()->height();
  ASSERT_TRUE(WaitForOutcome(RowCount() - 1));
}

TEST_F(Unit1Test, AHeadAndBodyInOneBlockJumpFromTheResetCountToCompletion) {
  const std::string body = "one block";
  const std::string get = Ok({}, body);
  StartServer(Serve(Ok({"Content-Length: 9"}), Send(get)));
  StartServerDownload("/one", Path("one.txt"));
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageFinished);
  EXPECT_EQ(dialogs->Count("information"), 1);
  EXPECT_EQ(ProgressCell(), Bytes(get.size()));
  // The new row, the reset count, and then at once the end: nothing in between.
  for (const QString& shown : progressHistory) {
    EXPECT_TRUE(shown == "0 Byte" || shown == "0 Bytes" || shown == Bytes(get.size()))
        << shown.toStdString();
  }
  EXPECT_EQ(ReadFile(Path("one.txt")), body);
}

// Sizes beyond 32 bits and sizes that are not announced at all: the size cell shows what the
// header said, the count follows the bytes, and the download completes at its end.
TEST_F(Unit1Test, SizesThatAreZeroUnknownOrAbove32BitsStillDownloadAndComplete) {
  struct Case {
    const char* name;
    std::vector<std::string> headHeaders;
    std::string get;
    std::string body;
    QString sizeCell;
    uint64_t announced;
  };
  const std::vector<Case> cases = {
      {"Content-Length 0", {"Content-Length: 0"}, Ok({}), "", "0 Bytes", 0},
      {"Content-Length -1",
       {"Content-Length: -1"},
       Ok({"Transfer-Encoding: chunked"}, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
       "hello world",
       "-1 Bytes",
       0},
      {"Content-Length 3000000000", {"Content-Length: 3000000000"}, Ok({}, "0123456789"),
       "0123456789", "3000000000 Bytes", 3000000000ULL},
      {"no Content-Length (chunked)",
       {"Transfer-Encoding: chunked"},
       Ok({"Transfer-Encoding: chunked"}, "3\r\nabc\r\n0\r\n\r\n"),
       "abc",
       " Bytes",
       0},
      {"Content-Length not a number", {"Content-Length: lots"}, Ok({}, "xyz"), "xyz", "lots Bytes",
       0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(Serve(Ok(c.headHeaders), Send(c.get)));
    const QString path = Path(("size" + std::to_string(index) + ".bin").c_str());
    const int informationBefore = dialogs->Count("information");
    StartServerDownload("/sized", path);
    ASSERT_TRUE(WaitForOutcome(index));
    EXPECT_EQ(Image(index), TSingleDownloadTask::kImageFinished) << ProgressCell(index).toStdString();
    EXPECT_EQ(SizeCell(index), c.sizeCell);
    EXPECT_EQ(ProgressCell(index), Bytes(c.get.size()));
    EXPECT_EQ(dialogs->Count("information"), informationBefore + 1);
    EXPECT_TRUE(form->Btn_GetFile->isEnabled());
    EXPECT_EQ(form->Jobs()[index]->AnnouncedSize(), c.announced);
    EXPECT_EQ(ReadFile(path), c.body);
    server.reset();
    ++index;
  }
}

TEST_F(Unit1Test, TheRowShowsTheUrlWithItsPasswordMaskedWhileTheJobUsesItWhole) {
  StartServer(Serve(Ok({"Content-Length: 2"}), Send(Ok({}, "ok"))));
  const std::string plain = server->Url("/private");
  const std::string withSecret = "http://user:secret@" + plain.substr(7);
  StartDownload(QString::fromStdString(withSecret), Path("private.txt"));
  ASSERT_EQ(RowCount(), 1);
  EXPECT_EQ(Cell(0, 0).toStdString(), "http://user:***@" + plain.substr(7));
  EXPECT_EQ(form->Jobs()[0]->SourceUrl().toStdString(), withSecret);
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageFinished);
  EXPECT_EQ(ReadFile(Path("private.txt")), "ok");
}

// ---------------------------------------------------------------------------------------------
// Failures

// Every failure ends the same way: the red badge, the failure's message in the progress cell and
// the button enabled again, with no box beyond those of the steps that did happen.
TEST_F(Unit1Test, AFailedDownloadShowsWhyAndEnablesTheButton) {
  enum class Target { New, MissingFolder, InUse };
  struct Case {
    const char* name;
    std::optional<std::string> head;  // nullopt: nothing listens
    GetAction get;
    Target target;
    const char* message;  // the start of the progress cell
    int plainBoxes;
    bool connects;
    std::string received;  // the end of the progress cell: how many bytes had arrived
  };
  const std::string cutGet = Ok({"Content-Length: 100"}).append(50, 'x');
  const std::string cutReceived =
      " (" + std::to_string(cutGet.size()) + " of 100 Bytes received)";
  const std::vector<Case> cases = {
      {"redirect on HEAD",
       TestServer::Response("HTTP/1.1 302 Found", {"Location: /elsewhere"}, ""), Send(Ok({})),
       Target::New, "HTTP/1.1 302 Found", 0, true, " Bytes received)"},
      {"error status on HEAD", TestServer::Response("HTTP/1.1 404 Not Found", {}, "gone"),
       Send(Ok({})), Target::New, "HTTP/1.1 404 Not Found", 0, true, " Bytes received)"},
      {"connection refused", std::nullopt, nullptr, Target::New, "Socket Error # 10061", 0, false,
       " (0 Bytes received)"},
      {"body cut short",
       Ok({"Content-Length: 100"}),
       [cutGet](TestConnection& connection) {
         connection.Send(cutGet);
         connection.Close();
       },
       Target::New, "Connection Closed Gracefully.", 1, true, cutReceived},
      {"target cannot be created", Ok({"Content-Length: 0"}), Send(Ok({})), Target::MissingFolder,
       "Cannot create file", 0, false, " (0 Bytes received)"},
      {"target in use", Ok({"Content-Length: 0"}), Send(Ok({})), Target::InUse, "Cannot open file",
       0, false, " (0 Bytes received)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    if (c.head) {
      StartServer(Serve(*c.head, c.get));
      url = server->Url("/failing");
    } else {
      StartServer(TestServer::Silent());
      url = server->Url("/failing");
      server.reset();  // nothing listens on that port any more
    }
    QString path = Path(("failed" + std::to_string(index) + ".bin").c_str());
    std::unique_ptr<TFileStream> holder;
    if (c.target == Target::MissingFolder) path = Path("no such folder/failed.bin");
    if (c.target == Target::InUse) {
      WriteFile(path, "kept");
      holder = std::make_unique<TFileStream>(QFile::encodeName(path).toStdString(),
                                             fmOpenReadWrite | fmShareExclusive);
    }
    const int plainBefore = dialogs->Count("plain");
    StartDownload(QString::fromStdString(url), path);
    ASSERT_TRUE(WaitForOutcome(index));
    EXPECT_EQ(Image(index), TSingleDownloadTask::kImageFailed);
    EXPECT_TRUE(ProgressCell(index).startsWith(QString::fromUtf8(c.message)))
        << ProgressCell(index).toStdString();
    EXPECT_FALSE(ProgressCell(index).contains('\n'));
    EXPECT_TRUE(ProgressCell(index).endsWith(QString::fromStdString(c.received)))
        << ProgressCell(index).toStdString();
    EXPECT_TRUE(form->Btn_GetFile->isEnabled());
    EXPECT_EQ(dialogs->Count("information"), 0);
    EXPECT_EQ(dialogs->Count("plain") - plainBefore, c.plainBoxes);
    if (server) {
      EXPECT_EQ(server->ConnectionCount() > 0, c.connects);
    }
    holder.reset();
    if (c.target == Target::InUse) {
      EXPECT_EQ(ReadFile(path), "kept");
    }
    server.reset();
    ++index;
  }
}

// ---------------------------------------------------------------------------------------------
// The target file

TEST_F(Unit1Test, AnExistingFileEndsAtTheDownloadOrKeepsItsContentsWhenTheGetFailsFirst) {
  const std::string old(1000, 'x');
  struct Case {
    const char* name;
    GetAction get;
    bool completes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"shorter body", Send(Ok({}, "0123456789")), true, "0123456789"},
      {"empty body", Send(Ok({})), true, ""},
      {"error status before the body",
       Send(TestServer::Response("HTTP/1.1 500 Internal Server Error", {}, "oops")), false, old},
      {"reset before the response", [](TestConnection& connection) { connection.Reset(); }, false,
       old},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(Serve(Ok({"Content-Length: 10"}), c.get));
    const QString path = Path(("existing" + std::to_string(index) + ".bin").c_str());
    WriteFile(path, old);
    StartServerDownload("/existing", path);
    ASSERT_TRUE(WaitForOutcome(index));
    EXPECT_EQ(Image(index), c.completes ? TSingleDownloadTask::kImageFinished
                                        : TSingleDownloadTask::kImageFailed)
        << ProgressCell(index).toStdString();
    EXPECT_EQ(ReadFile(path), c.expected);
    server.reset();
    ++index;
  }
  EXPECT_EQ(dialogs->Count("save"), index) << "no overwrite question: the seam was asked only once each";
}

// The file is never longer than what was written: a transfer that stops in the middle (the window
// closed, the process ended) leaves the bytes that came, not a file of the announced length that
// is mostly zeros, and not old bytes of an existing file standing behind the new ones.
TEST_F(Unit1Test, TheTargetFileHoldsOnlyTheBytesWrittenWhileTheBodyArrives) {
  const std::string body = Pattern(50000);
  const std::string get = Ok({"Content-Length: 50000"}, body);
  const std::size_t head = get.size() - body.size();
  struct Case {
    const char* name;
    std::optional<std::string> existing;
  };
  const std::vector<Case> cases = {
      {"new file", std::nullopt},
      {"existing longer file", std::string(200000, 'o')},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate& gate = gates[static_cast<std::size_t>(index)];
    StartServer(Serve(Ok({"Content-Length: 50000"}), [&](TestConnection& connection) {
      connection.Send(get.substr(0, head + 1000));
      gate.Wait();
      connection.Send(get.substr(head + 1000));
    }));
    const QString path = Path(("partial" + std::to_string(index) + ".bin").c_str());
    if (c.existing) WriteFile(path, *c.existing);
    StartServerDownload("/partial", path);
    ASSERT_TRUE(WaitFor([&] { return QFileInfo(path).size() == 1000; }))
        << "the file is " << QFileInfo(path).size() << " bytes long with 1000 written";
    EXPECT_EQ(ReadFile(path), body.substr(0, 1000));
    gate.Open();
    ASSERT_TRUE(WaitForOutcome(index));
    EXPECT_EQ(Image(index), TSingleDownloadTask::kImageFinished);
    EXPECT_EQ(ReadFile(path), body);
    server.reset();
    ++index;
  }
}

// ---------------------------------------------------------------------------------------------
// Closing the window

TEST_F(Unit1Test, AWindowClosedBeforeTheWorkerStartsTransfersNothing) {
  StartServer(Serve(Ok({"Content-Length: 2"}), Send(Ok({}, "ok"))));
  dialogs->whileOpen = [this](const FakeDialogs::Call& call) {
    if (call.kind == "save") form->close();
  };
  StartServerDownload("/never", Path("never.bin"));
  EXPECT_TRUE(form->Closing.load());
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_EQ(server->ConnectionCount(), 0);
  EXPECT_FALSE(ReadFile(Path("never.bin")).has_value());
  ASSERT_EQ(RowCount(), 1);
  EXPECT_EQ(SizeCell(), "0");
  EXPECT_EQ(ProgressCell(), "0 Byte");
  EXPECT_EQ(dialogs->Kinds(), (std::vector<std::string>{"yesno", "save"}));
}

// The worker waits for the header box, which the user-interface thread has not shown yet, when the
// window closes: the worker is released, shows nothing, and its transfer runs to its end.
TEST_F(Unit1Test, AWorkerWaitingForABoxIsReleasedWhenTheWindowCloses) {
  StartServer(Serve(Ok({"Content-Length: 4"}), Send(Ok({}, "data"))));
  StartServerDownload("/waiting", Path("waiting.bin"));
  // The event loop is not served, so the box cannot be shown while the worker waits for it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (form->HandOver()->WaitingCount() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(form->HandOver()->WaitingCount(), 1);
  form->close();
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_EQ(form->HandOver()->WaitingCount(), 0);
  EXPECT_EQ(dialogs->Count("plain"), 0);
  EXPECT_EQ(dialogs->Count("information"), 0);
  EXPECT_EQ(SizeCell(), "0");
  EXPECT_EQ(ProgressCell(), "0 Byte");
  EXPECT_EQ(ReadFile(Path("waiting.bin")), "data");
}

TEST_F(Unit1Test, AWindowClosedDuringTheTransferGetsNoMoreEffects) {
  const std::string body = Pattern(5000);
  const std::string get = Ok({}, body);
  StartServer(Serve(Ok({"Content-Length: 5000"}), [&](TestConnection& connection) {
    connection.Send(get.substr(0, 1000));
    gates[0].Wait();
    connection.Send(get.substr(1000));
  }));
  StartServerDownload("/closing", Path("closing.bin"));
  ASSERT_TRUE(WaitFor([&] { return ProgressCell() == Bytes(1000); }));
  form->close();
  gates[0].Open();
  ASSERT_TRUE(WaitForWorkers());
  QTest::qWait(20);
  EXPECT_EQ(ProgressCell(), Bytes(1000));
  EXPECT_EQ(Image(), TSingleDownloadTask::kImageDownloading);
  EXPECT_FALSE(form->Btn_GetFile->isEnabled());
  EXPECT_EQ(dialogs->Count("information"), 0);
  EXPECT_EQ(ReadFile(Path("closing.bin")), body);
}

// The list's deletion of a row asks a worker that has not begun to stop, and the worker then skips
// its download. A row whose job has been released finds no job (the window then deletes it
// without touching one).
TEST_F(Unit1Test, DeletingARowStopsAWorkerThatHasNotBegun) {
  StartServer(Serve(Ok({"Content-Length: 2"}), Send(Ok({}, "ok"))));
  QTreeWidgetItem* row = form->ListView_DownloadProgress->AddItem();
  auto job = TSingleDownloadTask::Create(*form, row, QString::fromStdString(server->Url("/x")));
  job->SetTargetPath(QFile::encodeName(Path("skipped.bin")).toStdString());
  EXPECT_EQ(TSingleDownloadTask::OfRow(row), job);
  form->ListView_DownloadProgressDeletion(form->ListView_DownloadProgress, row);
  EXPECT_TRUE(job->WorkerRunning()) << "a suspended worker has not ended";
  job->StartWorker();
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_FALSE(job->WorkerRunning());
  EXPECT_EQ(server->ConnectionCount(), 0);
  EXPECT_FALSE(ReadFile(Path("skipped.bin")).has_value());

  job.reset();
  EXPECT_EQ(TSingleDownloadTask::OfRow(row), nullptr);
  form->ListView_DownloadProgressDeletion(form->ListView_DownloadProgress, row);
}

// A job released before its worker ever started takes the suspended worker with it.
TEST_F(Unit1Test, AJobReleasedBeforeItsWorkerStartsLeavesNothingRunning) {
  QTreeWidgetItem* row = form->ListView_DownloadProgress->AddItem();
  auto job = TSingleDownloadTask::Create(*form, row, "http://127.0.0.1:9/never");
  EXPECT_TRUE(job->WorkerRunning());
  job.reset();
  EXPECT_EQ(TSingleDownloadTask::OfRow(row), nullptr);
  EXPECT_EQ(TDownloadRefreshThread::RunningCount(), 0);
}

TEST(TListViewTest, DeletesEveryRowThroughItsDeletionEvent) {
  std::vector<QString> deleted;
  {
    TListView list;
    list.setColumnCount(2);
    for (const char* caption : {"first", "second", "third"}) list.AddItem()->setText(0, caption);
    list.OnDeletion = [&](QObject* sender, QTreeWidgetItem* item) {
      EXPECT_EQ(sender, &list);
      deleted.push_back(item->text(0));  // the row still exists here
    };
  }
  EXPECT_EQ(deleted, (std::vector<QString>{"third", "second", "first"}));
}

// ---------------------------------------------------------------------------------------------
// Two downloads at once

TEST_F(Unit1Test, TwoDownloadsRunAtOnceEachIntoItsOwnRowAndFile) {
  const std::string bodyA = Pattern(20000);
  const std::string bodyB = Pattern(30000).substr(7);
  std::atomic<int> gets{0};
  StartServer([&](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      const bool a = request.find(" /a ") != std::string::npos;
      const std::string& body = a ? bodyA : bodyB;
      if (request.rfind("HEAD ", 0) == 0) {
        connection.Send(Ok({"Content-Length: " + std::to_string(body.size())}));
        continue;
      }
      // Neither GET is answered until both have arrived: both transfers are then under way.
      if (++gets == 2) gates[0].Open();
      gates[0].Wait();
      connection.Send(Ok({}, body), 1000, 1);
    }
  });
  StartServerDownload("/a", Path("a.bin"));
  ASSERT_FALSE(form->Btn_GetFile->isEnabled());
  // The button waits for a completion; the command itself can run again meanwhile.
  form->Ed_URL->setText(QString::fromStdString(server->Url("/b")));
  dialogs->saveAs = Path("b.bin");
  form->Btn_GetFileClick(form->Btn_GetFile);
  ASSERT_EQ(RowCount(), 2);
  ASSERT_TRUE(WaitFor([&] {
    return Image(0) == TSingleDownloadTask::kImageFinished &&
           Image(1) == TSingleDownloadTask::kImageFinished;
  })) << ProgressCell(0).toStdString() << " / " << ProgressCell(1).toStdString();
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_EQ(gets.load(), 2);
  EXPECT_EQ(dialogs->Count("plain"), 2);
  EXPECT_EQ(dialogs->Count("information"), 2);
  EXPECT_EQ(SizeCell(0), Bytes(bodyA.size()));
  EXPECT_EQ(SizeCell(1), Bytes(bodyB.size()));
  EXPECT_EQ(ReadFile(Path("a.bin")), bodyA);
  EXPECT_EQ(ReadFile(Path("b.bin")), bodyB);
  EXPECT_TRUE(form->Btn_GetFile->isEnabled());
}

// ---------------------------------------------------------------------------------------------
// https

TEST_F(Unit1Test, AnHttpsUrlDownloadsAndAnUntrustedCertificateFailsTheRow) {
  quill::test::TestCertificates certs;
  const quill::test::TestCertificates::Issued cert = certs.Issue("localhost");
  const std::string body = Pattern(5000);
  const std::string get = Ok({}, body);
  StartServer(Serve(Ok({"Content-Length: 5000"}), Send(get)));
  quill::test::TlsFront front(server->Port(), {.certFile = cert.certFile, .keyFile = cert.keyFile});

  form->SetDownloadCAFile(certs.CaFile());
  StartDownload(QString::fromStdString(front.Url("/secure.bin")), Path("secure.bin"));
  ASSERT_TRUE(WaitForOutcome(0));
  EXPECT_EQ(Image(0), TSingleDownloadTask::kImageFinished);
  EXPECT_EQ(ReadFile(Path("secure.bin")), body);
  // The count is of the plain bytes of the answer, as over http.
  EXPECT_EQ(ProgressCell(0), Bytes(get.size()));
  EXPECT_EQ(dialogs->Count("information"), 1);
  EXPECT_EQ(front.Handshakes(), 1);

  // Without the test's authority the server's certificate is not trusted: the row fails with why.
  form->SetDownloadCAFile("");
  StartDownload(QString::fromStdString(front.Url("/untrusted.bin")), Path("untrusted.bin"));
  ASSERT_TRUE(WaitForOutcome(1));
  EXPECT_EQ(Image(1), TSingleDownloadTask::kImageFailed);
  EXPECT_TRUE(ProgressCell(1).startsWith(QStringLiteral(
      "TLS: certificate verify failed for localhost: unable to get local issuer certificate")))
      << ProgressCell(1).toStdString();
  EXPECT_TRUE(form->Btn_GetFile->isEnabled());
  EXPECT_EQ(front.Handshakes(), 1);
}

}  // namespace
