// TIdHTTP against nginx on loopback, in the same run as curl and as the plainest receive loops the
// machine allows:
//
//   Large/*   one GET of a large static file (1 GiB by default), into a null sink and into a file:
//             RecvLoop (recv with MSG_DONTWAIT into 1 MiB, spinning; the stable ceiling of a
//             virtual machine, where a blocking loop's figure swings by a factor of two between
//             runs), TIdHTTP (RequestGet into a TNullStream or a TFileStream, once per
//             RecvBufferSize of the sweep, and once into the null sink with a receive intercept
//             counting the bytes as the window does) and curl (-o /dev/null, -o FILE). Each
//             download into a file creates the file anew after the previous one has been written
//             out (outside the measured time).
//   Small/*   sequential GETs of a small file over one keep-alive connection: the same busy loop
//             writing each request and reading its response, one TIdHTTP, and one curl process
//             fetching the same URL list (curl reuses its connection).
//
// Each benchmark's "x_loop" counter is its rate over the matching loop's rate measured earlier in
// the same run; a summary table at the end repeats them and adds the peak memory (maximum resident
// set) of a fresh process doing each download: curl itself, and this program re-run in a child
// mode that does nothing but one TIdHTTP download.
//
// Environment:
//   QUILL_BENCH_BYTES          size of the large file (default 1G; suffixes K, M, G)
//   QUILL_BENCH_REQUESTS       number of small GETs (default 2000)
//   QUILL_BENCH_REPEATS        iterations of each benchmark (default 3)
//   QUILL_BENCH_RECV_BUFFERS   RecvBufferSize values for the sweep (default
//                              "32768,65536,131072,262144,524288,1048576")
//   QUILL_BENCH_DIR            folder of the downloaded files (default the temporary folder)
// Google Benchmark's own flags (--benchmark_filter=Large, ...) work as usual.
//
// Child modes, used for the memory figures:
//   HttpBench --fetch URL FILE|- [RECV_BUFFER]    one RequestGet into FILE, or a null sink for "-"
//   HttpBench --fetch-many URL COUNT [RECV_BUFFER] COUNT RequestGets over one connection

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdIntercept.h"
#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"
#include "tests/support/NginxServer.h"

extern char** environ;

using namespace quill;

namespace {

// ---------------------------------------------------------------------------------------------
// Settings

int64_t EnvSize(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  int64_t value = std::strtoll(text, &end, 10);
  switch (end != nullptr ? *end : '\0') {
    case 'K': case 'k': value <<= 10; break;
    case 'M': case 'm': value <<= 20; break;
    case 'G': case 'g': value <<= 30; break;
    default: break;
  }
  return value > 0 ? value : fallback;
}

std::vector<int32_t> RecvBufferSweep() {
  const char* text = std::getenv("QUILL_BENCH_RECV_BUFFERS");
  std::string list = text != nullptr && *text != '\0' ? text : "32768,65536,131072,262144,524288,1048576";
  std::vector<int32_t> sizes;
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    long value = std::strtol(list.substr(at, comma - at).c_str(), nullptr, 10);
    if (value > 0) sizes.push_back(static_cast<int32_t>(value));
    at = comma + 1;
  }
  return sizes;
}

