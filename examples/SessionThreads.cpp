// GETs on 8 threads, each thread with a session of its own (a session is used by one thread at
// a time; each keeps its connection alive across its requests).
//
//   quill-example-session-threads URL [REQUESTS-PER-THREAD]

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <quill/Protocols/IdHTTPSession.h>

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: %s URL [N]\n", argv[0]), 2;
  const int perThread = argc > 2 ? std::atoi(argv[2]) : 100;
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      quill::TIdHTTPSession session;
      try {
        for (int i = 0; i < perThread; ++i) (session.Get(argv[1]).Succeeded() ? ok : failed)++;
      } catch (const quill::EIdException& e) {  // ends this thread's loop
        failed++;
        std::fprintf(stderr, "%s\n", e.what());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::printf("%d succeeded, %d failed\n", ok.load(), failed.load());
  return failed == 0 ? 0 : 1;
}
