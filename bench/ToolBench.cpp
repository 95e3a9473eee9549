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
//                The same rounds run the library at its defaults (TIdHTTP through quill-peer,
//                bench/QuillPeer.cpp) into each kind of stream a caller may pass (a null stream,
//                a memory stream, a string stream, a stream of the caller's own, a file stream)
//                and libcurl (curl-peer, bench/CurlPeer.c); each ratio between two of them is
//                the median of the rounds' own ratios, with its spread.
//   Library      the library at its defaults against libcurl doing the same transfers, each a
//                fresh process per round, the rounds interleaved, medians with their spread
//                ((slowest - fastest) / median) and the CPU time (user + system) of the process:
//                small GETs over one keep-alive connection (against the plain blocking C loop of
//                bench/BlockingLoop.c doing the same requests), a chunked body, many downloads at once (a client per thread
//                against libcurl's multi interface and curl --parallel) with the memory each
//                transfer costs beyond its receive buffer, many small GETs over as many threads,
//                and the start-up of one small GET in a fresh process (quill-get, curl, wget).
//                Without the peers, the small GETs of the HTTP benchmark (bench/HttpBench.cpp).
//   Window       8 downloads at full loopback speed in one window (offscreen platform): the
//                user-interface thread's event latency (p50, p99) from a timer probe, from the
//                window benchmark (bench/WindowBench.cpp).
//   Micro        every Google Benchmark program of bench/, run briefly.
// Peak memory is the maximum resident set of each contender's process (wait4).
//
// Usage: quill-bench --quill-get PATH [--quill-peer PATH --curl-peer PATH --blocking-loop PATH]
//                    [--http-bench PATH] [--window-bench PATH] [--micro PATH]...
// Environment: QUILL_BENCH_SIZE_MB (1024), QUILL_BENCH_RUNS (5), QUILL_BENCH_REQUESTS (2000),
//              QUILL_BENCH_WINDOW_MB (256 per download), QUILL_BENCH_CHUNKED_MB (100),
//              QUILL_BENCH_PARALLEL (64 transfers at once), QUILL_BENCH_PARALLEL_MB (16 each),
//              QUILL_BENCH_PARALLEL_REQUESTS (10000), QUILL_BENCH_DIR (the temporary folder).
// Child modes: quill-bench --loop PORT PATH OUT|-   one busy-loop GET into OUT (or nowhere);
//              quill-bench --splice-loop PORT PATH OUT   one GET into OUT with splice(2).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/DiscardServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestCertificates.h"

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
// The loops (child modes)

// A stream socket connected to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The Content-Length of a response head (without its empty line); -1 when it has none.
int64_t ContentLengthOf(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  return std::strtoll(lower.c_str() + at + 17, nullptr, 10);
}

// The busy receive loop

int RunLoop(uint16_t port, const std::string& path, const std::string& out) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 1;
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
  int64_t remaining = ContentLengthOf(std::string_view(buffer.data(), headEnd));
  if (remaining < 0) return 1;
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

