// The benchmark suite's runner: one table of what users compare a downloader and an HTTP library
// by, measured in one run on this machine against its own nginx on loopback.
//
//   Large file   quill-get, curl and wget fetching one large file (1 GiB by default) into a file
//                and into /dev/null, and the two receive loops they are held to: recv with
//                MSG_DONTWAIT into 1 MiB, spinning (the stable ceiling on virtual machines, where a
//                blocking loop's figure swings from run to run), and the same loop writing a file.
//                Every contender is a fresh process; the rounds interleave the contenders, and
//                each figure is the median of the rounds. Ratios are against the loop of the same
//                target, measured in the same rounds.
//   Small GETs   the library (TIdHTTP) against curl over one keep-alive connection, from the
//                HTTP benchmark (bench/HttpBench.cpp), which is run for it.
//   Window       8 downloads at full loopback speed in one window (offscreen platform): the
//                user-interface thread's event latency (p50, p99) from a timer probe, from the
//                window benchmark (bench/WindowBench.cpp).
//   Micro        every Google Benchmark program of bench/, run briefly.
// Peak memory is the maximum resident set of each contender's process (wait4).
//
// Usage: quill-bench --quill-get PATH [--http-bench PATH] [--window-bench PATH] [--micro PATH]...
// Environment: QUILL_BENCH_SIZE_MB (1024), QUILL_BENCH_RUNS (5), QUILL_BENCH_REQUESTS (2000),
//              QUILL_BENCH_WINDOW_MB (256 per download), QUILL_BENCH_DIR (the temporary folder).
// Child mode: quill-bench --loop PORT PATH OUT|-   one busy-loop GET into OUT (or nowhere).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/NginxServer.h"

namespace {

namespace fs = std::filesystem;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const long long value = std::strtoll(text, nullptr, 10);
  return value > 0 ? value : fallback;
}

