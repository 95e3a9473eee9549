// https with an authority of one's own and a client certificate: the server is verified against
// CA (and the system's authorities), and the program proves who it is with CERT and KEY.
//
//   quill-example-session-https URL CA CERT KEY

#include <cstdio>

#include <quill/Protocols/IdHTTPSession.h>

int main(int argc, char** argv) {
  if (argc != 5) return std::fprintf(stderr, "usage: %s URL CA CERT KEY\n", argv[0]), 2;
  try {
    quill::TIdHTTPSession session;
    session.SetCAFile(argv[2]);
    session.SetClientCertificate(argv[3], argv[4]);
    const quill::TIdHTTPReply reply = session.Get(argv[1]);
    std::printf("%d %s\n%s", reply.Status, reply.Reason.c_str(), reply.Body.c_str());
    return reply.Succeeded() ? 0 : 1;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.what());
    return 1;
  }
}
