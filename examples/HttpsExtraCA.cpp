// Fetches an https URL from a server whose certificate comes from an authority of one's own, which
// the system does not know (a company's or a test network's), by trusting that authority's
// certificate in addition to the system's store.
//
//   quill-example-https URL [CA_FILE]
//
// The client speaks https through a TLS handler set as its I/O handler. The handler checks the
// server's certificate chain and the host name by default; CAFile adds the authorities of a PEM
// file to the system's (CAPath would add a folder of them). A server that the check refuses ends
// the request with EIdTlsVerifyError, naming the host and OpenSSL's reason, before any request
// byte is sent. Turning the check off (SetVerifyPeer(false)) would accept any server that answers,
// whoever it is: trust the authority instead.

#include <cstdio>
#include <exception>

#include <quill/Core/IdTlsIOHandler.h>
#include <quill/Protocols/IdHTTP.h>
#include <quill/System/IdException.h>
#include <quill/System/IdStreams.h>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s URL [CA_FILE]\n", argv[0]);
    return 2;
  }
  try {
    // The handler is not owned by the client, so it is declared first and outlives it.
    quill::TIdTlsIOHandler tls;
    if (argc == 3) tls.SetCAFile(argv[2]);

    quill::TIdHTTP http;
    http.SetIOHandler(&tls);
    http.SetConnectTimeout(5000);  // covers the handshake as well
    http.SetReadTimeout(5000);

    quill::TStringStream body;
    http.RequestGet(argv[1], &body);
    std::printf("%s\n%s", http.CurrentResponse().StatusLine().c_str(), body.DataString().c_str());
    return 0;
  } catch (const quill::EIdTlsVerifyError& e) {
    std::fprintf(stderr, "not trusted: %s\n", e.Message().c_str());
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}
