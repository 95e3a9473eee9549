// cpp-httplib: a GET into a string.
#include <cstdio>
#include <string>

#include <httplib.h>

// Fetches one path, "/" by default, holding the whole body in memory before printing it after the
// status line. Only a 2xx status gives exit code 0.
int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: %s SCHEME://HOST:PORT [PATH]\n", argv[0]), 2;
  httplib::Client client(argv[1]);
  const httplib::Result result = client.Get(argc > 2 ? argv[2] : "/");
  if (!result) {
    std::fprintf(stderr, "error: %s\n", httplib::to_string(result.error()).c_str());
    return 1;
  }
  std::printf("%d %s\n%s", result->status, result->reason.c_str(), result->body.c_str());
  return result->status / 100 == 2 ? 0 : 1;
}
