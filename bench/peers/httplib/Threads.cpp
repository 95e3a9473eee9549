// cpp-httplib: GETs on 8 threads, a client per thread.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <httplib.h>

// Runs the same GET N times (default 100) on each of 8 threads and adds the outcomes up in two
// shared atomic counters.
int main(int argc, char** argv) {
  if (argc < 3) return std::fprintf(stderr, "usage: %s SCHEME://HOST:PORT PATH [N]\n", argv[0]), 2;
  const int perThread = argc > 3 ? std::atoi(argv[3]) : 100;
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // A client of its own gives each thread its own connection, which keep-alive lets it reuse
      // between requests.
      httplib::Client client(argv[1]);
      client.set_keep_alive(true);
      for (int i = 0; i < perThread; ++i) {
        const httplib::Result result = client.Get(argv[2]);
        if (!result) std::fprintf(stderr, "%s\n", httplib::to_string(result.error()).c_str());
        (result && result->status / 100 == 2 ? ok : failed)++;
      }
    });
  }
  // The threads use main's locals by reference, so they must end before the totals are read and
  // main returns.
  for (std::thread& thread : threads) thread.join();
  std::printf("%d succeeded, %d failed\n", ok.load(), failed.load());
  return failed == 0 ? 0 : 1;
}
