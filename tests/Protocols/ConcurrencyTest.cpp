#include "Protocols/IdHTTP.h"

// Clients on many threads at once: they share only the socket stack (and, when a program asks
// for it, a cookie manager). Run under ThreadSanitizer in CI, these tests are where a data race
// between downloads would show.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Protocols/IdCookieManager.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::FileDigest;
using quill::test::NginxServer;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

namespace fs = std::filesystem;

constexpr int kDownloads = 32;

// Sizes from empty to about 1.5 MiB, none a multiple of the receive block, so that every
// download ends in a short block of its own.
uint64_t SizeOf(int index) {
  if (index == 0) return 0;
  if (index == 1) return 1;
  return (512 << 10) + static_cast<uint64_t>(index) * 32771;
}

struct Result {
  std::string failure;  // empty when the download went through
  std::string announced;
  uint64_t digest = 0;
};

// Each worker does what the downloader does: a HEAD for the size, then a GET into a file of its
// own, each on its own client. Every fourth goes through a redirect that the client follows.
TEST(Concurrency, ThirtyTwoDownloadsAtOnceFromNginxEachWhole) {
  if (NginxServer::Binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
  NginxServer nginx;
  std::vector<uint64_t> expected(kDownloads);
  for (int i = 0; i < kDownloads; ++i) {
    expected[i] = nginx.WriteLargeFile("files/f" + std::to_string(i) + ".bin", SizeOf(i));
  }
  const std::string folder = nginx.Folder() + "/downloads";
  fs::create_directories(folder);

  std::vector<Result> results(kDownloads);
  std::latch start(kDownloads);
  std::vector<std::thread> workers;
  for (int i = 0; i < kDownloads; ++i) {
    workers.emplace_back([&, i] {
      Result& result = results[i];
      const std::string path = "files/f" + std::to_string(i) + ".bin";
      const std::string url = nginx.Url(i % 4 == 3 ? "/redirect/" + path : "/" + path);
      const std::string target = folder + "/f" + std::to_string(i) + ".bin";
      start.arrive_and_wait();
      try {
        TIdHTTP http;
        http.SetReadTimeout(30000);
        http.SetHandleRedirects(true);
        http.RequestHead(url);
        result.announced = http.CurrentResponse().AllHeaders().ValueOf("Content-Length");
        {
          TFileStream file(target, fmCreate);
          http.RequestGet(url, &file);
        }
        result.digest = FileDigest(target);
      } catch (const std::exception& e) {
        result.failure = e.what();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  for (int i = 0; i < kDownloads; ++i) {
    SCOPED_TRACE("download " + std::to_string(i) + " of " + std::to_string(SizeOf(i)) + " bytes");
    EXPECT_EQ(results[i].failure, "");
    EXPECT_EQ(results[i].announced, std::to_string(SizeOf(i)));
    EXPECT_EQ(results[i].digest, expected[i]);
    EXPECT_EQ(fs::file_size(folder + "/f" + std::to_string(i) + ".bin"), SizeOf(i));
  }
}

// ---- One cookie manager, many clients ------------------------------------------------------------

// The value of the request's "Cookie" line, or "".
std::string CookieLine(const std::string& request) {
  const std::string key = "\r\nCookie: ";
  const size_t at = request.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

// Answers GET /t<k>/<n> with "Set-Cookie: c<k>=<n>" for the path /t<k>/, and echoes the "Cookie"
// line the request carried as the body, so each client can check what it sent.
TestServer::Handler CookieServer() {
  return [](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest(10000);
      if (request.empty()) return;
      // "GET /t07/12 HTTP/1.1"
      const size_t slash = request.find('/', 5);
      const std::string client = request.substr(6, slash - 6);
      const std::string step = request.substr(slash + 1, request.find(' ', slash) - slash - 1);
      const std::string cookie = "Set-Cookie: c" + client + "=" + step + "; Path=/t" + client + "/";
      if (!connection.Send(TestServer::Response("HTTP/1.1 200 OK", {cookie}, CookieLine(request)))) {
        return;
      }
    }
  };
}

TEST(Concurrency, CookieManagerSharedByClientsOnSeveralThreads) {
  constexpr int kClients = 8;
  constexpr int kSteps = 40;
  TestServer server(CookieServer());
  TIdCookieManager manager;

  std::atomic<int> writersLeft{kClients};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  auto fail = [&](std::string text) {
    std::lock_guard<std::mutex> lock(failuresLock);
    failures.push_back(std::move(text));
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      char name[4];
      std::snprintf(name, sizeof name, "%02d", k);
      try {
        TIdHTTP http;
        http.SetReadTimeout(10000);
        http.SetCookieManager(&manager);
        for (int n = 0; n < kSteps; ++n) {
          TStringStream body;
          http.RequestGet(server.Url("/t" + std::string(name) + "/" + std::to_string(n)), &body);
          // The cookie stored by the previous answer goes out with this request, and no other
          // client's cookie does (their paths differ).
          const std::string want = n == 0 ? "" : "c" + std::string(name) + "=" + std::to_string(n - 1);
          if (body.DataString() != want) {
            fail("client " + std::string(name) + " step " + std::to_string(n) + " sent \"" +
                 body.DataString() + "\", not \"" + want + "\"");
          }
        }
      } catch (const std::exception& e) {
        fail(std::string("client ") + name + ": " + e.what());
      }
      writersLeft.fetch_sub(1);
    });
  }
  // Readers that look up and expire while the clients store.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      const TIdURI uri(server.Url("/t0" + std::to_string(r) + "/x"));
      while (writersLeft.load() > 0) {
        const std::string header = manager.CookieHeaderFor(uri, false);
        if (!header.empty() && header.rfind("c0" + std::to_string(r) + "=", 0) != 0) {
          fail("reader " + std::to_string(r) + " got \"" + header + "\"");
        }
        manager.RemoveExpired();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  // One cookie per client, each replaced in place by every later answer.
  EXPECT_EQ(manager.Cookies().Count(), kClients);
  for (int k = 0; k < kClients; ++k) {
    char name[4];
    std::snprintf(name, sizeof name, "%02d", k);
    EXPECT_EQ(manager.CookieHeaderFor(TIdURI(server.Url("/t" + std::string(name) + "/")), false),
              "c" + std::string(name) + "=" + std::to_string(kSteps - 1));
  }
}

}  // namespace
