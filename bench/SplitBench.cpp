// The benchmark of quill-get's several connections, against its own nginx on loopback:
//
//   Split        one large file (256 MiB by default) from a location limited to 4 MiB/s per
//                connection (nginx's limit_rate), fetched with quill-get --split N and with aria2c
//                over the same number of connections, N = 1, 4, 8. A server that limits each
//                connection is where ranges pay: the aim is N times the single-connection rate
//                (within 10 %), and at least aria2's.
//   Many files   100 small files (16 KiB by default): quill-get -j 8, quill-get one at a time,
//                curl --parallel --parallel-max 8 and curl one at a time, each in one process.
//
// Every contender is a fresh process whose wall time is measured; each figure is the median of
// the rounds, and every downloaded file is checked for its length.
//
// Usage: quill-split-bench --quill-get PATH
// Environment: QUILL_SPLIT_BENCH_MB (256), QUILL_SPLIT_BENCH_RATE (4m, nginx's notation),
//              QUILL_SPLIT_BENCH_RUNS (1), QUILL_SPLIT_BENCH_FILES (100), QUILL_SPLIT_BENCH_FILE_KB
//              (16), QUILL_BENCH_DIR (the temporary folder).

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
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/NginxServer.h"

namespace {

namespace fs = std::filesystem;

// Only the leading digits count, so "64M" gives 64 and the suffix is ignored. Text without a
// number parses as 0, and zero and negative values give the fallback too, so callers can rely on a
// positive result when their fallback is positive.
int64_t EnvInt(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const long long value = std::strtoll(text, nullptr, 10);
  return value > 0 ? value : fallback;
}

// A variable set to the empty string counts as unset.
std::string EnvText(const char* name, const char* fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? text : fallback;
}

// Looks for an executable `program` in each PATH folder in turn, without starting it. Empty PATH
// entries are skipped.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    // Drops the folder just tried together with its colon: "/a:/b" becomes "/b". The last folder
    // has no colon and ends the loop above.
    rest.erase(0, colon + 1);
  }
  return false;
}

// Runs `args` in `dir` with its output thrown away; the wall seconds, or -1 when it failed.
double Run(const std::vector<std::string>& args, const std::string& dir) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The standard input is replaced as well, so a tool cannot stop to wait for the terminal.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // 126 here and 127 after a failed execvp are both nonzero, so the parent reports -1 for
    // either. _exit leaves without flushing the stdio buffers copied from the parent, which would
    // otherwise print pending output twice.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    // execvp wants non-const pointers. They point into `args`, which stays alive in the child
    // until the new program replaces it, and the list has to end with a null pointer.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait. Without the retry, `status` would still be 0 and an
  // unfinished run would read as a success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The time covers fork, program start, transfer and exit, so start-up cost is part of every
  // figure.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A process killed by a signal counts as failed, just like one with a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// two middle values: 1, 2, 3, 4 gives 2.5. No values give 0.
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
  // The starting widths are the lengths of the five headings, so a column is never narrower than
  // its title.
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
    // Text columns are left-aligned by the minus sign; figure and ratio are right-aligned. The *
    // width takes an int, hence the casts.
    std::printf("%-*s  %-*s  %*s  %*s  %-*s\n", static_cast<int>(widths[0]), a.c_str(),
                static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                static_cast<int>(widths[3]), d.c_str(), static_cast<int>(widths[4]), e.c_str());
  };
  line("test", "contender", "figure", "ratio", "note");
  line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
       std::string(widths[3], '-'), std::string(widths[4], '-'));
  std::string last;
  for (const TRow& row : rows) {
    // Consecutive rows of the same test show its name only once, so rows of one test must be added
    // together.
    line(row.test == last ? "" : row.test, row.contender, row.figure, row.ratio, row.note);
    last = row.test;
  }
}

