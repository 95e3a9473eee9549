// The benchmark of quill-get's recursive download, against its own nginx on loopback: the
// generated site of the tests (tests/support/GeneratedSite.h, about 350 pages and files over three
// levels, with autoindex folders and robots.txt), copied with quill-get -r -np -j 8, with
// quill-get -r -np over one connection, and with wget -r -np (which has one connection). Each
// contender is a fresh process in a fresh folder whose wall time is measured; each figure is the
// median of the rounds, and every run must save the same set of files as the first.
//
// Usage: quill-crawl-bench --quill-get PATH
// Environment: QUILL_CRAWL_BENCH_RUNS (5), QUILL_BENCH_DIR (the temporary folder).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/GeneratedSite.h"
#include "tests/support/NginxServer.h"

namespace {

namespace fs = std::filesystem;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const long long value = std::strtoll(text, nullptr, 10);
  return value > 0 ? value : fallback;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return false;
}

// Runs `args` in `dir` with its output thrown away; the wall seconds, or -1 when it failed.
double Run(const std::vector<std::string>& args, const std::string& dir) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct TRow {
  std::string test;
  std::string contender;
  std::string figure;
  std::string ratio;
  std::string note;
};

void PrintTable(const std::vector<TRow>& rows) {
  std::size_t widths[5] = {4, 9, 6, 5, 4};
  for (const TRow& row : rows) {
    widths[0] = std::max(widths[0], row.test.size());
    widths[1] = std::max(widths[1], row.contender.size());
    widths[2] = std::max(widths[2], row.figure.size());
    widths[3] = std::max(widths[3], row.ratio.size());
    widths[4] = std::max(widths[4], row.note.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e) {
    std::printf("%-*s  %-*s  %*s  %*s  %-*s\n", static_cast<int>(widths[0]), a.c_str(),
                static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                static_cast<int>(widths[3]), d.c_str(), static_cast<int>(widths[4]), e.c_str());
  };
  line("test", "contender", "figure", "ratio", "note");
  line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
       std::string(widths[3], '-'), std::string(widths[4], '-'));
  std::string last;
  for (const TRow& row : rows) {
    line(row.test == last ? "" : row.test, row.contender, row.figure, row.ratio, row.note);
    last = row.test;
  }
}

std::set<std::string> FilesBelow(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(folder).generic_string());
  }
  return files;
}

// The median seconds of `runs` runs of `args` in a fresh `dir` each time, and the files the last
// run saved; -1 when a run failed or saved another set than `expected` (when that is not empty).
double Measure(const std::vector<std::string>& args, const fs::path& dir, int runs,
               const std::set<std::string>& expected, std::set<std::string>& saved) {
  std::vector<double> times;
  for (int round = 0; round < runs; ++round) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const double seconds = Run(args, dir.string());
    if (seconds < 0) return -1;
    saved = FilesBelow(dir);
    if (!expected.empty() && saved != expected) return -1;
    times.push_back(seconds);
  }
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  std::string quillGet;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--quill-get") quillGet = argv[++i];
  }
  if (quillGet.empty()) {
    std::fprintf(stderr, "usage: quill-crawl-bench --quill-get PATH\n");
    return 2;
  }
  quillGet = fs::absolute(quillGet).string();
  const int runs = static_cast<int>(EnvInt("QUILL_CRAWL_BENCH_RUNS", 5));
  const char* benchDir = std::getenv("QUILL_BENCH_DIR");
  const fs::path work =
      fs::path(benchDir != nullptr && *benchDir != '\0' ? benchDir : fs::temp_directory_path().string()) /
      ("quill-crawl-bench-" + std::to_string(::getpid()));

  quill::test::NginxServer::Options options;
  options.serverConfig = quill::test::GeneratedSiteConfig();
  quill::test::NginxServer nginx(options);
  const std::size_t written = quill::test::WriteGeneratedSite(nginx);
  const std::string url = nginx.Url("/site/");

  std::vector<TRow> rows;
  std::set<std::string> reference;
  const std::string test = "-r -np, a site of " + std::to_string(written) + " files";
  auto row = [&](const std::string& name, const std::vector<std::string>& args, double baseline) {
    std::set<std::string> saved;
    const double seconds = Measure(args, work / "run", runs, reference, saved);
    if (seconds > 0 && reference.empty()) reference = saved;
    TRow line{test, name, seconds > 0 ? Fixed(seconds * 1000, 0) + " ms" : "failed", "", ""};
    if (seconds > 0) line.note = std::to_string(saved.size()) + " files, " + Fixed(saved.size() / seconds, 0) + " files/s";
    if (seconds > 0 && baseline > 0) line.ratio = Fixed(baseline / seconds, 2) + "x";
    rows.push_back(line);
    return seconds;
  };
  double wget = -1;
  if (OnPath("wget")) wget = row("wget -r -np", {"wget", "-q", "-r", "-np", url}, -1);
  row("quill-get -r -np", {quillGet, "-q", "-r", "-np", url}, wget);
  row("quill-get -r -np -j 8", {quillGet, "-q", "-r", "-np", "-j", "8", url}, wget);

  fs::remove_all(work);
  std::printf(
      "quill-get's recursive download (nginx on loopback, median of %d round%s; ratios against wget, "
      "every run saving the same files)\n",
      runs, runs == 1 ? "" : "s");
  PrintTable(rows);
  return 0;
}
