// TIdHTTP sending a large request body (PUT) to a loopback server that reads and drops it.
//
//   BM_Put/<MiB>   one PUT of that many MiB from a source made on the fly (no file, no memory of
//                  its own). Counters: bytes_per_second, and peak_rise_MiB, the growth of the
//                  maximum resident set of a fresh child process over one such PUT, from just
//                  before the operation to its end: the memory the body costs the client. A body
//                  that streams costs a block or two; a body gathered whole costs its size or more.
//
// Environment:
//   QUILL_BENCH_REPEATS   iterations of each benchmark (default 2)
// Google Benchmark's own flags (--benchmark_filter=Put/256, ...) work as usual.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"
#include "bench/DiscardServer.h"

using namespace quill;

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

int Repeats() {
  const char* text = std::getenv("QUILL_BENCH_REPEATS");
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : 2;
}

// A body of zeros made as it is read.
class TZeroSource : public TStream {
 public:
  explicit TZeroSource(int64_t size) : size_(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
    std::memset(buffer, 0, static_cast<std::size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : size_ + offset;
    return position_;
  }
  int64_t Size() override { return size_; }

 private:
  int64_t size_;
  int64_t position_ = 0;
};

quill::bench::TDiscardServer& Server() {
  static quill::bench::TDiscardServer server;
  return server;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

void Put(const std::string& url, int64_t size) {
  TIdHTTP http;
  http.SetReadTimeout(60000);
  TZeroSource source(size);
  TNullStream answer;
  http.RunRequest("PUT", url, &source, &answer);
  if (http.CurrentResponse().StatusCode() != 200) std::abort();
}

// How much a fresh process's maximum resident set grows over one PUT of `size` bytes, in MiB; -1
// when the child failed.
double PeakRiseMiB(const std::string& url, int64_t size) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    int64_t rise = -1;
    try {
      // A first small PUT brings in the code and the library's state, so that the figure is the
      // body's alone.
      Put(url, 1);
      const int64_t before = StatusKiB("VmRSS");
      Put(url, size);
      rise = StatusKiB("VmHWM") - before;
    } catch (...) {
    }
    (void)!::write(pipeFds[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int64_t rise = -1;
  if (::read(pipeFds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return rise < 0 ? -1.0 : static_cast<double>(rise) / 1024.0;
}

void BM_Put(benchmark::State& state) {
  const int64_t size = state.range(0) * kMiB;
  const std::string url = Server().Url();
  for (auto _ : state) Put(url, size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["peak_rise_MiB"] = PeakRiseMiB(url, size);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_Put", BM_Put)
      ->Arg(256)
      ->Arg(3072)
      ->Iterations(Repeats())
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
