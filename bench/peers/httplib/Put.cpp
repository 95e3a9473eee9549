// cpp-httplib: a file sent with PUT, streamed from disk, with progress.
#include <cstdio>
#include <fstream>

#include <httplib.h>

// Uploads a file through a callback that the library calls for one range after another, so no more
// than one block of the file is held here at a time.
int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: %s SCHEME://HOST:PORT PATH FILE\n", argv[0]), 2;
  // Opening at the end makes tellg return the file size, which Put needs up front as the content
  // length.
  std::ifstream file(argv[3], std::ios::binary | std::ios::ate);
  if (!file) return std::fprintf(stderr, "cannot open %s\n", argv[3]), 1;
  const size_t size = static_cast<size_t>(file.tellg());
  httplib::Client client(argv[1]);
  int lastTenth = -1;
  const httplib::Result result = client.Put(
      argv[2], size,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        // Handing over less than length is allowed; the library asks again from the new offset.
        // With 100000 bytes left, the blocks are 65536 and 34464.
        std::vector<char> block(std::min<size_t>(length, 65536));
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        sink.write(block.data(), static_cast<size_t>(file.gcount()));
        // For a file of 200000 bytes, the first block gives 655360 / 200000 = 3, printed as 30%.
        const int tenth = static_cast<int>((offset + file.gcount()) * 10 / size);
        if (tenth != lastTenth) std::printf("sent: %3d%%\n", tenth * 10);
        lastTenth = tenth;
        return true;
      },
      "application/octet-stream");
  if (!result) {
    std::fprintf(stderr, "error: %s\n", httplib::to_string(result.error()).c_str());
    return 1;
  }
  std::printf("%d %s\n%s", result->status, result->reason.c_str(), result->body.c_str());
  return result->status / 100 == 2 ? 0 : 1;
}
