/*
 * Checks two functions that prepare a URL: one percent-encodes bytes that cannot travel in a
 * request line as they are, the other splits the user name and password off the authority. Each
 * test walks a table of cases, and SCOPED_TRACE adds the case name to a failure. The checks in the
 * loops are non-fatal, so a single run reports each row that fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/UrlInput.h"

namespace quill::cli {
namespace {

TEST(UrlInput, EncodesBlanksControlsAndBytesOutsideAscii) {
  struct Case {
    const char* name;
    std::string url;
    std::string encoded;
  };
  // Two upper-case hex digits stand for each encoded byte, so C3 A9 becomes %C3%A9. A percent sign
  // passes through even before the invalid zz, so existing escapes are not encoded twice.
  const Case cases[] = {
      {.name = "plain", .url = "http://h/a/b.txt?x=1#f", .encoded = "http://h/a/b.txt?x=1#f"},
      {.name = "blank", .url = "http://h/my file.txt", .encoded = "http://h/my%20file.txt"},
      {.name = "utf-8", .url = "http://h/caf\xc3\xa9", .encoded = "http://h/caf%C3%A9"},
      {.name = "a lone high byte", .url = "http://h/\xff", .encoded = "http://h/%FF"},
      {.name = "line breaks cannot add request lines",
       .url = "http://h/a\r\nX-Evil: 1",
       .encoded = "http://h/a%0D%0AX-Evil:%201"},
      {.name = "tab and DEL", .url = "http://h/\t\x7f", .encoded = "http://h/%09%7F"},
      {.name = "existing escapes stay", .url = "http://h/a%20b%zz", .encoded = "http://h/a%20b%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeUrlBytes(c.url), c.encoded);
  }
}

TEST(UrlInput, TakesCredentialsOutOfTheUrl) {
  struct Case {
    const char* name;
    std::string url;
    std::string without;
    bool present;
    std::string user;
    std::string password;
    std::string shown;
  };
  // The last @ of the authority ends the user information: a%40b:p%3Ass@w@h has host h and
  // password p:ss@w after decoding. `shown` keeps the user name as written and gets asterisks only
  // where a password was given.
  const Case cases[] = {
      {.name = "none",
       .url = "http://h:8080/p?q=a@b",
       .without = "http://h:8080/p?q=a@b",
       .present = false,
       .user = "",
       .password = "",
       .shown = "http://h:8080/p?q=a@b"},
      {.name = "user and password",
       .url = "http://quill:secret@h:8080/p",
       .without = "http://h:8080/p",
       .present = true,
       .user = "quill",
       .password = "secret",
       .shown = "http://quill:***@h:8080/p"},
      {.name = "percent-encoded, and an @ in the password",
       .url = "http://a%40b:p%3Ass@w@h/",
       .without = "http://h/",
       .present = true,
       .user = "a@b",
       .password = "p:ss@w",
       .shown = "http://a%40b:***@h/"},
      {.name = "user alone",
       .url = "http://anna@h/",
       .without = "http://h/",
       .present = true,
       .user = "anna",
       .password = "",
       .shown = "http://anna@h/"},
      {.name = "an @ after the authority is not user information",
       .url = "http://h/mail/a@b",
       .without = "http://h/mail/a@b",
       .present = false,
       .user = "",
       .password = "",
       .shown = "http://h/mail/a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TUrlCredentials taken = TakeUrlCredentials(c.url);
    EXPECT_EQ(taken.url, c.without);
    EXPECT_EQ(taken.present, c.present);
    EXPECT_EQ(taken.username, c.user);
    EXPECT_EQ(taken.password, c.password);
    EXPECT_EQ(taken.shown, c.shown);
    EXPECT_EQ(taken.shown.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace quill::cli
