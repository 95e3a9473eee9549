// Fetches a URL through an HTTP forward proxy.
//
//   quill-example-proxy PROXY_HOST PROXY_PORT URL [USER PASSWORD]
//
// With ProxyParams set, the client connects to the proxy and sends it the whole URL in the
// request line ("GET http://host/path HTTP/1.1"); the proxy fetches it. An "https" URL goes
// through a "CONNECT" tunnel instead, so the proxy sees only the host and port. Proxy
// credentials go only to the proxy, never to the origin server: with BasicAuthentication (and
// ProxyUsername and ProxyPassword) they are sent at once; here they are given only when the proxy
// answers "407", which the client answers inside the operation when hoInProcessAuth is among its
// options and OnProxyAuthorization supplies them.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <quill/Protocols/IdHTTP.h>
#include <quill/System/IdException.h>
#include <quill/System/IdStreams.h>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s PROXY_HOST PROXY_PORT URL [USER PASSWORD]\n", argv[0]);
    return 2;
  }
  try {
    quill::TIdHTTP http;
    quill::TIdProxyConnectionInfo& proxy = http.ProxyParams();
    proxy.SetProxyServer(argv[1]);
    proxy.SetProxyPort(std::atoi(argv[2]));
    if (argc == 6) {
      // Asked when the proxy answers "407"; a program with a user would prompt here. Setting
      // handled to false gives up, and the operation fails with the proxy's answer.
      const std::string user = argv[4];
      const std::string password = argv[5];
      http.SetHTTPOptions(http.HTTPOptions() | quill::hoInProcessAuth);
      http.OnProxyAuthorization = [user, password](quill::TObject*,
                                                   quill::TIdAuthentication* scheme,
                                                   bool& handled) {
        scheme->SetUsername(user);
        scheme->SetPassword(password);
        handled = true;
      };
    }

    quill::TStringStream body;
    http.RequestGet(argv[3], &body);
    std::printf("%s\n%s\n", http.CurrentResponse().StatusLine().c_str(), body.DataString().c_str());
    return 0;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}
