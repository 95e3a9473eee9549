// Sends a request with headers of its own choosing and prints the response's header lines.
//
//   quill-example-headers URL
//
// The request's typed fields (UserAgent, Accept, Referer, ...) become their header lines;
// CustomHeaders carries any other line. Header values come from the program here, but a value
// from outside is safe too: a request whose text holds CR, LF or NUL is refused before anything
// is sent, so no value can add lines of its own.

#include <cstdio>
#include <exception>

#include <quill/Protocols/IdHTTP.h>
#include <quill/System/IdException.h>
#include <quill/System/IdStreams.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  try {
    quill::TIdHTTP http;
    quill::TIdHTTPRequest& request = http.Request();
    request.SetUserAgent("quill-example/1.0");
    request.SetAccept("application/json");
    request.SetAcceptLanguage("en");
    request.CustomHeaders().SetValueOf("X-Request-Id", "example-42");
    request.CustomHeaders().SetValueOf("Cache-Control", "no-cache");

    quill::TStringStream body;
    http.RequestGet(argv[1], &body);

    quill::TIdHTTPResponse& response = http.CurrentResponse();
    std::printf("%s\n", response.StatusLine().c_str());
    // AllHeaders holds the lines as they came; ValueOf finds a value by name, ignoring case.
    quill::TIdHeaderList& headers = response.AllHeaders();
    for (int32_t i = 0; i < headers.Count(); ++i) std::printf("%s\n", headers.Strings(i).c_str());
    std::printf("content type: %s\n", headers.ValueOf("content-type").c_str());
    std::printf("\n%s\n", body.DataString().c_str());
    return 0;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}
