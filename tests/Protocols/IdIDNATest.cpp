#include "Protocols/IdIDNA.h"

#include <gtest/gtest.h>

#include <string>

#include "System/IdException.h"

using namespace quill;

TEST(IDNA, HostNamesOutsideAsciiBecomeTheirALabels) {
  struct Case {
    const char* name;
    const char* host;
    const char* ascii;
  } const cases[] = {
      {.name = "umlaut", .host = "b\xc3\xbc" "cher.example", .ascii = "xn--bcher-kva.example"},
      {.name = "upper case is mapped", .host = "B\xc3\x9c" "CHER.example",
       .ascii = "xn--bcher-kva.example"},
      // UTS #46 maps full-width letters to ASCII ones.
      {.name = "full-width letters", .host = "\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81"
                                             "\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93"
                                             "\xef\xbd\x94",
       .ascii = "localhost"},
      {.name = "sharp s is kept (non-transitional)", .host = "fa\xc3\x9f.de",
       .ascii = "xn--fa-hia.de"},
      {.name = "ASCII stays as given", .host = "Example.COM", .ascii = "Example.COM"},
      {.name = "an IPv6 literal stays", .host = "::1", .ascii = "::1"},
      {.name = "a trailing dot stays", .host = "b\xc3\xbc" "cher.example.",
       .ascii = "xn--bcher-kva.example."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostNameToASCII(c.host), c.ascii);
  }
  EXPECT_EQ(HostNameToUnicode("xn--bcher-kva.example"), "b\xc3\xbc" "cher.example");
  EXPECT_EQ(HostNameToUnicode("example.com"), "example.com");
}

TEST(IDNA, NamesThatIdnaRefusesAreRefused) {
  // Not UTF-8, and a character IDNA does not allow in a host name.
  for (const char* host : {"b\xfc" "cher.example", "a\xe2\x80\x8f" "b.example"}) {
    SCOPED_TRACE(host);
    try {
      HostNameToASCII(host);
      FAIL() << "no exception";
    } catch (const EIdURIException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid host name in URL: ", 0), 0u);
    }
  }
}
