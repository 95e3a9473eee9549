// Every kind of failure a program meets, told apart by type. An HTTP status is not among them:
// it comes back in the reply. What is caught here is a failure of the transport.
//
//   quill-example-session-errors URL...

#include <cstdio>

#include <quill/Protocols/IdHTTPSession.h>

int main(int argc, char** argv) {
  quill::TIdHTTPSession session;
  session.SetConnectTimeout(2000);
  session.SetReadTimeout(2000);
  session.SetMaxRedirects(5);
  for (int i = 1; i < argc; ++i) {
    try {
      const quill::TIdHTTPReply reply = session.Get(argv[i]);
      std::printf("status %d %s\n", reply.Status, reply.Reason.c_str());
    } catch (const quill::EIdConnectionRefused& e) {
      std::printf("refused: %s\n", e.what());
    } catch (const quill::EIdHostNotFound& e) {
      std::printf("no such host: %s\n", e.Host().c_str());
    } catch (const quill::EIdConnectTimeout& e) {
      std::printf("connect timed out: %s\n", e.what());
    } catch (const quill::EIdReadTimeout& e) {
      std::printf("read timed out: %s\n", e.what());
    } catch (const quill::EIdTooManyRedirects& e) {
      std::printf("too many redirects: %s\n", e.what());
    } catch (const quill::EIdConnClosedGracefully& e) {
      std::printf("cut off: %s\n", e.what());
    } catch (const quill::EIdSocketError& e) {
      std::printf("socket error %d (errno %d): %s\n", e.ErrorCode(), e.SystemErrno(), e.what());
    } catch (const quill::EIdException& e) {  // TLS, malformed answers, cancel, deadline, ...
      std::printf("%s: %s\n", e.ClassName().c_str(), e.what());
    }
  }
}
