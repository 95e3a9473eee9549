// The library's side of the suite's peer figures: the transfers of curl-peer (bench/CurlPeer.c)
// made with TIdHTTP at its default settings (no I/O handler is set, so the client makes its own
// default one), so that each figure has libcurl's beside it from the same run.
//
//   quill-peer seq URL COUNT             COUNT sequential GETs with one client (one connection)
//   quill-peer get URL OUT|-             one GET into the file OUT, or into a null stream for "-"
//   quill-peer into URL KIND             one GET into a stream of KIND: null (TNullStream), memory
//                                        (TMemoryStream), string (TStringStream), own (a TStream
//                                        subclass of the caller's that only counts what it is
//                                        given) or file:PATH (TFileStream)
//   quill-peer many URL COUNT THREADS OUT|-
//                                        COUNT GETs spread over THREADS threads, one client per
//                                        thread (each reusing its connection), each into OUT.N (N
//                                        from 0) or into a null stream
//   quill-peer tls URL COUNT CAFILE keep|new
//                                        COUNT sequential GETs over TLS (TIdTlsIOHandler trusting
//                                        CAFILE): over one connection, or a new connection for each
//                                        (closed after each response), which resumes the last session
//   quill-peer put URL FILE              one PUT of FILE (a TFileStream source), the answer dropped;
//                                        prints only "bytes=B" (the caller times the process)
//   quill-peer idle                      nothing: the process's own floor for the memory figures
//
// Prints "seconds=S bytes=B" (the transfers alone) and exits 0 when every transfer succeeded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/IdTlsIOHandler.h"
#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"

using namespace quill;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Report(double start, int64_t bytes) {
  std::printf("seconds=%.6f bytes=%lld\n", Now() - start, static_cast<long long>(bytes));
}

// One GET into OUT (numbered when `index` is 0 or more) or into a null stream; the body's size.
int64_t GetInto(TIdHTTP& http, const std::string& url, const std::string& out, long index) {
  if (out == "-") {
    TNullStream sink;
    http.RequestGet(url, &sink);
    return sink.Size();
  }
  TFileStream file(index >= 0 ? out + "." + std::to_string(index) : out, fmCreate);
  http.RequestGet(url, &file);
  return file.Size();
}

// A caller's own stream: counts what it is given and keeps nothing, as a hash or a parser would
// take the bytes as they come.
class TCountingStream : public TStream {
 public:
  int64_t Read(void* /*buffer*/, int64_t /*count*/) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    // Touches the bytes it is given, once per cache line, as any consumer of them would.
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (int64_t i = 0; i < count; i += 64) sum_ += bytes[i];
    position_ += count;
    size_ = std::max(size_, position_);
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : size_ + offset;
    return position_;
  }
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override {
    size_ = size;
    position_ = std::min(position_, size);
  }
  uint64_t Sum() const { return sum_; }

 private:
  int64_t size_ = 0;
  int64_t position_ = 0;
  uint64_t sum_ = 0;
};

int Into(const std::string& url, const std::string& kind) {
  TIdHTTP http;
  std::unique_ptr<TStream> stream;
  if (kind == "null") {
    stream = std::make_unique<TNullStream>();
  } else if (kind == "memory") {
    stream = std::make_unique<TMemoryStream>();
  } else if (kind == "string") {
    stream = std::make_unique<TStringStream>();
  } else if (kind == "own") {
    stream = std::make_unique<TCountingStream>();
  } else if (kind.rfind("file:", 0) == 0) {
    stream = std::make_unique<TFileStream>(kind.substr(5), fmCreate);
  } else {
    std::fprintf(stderr, "unknown stream kind %s\n", kind.c_str());
    return 2;
  }
  const double start = Now();
  http.RequestGet(url, stream.get());
  Report(start, stream->Size());
  return 0;
}

int Sequential(const std::string& url, long count) {
  TIdHTTP http;
  TMemoryStream body;
  int64_t bytes = 0;
  const double start = Now();
  for (long i = 0; i < count; ++i) {
    body.Clear();
    http.RequestGet(url, &body);
    bytes += body.Size();
  }
  Report(start, bytes);
  return 0;
}

int Secure(const std::string& url, long count, const std::string& caFile, bool fresh) {
  TIdHTTP http;
  auto* handler = http.CreateOwned<TIdTlsIOHandler>();
  handler->SetCAFile(caFile);
  http.SetIOHandler(handler);
  TMemoryStream body;
  int64_t bytes = 0;
  long resumed = 0;
  const double start = Now();
  for (long i = 0; i < count; ++i) {
    body.Clear();
    http.RequestGet(url, &body);
    bytes += body.Size();
    if (fresh && handler->SessionReused()) ++resumed;
    if (fresh) http.CloseConnection();
  }
  Report(start, bytes);
  // Every connection after the first should have resumed the session.
  if (fresh && count > 1 && resumed < count - 1) std::fprintf(stderr, "resumed %ld of %ld\n", resumed, count - 1);
  return 0;
}

int Single(const std::string& url, const std::string& out) {
  TIdHTTP http;
  const double start = Now();
  const int64_t bytes = GetInto(http, url, out, -1);
  Report(start, bytes);
  return 0;
}

int Many(const std::string& url, long count, long threads, const std::string& out) {
  std::atomic<long> next{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  const double start = Now();
  for (long t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      try {
        TIdHTTP http;
        for (long i = next++; i < count; i = next++) bytes += GetInto(http, url, out, out == "-" ? -1 : i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        failed = true;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  Report(start, bytes);
  return failed ? 1 : 0;
}

int Upload(const std::string& url, const std::string& path) {
  TIdHTTP http;
  TFileStream file(path, fmOpenRead | fmShareDenyWrite);
  TNullStream answer;
  http.RunRequest("PUT", url, &file, &answer);
  // No time of its own: the suite times the whole process, as it does curl -T beside it.
  std::printf("bytes=%lld\n", static_cast<long long>(file.Position()));
  return http.CurrentResponse().StatusCode() / 100 == 2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "seq") return Sequential(argv[2], std::strtol(argv[3], nullptr, 10));
    if (argc == 4 && mode == "get") return Single(argv[2], argv[3]);
    if (argc == 4 && mode == "into") return Into(argv[2], argv[3]);
    if (argc == 6 && mode == "many") {
      return Many(argv[2], std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10), argv[5]);
    }
    if (argc == 4 && mode == "put") return Upload(argv[2], argv[3]);
    if (argc == 2 && mode == "idle") return 0;
    if (argc == 6 && mode == "tls") {
      return Secure(argv[2], std::strtol(argv[3], nullptr, 10), argv[4], std::string(argv[5]) == "new");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: quill-peer seq URL COUNT | get URL OUT|- | into URL null|memory|string|own|file:PATH | many URL COUNT THREADS OUT|- | tls URL COUNT CAFILE keep|new | put URL FILE | idle\n");
  return 2;
}
