// The download window under load: several downloads at full loopback speed in one window, and
// how long the user-interface thread keeps events waiting meanwhile.
//
//   WindowBench --url URL [--count 8] [--dir FOLDER]
//
// The window is the real one (offscreen platform unless QT_QPA_PLATFORM says otherwise), its boxes
// and save dialog answered at once through its dialog seam. The Get-file command is run `count`
// times, each download into FOLDER/download-N.bin. A timer probe fires every kProbeMs on the
// user-interface thread while the downloads run; an event's latency is how much later than due it
// fired; the probe runs alone for kIdleMs first, which gives the floor (idle_p50_ms, idle_p99_ms).
// Prints key=value lines: p50_ms, p99_ms, max_ms, samples, bytes, seconds, mb_per_s, and
// error=... on failure (exit code 1).

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "front/FormDialogs.h"
#include "front/Unit1.h"

namespace {

constexpr int kProbeMs = 5;
// How long the probe runs alone first.
constexpr int kIdleMs = 500;
constexpr int kLimitSeconds = 600;

class TAnswerAll : public quill::TFormDialogs {
 public:
  explicit TAnswerAll(std::string folder) : folder_(std::move(folder)) {}

  void ShowWarning(QWidget*, const QString& text) override { warnings.push_back(text.toStdString()); }
  bool AskYesNo(QWidget*, const QString&) override { return true; }
  void ShowInformation(QWidget*, const QString&) override { ++completions; }
  void ShowPlain(QWidget*, const QString&) override {}
  bool OpenExternally(QWidget*, const QUrl&) override { return false; }
  bool ExecuteSave(QWidget*, const quill::TSaveDialog&, QString& fileName) override {
    fileName = QString::fromStdString(folder_ + "/download-" + std::to_string(++saves) + ".bin");
    return true;
  }

  int saves = 0;
  int completions = 0;
  std::vector<std::string> warnings;

 private:
  std::string folder_;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::string url;
  std::string folder = std::filesystem::temp_directory_path().string();
  int count = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--url") url = argv[i + 1];
    if (flag == "--count") count = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--dir") folder = argv[i + 1];
  }
  if (url.empty()) {
    std::printf("error=usage: WindowBench --url URL [--count N] [--dir FOLDER]\n");
    return 1;
  }

  QApplication application(argc, argv);
  auto dialogs = std::make_unique<TAnswerAll>(folder);
  TAnswerAll* answers = dialogs.get();
  auto form = std::make_unique<quill::TForm1>(std::move(dialogs));
  form->Ed_URL->setText(QString::fromStdString(url));
  form->resize(800, 500);
  form->show();

  QElapsedTimer clock;
  std::vector<double> idle;  // the probe alone, before the downloads: the floor of the figures
  std::vector<double> latencies;
  bool loaded = false;
  qint64 lastTick = -1;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(kProbeMs);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (lastTick >= 0) {
      (loaded ? latencies : idle)
          .push_back(std::max(0.0, static_cast<double>(now - lastTick) / 1e6 - kProbeMs));
    }
    lastTick = now;
  });

  std::string error;
  double seconds = 0;
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    bool running = false;
    for (const auto& job : form->Jobs()) running = running || job->WorkerRunning();
    const double elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (!running && answers->saves == count) {
      seconds = elapsed;
      if (answers->completions != count) {
        error = std::to_string(count - answers->completions) + " downloads did not complete";
      }
      QApplication::quit();
    } else if (elapsed > kLimitSeconds) {
      error = "the downloads did not end within the limit";
      QApplication::quit();
    }
  });

  QTimer::singleShot(0, [&] {
    clock.start();
    probe.start();
  });
  QTimer::singleShot(kIdleMs, [&] {
    loaded = true;
    clock.restart();
    lastTick = -1;
    for (int i = 0; i < count; ++i) {
      // The command as the button runs it; the button is disabled while a download runs, so the
      // command is called directly to have all of them run at once.
      form->Btn_GetFileClick(form->Btn_GetFile);
    }
    watch.start();
  });
  QApplication::exec();
  probe.stop();

  uint64_t bytes = 0;
  for (int i = 1; i <= answers->saves; ++i) {
    std::error_code failure;
    bytes += std::filesystem::file_size(folder + "/download-" + std::to_string(i) + ".bin", failure);
  }
  if (!answers->warnings.empty()) error = answers->warnings.front();
  std::printf("idle_p50_ms=%.2f\nidle_p99_ms=%.2f\n", Percentile(idle, 0.5), Percentile(idle, 0.99));
  std::printf("p50_ms=%.2f\np99_ms=%.2f\nmax_ms=%.2f\nsamples=%zu\nbytes=%llu\nseconds=%.3f\nmb_per_s=%.0f\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()),
              latencies.size(), static_cast<unsigned long long>(bytes), seconds,
              seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
  if (!error.empty()) std::printf("error=%s\n", error.c_str());
  std::fflush(stdout);
  form.reset();
  return error.empty() ? 0 : 1;
}
