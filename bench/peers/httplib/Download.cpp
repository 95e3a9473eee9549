// cpp-httplib: a large download into a file with progress and cancel.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <httplib.h>

namespace {
// Streams a GET body into a file block by block, printing progress and stopping on Ctrl-C or past
// an optional byte limit. The signal handler only sets this flag; the progress callback reads it,
// so the transfer ends at the next progress call.
std::atomic<bool> interrupted{false};
}

int main(int argc, char** argv) {
  if (argc < 4) return std::fprintf(stderr, "usage: %s SCHEME://HOST:PORT PATH FILE [LIMIT]\n", argv[0]), 2;
  const long long limit = argc > 4 ? std::atoll(argv[4]) : -1;
  std::signal(SIGINT, [](int) { interrupted = true; });
  httplib::Client client(argv[1]);
  std::ofstream file;
  int lastTenth = -1;
  const httplib::Result result = client.Get(
      argv[2],
      [&](const httplib::Response& response) {
        // Opening truncates, so it waits for a 2xx status; an error answer leaves an existing file
        // as it was.
        if (response.status / 100 == 2) file.open(argv[3], std::ios::binary | std::ios::trunc);
        return true;
      },
      [&](const char* data, size_t length) {
        file.write(data, static_cast<std::streamsize>(length));
        // A failed write, such as on a full disk, returns false and ends the transfer.
        return bool(file);
      },
      [&](uint64_t count, uint64_t total) {
        // 35 of 100 bytes gives 3, printed as 30%. An unknown total gives -1, which equals the
        // starting lastTenth, so nothing is printed.
        const int tenth = total > 0 ? static_cast<int>(count * 10 / total) : -1;
        if (tenth != lastTenth) std::printf("progress: %3d%% (%llu of %llu bytes)\n", tenth * 10,
                                            static_cast<unsigned long long>(count), static_cast<unsigned long long>(total));
        lastTenth = tenth;
        return !interrupted && (limit < 0 || static_cast<long long>(count) <= limit);
      });
  if (!result) {
    std::printf("%s\n", result.error() == httplib::Error::Canceled ? "cancelled" : httplib::to_string(result.error()).c_str());
    return 1;
  }
  std::printf("%d %s\n", result->status, result->reason.c_str());
  return result->status / 100 == 2 ? 0 : 1;
}