// The least a download into a file can cost (child mode): the head with recv, the rest of the
// body socket -> pipe -> file with splice(2), a pipe-full at a time, never through user memory.
int RunSpliceLoop(uint16_t port, const std::string& path, const std::string& out) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 1;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 1;
  const int target = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int pipeEnds[2];
  if (target < 0 || ::pipe2(pipeEnds, O_CLOEXEC) != 0) return 1;
  ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 1 << 20);
  std::vector<char> head(1 << 16);
  std::size_t have = 0;
  std::size_t headEnd = std::string_view::npos;
  while (headEnd == std::string_view::npos) {
    const ssize_t n = ::recv(fd, head.data() + have, head.size() - have, 0);
    if (n <= 0) return 1;
    have += static_cast<std::size_t>(n);
    headEnd = std::string_view(head.data(), have).find("\r\n\r\n");
  }
  int64_t remaining = ContentLengthOf(std::string_view(head.data(), headEnd));
  if (remaining < 0) return 1;
  const std::size_t bodyStart = headEnd + 4;
  if (!WriteAll(target, head.data() + bodyStart, have - bodyStart)) return 1;
  remaining -= static_cast<int64_t>(have - bodyStart);
  while (remaining > 0) {
    const ssize_t n = ::splice(fd, nullptr, pipeEnds[1], nullptr, static_cast<std::size_t>(std::min<int64_t>(remaining, 1 << 20)),
                               SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n <= 0) return 1;
    for (ssize_t left = n; left > 0;) {
      const ssize_t m = ::splice(pipeEnds[0], nullptr, target, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
      if (m <= 0) return 1;
      left -= m;
    }
    remaining -= n;
  }
  ::close(target);
  ::close(fd);
  return 0;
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
  double cpuSeconds = 0;  // user and system time of the child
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
        result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
  TRow(std::string group_, std::string contender_, std::string figure_, std::string ratio_ = {},
       std::string peak_ = {})
      : group(std::move(group_)),
        contender(std::move(contender_)),
        figure(std::move(figure_)),
        ratio(std::move(ratio_)),
        peak(std::move(peak_)) {}
  std::string group;
  std::string contender;
  std::string figure;
  std::string ratio;
  std::string peak;
  std::string spread;  // (slowest - fastest) / median of the rounds
  std::string cpu;     // user + system seconds per GB, or per request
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
  std::size_t widths[7] = {5, 9, 6, 10, 8, 6, 3};
  auto grow = [&](std::size_t i, const std::string& text) { widths[i] = std::max(widths[i], text.size()); };
  for (const TRow& row : rows) {
    grow(0, row.group);
    grow(1, row.contender);
    grow(2, row.figure);
    grow(3, row.ratio);
    grow(4, row.spread);
    grow(5, row.cpu);
    grow(6, row.peak);
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e, const std::string& f, const std::string& g) {
    std::printf("%-*s  %-*s  %*s  %*s  %*s  %*s  %*s\n", static_cast<int>(widths[0]), a.c_str(),
                static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                static_cast<int>(widths[3]), d.c_str(), static_cast<int>(widths[4]), e.c_str(),
                static_cast<int>(widths[5]), f.c_str(), static_cast<int>(widths[6]), g.c_str());
  };
  line("test", "contender", "figure", "x baseline", "spread", "CPU", "peak RSS");
  line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
       std::string(widths[3], '-'), std::string(widths[4], '-'), std::string(widths[5], '-'),
       std::string(widths[6], '-'));
  std::string lastGroup;
  for (const TRow& row : rows) {
    line(row.group == lastGroup ? "" : row.group, row.contender, row.figure, row.ratio, row.spread, row.cpu,
         row.peak);
    lastGroup = row.group;
  }
}

// The spread of a set of timings: (slowest - fastest) / median, as a percentage.
std::string Spread(const std::vector<double>& values) {
  if (values.size() < 2) return "";
  const double median = Median(values);
  if (median <= 0) return "";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return Fixed(100 * (*high - *low) / median, 0) + "%";
}

// A row "a / b": the rate of a against b, as the median of each round's ratio (b's time over a's,
// the two measured in the same round), with the spread of those ratios.
TRow RoundRatioRow(const std::string& group, const std::string& name, const std::vector<double>& a,
                   const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] > 0) ratios.push_back(b[i] / a[i]);
  }
  TRow row{group, name, ratios.empty() ? "failed" : Fixed(Median(ratios), 2)};
  row.spread = Spread(ratios);
  return row;
}

// ---------------------------------------------------------------------------------------------
// The parts of the suite

