// cpp-httplib: every kind of failure, told apart by the result's error code.
#include <cstdio>

#include <httplib.h>

// Takes its arguments in pairs, server and path, and prints one line for each GET: the status if
// an answer came, otherwise the kind of failure. Each pair gets a new client, so no connection
// carries over.
int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    httplib::Client client(argv[i]);
    // The limits are in seconds; they keep a silent host from holding up the remaining pairs.
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    client.set_follow_location(true);
    const httplib::Result result = client.Get(argv[i + 1]);
    // True once a response has arrived, whatever its status, so a 404 is reported here and not in
    // the switch.
    if (result) {
      std::printf("status %d %s\n", result->status, result->reason.c_str());
      continue;
    }
    switch (result.error()) {
      case httplib::Error::Connection:
        std::printf("refused or unreachable\n");
        break;
      case httplib::Error::ConnectionTimeout:
        std::printf("connect timed out\n");
        break;
      case httplib::Error::Read:
        std::printf("read failed or timed out\n");
        break;
      case httplib::Error::ExceedRedirectCount:
        std::printf("too many redirects\n");
        break;
      case httplib::Error::SSLServerVerification:
        std::printf("certificate not trusted\n");
        break;
      default:
        std::printf("%s\n", httplib::to_string(result.error()).c_str());
    }
  }
}