std::string BenchDir() {
  const char* dir = std::getenv("QUILL_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : fs::temp_directory_path().string();
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The busy receive loop (child mode)

int RunLoop(uint16_t port, const std::string& path, const std::string& out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return 1;
  const int target = out == "-" ? -1 : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out != "-" && target < 0) return 1;

  // On a page boundary: the kernel copies into a buffer a few bytes past one (where a large heap
  // block starts) at a fraction of its speed, which would make the ceiling a low one.
  constexpr std::size_t kPage = 4096;
  std::vector<char> memory((1 << 20) + kPage);
  const auto base = reinterpret_cast<std::uintptr_t>(memory.data());
  char* const aligned = reinterpret_cast<char*>((base + kPage - 1) & ~(kPage - 1));
  struct {
    char* data() const { return start; }
    std::size_t size() const { return 1 << 20; }
    char* start;
  } buffer{aligned};
  auto busyRecv = [&](char* into, std::size_t capacity) -> ssize_t {
    for (;;) {
      const ssize_t n = ::recv(fd, into, capacity, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  };
  // The head, then exactly Content-Length bytes.
  std::size_t have = 0;
  std::size_t headEnd = std::string_view::npos;
  while (headEnd == std::string_view::npos) {
    const ssize_t n = busyRecv(buffer.data() + have, buffer.size() - have);
    if (n <= 0) return 1;
    have += static_cast<std::size_t>(n);
    headEnd = std::string_view(buffer.data(), have).find("\r\n\r\n");
  }
  std::string head(buffer.data(), headEnd);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return 1;
  int64_t remaining = std::strtoll(head.c_str() + at + 17, nullptr, 10);
  const std::size_t bodyStart = headEnd + 4;
  remaining -= static_cast<int64_t>(have - bodyStart);
  if (target >= 0 && !WriteAll(target, buffer.data() + bodyStart, have - bodyStart)) return 1;
  while (remaining > 0) {
    const ssize_t n = busyRecv(buffer.data(), buffer.size());
    if (n <= 0) return 1;
    if (target >= 0 && !WriteAll(target, buffer.data(), static_cast<std::size_t>(n))) return 1;
    remaining -= n;
  }
  if (target >= 0) ::close(target);
  ::close(fd);
  return remaining == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The launcher
//
// The maximum resident set that wait4 reports for a child includes the memory of the image it
// had before exec: a child forked (or posix_spawned) by a large process starts out large. The
// children measured here are forked by this launcher, itself forked at the very start of main
// while the program is small; the floor of the figures (/bin/true) is printed with them.

struct TChildResult {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
};

class TLauncher {
 public:
  void Start() {
    int request[2];
    int reply[2];
    if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(request[1]);
      ::close(reply[0]);
      Serve(request[0], reply[1]);
    }
    ::close(request[0]);
    ::close(reply[1]);
    requests_ = request[1];
    replies_ = reply[0];
  }

  // Runs `args` with stdout into `outputFile` (or /dev/null when empty), stderr inherited unless
  // `quiet`.
  TChildResult Run(const std::vector<std::string>& args, const std::string& outputFile = {},
                   bool quiet = false) {
    std::string message = outputFile + '\0' + (quiet ? "q" : "") + '\0';
    for (const std::string& arg : args) message += arg + '\0';
    const auto length = static_cast<uint32_t>(message.size());
    TChildResult result;
    if (requests_ < 0 || !WriteAll(requests_, reinterpret_cast<const char*>(&length), sizeof length) ||
        !WriteAll(requests_, message.data(), message.size()) ||
        !ReadExactly(replies_, &result, sizeof result)) {
      return {};
    }
    return result;
  }

  void Stop() {
    if (requests_ >= 0) ::close(requests_);
    if (replies_ >= 0) ::close(replies_);
    requests_ = replies_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  [[noreturn]] static void Serve(int requests, int replies) {
    for (;;) {
      uint32_t length = 0;
      if (!ReadExactly(requests, &length, sizeof length)) ::_exit(0);
      std::string message(length, '\0');
      if (!ReadExactly(requests, message.data(), length)) ::_exit(0);
      std::vector<char*> argv;
      for (std::size_t at = 0; at < message.size(); at = message.find('\0', at) + 1)
        argv.push_back(&message[at]);
      const std::string output = argv[0];
      const bool quiet = std::string(argv[1]) == "q";
      argv.erase(argv.begin(), argv.begin() + 2);
      argv.push_back(nullptr);

      TChildResult result;
      const auto start = std::chrono::steady_clock::now();
      const pid_t child = ::fork();
      if (child == 0) {
        const int out =
            ::open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
        if (quiet) {
          const int null = ::open("/dev/null", O_WRONLY);
          if (null >= 0) ::dup2(null, STDERR_FILENO);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      rusage usage{};
      if (child > 0) {
        while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        result.peakKiB = usage.ru_maxrss;
      }
      if (!WriteAll(replies, reinterpret_cast<const char*>(&result), sizeof result)) ::_exit(1);
    }
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int replies_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The table

struct TRow {
  std::string group;
  std::string contender;
  std::string figure;
  std::string ratio;
  std::string peak;
};

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string MiB(long kib) { return kib > 0 ? Fixed(static_cast<double>(kib) / 1024, 1) + " MiB" : ""; }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintTable(const std::vector<TRow>& rows) {
  std::size_t widths[5] = {5, 9, 6, 10, 8};
  for (const TRow& row : rows) {
    widths[0] = std::max(widths[0], row.group.size());
    widths[1] = std::max(widths[1], row.contender.size());
    widths[2] = std::max(widths[2], row.figure.size());
    widths[3] = std::max(widths[3], row.ratio.size());
    widths[4] = std::max(widths[4], row.peak.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e) {
    std::printf("%-*s  %-*s  %*s  %*s  %*s\n", static_cast<int>(widths[0]), a.c_str(),
                static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                static_cast<int>(widths[3]), d.c_str(), static_cast<int>(widths[4]), e.c_str());
  };
  line("test", "contender", "figure", "x baseline", "peak RSS");
  line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
       std::string(widths[3], '-'), std::string(widths[4], '-'));
  std::string lastGroup;
  for (const TRow& row : rows) {
    line(row.group == lastGroup ? "" : row.group, row.contender, row.figure, row.ratio, row.peak);
    lastGroup = row.group;
  }
}

// ---------------------------------------------------------------------------------------------
// The parts of the suite

struct TSettings {
  std::string quillGet;
  std::string httpBench;
  std::string windowBench;
  std::vector<std::string> micro;
  std::string self;
  int64_t sizeMiB = 1024;
  int runs = 5;
  int requests = 2000;
  int64_t windowMiB = 256;
  std::string dir;
};

void LargeFile(TLauncher& launcher, const TSettings& settings, quill::test::NginxServer& nginx,
               std::vector<TRow>& rows, std::vector<std::string>& notes) {
  const int64_t size = settings.sizeMiB << 20;
  const uint64_t digest = nginx.WriteLargeFile("large.bin", static_cast<uint64_t>(size));
  const std::string url = nginx.Url("/large.bin");
  const std::string port = std::to_string(nginx.Port());
  const std::string out = settings.dir + "/quill-bench-" + std::to_string(::getpid()) + ".bin";

  struct TContender {
    std::string name;
    bool toFile = false;
    std::vector<std::string> args;
    std::vector<double> seconds;
    long peakKiB = 0;
    bool failed = false;
  };
  std::vector<TContender> contenders;
  for (bool toFile : {false, true}) {
    const std::string target = toFile ? out : "/dev/null";
    const std::string suffix = toFile ? " > file" : " > /dev/null";
    auto add = [&](const std::string& name, std::vector<std::string> args) {
      TContender contender;
      contender.name = name + suffix;
      contender.toFile = toFile;
      contender.args = std::move(args);
      contenders.push_back(std::move(contender));
    };
    add("recv loop", {settings.self, "--loop", port, "/large.bin", toFile ? out : "-"});
    add("quill-get", {settings.quillGet, "-q", "-o", target, url});
    add("curl", {"curl", "-s", "-f", "--noproxy", "*", "-o", target, url});
    add("wget", {"wget", "-q", "--no-proxy", "-O", target, url});
  }

  for (int round = 0; round < settings.runs; ++round) {
    for (TContender& c : contenders) {
      if (c.failed) continue;
      if (c.toFile) fs::remove(out);
      TChildResult result = launcher.Run(c.args);
      if (c.toFile) {
        std::error_code error;
        const auto written = fs::file_size(out, error);
        if (!error && static_cast<int64_t>(written) != size) result.ok = false;
        // quill-get's file is checked byte for byte once.
        if (result.ok && round == 0 && c.name.rfind("quill-get", 0) == 0 &&
            quill::test::FileDigest(out) != digest) {
          notes.push_back(c.name + ": the file differs from the served one");
          result.ok = false;
        }
        // Each run starts with the previous one's dirty pages written back, outside the timing.
        ::sync();
      }
      if (!result.ok) {
        c.failed = true;
        notes.push_back(c.name + ": failed (not installed, or a wrong result)");
        continue;
      }
      c.seconds.push_back(result.seconds);
      c.peakKiB = std::max(c.peakKiB, result.peakKiB);
    }
  }
  fs::remove(out);

  std::map<bool, double> loopRate;
  for (const TContender& c : contenders) {
    if (c.name.rfind("recv loop", 0) == 0 && !c.seconds.empty())
      loopRate[c.toFile] = size / Median(c.seconds);
  }
  const std::string group =
      "GET " + std::to_string(settings.sizeMiB) + " MiB (median of " + std::to_string(settings.runs) + ")";
  for (const TContender& c : contenders) {
    TRow row{group, c.name, "failed", "", ""};
    if (!c.seconds.empty()) {
      const double rate = size / Median(c.seconds);
      row.figure = Fixed(rate / 1e6, 0) + " MB/s";
      if (loopRate.count(c.toFile) != 0) row.ratio = Fixed(rate / loopRate[c.toFile], 2);
      row.peak = MiB(c.peakKiB);
    }
    rows.push_back(row);
  }
}

// The rows of HttpBench's summary that start with `prefix`: name, rate, ratio, peak.
std::vector<std::vector<std::string>> SummaryRows(const std::string& text, const std::string& prefix) {
  std::vector<std::vector<std::string>> result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    // "Small/Quill   12345 req/s   0.71   3.2 MiB"
    std::istringstream words(line);
    std::vector<std::string> parts;
    std::string word;
    while (words >> word) parts.push_back(word);
    // The summary's rows, not the benchmark's own report lines.
    if (parts.size() < 3 || parts[2] != "req/s") continue;
    std::vector<std::string> row{parts[0], parts[1] + " " + parts[2]};
    row.push_back(parts.size() > 3 ? parts[3] : "");
    row.push_back(parts.size() > 5 ? parts[4] + " " + parts[5] : "");
    result.push_back(row);
  }
  return result;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void SmallGets(TLauncher& launcher, const TSettings& settings, std::vector<TRow>& rows,
               std::vector<std::string>& notes) {
  if (settings.httpBench.empty()) return;
  const std::string out = settings.dir + "/quill-bench-http-" + std::to_string(::getpid()) + ".txt";
  TChildResult result = launcher.Run({"env", "QUILL_BENCH_REQUESTS=" + std::to_string(settings.requests),
                                      "QUILL_BENCH_REPEATS=" + std::to_string(std::max(1, settings.runs)),
                                      settings.httpBench, "--benchmark_filter=^Small/(RecvLoop|Quill|curl)/"},
                                     out, true);
  const std::string text = ReadWhole(out);
  fs::remove(out);
  const auto summary = SummaryRows(text, "Small/");
  if (!result.ok || summary.empty()) {
    notes.push_back("small GETs: the HTTP benchmark failed");
    return;
  }
  const std::string group = std::to_string(settings.requests) + " small GETs, one connection";
  double quill = 0;
  double curl = 0;
  for (const auto& r : summary) {
    std::string name = r[0] == "Small/RecvLoop" ? "recv loop"
                       : r[0] == "Small/Quill"  ? "TIdHTTP"
                       : r[0] == "Small/curl"   ? "curl (one process)"
                                                : r[0];
    rows.push_back({group, name, r[1], r[2], r[3]});
    const double rate = std::strtod(r[1].c_str(), nullptr);
    if (r[0] == "Small/Quill") quill = rate;
    if (r[0] == "Small/curl") curl = rate;
  }
  if (quill > 0 && curl > 0) rows.push_back({group, "TIdHTTP / curl", Fixed(quill / curl, 2), "", ""});
}

void Window(TLauncher& launcher, const TSettings& settings, quill::test::NginxServer& nginx,
            std::vector<TRow>& rows, std::vector<std::string>& notes) {
  if (settings.windowBench.empty()) return;
  nginx.WriteLargeFile("window.bin", static_cast<uint64_t>(settings.windowMiB << 20));
  // The downloads are written to memory when it can take them, so that they run at loopback speed
  // rather than at the disk's.
  std::string targets = fs::exists("/dev/shm") ? "/dev/shm" : settings.dir;
  targets += "/quill-bench-window-" + std::to_string(::getpid());
  fs::create_directories(targets);
  const std::string out = settings.dir + "/quill-bench-window-" + std::to_string(::getpid()) + ".txt";
  TChildResult result = launcher.Run({"env", "QT_QPA_PLATFORM=offscreen", settings.windowBench, "--url",
                                      nginx.Url("/window.bin"), "--count", "8", "--dir", targets},
                                     out, true);
  fs::remove_all(targets);
  const std::string text = ReadWhole(out);
  fs::remove(out);
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!result.ok || values.count("p99_ms") == 0) {
    notes.push_back("window: the window benchmark failed" +
                    (values.count("error") ? ": " + values["error"] : ""));
    return;
  }
  const std::string group = "window, 8 x " + std::to_string(settings.windowMiB) + " MiB";
  rows.push_back({group, "event latency p50", values["p50_ms"] + " ms", "", MiB(result.peakKiB)});
  rows.push_back({group, "event latency p99", values["p99_ms"] + " ms", "", ""});
  rows.push_back({group, "event latency max", values["max_ms"] + " ms", "", ""});
  rows.push_back({group, "idle p50 / p99 (floor)",
                  values["idle_p50_ms"] + " / " + values["idle_p99_ms"] + " ms", "", ""});
  rows.push_back({group, "all 8 downloads", values["mb_per_s"] + " MB/s", "", ""});
}

// Google Benchmark's JSON output (--benchmark_out): the objects of its "benchmarks" array, each
// read as a flat map of keys to texts (numbers as written, strings unescaped).
std::vector<std::map<std::string, std::string>> BenchmarkEntries(const std::string& json) {
  std::vector<std::map<std::string, std::string>> entries;
  std::size_t at = json.find("\"benchmarks\"");
  if (at == std::string::npos) return entries;
  at = json.find('[', at);
  if (at == std::string::npos) return entries;
  auto skipBlanks = [&] {
    while (at < json.size() && std::isspace(static_cast<unsigned char>(json[at]))) ++at;
  };
  auto readString = [&]() -> std::string {
    std::string text;
    ++at;  // the opening quote
    while (at < json.size() && json[at] != '"') {
      if (json[at] == '\\' && at + 1 < json.size()) ++at;
      text.push_back(json[at++]);
    }
    ++at;
    return text;
  };
  ++at;
  for (;;) {
    skipBlanks();
    if (at >= json.size() || json[at] == ']') break;
    if (json[at] == ',') {
      ++at;
      continue;
    }
    if (json[at] != '{') break;
    ++at;
    std::map<std::string, std::string> entry;
    for (;;) {
      skipBlanks();
      if (at >= json.size()) return entries;
      if (json[at] == ',') {
        ++at;
        continue;
      }
      if (json[at] == '}') {
        ++at;
        break;
      }
      const std::string key = readString();
      skipBlanks();
      if (at < json.size() && json[at] == ':') ++at;
      skipBlanks();
      std::string value;
      if (at < json.size() && json[at] == '"') {
        value = readString();
      } else {
        while (at < json.size() && json[at] != ',' && json[at] != '}' &&
               !std::isspace(static_cast<unsigned char>(json[at]))) {
          value.push_back(json[at++]);
        }
      }
      entry[key] = value;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void Micro(TLauncher& launcher, const TSettings& settings, std::vector<TRow>& rows,
           std::vector<std::string>& notes) {
  for (const std::string& program : settings.micro) {
    const std::string name = fs::path(program).filename().string();
    const std::string json = settings.dir + "/quill-bench-micro-" + std::to_string(::getpid()) + ".json";
    TChildResult result = launcher.Run(
        {program, "--benchmark_min_time=0.05", "--benchmark_out=" + json, "--benchmark_out_format=json"}, {},
        true);
    const std::string text = ReadWhole(json);
    fs::remove(json);
    const auto entries = BenchmarkEntries(text);
    if (!result.ok || entries.empty()) notes.push_back(name + ": failed");
    for (const auto& entry : entries) {
      auto value = [&](const char* key) {
        auto found = entry.find(key);
        return found == entry.end() ? std::string() : found->second;
      };
      if (value("error_occurred") == "true") {
        notes.push_back(name + " " + value("name") + ": " + value("error_message"));
        continue;
      }
      std::string figure;
      if (!value("real_time").empty() && value("aggregate_name").empty()) {
        figure = Fixed(std::strtod(value("real_time").c_str(), nullptr), 1) + " " + value("time_unit");
      } else if (!value("aggregate_name").empty()) {
        continue;  // complexity fits and their errors
      }
      const double bytes = std::strtod(value("bytes_per_second").c_str(), nullptr);
      if (bytes > 0) figure += ", " + Fixed(bytes / 1e6, 0) + " MB/s";
      rows.push_back({"micro: " + name, value("name"), figure, "", ""});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) {
    return RunLoop(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  }
  // Before anything grows: see TLauncher.
  TLauncher launcher;
  launcher.Start();

  TSettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--quill-get") settings.quillGet = argv[i + 1];
    if (flag == "--http-bench") settings.httpBench = argv[i + 1];
    if (flag == "--window-bench") settings.windowBench = argv[i + 1];
    if (flag == "--micro") settings.micro.push_back(argv[i + 1]);
  }
  if (settings.quillGet.empty()) {
    std::fprintf(stderr,
                 "usage: quill-bench --quill-get PATH [--http-bench PATH] [--window-bench PATH] "
                 "[--micro PATH]...\n");
    launcher.Stop();
    return 2;
  }
  settings.self = fs::canonical("/proc/self/exe").string();
  settings.sizeMiB = EnvInt("QUILL_BENCH_SIZE_MB", 1024);
  settings.runs = static_cast<int>(EnvInt("QUILL_BENCH_RUNS", 5));
  settings.requests = static_cast<int>(EnvInt("QUILL_BENCH_REQUESTS", 2000));
  settings.windowMiB = EnvInt("QUILL_BENCH_WINDOW_MB", 256);
  settings.dir = BenchDir();

  std::vector<TRow> rows;
  std::vector<std::string> notes;
  const long floorKiB = launcher.Run({"/bin/true"}).peakKiB;
  try {
    quill::test::NginxServer nginx;
    std::fprintf(stderr, "bench: large file, %d rounds...\n", settings.runs);
    LargeFile(launcher, settings, nginx, rows, notes);
    std::fprintf(stderr, "bench: small GETs...\n");
    SmallGets(launcher, settings, rows, notes);
    std::fprintf(stderr, "bench: window...\n");
    Window(launcher, settings, nginx, rows, notes);
  } catch (const std::exception& e) {
    notes.push_back(std::string("nginx: ") + e.what());
  }
  std::fprintf(stderr, "bench: microbenchmarks...\n");
  Micro(launcher, settings, rows, notes);
  launcher.Stop();

  std::printf("\n");
  PrintTable(rows);
  std::printf(
      "\nx baseline: against the recv loop of the same target (large file, small GETs), measured in the "
      "same run.\npeak RSS: maximum resident set of each contender's process; floor (/bin/true) %s.\n",
      MiB(floorKiB).c_str());
  for (const std::string& note : notes) std::printf("note: %s\n", note.c_str());
  return notes.empty() ? 0 : 1;
}
