// ReadToStream of a large body from a loopback server, through the TCP client and the stack I/O
// handler (receive, intercept, InputBuffer, stream), into a null stream and into a file, against a
// plain blocking recv loop (1 MiB buffer) over the same kind of connection in the same run.
//
// QUILL_BENCH_BYTES sets the bytes per transfer (default 1 GiB; for example
// QUILL_BENCH_BYTES=64M for a quick run; suffixes K, M, G). QUILL_BENCH_RECV_BUFFER sets the
// handler's RecvBufferSize (default: the handler's own, 32 KiB). QUILL_BENCH_DIR sets the folder of
// the target file (default /tmp). The last lines print library throughput / recv loop throughput.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdIntercept.h"
#include "Core/IdTCPClient.h"
#include "System/IdStreams.h"

using namespace quill;

namespace {

// A size from the environment, with an optional K, M or G suffix; `fallback` when unset or bad.
int64_t SizeSetting(const char* name, int64_t fallback) {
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

int64_t TransferSize() {
  static const int64_t size = SizeSetting("QUILL_BENCH_BYTES", int64_t{1} << 30);
  return size;
}

int32_t RecvBufferSize() {
  static const auto size = static_cast<int32_t>(
      SizeSetting("QUILL_BENCH_RECV_BUFFER", TIdIOHandler::kDefaultRecvBufferSize));
  return size;
}

std::string TargetFile() {
  const char* dir = std::getenv("QUILL_BENCH_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quill-readtostream-" +
         std::to_string(::getpid()) + ".bin";
}

// Accepts connections one after another and sends TransferSize() bytes on each as fast as the
// connection takes them, then closes its sending side and waits for the client to close.
class SendingServer {
 public:
  SendingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { Run(); });
  }
  ~SendingServer() {
    stop_ = true;
    if (::write(wake_[1], "x", 1) < 0) {
    }
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SendingServer(const SendingServer&) = delete;
  SendingServer& operator=(const SendingServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  void Run() {
    std::vector<char> chunk(1 << 20, 'q');
    while (!stop_) {
      pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) <= 0 || (entries[1].revents & POLLIN) != 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int64_t left = TransferSize();
      while (left > 0 && !stop_) {
        const auto n = ::send(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(left, chunk.size())),
                              MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= n;
      }
      ::shutdown(fd, SHUT_WR);
      char sink[256];
      pollfd entry{fd, POLLIN, 0};
      while (::poll(&entry, 1, 5000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

SendingServer& Server() {
  static SendingServer server;
  return server;
}

int ConnectPlain() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(Server().Port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

// The reference: recv into a 1 MiB buffer until the server closes, optionally writing each block.
void PlainRecvLoop(benchmark::State& state, bool toFile) {
  std::vector<char> buffer(1 << 20);
  const std::string path = TargetFile();
  for (auto _ : state) {
    const int out = toFile ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    const int fd = ConnectPlain();
    int64_t total = 0;
    for (;;) {
      const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += n;
      if (out >= 0 && ::write(out, buffer.data(), static_cast<size_t>(n)) != n) std::abort();
    }
    ::close(fd);
    if (out >= 0) ::close(out);
    if (total != TransferSize()) state.SkipWithError("short transfer");
  }
  if (toFile) ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * TransferSize());
}

// The library: one client connection per transfer, ReadToStream of the known count.
void LibraryReadToStream(benchmark::State& state, bool toFile, bool counted) {
  const std::string path = TargetFile();
  TIdConnectionIntercept intercept;
  int64_t received = 0;
  intercept.OnReceive = [&received](TIdConnectionIntercept*, TBytes& block) {
    received += static_cast<int64_t>(block.size());
  };
  for (auto _ : state) {
    TIdTCPClient client;
    TIdIOHandlerStack handler;
    if (counted) handler.SetIntercept(&intercept);
    handler.SetRecvBufferSize(RecvBufferSize());
    client.SetIOHandler(&handler);
    client.SetHost("127.0.0.1");
    client.SetPort(Server().Port());
    client.OpenConnection();
    if (toFile) {
      TFileStream file(path, fmCreate);
      handler.ReadToStream(&file, TransferSize(), false);
      if (file.Size() != TransferSize()) state.SkipWithError("short transfer");
    } else {
      TNullStream sink;
      handler.ReadToStream(&sink, TransferSize(), false);
      if (sink.Size() != TransferSize()) state.SkipWithError("short transfer");
    }
    client.CloseConnection();
  }
  if (toFile) ::unlink(path.c_str());
  if (counted && received != state.iterations() * TransferSize()) {
    state.SkipWithError("the intercept missed bytes");
  }
  state.SetBytesProcessed(state.iterations() * TransferSize());
}

void BM_RecvLoop_Null(benchmark::State& state) { PlainRecvLoop(state, false); }
void BM_RecvLoop_File(benchmark::State& state) { PlainRecvLoop(state, true); }
void BM_ReadToStream_Null(benchmark::State& state) { LibraryReadToStream(state, false, false); }
void BM_ReadToStream_NullCounted(benchmark::State& state) {
  LibraryReadToStream(state, false, true);
}
void BM_ReadToStream_File(benchmark::State& state) { LibraryReadToStream(state, true, false); }

// Interleaved, so that a drift of the machine's speed during the run touches both sides.
BENCHMARK(BM_RecvLoop_Null)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadToStream_Null)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadToStream_NullCounted)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecvLoop_File)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadToStream_File)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the throughput of every run for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("transfer size: %lld bytes, RecvBufferSize %d\n",
              static_cast<long long>(TransferSize()), RecvBufferSize());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* library, const char* plain) {
    const auto a = reporter.rates.find(std::string(library) + "/iterations:3/real_time");
    const auto b = reporter.rates.find(std::string(plain) + "/iterations:3/real_time");
    if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) return;
    std::printf("%-28s / %-18s = %.2f\n", library, plain, a->second / b->second);
  };
  ratio("BM_ReadToStream_Null", "BM_RecvLoop_Null");
  ratio("BM_ReadToStream_NullCounted", "BM_RecvLoop_Null");
  ratio("BM_ReadToStream_File", "BM_RecvLoop_File");
  benchmark::Shutdown();
  return 0;
}
