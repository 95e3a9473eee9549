// Shows the two time-outs of a connection and the errors they end with.
//
//   quill-example-timeouts CONNECT_URL READ_URL
//
// ConnectTimeout bounds the opening of the connection: a peer that never completes the handshake
// ends in EIdConnectTimeout ("Connect timed out.") when the limit passes. ReadTimeout bounds each
// wait for bytes once connected: a server that accepts and then stays silent ends in
// EIdReadTimeout ("Read timed out."). Both are in milliseconds. Without them a connect waits for
// the system's own limit (about two minutes) and a read waits for ever.
//
// The program expects CONNECT_URL to hang in the handshake and READ_URL never to answer, and exits
// with 0 only when each ended with its own time-out.

#include <chrono>
#include <cstdio>
#include <exception>

#include <quill/Protocols/IdHTTP.h>
#include <quill/System/IdException.h>
#include <quill/System/IdStreams.h>

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONNECT_URL READ_URL\n", argv[0]);
    return 2;
  }
  bool connectTimedOut = false;
  bool readTimedOut = false;

  {
    quill::TIdHTTP http;
    http.SetConnectTimeout(500);
    quill::TNullStream body;
    const auto start = Clock::now();
    try {
      http.RequestGet(argv[1], &body);
      std::printf("connect: the server answered\n");
    } catch (const quill::EIdConnectTimeout& e) {
      connectTimedOut = true;
      std::printf("connect: %s \"%s\" after %lld ms\n", e.ClassName().c_str(), e.Message().c_str(),
                  MillisecondsSince(start));
    } catch (const quill::EIdException& e) {
      // A refused connection is an EIdSocketError with the system's error number, for example.
      std::printf("connect: %s \"%s\"\n", e.ClassName().c_str(), e.Message().c_str());
    }
  }

  {
    quill::TIdHTTP http;
    http.SetConnectTimeout(500);
    http.SetReadTimeout(500);
    quill::TNullStream body;
    const auto start = Clock::now();
    try {
      http.RequestGet(argv[2], &body);
      std::printf("read: the server answered\n");
    } catch (const quill::EIdReadTimeout& e) {
      readTimedOut = true;
      std::printf("read: %s \"%s\" after %lld ms\n", e.ClassName().c_str(), e.Message().c_str(),
                  MillisecondsSince(start));
    } catch (const quill::EIdException& e) {
      std::printf("read: %s \"%s\"\n", e.ClassName().c_str(), e.Message().c_str());
    }
  }

  return connectTimedOut && readTimedOut ? 0 : 1;
}
