// A file sent with PUT, streamed from disk (the body is never held in memory), with progress.
//
//   quill-example-session-put URL FILE

#include <cstdio>

#include <quill/Protocols/IdHTTPSession.h>

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: %s URL FILE\n", argv[0]), 2;
  try {
    quill::TIdHTTPSession session;
    quill::TFileStream file(argv[2], quill::fmOpenRead);
    int lastTenth = -1;
    const quill::TIdHTTPReply reply =
        session.Put(argv[1], file, "application/octet-stream", [&](int64_t sent, int64_t total) {
          const int tenth = total > 0 ? static_cast<int>(sent * 10 / total) : 0;
          if (tenth != lastTenth) std::printf("sent: %3d%%\n", tenth * 10);
          lastTenth = tenth;
          return true;
        });
    std::printf("%d %s\n%s", reply.Status, reply.Reason.c_str(), reply.Body.c_str());
    return reply.Succeeded() ? 0 : 1;
  } catch (const quill::Exception& e) {  // the file, or the transport
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
