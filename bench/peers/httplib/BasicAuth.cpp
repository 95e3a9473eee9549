// cpp-httplib: a header of one's own and Basic credentials.
#include <cstdio>

#include <httplib.h>

// Sends one GET with Basic credentials and an extra request header, then prints the status, reason
// and body. The exit code is 0 for a 2xx status, 1 for anything else and 2 for wrong usage.
int main(int argc, char** argv) {
  if (argc != 5) return std::fprintf(stderr, "usage: %s SCHEME://HOST:PORT PATH USER PASSWORD\n", argv[0]), 2;
  httplib::Client client(argv[1]);
  client.set_basic_auth(argv[3], argv[4]);
  const httplib::Result result = client.Get(argv[2], {{"X-Request-Id", "example-42"}});
  if (!result) {
    std::fprintf(stderr, "error: %s\n", httplib::to_string(result.error()).c_str());
    return 1;
  }
  std::printf("%d %s\n%s", result->status, result->reason.c_str(), result->body.c_str());
  return result->status / 100 == 2 ? 0 : 1;
}
