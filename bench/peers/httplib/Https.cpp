// cpp-httplib: https with a CA of one's own and a client certificate.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <cstdio>

#include <httplib.h>

// Makes one GET over TLS, presenting a client certificate with its key and checking the server
// against the given CA file.
int main(int argc, char** argv) {
  if (argc != 7) return std::fprintf(stderr, "usage: %s HOST PORT PATH CA CERT KEY\n", argv[0]), 2;
  httplib::SSLClient client(argv[1], std::atoi(argv[2]), argv[5], argv[6]);
  // This and the verification switch must come before Get, which connects and does the handshake.
  client.set_ca_cert_path(argv[4]);
  client.enable_server_certificate_verification(true);
  const httplib::Result result = client.Get(argv[3]);
  if (!result) {
    std::fprintf(stderr, "error: %s\n", httplib::to_string(result.error()).c_str());
    return 1;
  }
  std::printf("%d %s\n%s", result->status, result->reason.c_str(), result->body.c_str());
  return result->status / 100 == 2 ? 0 : 1;
}
