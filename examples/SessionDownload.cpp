// A large download into a file with progress, cancelled by Ctrl-C or, when LIMIT is given, once
// more than LIMIT bytes have come. The body goes to disk as it arrives (constant memory), and the
// file is created only when the server answers with a success.
//
//   quill-example-session-download URL FILE [LIMIT]

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <quill/Protocols/IdHTTPSession.h>

namespace {
std::atomic<bool> interrupted{false};
}

int main(int argc, char** argv) {
  if (argc < 3) return std::fprintf(stderr, "usage: %s URL FILE [LIMIT]\n", argv[0]), 2;
  const long long limit = argc > 3 ? std::atoll(argv[3]) : -1;
  std::signal(SIGINT, [](int) { interrupted = true; });
  int lastTenth = -1;
  try {
    quill::TIdHTTPSession session;
    const quill::TIdHTTPReply reply =
        session.Download(argv[1], argv[2], [&](int64_t count, int64_t total) {
          const int tenth = total > 0 ? static_cast<int>(count * 10 / total) : -1;
          if (tenth != lastTenth) std::printf("progress: %3d%% (%lld of %lld bytes)\n", tenth * 10,
                                              static_cast<long long>(count), static_cast<long long>(total));
          lastTenth = tenth;
          return !interrupted && (limit < 0 || count <= limit);  // false cancels
        });
    std::printf("%d %s: %lld bytes\n", reply.Status, reply.Reason.c_str(), static_cast<long long>(reply.BodyLength));
    return reply.Succeeded() ? 0 : 1;
  } catch (const quill::EIdOperationCancelled& e) {
    std::printf("cancelled: %s\n", e.what());
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.what());
  }
  return 1;
}