struct TSettings {
  std::string quillGet;
  std::string httpBench;
  std::string windowBench;
  std::string quillPeer;
  std::string curlPeer;
  std::string blockingLoop;
  std::vector<std::string> micro;
  std::string self;
  int64_t sizeMiB = 1024;
  int runs = 5;
  int requests = 2000;
  int64_t windowMiB = 256;
  int64_t chunkedMiB = 100;
  long parallel = 64;
  int64_t parallelMiB = 16;
  long parallelRequests = 10000;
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
    std::vector<double> cpu;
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
    if (toFile) add("splice loop", {settings.self, "--splice-loop", port, "/large.bin", out});
    add("quill-get", {settings.quillGet, "-q", "-o", target, url});
    if (!settings.quillPeer.empty()) {
      add("TIdHTTP, defaults", {settings.quillPeer, "get", url, toFile ? out : "-"});
      // The other streams a caller may pass, each at the library's defaults.
      if (!toFile) {
        add("TIdHTTP, TMemoryStream", {settings.quillPeer, "into", url, "memory"});
        add("TIdHTTP, TStringStream", {settings.quillPeer, "into", url, "string"});
        add("TIdHTTP, own TStream", {settings.quillPeer, "into", url, "own"});
      }
    }
    add("curl", {"curl", "-s", "-f", "--noproxy", "*", "-o", target, url});
    if (!settings.curlPeer.empty()) add("libcurl", {settings.curlPeer, "get", url, toFile ? out : "-"});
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
      c.cpu.push_back(result.cpuSeconds);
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
  std::map<std::string, const TContender*> byName;
  for (const TContender& c : contenders) {
    TRow row{group, c.name, "failed", "", ""};
    if (!c.seconds.empty()) {
      const double rate = size / Median(c.seconds);
      byName[c.name] = &c;
      row.figure = Fixed(rate / 1e6, 0) + " MB/s";
      if (loopRate.count(c.toFile) != 0) row.ratio = Fixed(rate / loopRate[c.toFile], 2);
      row.peak = MiB(c.peakKiB);
      row.spread = Spread(c.seconds);
      row.cpu = Fixed(Median(c.cpu) / (static_cast<double>(size) / 1e9), 2) + " s/GB";
    }
    rows.push_back(row);
  }
  // The library at its defaults against the tuned downloader and libcurl; both against the loop
  // that never copies a byte into the process. Each ratio is the median of the rounds' own ratios
  // (the two ran in the same round, one after the other), with their spread.
  auto ratio = [&](const std::string& a, const std::string& b) {
    if (byName.count(a) == 0 || byName.count(b) == 0) return;
    rows.push_back(RoundRatioRow(group, a + " / " + b, byName[a]->seconds, byName[b]->seconds));
  };
  for (const char* suffix : {" > /dev/null", " > file"}) {
    const std::string library = std::string("TIdHTTP, defaults") + suffix;
    ratio(library, std::string("quill-get") + suffix);
    ratio(library, std::string("libcurl") + suffix);
  }
  for (const char* kind : {"TIdHTTP, TMemoryStream", "TIdHTTP, TStringStream", "TIdHTTP, own TStream"}) {
    ratio(std::string(kind) + " > /dev/null", "quill-get > /dev/null");
  }
  ratio("TIdHTTP, defaults > file", "quill-get > /dev/null");
  ratio("quill-get > file", "splice loop > file");
  ratio("TIdHTTP, defaults > file", "splice loop > file");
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

// ---------------------------------------------------------------------------------------------
// The library against libcurl: the peers (bench/QuillPeer.cpp, bench/CurlPeer.c), curl and wget,
// each a fresh process per round, the rounds interleaving the contenders.

struct TPeer {
  TPeer(std::string name_, std::vector<std::string> args_) : name(std::move(name_)), args(std::move(args_)) {}
  std::string name;
  std::vector<std::string> args;
  // Each round's time: what the program reports for its transfers ("seconds=" on its output),
  // else the whole process's time.
  std::vector<double> seconds;
  std::vector<double> cpu;
  long peakKiB = 0;
  bool failed = false;
};

// The value of "seconds=" in a peer's output; -1 when there is none.
double ReportedSeconds(const std::string& text) {
  const auto at = text.find("seconds=");
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + 8, nullptr);
}

