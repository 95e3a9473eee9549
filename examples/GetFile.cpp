// Downloads one URL into a file and reports the progress from the client's work notifications.
//
//   quill-example-get-file URL FILE
//
// The client reports every body read as a work bracket of mode wmRead: OnWorkBegin announces the
// expected count (the body's "Content-Length", or 0 when the length is not known before the end),
// OnWork gives the running count after every block, and OnWorkEnd closes the bracket. The events
// run on the thread that runs the request, inside RequestGet, so they must return quickly.

#include <cstdint>
#include <cstdio>
#include <exception>

#include <quill/Protocols/IdHTTP.h>
#include <quill/System/IdException.h>
#include <quill/System/IdStreams.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
    return 2;
  }
  try {
    quill::TIdHTTP http;
    // Follow redirects inside the operation, up to RedirectMaximum of them.
    http.SetHandleRedirects(true);

    int64_t expected = 0;
    int lastTenth = -1;
    http.OnWorkBegin = [&](quill::TObject*, quill::TWorkMode mode, int64_t countMax) {
      if (mode != quill::wmRead) return;
      expected = countMax;
      lastTenth = -1;
      std::printf("receiving %lld bytes\n", static_cast<long long>(countMax));
    };
    http.OnWork = [&](quill::TObject*, quill::TWorkMode mode, int64_t count) {
      if (mode != quill::wmRead || expected <= 0) return;
      // One line per tenth, however small the blocks are.
      const int tenth = static_cast<int>(count * 10 / expected);
      if (tenth == lastTenth) return;
      lastTenth = tenth;
      std::printf("progress: %3d%% (%lld of %lld bytes)\n", tenth * 10,
                  static_cast<long long>(count), static_cast<long long>(expected));
    };
    http.OnWorkEnd = [&](quill::TObject* sender, quill::TWorkMode mode) {
      if (mode != quill::wmRead) return;
      auto* client = static_cast<quill::TIdHTTP*>(sender);
      std::printf("done: %lld bytes\n", static_cast<long long>(client->WorkCount(quill::wmRead)));
    };

    // fmCreate makes the file or empties an existing one. The body is written as it arrives,
    // never held in memory whole.
    quill::TFileStream file(argv[2], quill::fmCreate);
    http.RequestGet(argv[1], &file);
    std::printf("%s: saved %lld bytes\n", http.CurrentResponse().StatusLine().c_str(),
                static_cast<long long>(file.Size()));
    return 0;
  } catch (const quill::EIdHTTPProtocolException& e) {
    // An error status: the message is the status line, ReplyBody the start of the error body.
    std::fprintf(stderr, "server refused: %s\n", e.Message().c_str());
  } catch (const quill::EIdException& e) {
    // Every other failure of the library: resolving, connecting, reading, framing.
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
  } catch (const std::exception& e) {
    // The file could not be created, for one.
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}
