// A program that knows the library only through its installed package: it parses a URL and builds
// a header list, which pulls in every library of the package. It has a Core/Forward.h of its own,
// which the library's installed headers must not pick up in place of theirs.
#include <cstdio>

#include "Core/Forward.h"
#include <quill/Protocols/IdHTTP.h>
#include <quill/Protocols/IdHeaderList.h>
#include <quill/Protocols/IdURI.h>

int main() {
  static_assert(consumer::kOwnForwardHeader == 1);
  quill::TIdURI uri("http://example.test:8080/dir/file.bin?x=1");
  quill::TIdHeaderList headers;
  headers.SetValueOf("Host", uri.Host() + ":" + uri.Port());
  if (uri.Host() != "example.test" || headers.ValueOf("host") != "example.test:8080") {
    std::fprintf(stderr, "consumer: unexpected result\n");
    return 1;
  }
  std::printf("consumer: %s\n", uri.Compose().c_str());
  return 0;
}
