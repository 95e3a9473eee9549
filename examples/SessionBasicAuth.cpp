// A request with a header of one's own and Basic credentials. The credentials belong to the
// URL's origin: they are never sent to another host, not even after a redirect.
//
//   quill-example-session-basic-auth URL USER PASSWORD

#include <cstdio>

#include <quill/Protocols/IdHTTPSession.h>

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: %s URL USER PASSWORD\n", argv[0]), 2;
  try {
    quill::TIdHTTPSession session;
    session.SetCredentials(argv[1], argv[2], argv[3]);
    const quill::TIdHTTPReply reply = session.Get(argv[1], {{"X-Request-Id", "example-42"}});
    std::printf("%d %s\n%s", reply.Status, reply.Reason.c_str(), reply.Body.c_str());
    return reply.Succeeded() ? 0 : 1;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.what());
    return 1;
  }
}
