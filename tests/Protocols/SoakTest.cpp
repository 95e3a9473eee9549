#include "Protocols/IdHTTP.h"

// Soak: many sequential requests from one client to nginx, over keep-alive connections and
// reconnects (closes asked for by the client, closes made by the server), with no growth in open
// descriptors or in heap memory.
//
// The CI form makes 500 requests. The long form (scripts/soak.sh) makes as many as the variable
// QUILL_SOAK_REQUESTS says, 10,000 by default there.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "System/IdStreams.h"
#include "tests/support/NginxServer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILL_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILL_SANITIZER_HEAP 1
#endif
#ifdef QUILL_SANITIZER_HEAP
// The sanitizers' allocator statistics (declared here: g++ ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace quill;
using quill::test::NginxServer;

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultRequests = 500;
constexpr int kWarmUp = 50;
// Heap that may come and go between two measurements without being a leak (the capacity of
// strings and lists that the client keeps from one request to the next; none was seen so far).
// One leaked allocation per request exceeds it even in the short form.
constexpr int64_t kHeapSlack = 4096;

int Requests() {
  const char* text = std::getenv("QUILL_SOAK_REQUESTS");
  if (text == nullptr || *text == '\0') return kDefaultRequests;
  return std::max(kWarmUp + 1, std::atoi(text));
}

int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Bytes of heap in use, by whichever allocator the process runs on.
int64_t HeapInUse() {
#ifdef QUILL_SANITIZER_HEAP
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

std::string Body(int size) {
  std::string body;
  for (int i = 0; body.size() < static_cast<size_t>(size); ++i) body += std::to_string(i) + ",";
  body.resize(static_cast<size_t>(size));
  return body;
}

TEST(Soak, SequentialRequestsOverKeepAliveAndReconnectsLeakNothing) {
  if (NginxServer::Binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
  NginxServer::Options options;
  // Answers under /close/ end their connection: the server's close, noticed by the next request.
  options.serverConfig = "location /close/ { keepalive_timeout 0; }";
  NginxServer nginx(options);
  const std::string small = Body(2000);
  const std::string medium = Body(70000);
  nginx.WriteFile("small.txt", small);
  nginx.WriteFile("medium.txt", medium);
  nginx.WriteFile("close/small.txt", small);
  nginx.WriteFile("empty.txt", "");

  const int total = Requests();
  TIdHTTP http;
  http.SetReadTimeout(30000);
  TMemoryStream body;

  // One request of a mix that repeats every 20: keep-alive GETs of three sizes and a HEAD, a
  // close asked for by the client, and a close made by the server.
  auto request = [&](int i) {
    SCOPED_TRACE("request " + std::to_string(i));
    body.Clear();
    const int kind = i % 20;
    std::string expected = small;
    std::string url = nginx.Url("/small.txt");
    if (kind == 5) {
      http.RequestHead(url);
      ASSERT_EQ(http.CurrentResponse().ContentLength(), static_cast<int64_t>(small.size()));
      return;
    }
    if (kind == 7) {
      url = nginx.Url("/medium.txt");
      expected = medium;
    } else if (kind == 11) {
      url = nginx.Url("/empty.txt");
      expected.clear();
    } else if (kind == 13) {
      url = nginx.Url("/close/small.txt");
    }
    http.Request().SetConnection(kind == 17 ? "close" : "");
    http.RequestGet(url, &body);
    ASSERT_EQ(body.Size(), static_cast<int64_t>(expected.size()));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(body.Memory()), expected.size()), expected);
  };

  int i = 0;
  for (; i < kWarmUp; ++i) {
    request(i);
    if (HasFatalFailure()) return;
  }
  // Both measurements are taken with the connection closed, so that they see the same state.
  http.CloseConnection();
  body.Clear();
  const int descriptors = OpenDescriptors();
  const int64_t heap = HeapInUse();

  for (; i < total; ++i) {
    request(i);
    if (HasFatalFailure()) return;
  }
  http.CloseConnection();
  body.Clear();
  EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors leaked over " << total << " requests";
  const int64_t growth = HeapInUse() - heap;
  EXPECT_LE(growth, kHeapSlack) << "heap grew by " << growth << " bytes over " << total - kWarmUp
                                << " requests";

  // The mix used as many connections as it should: each close asked for by the client and each
  // close made by the server ends one, and nothing else does. nginx logs the number of each
  // request on its connection; a 1 starts a connection.
  int connections = 0;
  std::istringstream log(nginx.AccessLog());
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string connection;
    int number = 0;
    fields >> connection >> number;
    if (number == 1) ++connections;
  }
  // The first connection, the one after our close between warm-up and measurement, and one
  // after each close that a later request follows.
  int expected = 2;
  for (int r = 0; r + 1 < total; ++r) {
    if (r % 20 == 13 || r % 20 == 17) ++expected;
  }
  EXPECT_EQ(connections, expected);
}

}  // namespace
