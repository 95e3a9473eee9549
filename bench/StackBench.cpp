// Socket stack overhead: a transfer over a loopback connection through the stack (socket handle:
// readiness wait, then one receive or send of a 32 KiB block, as the connection layer drives it)
// against the plain poll/recv and send loop on the same connection, block size and amount.
//
// The last lines print the ratio stack time / plain time for each direction (1.00 = no overhead).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "System/IdSocketHandle.h"
#include "System/IdStack.h"

using namespace quill;

namespace {

constexpr int kBlockSize = 32768;             // the connection layer's receive block
constexpr int64_t kTransferSize = 8 << 20;    // bytes moved per iteration

// A connection between a socket handle (the stack's end) and a plain descriptor (the peer),
// with a peer thread that either sends or drains as many bytes as it is asked to.
class Loopback {
 public:
  enum class TPeerRole { Send, Drain };

  explicit Loopback(TPeerRole role) : role_(role) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);

    handle_.OpenSocket();
    handle_.SetPeerAddress("127.0.0.1", ntohs(address.sin_port), Id_IPv4);
    handle_.ConnectToPeer();
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }

  ~Loopback() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    handle_.ReleaseSocket();
    ::close(peer_);
    ::close(listener_);
  }

  TIdSocketHandle& Handle() { return handle_; }

  // Asks the peer to send or drain `bytes` more.
  void Request(int64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_ += bytes;
    }
    wake_.notify_all();
  }

  // Waits until the peer has drained everything requested.
  void WaitDrained() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return requested_ == 0 || stop_; });
  }

 private:
  void Run() {
    std::vector<char> block(kBlockSize, 'q');
    for (;;) {
      int64_t want;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return requested_ > 0 || stop_; });
        if (stop_) return;
        want = requested_;
      }
      while (want > 0) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(want, kBlockSize));
        const ssize_t n = role_ == TPeerRole::Send ? ::send(peer_, block.data(), chunk, MSG_NOSIGNAL)
                                                   : ::recv(peer_, block.data(), chunk, 0);
        if (n <= 0) return;
        want -= n;
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ -= n;
        if (requested_ == 0) done_.notify_all();
      }
    }
  }

  TPeerRole role_;
  TIdStackUsage usage_;
  TIdSocketHandle handle_;
  int listener_ = -1;
  int peer_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  int64_t requested_ = 0;
  bool stop_ = false;
};

void BM_ReceiveStack(benchmark::State& state) {
  Loopback loopback(Loopback::TPeerRole::Send);
  TBytes block(kBlockSize);
  for (auto _ : state) {
    loopback.Request(kTransferSize);
    int64_t received = 0;
    while (received < kTransferSize) {
      loopback.Handle().AwaitReadable(IdTimeoutInfinite);
      received += loopback.Handle().ReceiveInto(block);
    }
  }
  state.SetBytesProcessed(state.iterations() * kTransferSize);
}

void BM_ReceivePlain(benchmark::State& state) {
  Loopback loopback(Loopback::TPeerRole::Send);
  std::vector<uint8_t> block(kBlockSize);
  const int fd = loopback.Handle().SocketNumber();
  for (auto _ : state) {
    loopback.Request(kTransferSize);
    int64_t received = 0;
    while (received < kTransferSize) {
      pollfd entry{fd, POLLIN, 0};
      ::poll(&entry, 1, -1);
      received += ::recv(fd, block.data(), block.size(), 0);
    }
  }
  state.SetBytesProcessed(state.iterations() * kTransferSize);
}

void BM_SendStack(benchmark::State& state) {
  Loopback loopback(Loopback::TPeerRole::Drain);
  const TBytes block(kBlockSize, 's');
  for (auto _ : state) {
    loopback.Request(kTransferSize);
    int64_t sent = 0;
    while (sent < kTransferSize) {
      const int32_t count = static_cast<int32_t>(std::min<int64_t>(kBlockSize, kTransferSize - sent));
      sent += loopback.Handle().SendFrom(block, 0, count);
    }
    loopback.WaitDrained();
  }
  state.SetBytesProcessed(state.iterations() * kTransferSize);
}

void BM_SendPlain(benchmark::State& state) {
  Loopback loopback(Loopback::TPeerRole::Drain);
  const std::vector<uint8_t> block(kBlockSize, 's');
  const int fd = loopback.Handle().SocketNumber();
  for (auto _ : state) {
    loopback.Request(kTransferSize);
    int64_t sent = 0;
    while (sent < kTransferSize) {
      const size_t count = static_cast<size_t>(std::min<int64_t>(kBlockSize, kTransferSize - sent));
      sent += ::send(fd, block.data(), count, MSG_NOSIGNAL);
    }
    loopback.WaitDrained();
  }
  state.SetBytesProcessed(state.iterations() * kTransferSize);
}

BENCHMARK(BM_ReceiveStack)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivePlain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendStack)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendPlain)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }

  void PrintRatio(const char* label, const std::string& stack, const std::string& plain) const {
    const auto s = times_.find(stack);
    const auto p = times_.find(plain);
    if (s == times_.end() || p == times_.end() || p->second <= 0) return;
    std::printf("%s: stack/plain time ratio %.2f\n", label, s->second / p->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("receive", "BM_ReceiveStack/real_time", "BM_ReceivePlain/real_time");
  reporter.PrintRatio("send", "BM_SendStack/real_time", "BM_SendPlain/real_time");
  benchmark::Shutdown();
  return 0;
}
