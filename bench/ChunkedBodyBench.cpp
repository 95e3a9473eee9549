// TIdHTTP reading chunked bodies from a loopback server that sends a response made beforehand.
//
//   BM_TinyChunks/<target>   8 MiB in 16-byte chunks (524,288 chunks) into a TFileStream
//                            (target 0) or a TMemoryStream (target 1): what each chunk costs.
//                            Run it under `strace -c -f` to see the system calls per body.
//   BM_LargeChunks/<MiB>     that many MiB in 64 KiB chunks into a TMemoryStream: the copies a
//                            stream sized chunk by chunk makes (geometric growth keeps them
//                            linear in the body).
// Counters: bytes_per_second of body bytes. Each iteration is one GET on a kept connection.
//
// Environment:
//   QUILL_BENCH_DIR   the folder of the target file (default /tmp)
// Google Benchmark's own flags (--benchmark_filter=TinyChunks, ...) work as usual.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"

using namespace quill;

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// A chunked response of `size` body bytes in chunks of `chunk` bytes.
std::string ChunkedResponse(int64_t size, int64_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  out.reserve(static_cast<std::size_t>(size + size / chunk * 12 + 64));
  const std::string data(static_cast<std::size_t>(chunk), 'c');
  char line[32];
  for (int64_t at = 0; at < size; at += chunk) {
    const int64_t n = std::min(chunk, size - at);
    std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(n));
    out += line;
    out.append(data, 0, static_cast<std::size_t>(n));
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

// Answers every request on every connection with the response for its path ("/<size>/<chunk>"),
// made once and kept.
class TChunkServer {
 public:
  TChunkServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 8) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TChunkServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  TChunkServer(const TChunkServer&) = delete;
  TChunkServer& operator=(const TChunkServer&) = delete;

  std::string Url(int64_t size, int64_t chunk) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(size) + "/" +
           std::to_string(chunk);
  }

 private:
  const std::string& ResponseFor(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = responses_.find(path);
    if (found == responses_.end()) {
      long long size = 0;
      long long chunk = 1;
      std::sscanf(path.c_str(), "/%lld/%lld", &size, &chunk);
      found = responses_.emplace(path, ChunkedResponse(size, chunk > 0 ? chunk : 1)).first;
    }
    return found->second;
  }

  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, 200) == 0) {
          if (stopping_) return;
          continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const std::string line = pending.substr(0, pending.find("\r\n"));
      pending.erase(0, end + 4);
      const std::size_t from = line.find(' ') + 1;
      const std::string& response = ResponseFor(line.substr(from, line.find(' ', from) - from));
      for (std::size_t sent = 0; sent < response.size();) {
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> responses_;
  std::thread thread_;
};

TChunkServer& Server() {
  static TChunkServer server;
  return server;
}

std::string TargetFile() {
  const char* dir = std::getenv("QUILL_BENCH_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quill-chunked-" +
         std::to_string(::getpid()) + ".bin";
}

void GetInto(benchmark::State& state, int64_t size, int64_t chunk, bool intoFile) {
  const std::string url = Server().Url(size, chunk);
  const std::string path = TargetFile();
  TIdHTTP http;
  http.SetReadTimeout(30000);
  {
    TNullStream warm;  // the server makes the response on the first request
    http.RequestGet(url, &warm);
  }
  for (auto _ : state) {
    if (intoFile) {
      TFileStream file(path, fmCreate);
      http.RequestGet(url, &file);
      if (file.Size() != size) state.SkipWithError("short body");
    } else {
      TMemoryStream memory;
      http.RequestGet(url, &memory);
      if (memory.Size() != size) state.SkipWithError("short body");
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  ::unlink(path.c_str());
}

void BM_TinyChunks(benchmark::State& state) { GetInto(state, 8 * kMiB, 16, state.range(0) == 0); }
BENCHMARK(BM_TinyChunks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeChunks(benchmark::State& state) {
  GetInto(state, state.range(0) * kMiB, 64 * 1024, false);
}
BENCHMARK(BM_LargeChunks)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
