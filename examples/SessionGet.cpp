// A GET into a string with the value API: the reply is a value, an HTTP status is part of it,
// and only a failure of the transport (refused, not found, timed out) is an exception.
//
//   quill-example-session-get URL

#include <cstdio>

#include <quill/Protocols/IdHTTPSession.h>

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: %s URL\n", argv[0]), 2;
  try {
    quill::TIdHTTPSession session;
    const quill::TIdHTTPReply reply = session.Get(argv[1]);
    std::printf("%d %s\n%s", reply.Status, reply.Reason.c_str(), reply.Body.c_str());
    return reply.Succeeded() ? 0 : 1;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.what());
    return 1;
  }
}
