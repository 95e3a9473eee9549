// cpp-httplib: a JSON POST.
#include <cstdio>

#include <httplib.h>

// Posts a fixed JSON object and prints the status, the content type and the body of the answer.
int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: %s SCHEME://HOST:PORT PATH\n", argv[0]), 2;
  httplib::Client client(argv[1]);
  // Accept names the type wanted back; the type of the body being sent is the last argument of
  // Post.
  const httplib::Headers headers{{"Accept", "application/json"}};
  const httplib::Result result =
      client.Post(argv[2], headers, R"({"name": "Quill", "language": "C++20"})", "application/json");
  if (!result) {
    std::fprintf(stderr, "error: %s\n", httplib::to_string(result.error()).c_str());
    return 1;
  }
  std::printf("%d %s\n%s\n", result->status, result->get_header_value("Content-Type").c_str(),
              result->body.c_str());
  return result->status / 100 == 2 ? 0 : 1;
}