void RunPeers(TLauncher& launcher, const TSettings& settings, std::vector<TPeer>& peers, int rounds,
              std::vector<std::string>& notes) {
  const std::string out = settings.dir + "/quill-bench-peer-" + std::to_string(::getpid()) + ".txt";
  for (int round = 0; round < rounds; ++round) {
    for (TPeer& peer : peers) {
      if (peer.failed || peer.args.empty() || peer.args[0].empty()) continue;
      const TChildResult result = launcher.Run(peer.args, out);
      const double reported = ReportedSeconds(ReadWhole(out));
      if (!result.ok) {
        peer.failed = true;
        notes.push_back(peer.name + ": failed");
        continue;
      }
      peer.seconds.push_back(reported > 0 ? reported : result.seconds);
      peer.cpu.push_back(result.cpuSeconds);
      peer.peakKiB = std::max(peer.peakKiB, result.peakKiB);
    }
  }
  fs::remove(out);
}

const TPeer* FindPeer(const std::vector<TPeer>& peers, const std::string& name) {
  for (const TPeer& peer : peers) {
    if (peer.name == name && !peer.seconds.empty()) return &peer;
  }
  return nullptr;
}

// Rows of `units` per round (requests or bytes) against the peer named `baseline`.
void PeerRows(const std::string& group, const std::vector<TPeer>& peers, const std::string& baseline,
              double units, bool bytes, std::vector<TRow>& rows) {
  const TPeer* base = FindPeer(peers, baseline);
  for (const TPeer& peer : peers) {
    TRow row{group, peer.name, "failed", "", ""};
    if (!peer.seconds.empty()) {
      const double seconds = Median(peer.seconds);
      row.figure = bytes ? Fixed(units / seconds / 1e6, 0) + " MB/s" : Fixed(units / seconds, 0) + " req/s";
      if (base != nullptr) row.ratio = Fixed(Median(base->seconds) / seconds, 2);
      row.spread = Spread(peer.seconds);
      row.cpu = bytes ? Fixed(Median(peer.cpu) / (units / 1e9), 2) + " s/GB"
                      : Fixed(Median(peer.cpu) / units * 1e6, 1) + " us/req";
      row.peak = MiB(peer.peakKiB);
    }
    rows.push_back(row);
  }
}

void RatioRow(const std::string& group, const std::vector<TPeer>& peers, const std::string& a, const std::string& b,
              std::vector<TRow>& rows) {
  const TPeer* pa = FindPeer(peers, a);
  const TPeer* pb = FindPeer(peers, b);
  if (pa != nullptr && pb != nullptr) rows.push_back(RoundRatioRow(group, a + " / " + b, pa->seconds, pb->seconds));
}

// A curl configuration that fetches `url` `count` times into /dev/null.
std::string CurlUrlList(const TSettings& settings, const std::string& url, long count) {
  const std::string path =
      settings.dir + "/quill-bench-urls-" + std::to_string(::getpid()) + "-" + std::to_string(count) + ".txt";
  std::ofstream config(path);
  for (long i = 0; i < count; ++i) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  return path;
}

// A large PUT from a file: the library at its defaults (a TFileStream source) against curl -T, to
// the same discard server, the file the one the large GETs served.
void Upload(TLauncher& launcher, const TSettings& settings, quill::test::NginxServer& nginx, std::vector<TRow>& rows,
            std::vector<std::string>& notes) {
  const std::string file = nginx.DocRoot() + "/large.bin";
  std::error_code error;
  if (!fs::exists(file, error)) nginx.WriteLargeFile("large.bin", static_cast<uint64_t>(settings.sizeMiB << 20));
  quill::bench::TDiscardServer server;
  const std::string url = server.Url();
  std::vector<TPeer> peers = {
      {"TIdHTTP, defaults", {settings.quillPeer, "put", url, file}},
      {"curl -T", {"curl", "-s", "-f", "--noproxy", "*", "-T", file, url}},
  };
  std::fprintf(stderr, "bench: PUT from a file...\n");
  RunPeers(launcher, settings, peers, settings.runs, notes);
  const std::string group = "PUT " + std::to_string(settings.sizeMiB) + " MiB from a file";
  PeerRows(group, peers, "curl -T", static_cast<double>(settings.sizeMiB << 20), true, rows);
}