// The median seconds of `runs` runs of `args` in a fresh `dir` each time, checking that `files`
// each have `size` bytes afterwards; -1 when a run failed or left a wrong file.
double Measure(const std::vector<std::string>& args, const fs::path& dir, int runs,
               const std::vector<std::string>& files, uintmax_t size) {
  std::vector<double> times;
  for (int round = 0; round < runs; ++round) {
    // Everything in `dir` is deleted before each round, so a file left by an earlier run can
    // neither be resumed nor pass the length check. Nothing that must survive may be kept there.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const double seconds = Run(args, dir.string());
    // One failed round discards the times of the others as well.
    if (seconds < 0) return -1;
    for (const std::string& file : files) {
      std::error_code error;
      // With an error_code, file_size reports a missing file through `error` instead of throwing.
      if (fs::file_size(dir / file, error) != size || error) return -1;
    }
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
    std::fprintf(stderr, "usage: quill-split-bench --quill-get PATH\n");
    return 2;
  }
  // Run changes the folder before it starts the program, so a relative path would no longer lead
  // to it.
  quillGet = fs::absolute(quillGet).string();
  const int64_t sizeMiB = EnvInt("QUILL_SPLIT_BENCH_MB", 256);
  const std::string rate = EnvText("QUILL_SPLIT_BENCH_RATE", "4m");
  const int runs = static_cast<int>(EnvInt("QUILL_SPLIT_BENCH_RUNS", 1));
  const int fileCount = static_cast<int>(EnvInt("QUILL_SPLIT_BENCH_FILES", 100));
  const int64_t fileKiB = EnvInt("QUILL_SPLIT_BENCH_FILE_KB", 16);
  const char* benchDir = std::getenv("QUILL_BENCH_DIR");
  const fs::path work =
      fs::path(benchDir != nullptr && *benchDir != '\0' ? benchDir : fs::temp_directory_path().string()) /
      ("quill-split-bench-" + std::to_string(::getpid()));

  quill::test::NginxServer::Options options;
  // Only /slow/ is limited; the small files are served from /small/ at full speed.
  options.serverConfig = "location /slow/ { limit_rate " + rate + "; }";
  quill::test::NginxServer nginx(options);
  const uint64_t size = static_cast<uint64_t>(sizeMiB) << 20;
  nginx.WriteLargeFile("slow/big.bin", size);
  std::vector<std::string> smallNames;
  std::string list;
  for (int i = 0; i < fileCount; ++i) {
    const std::string name = "s" + std::to_string(i) + ".bin";
    nginx.WriteLargeFile("small/" + name, static_cast<uint64_t>(fileKiB) << 10);
    smallNames.push_back(name);
    list += nginx.Url("/small/" + name) + "\n";
  }
  fs::create_directories(work);
  // The list sits beside the "run" folder, not in it, because Measure empties that folder.
  const std::string listPath = (work / "urls.txt").string();
  // The temporary stream closes at the end of this statement, so the list is on disk before a
  // child reads it.
  std::ofstream(listPath) << list;

  const bool haveAria = OnPath("aria2c");
  const bool haveCurl = OnPath("curl");
  std::vector<TRow> rows;
  const std::string bigUrl = nginx.Url("/slow/big.bin");
  // Decimal megabytes: 256 MiB is about 268.4 MB, so a limit of 4m shows as roughly 4.2 MB/s per
  // connection.
  const double mb = static_cast<double>(size) / 1e6;
  const std::string test = std::to_string(sizeMiB) + " MiB at " + rate + "/s a connection";

  double single = -1;  // quill-get's one-connection rate, MB/s
  // 1 has to come first, because its rate becomes `single`, the divisor of every later ratio.
  for (int connections : {1, 4, 8}) {
    const std::string n = std::to_string(connections);
    const double quill =
        Measure({quillGet, "-q", "-s", n, "-o", "big.bin", bigUrl}, work / "run", runs, {"big.bin"}, size);
    const double quillRate = quill > 0 ? mb / quill : -1;
    if (connections == 1) single = quillRate;
    double ariaRate = -1;
    if (haveAria) {
      const double aria = Measure(
          {"aria2c", "-q", "-x", n, "-s", n, "--min-split-size=1M", "--file-allocation=none",
           "--allow-overwrite=true", "--auto-file-renaming=false", "-d", ".", "-o", "big.bin", bigUrl},
          work / "run", runs, {"big.bin"}, size);
      ariaRate = aria > 0 ? mb / aria : -1;
    }
    TRow quillRow{test, "quill-get --split " + n, quillRate > 0 ? Fixed(quillRate, 1) + " MB/s" : "failed",
                  "", ""};
    if (quillRate > 0 && single > 0) {
      // With 4.0 MB/s on one connection and 15.2 on four, the ratio is 3.80x and the note says 95%
      // of the aim.
      const double times = quillRate / single;
      quillRow.ratio = Fixed(times, 2) + "x";
      quillRow.note = "aim " + n + "x: " + Fixed(100 * times / connections, 0) + "% of it";
      if (ariaRate > 0) quillRow.note += ", " + Fixed(quillRate / ariaRate, 2) + "x aria2";
    }
    rows.push_back(quillRow);
    if (haveAria) {
      TRow ariaRow{test, "aria2c -x " + n + " -s " + n,
                   ariaRate > 0 ? Fixed(ariaRate, 1) + " MB/s" : "failed", "", ""};
      // Divided by quill-get's single rate, not aria2's own, so both contenders' ratios share one
      // base.
      if (ariaRate > 0 && single > 0) ariaRow.ratio = Fixed(ariaRate / single, 2) + "x";
      rows.push_back(ariaRow);
    }
  }

  const std::string many = std::to_string(fileCount) + " files of " + std::to_string(fileKiB) + " KiB";
  // Measures one contender, adds its row and returns its seconds. The ratio is baseline over own
  // time, so above 1 means faster: 0.4 s against 0.1 s gives 4.00x. A baseline of -1 leaves the
  // ratio blank.
  auto filesRow = [&](const std::string& name, const std::vector<std::string>& args, double baseline) {
    const double seconds =
        Measure(args, work / "run", runs, smallNames, static_cast<uintmax_t>(fileKiB) << 10);
    TRow row{many, name, seconds > 0 ? Fixed(fileCount / seconds, 0) + " files/s" : "failed", "", ""};
    if (seconds > 0) row.note = Fixed(seconds * 1000, 0) + " ms";
    if (seconds > 0 && baseline > 0) row.ratio = Fixed(baseline / seconds, 2) + "x";
    rows.push_back(row);
    return seconds;
  };
  // Runs first because its time is the baseline for the rows below. If it fails, its -1 leaves
  // their ratios blank.
  const double sequential = filesRow("quill-get, one at a time", {quillGet, "-q", "-i", listPath}, -1);
  filesRow("quill-get -j 8", {quillGet, "-q", "-j", "8", "-i", listPath}, sequential);
  if (haveCurl) {
    // --remote-name-all saves each URL under its last path part, such as s0.bin, which is the name
    // Measure checks. -f turns an HTTP error into a nonzero exit code.
    std::vector<std::string> curl = {"curl", "-s", "-f", "--remote-name-all"};
    std::vector<std::string> parallel = {
        "curl", "-s", "-f", "--parallel", "--parallel-max", "8", "--remote-name-all"};
    for (const std::string& name : smallNames) {
      curl.push_back(nginx.Url("/small/" + name));
      parallel.push_back(nginx.Url("/small/" + name));
    }
    filesRow("curl, one at a time", curl, sequential);
    filesRow("curl --parallel --parallel-max 8", parallel, sequential);
  }

  fs::remove_all(work);
  std::printf(
      "quill-get over several connections (nginx on loopback, median of %d round%s; ratios against "
      "quill-get's one connection, or its one-at-a-time run)\n",
      runs, runs == 1 ? "" : "s");
  PrintTable(rows);
  // A failed contender shows only as "failed" in its row; the exit code stays 0.
  return 0;
}
