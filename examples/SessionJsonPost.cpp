// A JSON document sent with POST, and the JSON answer read back with its type.
//
//   quill-example-session-json-post URL

#include <cstdio>

#include <quill/Protocols/IdHTTPSession.h>

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: %s URL\n", argv[0]), 2;
  try {
    quill::TIdHTTPSession session;
    session.SetHeader("Accept", "application/json");
    const quill::TIdHTTPReply reply =
        session.Post(argv[1], R"({"name": "Quill", "language": "C++20"})", "application/json");
    std::printf("%d %s\n%s\n", reply.Status, reply.Header("Content-Type").c_str(), reply.Body.c_str());
    return reply.Succeeded() ? 0 : 1;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.what());
    return 1;
  }
}