std::string BenchDir() {
  const char* dir = std::getenv("QUILL_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : std::filesystem::temp_directory_path().string();
}

// The server and the files, made on first use (after the flags are parsed, so that --help and
// --benchmark_list_tests start no server).
struct Setup {
  std::unique_ptr<test::NginxServer> server;
  int64_t size = 0;
  uint64_t digest = 0;
  std::string largeUrl;
  std::string smallUrl;
  int64_t smallSize = 0;
  int requests = 0;
  std::string outFile;
  std::string curlConfig;
};

constexpr std::string_view kLargePath = "/large.bin";
constexpr std::string_view kSmallPath = "/small.txt";

Setup& TheSetup() {
  static Setup setup = [] {
    Setup s;
    s.size = EnvSize("QUILL_BENCH_BYTES", int64_t{1} << 30);
    s.requests = static_cast<int>(EnvSize("QUILL_BENCH_REQUESTS", 2000));
    s.server = std::make_unique<test::NginxServer>();
    s.digest = s.server->WriteLargeFile(kLargePath.substr(1), static_cast<uint64_t>(s.size));
    std::string small = "A small document, as a page's icon or a short API answer would be.\n";
    s.smallSize = static_cast<int64_t>(small.size());
    s.server->WriteFile(kSmallPath.substr(1), small);
    s.largeUrl = s.server->Url(kLargePath);
    s.smallUrl = s.server->Url(kSmallPath);
    s.outFile = BenchDir() + "/quill-httpbench-" + std::to_string(::getpid()) + ".bin";
    s.curlConfig = s.server->Folder() + "/curl-urls.txt";
    std::ofstream config(s.curlConfig);
    for (int i = 0; i < s.requests; ++i) config << "url = \"" << s.smallUrl << "\"\noutput = \"/dev/null\"\n";
    return s;
  }();
  return setup;
}

// ---------------------------------------------------------------------------------------------
// Results, for the ratios and the summary

struct Result {
  double rate = 0;        // bytes or requests per second
  bool requests = false;  // rate counts requests
};
std::map<std::string, Result>& Results() {
  static std::map<std::string, Result> results;
  return results;
}
std::vector<std::string>& ResultOrder() {
  static std::vector<std::string> order;
  return order;
}
std::map<std::string, long>& PeakKiB() {
  static std::map<std::string, long> peaks;
  return peaks;
}

// ---------------------------------------------------------------------------------------------
// The busy receive loop

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// One recv that spins until bytes or the close arrive.
size_t BusyRecv(int fd, char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) throw std::runtime_error("the server closed the connection");
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw std::runtime_error("recv failed");
  }
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write failed");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The least a client can do: send the request, read until the end of the head, take the body
// length from it and read exactly that many bytes, writing them to `out` unless it is -1. Returns
// the body length.
int64_t LoopGet(int fd, const std::string& request, std::vector<char>& buffer, int out) {
  SendAll(fd, request);
  size_t have = 0;
  size_t headEnd = std::string_view::npos;
  while (headEnd == std::string_view::npos) {
    if (have == buffer.size()) throw std::runtime_error("head too long");
    have += BusyRecv(fd, buffer.data() + have, buffer.size() - have);
    headEnd = std::string_view(buffer.data(), have).find("\r\n\r\n");
  }
  std::string head(buffer.data(), headEnd);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) throw std::runtime_error("no Content-Length");
  int64_t length = std::strtoll(head.c_str() + at + 17, nullptr, 10);
  size_t bodyStart = headEnd + 4;
  int64_t remaining = length - static_cast<int64_t>(have - bodyStart);
  if (out >= 0) WriteAll(out, buffer.data() + bodyStart, have - bodyStart);
  while (remaining > 0) {
    size_t n = BusyRecv(fd, buffer.data(), buffer.size());
    if (out >= 0) WriteAll(out, buffer.data(), n);
    remaining -= static_cast<int64_t>(n);
  }
  return length;
}

std::string RequestFor(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(TheSetup().server->Port()) +
         "\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------
// Child processes: curl, and this program in a child mode

// Runs argv, waits, and returns its peak resident set in KiB; throws when it fails.
long RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return usage.ru_maxrss;
}