void Library(TLauncher& launcher, const TSettings& settings, quill::test::NginxServer& nginx, std::vector<TRow>& rows,
             std::vector<std::string>& notes) {
  const std::string& quill = settings.quillPeer;
  const std::string& libcurl = settings.curlPeer;
  const std::string port = std::to_string(nginx.Port());
  std::vector<std::string> lists;

  // Small GETs over one keep-alive connection.
  {
    nginx.WriteFile("small.bin", std::string(1024, 'q'));
    const std::string url = nginx.Url("/small.bin");
    const std::string count = std::to_string(settings.requests);
    lists.push_back(CurlUrlList(settings, url, settings.requests));
    std::vector<TPeer> peers = {
        {"blocking C loop", {settings.blockingLoop, port, "/small.bin", count}},
        {"TIdHTTP, defaults", {quill, "seq", url, count}},
        {"libcurl, one handle", {libcurl, "seq", url, count}},
        {"curl, one process", {"curl", "-s", "-f", "--noproxy", "*", "-K", lists.back()}},
    };
    std::fprintf(stderr, "bench: small GETs...\n");
    RunPeers(launcher, settings, peers, settings.runs, notes);
    const std::string group = count + " x 1 KiB GET, one connection";
    PeerRows(group, peers, "blocking C loop", settings.requests, false, rows);
    RatioRow(group, peers, "TIdHTTP, defaults", "blocking C loop", rows);
    RatioRow(group, peers, "TIdHTTP, defaults", "libcurl, one handle", rows);
  }

  // A chunked body: nginx's substitution filter takes the length away, so the body is sent in chunks.
  {
    nginx.WriteLargeFile("chunked/body.bin", static_cast<uint64_t>(settings.chunkedMiB << 20));
    const std::string url = nginx.Url("/chunked/body.bin");
    std::vector<TPeer> peers = {
        {"quill-get", {settings.quillGet, "-q", "-o", "/dev/null", url}},
        {"TIdHTTP, defaults", {quill, "get", url, "-"}},
        {"curl", {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", url}},
        {"libcurl", {libcurl, "get", url, "-"}},
    };
    std::fprintf(stderr, "bench: chunked GET...\n");
    RunPeers(launcher, settings, peers, settings.runs, notes);
    PeerRows("chunked GET " + std::to_string(settings.chunkedMiB) + " MiB > /dev/null", peers, "curl",
             static_cast<double>(settings.chunkedMiB << 20), true, rows);
  }

  // Many transfers at once: a client per thread against libcurl's multi interface and curl --parallel.
  const std::string parallel = std::to_string(settings.parallel);
  std::vector<TPeer> idle = {{"TIdHTTP", {quill, "idle"}}, {"libcurl", {libcurl, "idle"}}};
  RunPeers(launcher, settings, idle, 1, notes);
  auto perTransfer = [&](const std::string& group, const std::vector<TPeer>& peers) {
    // What each transfer costs beyond its receive buffer (the library's default 32 KiB; libcurl's
    // 16 KiB), over the peak of the same program doing nothing.
    const std::pair<const char*, std::pair<const char*, long>> pairs[] = {
        {"TIdHTTP, thread per client", {"TIdHTTP", 32}}, {"libcurl multi", {"libcurl", 16}}};
    for (const auto& [name, floor] : pairs) {
      const TPeer* peer = FindPeer(peers, name);
      const TPeer* base = FindPeer(idle, floor.first);
      if (peer == nullptr || base == nullptr) continue;
      const double kib = static_cast<double>(peer->peakKiB - base->peakKiB) / settings.parallel - floor.second;
      rows.push_back({group, std::string(name) + ": per transfer beyond its buffer", Fixed(kib, 0) + " KiB", "", ""});
    }
  };
  {
    nginx.WriteLargeFile("parallel.bin", static_cast<uint64_t>(settings.parallelMiB << 20));
    const std::string url = nginx.Url("/parallel.bin");
    lists.push_back(CurlUrlList(settings, url, settings.parallel));
    std::vector<TPeer> peers = {
        {"TIdHTTP, thread per client", {quill, "many", url, parallel, parallel, "-"}},
        {"libcurl multi", {libcurl, "multi", url, parallel, parallel, "-"}},
        {"curl --parallel", {"curl", "-s", "--no-progress-meter", "-f", "--noproxy", "*", "--parallel", "--parallel-max", parallel, "-K",
                             lists.back()}},
    };
    std::fprintf(stderr, "bench: parallel downloads...\n");
    RunPeers(launcher, settings, peers, settings.runs, notes);
    const std::string group = parallel + " x " + std::to_string(settings.parallelMiB) + " MiB at once";
    PeerRows(group, peers, "libcurl multi", static_cast<double>(settings.parallel * (settings.parallelMiB << 20)), true,
             rows);
    perTransfer(group, peers);
  }
  {
    const std::string url = nginx.Url("/small.bin");
    const std::string count = std::to_string(settings.parallelRequests);
    lists.push_back(CurlUrlList(settings, url, settings.parallelRequests));
    std::vector<TPeer> peers = {
        {"TIdHTTP, thread per client", {quill, "many", url, count, parallel, "-"}},
        {"libcurl multi", {libcurl, "multi", url, count, parallel, "-"}},
        {"curl --parallel", {"curl", "-s", "--no-progress-meter", "-f", "--noproxy", "*", "--parallel", "--parallel-max", parallel, "-K",
                             lists.back()}},
    };
    std::fprintf(stderr, "bench: parallel small GETs...\n");
    RunPeers(launcher, settings, peers, settings.runs, notes);
    PeerRows(count + " x 1 KiB GET over " + parallel, peers, "libcurl multi", settings.parallelRequests, false,
             rows);
  }

  // https: a second nginx with a certificate of a test authority that the clients trust.
  try {
    quill::test::TestCertificates certificates;
    const auto issued = certificates.Issue("server");
    quill::test::NginxServer::Options tlsOptions;
    tlsOptions.tlsCertFile = issued.certFile;
    tlsOptions.tlsKeyFile = issued.keyFile;
    quill::test::NginxServer secure(tlsOptions);
    secure.WriteFile("small.bin", std::string(1024, 'q'));
    const std::string url = secure.Url("/small.bin");
    const std::string ca = certificates.CaFile();
    const std::string count = std::to_string(settings.requests);
    const std::string fresh = std::to_string(std::max(1, settings.requests / 4));
    std::vector<TPeer> kept = {
        {"TIdHTTP, TIdTlsIOHandler", {quill, "tls", url, count, ca, "keep"}},
        {"libcurl, one handle", {libcurl, "tls", url, count, ca, "keep"}},
    };
    std::vector<TPeer> resumed = {
        {"TIdHTTP, TIdTlsIOHandler", {quill, "tls", url, fresh, ca, "new"}},
        {"libcurl, one handle", {libcurl, "tls", url, fresh, ca, "new"}},
    };
    std::fprintf(stderr, "bench: https...\n");
    RunPeers(launcher, settings, kept, settings.runs, notes);
    RunPeers(launcher, settings, resumed, settings.runs, notes);
    PeerRows(count + " x 1 KiB GET, one TLS connection", kept, "libcurl, one handle", settings.requests, false,
             rows);
    PeerRows(fresh + " x 1 KiB GET, a TLS connection each (resumed)", resumed, "libcurl, one handle",
             std::max(1, settings.requests / 4), false, rows);
  } catch (const std::exception& e) {
    notes.push_back(std::string("https: ") + e.what());
  }

  // Start-up: one small GET in a fresh process, the whole process timed.
  {
    const std::string url = nginx.Url("/small.bin");
    std::vector<TPeer> peers = {
        {"quill-get", {settings.quillGet, "-q", "-o", "/dev/null", url}},
        {"curl", {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", url}},
        {"wget", {"wget", "-q", "--no-proxy", "-O", "/dev/null", url}},
    };
    std::fprintf(stderr, "bench: start-up...\n");
    RunPeers(launcher, settings, peers, settings.runs * 4, notes);
    const TPeer* curl = FindPeer(peers, "curl");
    for (const TPeer& peer : peers) {
      TRow row{"one small GET, fresh process", peer.name, "failed", "", ""};
      if (!peer.seconds.empty()) {
        row.figure = Fixed(Median(peer.seconds) * 1e3, 2) + " ms";
        if (curl != nullptr) row.ratio = Fixed(Median(peer.seconds) / Median(curl->seconds), 2);
        row.spread = Spread(peer.seconds);
        row.cpu = Fixed(Median(peer.cpu) * 1e3, 2) + " ms";
        row.peak = MiB(peer.peakKiB);
      }
      rows.push_back(row);
    }
  }
  for (const std::string& list : lists) fs::remove(list);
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
  if (argc == 5 && std::strcmp(argv[1], "--splice-loop") == 0) {
    return RunSpliceLoop(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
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
    if (flag == "--quill-peer") settings.quillPeer = argv[i + 1];
    if (flag == "--curl-peer") settings.curlPeer = argv[i + 1];
    if (flag == "--blocking-loop") settings.blockingLoop = argv[i + 1];
    if (flag == "--micro") settings.micro.push_back(argv[i + 1]);
  }
  if (settings.quillGet.empty()) {
    std::fprintf(stderr,
                 "usage: quill-bench --quill-get PATH [--quill-peer PATH --curl-peer PATH --blocking-loop PATH] "
                 "[--http-bench PATH] [--window-bench PATH] "
                 "[--micro PATH]...\n");
    launcher.Stop();
    return 2;
  }
  settings.self = fs::canonical("/proc/self/exe").string();
  settings.sizeMiB = EnvInt("QUILL_BENCH_SIZE_MB", 1024);
  settings.runs = static_cast<int>(EnvInt("QUILL_BENCH_RUNS", 5));
  settings.requests = static_cast<int>(EnvInt("QUILL_BENCH_REQUESTS", 2000));
  settings.windowMiB = EnvInt("QUILL_BENCH_WINDOW_MB", 256);
  settings.chunkedMiB = EnvInt("QUILL_BENCH_CHUNKED_MB", 100);
  settings.parallel = static_cast<long>(EnvInt("QUILL_BENCH_PARALLEL", 64));
  settings.parallelMiB = EnvInt("QUILL_BENCH_PARALLEL_MB", 16);
  settings.parallelRequests = static_cast<long>(EnvInt("QUILL_BENCH_PARALLEL_REQUESTS", 10000));
  settings.dir = BenchDir();

  std::vector<TRow> rows;
  std::vector<std::string> notes;
  const long floorKiB = launcher.Run({"/bin/true"}).peakKiB;
  try {
    quill::test::NginxServer::Options options;
    // No length for what is under /chunked/: the substitution filter (which finds nothing to
    // substitute) makes nginx send those bodies in chunks.
    options.serverConfig = "location /chunked/ { sub_filter_types *; sub_filter 'quill-never-found' 'x'; }";
    quill::test::NginxServer nginx(options);
    std::fprintf(stderr, "bench: large file, %d rounds...\n", settings.runs);
    LargeFile(launcher, settings, nginx, rows, notes);
    if (!settings.quillPeer.empty() && !settings.curlPeer.empty()) {
      Library(launcher, settings, nginx, rows, notes);
      Upload(launcher, settings, nginx, rows, notes);
    } else {
      std::fprintf(stderr, "bench: small GETs...\n");
      SmallGets(launcher, settings, rows, notes);
    }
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
      "\nx baseline: the rate against the first contender of the group that is a loop (large file, small "
      "GETs), curl (chunked), libcurl multi (parallel), measured in the same run; for the start-up, the time "
      "against curl's (lower is better).\nspread: (slowest - fastest) / median of the rounds. CPU: user + "
      "system time of the process, per GB or per request.\npeak RSS: maximum resident set of each "
      "contender's process; floor (/bin/true) %s.\n",
      MiB(floorKiB).c_str());
  for (const std::string& note : notes) std::printf("note: %s\n", note.c_str());
  return notes.empty() ? 0 : 1;
}
