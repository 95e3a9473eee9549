// Cookies kept across calls: the session stores what the login sets and sends it back to the
// pages it belongs to.
//
//   quill-example-session-cookies BASE-URL

#include <cstdio>
#include <string>

#include <quill/Protocols/IdHTTPSession.h>

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: %s BASE-URL\n", argv[0]), 2;
  const std::string base = argv[1];
  try {
    quill::TIdHTTPSession session;
    session.Get(base + "/login");
    const quill::TIdHTTPReply account = session.Get(base + "/account");
    std::printf("account: %d %s\n%s\n", account.Status, account.Reason.c_str(), account.Body.c_str());
    return account.Succeeded() ? 0 : 1;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.what());
    return 1;
  }
}