std::string SelfPath() {
  std::vector<char> path(4096);
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> CurlArgs(const std::string& output) {
  return {"curl", "-s", "-f", "--noproxy", "*", "-o", output, TheSetup().largeUrl};
}

std::vector<std::string> SmallCurlArgs() {
  return {"curl", "-s", "-f", "--noproxy", "*", "-K", TheSetup().curlConfig};
}

// Runs the children whose peak memory is reported. Linux carries the resident set of the image a
// process had before exec into the maximum that wait4 reports, and a child made by posix_spawn
// (which shares the parent's memory until exec) or by fork starts out as large as this program
// has grown. So the measured children are forked by this launcher, which is itself forked at the
// start of main, while the program is still small; its own size is the floor of the figures and
// is printed with them.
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
      ::_exit(0);
    }
    ::close(request[0]);
    ::close(reply[1]);
    if (pid_ < 0) {
      ::close(request[1]);
      ::close(reply[0]);
      return;
    }
    requests_ = request[1];
    replies_ = reply[0];
  }

  // The child's peak resident set in KiB; throws when it cannot run or fails.
  long Run(const std::vector<std::string>& args) {
    if (requests_ < 0) throw std::runtime_error("no launcher");
    std::string message;
    for (const std::string& arg : args) message += arg + '\0';
    uint32_t length = static_cast<uint32_t>(message.size());
    WriteAll(requests_, reinterpret_cast<const char*>(&length), sizeof length);
    WriteAll(requests_, message.data(), message.size());
    long peak = -1;
    if (!ReadExactly(replies_, &peak, sizeof peak) || peak < 0) throw std::runtime_error(args[0] + " failed");
    return peak;
  }

  void Stop() {
    if (requests_ >= 0) ::close(requests_);
    if (replies_ >= 0) ::close(replies_);
    requests_ = replies_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static bool ReadExactly(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      ssize_t n = ::read(fd, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  [[noreturn]] static void Serve(int requests, int replies) {
    for (;;) {
      uint32_t length = 0;
      if (!ReadExactly(requests, &length, sizeof length)) ::_exit(0);
      std::string message(length, '\0');
      if (!ReadExactly(requests, message.data(), length)) ::_exit(0);
      std::vector<char*> argv;
      for (size_t at = 0; at < message.size(); at = message.find('\0', at) + 1) argv.push_back(&message[at]);
      argv.push_back(nullptr);
      long peak = -1;
      pid_t child = ::fork();
      if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      rusage usage{};
      if (child > 0) {
        while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) peak = usage.ru_maxrss;
      }
      if (::write(replies, &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) ::_exit(1);
    }
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int replies_ = -1;
};

TLauncher& Launcher() {
  static TLauncher launcher;
  return launcher;
}

// ---------------------------------------------------------------------------------------------
// TIdHTTP

// A client with a stack handler of the given receive block (0: the handler's default).
std::unique_ptr<TIdHTTP> MakeClient(int32_t recvBuffer) {
  auto http = std::make_unique<TIdHTTP>();
  auto* handler = http->CreateOwned<TIdIOHandlerStack>();
  if (recvBuffer > 0) handler->SetRecvBufferSize(recvBuffer);
  http->SetIOHandler(handler);
  return http;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// ---------------------------------------------------------------------------------------------
// Benchmarks

void SetRatio(benchmark::State& state, const std::string& loopName, double rate) {
  auto found = Results().find(loopName);
  if (found != Results().end() && found->second.rate > 0) {
    state.counters["x_loop"] = rate / found->second.rate;
  }
}

// Measures the loop body over the benchmark's iterations and records rate = units / seconds.
// `prepare` runs before each iteration, outside the measured time.
template <class TBody, class TPrepare = void (*)()>
void Timed(benchmark::State& state, const std::string& name, const std::string& loopName, double unitsPerIteration,
           bool requests, TBody body, TPrepare prepare = [] {}) {
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    body();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double rate = seconds > 0 ? unitsPerIteration * static_cast<double>(state.iterations()) / seconds : 0;
  if (requests) {
    state.counters["requests_per_second"] = rate;
  } else {
    state.SetBytesProcessed(static_cast<int64_t>(unitsPerIteration) * state.iterations());
  }
  Result& result = Results()[name];
  result.rate = rate;
  result.requests = requests;
  if (std::find(ResultOrder().begin(), ResultOrder().end(), name) == ResultOrder().end()) {
    ResultOrder().push_back(name);
  }
  if (!loopName.empty()) SetRatio(state, loopName, rate);
}

// Before each download into the file: the previous one's data is written out and the file
// removed, so that every run creates a new file on a settled disk. Rewriting the same 1 GiB file
// would make each run wait for the truncation of the last run's pages and their writeback, which
// swings every figure, the loop's included, by a factor of two or more.
void FreshTarget() {
  const std::string& path = TheSetup().outFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
  ::unlink(path.c_str());
}

void NoPreparation() {}

void BM_LoopLarge(benchmark::State& state, bool toFile) {
  Setup& s = TheSetup();
  std::vector<char> buffer(1 << 20);
  std::string request = RequestFor(kLargePath);
  std::string name = toFile ? "Large/RecvLoop/file" : "Large/RecvLoop/null";
  try {
    Timed(
        state, name, "", static_cast<double>(s.size), false,
        [&] {
          int out = toFile ? ::open(s.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
          int fd = ConnectLoopback(s.server->Port());
          int64_t length = LoopGet(fd, request, buffer, out);
          ::close(fd);
          if (out >= 0) ::close(out);
          if (length != s.size) throw std::runtime_error("wrong length");
        },
        toFile ? FreshTarget : NoPreparation);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// With `counted`, a receive intercept counts the bytes as the window's download job does.
void BM_QuillLarge(benchmark::State& state, bool toFile, int32_t recvBuffer, bool counted = false) {
  Setup& s = TheSetup();
  std::string name = std::string("Large/Quill/") + (toFile ? "file" : "null") + (counted ? "/intercept" : "");
  if (recvBuffer > 0) name += "/RecvBufferSize:" + std::to_string(recvBuffer);
  try {
    int64_t received = 0;
    TIdConnectionIntercept intercept;
    intercept.OnReceive = [&received](TIdConnectionIntercept*, TBytes& block) {
      received += static_cast<int64_t>(block.size());
    };
    Timed(
        state, name, toFile ? "Large/RecvLoop/file" : "Large/RecvLoop/null", static_cast<double>(s.size), false,
        [&] {
          auto http = MakeClient(recvBuffer);
          if (counted) http->IOHandler()->SetIntercept(&intercept);
          if (toFile) {
            TFileStream file(s.outFile, fmCreate);
            http->RequestGet(s.largeUrl, &file);
          } else {
            TNullStream sink;
            http->RequestGet(s.largeUrl, &sink);
            if (sink.Size() != s.size) throw std::runtime_error("wrong length");
          }
        },
        toFile ? FreshTarget : NoPreparation);
    // The head bytes are counted too.
    if (counted && received < s.size * static_cast<int64_t>(state.iterations())) {
      state.SkipWithError("the intercept missed bytes");
    }
    if (toFile) {
      // Once, outside the timing: the file must be the server's, byte for byte.
      if (FileSize(s.outFile) != s.size || test::FileDigest(s.outFile) != s.digest) {
        state.SkipWithError("the downloaded file differs from the served one");
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_CurlLarge(benchmark::State& state, bool toFile) {
  Setup& s = TheSetup();
  std::string name = std::string("Large/curl/") + (toFile ? "file" : "null");
  try {
    Timed(
        state, name, toFile ? "Large/RecvLoop/file" : "Large/RecvLoop/null", static_cast<double>(s.size), false,
        [&] { RunChild(CurlArgs(toFile ? s.outFile : "/dev/null")); }, toFile ? FreshTarget : NoPreparation);
    if (toFile && FileSize(s.outFile) != s.size) state.SkipWithError("curl wrote a file of the wrong size");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_LoopSmall(benchmark::State& state) {
  Setup& s = TheSetup();
  std::vector<char> buffer(1 << 20);
  std::string request = RequestFor(kSmallPath);
  try {
    Timed(state, "Small/RecvLoop", "", s.requests, true, [&] {
      int fd = ConnectLoopback(s.server->Port());
      for (int i = 0; i < s.requests; ++i) {
        if (LoopGet(fd, request, buffer, -1) != s.smallSize) throw std::runtime_error("wrong length");
      }
      ::close(fd);
    });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_QuillSmall(benchmark::State& state, int32_t recvBuffer) {
  Setup& s = TheSetup();
  std::string name = "Small/Quill";
  if (recvBuffer > 0) name += "/RecvBufferSize:" + std::to_string(recvBuffer);
  try {
    Timed(state, name, "Small/RecvLoop", s.requests, true, [&] {
      auto http = MakeClient(recvBuffer);
      TMemoryStream body;
      for (int i = 0; i < s.requests; ++i) {
        body.Clear();
        http->RequestGet(s.smallUrl, &body);
        if (body.Size() != s.smallSize) throw std::runtime_error("wrong length");
      }
    });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_CurlSmall(benchmark::State& state) {
  Setup& s = TheSetup();
  try {
    Timed(state, "Small/curl", "Small/RecvLoop", s.requests, true, [&] { RunChild(SmallCurlArgs()); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Summary

// Peak memory of a fresh process doing each download that was benchmarked: curl itself, and for
// TIdHTTP this program in its child mode, with the same receive block.
long g_floorKiB = -1;

void MeasurePeaks() {
  Setup& s = TheSetup();
  const std::string self = SelfPath();
  try {
    g_floorKiB = Launcher().Run({"/bin/true"});
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& name : ResultOrder()) {
    std::vector<std::string> args;
    bool toFile = name.find("/file") != std::string::npos;
    if (name == "Small/curl") {
      args = SmallCurlArgs();
    } else if (name.rfind("Large/curl/", 0) == 0) {
      args = CurlArgs(toFile ? s.outFile : "/dev/null");
    } else if (name.find("/intercept") != std::string::npos) {
      continue;  // the same memory as without the intercept
    } else if (name.find("/Quill") != std::string::npos) {
      size_t colon = name.find("RecvBufferSize:");
      std::string buffer = colon == std::string::npos ? "0" : name.substr(colon + 15);
      if (name.rfind("Small/", 0) == 0) {
        args = {self, "--fetch-many", s.smallUrl, std::to_string(s.requests), buffer};
      } else {
        args = {self, "--fetch", s.largeUrl, toFile ? s.outFile : "-", buffer};
      }
    } else {
      continue;
    }
    try {
      PeakKiB()[name] = Launcher().Run(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    }
  }
}

void PrintSummary() {
  if (ResultOrder().empty()) return;
  Setup& s = TheSetup();
  std::printf("\nHTTP GET on loopback: %lld-byte file, %d small requests on one connection\n",
              static_cast<long long>(s.size), s.requests);
  std::printf("%-44s %14s %10s %12s\n", "benchmark", "rate", "x loop", "peak RSS");
  for (const std::string& name : ResultOrder()) {
    const Result& r = Results()[name];
    std::string loop;
    if (name.rfind("Large/", 0) == 0) {
      loop = name.find("/file") != std::string::npos ? "Large/RecvLoop/file" : "Large/RecvLoop/null";
    } else {
      loop = "Small/RecvLoop";
    }
    char rate[32];
    if (r.requests) {
      std::snprintf(rate, sizeof rate, "%.0f req/s", r.rate);
    } else {
      std::snprintf(rate, sizeof rate, "%.0f MB/s", r.rate / 1e6);
    }
    char ratio[16] = "";
    auto base = Results().find(loop);
    if (base != Results().end() && base->second.rate > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", r.rate / base->second.rate);
    }
    char peak[24] = "";
    auto p = PeakKiB().find(name);
    if (p != PeakKiB().end()) std::snprintf(peak, sizeof peak, "%.1f MiB", static_cast<double>(p->second) / 1024);
    std::printf("%-44s %14s %10s %12s\n", name.c_str(), rate, ratio, peak);
  }
  // The best receive block for the large downloads into the null sink.
  std::string best;
  double bestRate = 0;
  for (const std::string& name : ResultOrder()) {
    if (name.rfind("Large/Quill/null/RecvBufferSize:", 0) == 0 && Results()[name].rate > bestRate) {
      bestRate = Results()[name].rate;
      best = name.substr(name.find(':') + 1);
    }
  }
  if (!best.empty()) std::printf("fastest RecvBufferSize into a null sink: %s\n", best.c_str());
  if (g_floorKiB >= 0) {
    std::printf("peak RSS: maximum resident set of a fresh process doing one such run; floor (/bin/true): %.1f MiB\n",
                static_cast<double>(g_floorKiB) / 1024);
  }
}

// ---------------------------------------------------------------------------------------------
// Child modes

int RunFetch(int argc, char** argv) {
  try {
    std::string mode = argv[1];
    std::string url = argv[2];
    int32_t recvBuffer = argc > 4 ? static_cast<int32_t>(std::strtol(argv[4], nullptr, 10)) : 0;
    auto http = MakeClient(recvBuffer);
    if (mode == "--fetch") {
      std::string target = argv[3];
      if (target == "-") {
        TNullStream sink;
        http->RequestGet(url, &sink);
      } else {
        TFileStream file(target, fmCreate);
        http->RequestGet(url, &file);
      }
    } else {
      long count = std::strtol(argv[3], nullptr, 10);
      TMemoryStream body;
      for (long i = 0; i < count; ++i) {
        body.Clear();
        http->RequestGet(url, &body);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && (std::strcmp(argv[1], "--fetch") == 0 || std::strcmp(argv[1], "--fetch-many") == 0)) {
    return RunFetch(argc, argv);
  }
  // Before anything grows: see TLauncher.
  Launcher().Start();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    Launcher().Stop();
    return 1;
  }

  const int repeats = static_cast<int>(EnvSize("QUILL_BENCH_REPEATS", 3));
  const std::vector<int32_t> sweep = RecvBufferSweep();
  auto add = [&](const std::string& name, auto&& function) {
    benchmark::RegisterBenchmark(name.c_str(), function)->Iterations(repeats)->UseRealTime()->Unit(
        benchmark::kMillisecond);
  };
  // Each loop runs before what is compared with it.
  for (bool toFile : {false, true}) {
    const char* target = toFile ? "file" : "null";
    add(std::string("Large/RecvLoop/") + target, [toFile](benchmark::State& st) { BM_LoopLarge(st, toFile); });
    add(std::string("Large/Quill/") + target, [toFile](benchmark::State& st) { BM_QuillLarge(st, toFile, 0); });
    for (int32_t size : sweep) {
      add(std::string("Large/Quill/") + target + "/RecvBufferSize:" + std::to_string(size),
          [toFile, size](benchmark::State& st) { BM_QuillLarge(st, toFile, size); });
    }
    if (!toFile) {
      add("Large/Quill/null/intercept/RecvBufferSize:524288",
          [](benchmark::State& st) { BM_QuillLarge(st, false, 524288, true); });
    }
    add(std::string("Large/curl/") + target, [toFile](benchmark::State& st) { BM_CurlLarge(st, toFile); });
  }
  add("Small/RecvLoop", [](benchmark::State& st) { BM_LoopSmall(st); });
  add("Small/Quill", [](benchmark::State& st) { BM_QuillSmall(st, 0); });
  add("Small/curl", [](benchmark::State& st) { BM_CurlSmall(st); });

  benchmark::RunSpecifiedBenchmarks();
  if (!ResultOrder().empty()) {
    MeasurePeaks();
    PrintSummary();
    std::remove(TheSetup().outFile.c_str());
  }
  Launcher().Stop();
  benchmark::Shutdown();
  return 0;
}
