// The URL of an operation as the HTTP client takes it: blanks and control bytes at its ends, and
// host names outside ASCII.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <string>

#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/Protocols/HttpTestSupport.h"

using namespace quill;
using namespace quill::test;

namespace {

// "localhost" in full-width letters: IDNA maps it to the ASCII name.
constexpr char kWideLocalhost[] =
    "\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd"
    "\x93\xef\xbd\x94";

}  // namespace

// A page is fetched from one server first, so the client already holds a current URL when the
// padded URLs of the other server arrive.
TEST(HttpUrlText, BlanksAndControlBytesAtTheEndsAreStripped) {
  TestServer first(Answer([](int, const std::string&) { return Ok("first"); }));
  TestServer second(Answer([](int, const std::string&) { return Ok("second"); }));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  http.RequestGet(first.Url("/dir/page"), &target);
  // The last prefix is three bytes, 0x01, 0x1f and a blank, with its length passed alongside.
  for (const std::string& url : {"  " + second.Url("/file") + "\t", "\r\n" + second.Url("/file") + "\r\n",
                                 std::string("\x01\x1f ", 3) + second.Url("/file") + " "}) {
    SCOPED_TRACE(url);
    // The stream is shared by all the requests and compared as a whole, so the previous reply has
    // to go first.
    target.SetSize(0);
    http.RequestGet(url, &target);
    EXPECT_EQ(target.DataString(), "second");
    ASSERT_FALSE(second.Requests().empty());
    EXPECT_EQ(RequestLine(second.Requests().back()), "GET /file HTTP/1.1");
  }
  // Still the one request made before the loop: a padded URL resolved against the first page would
  // have raised this count.
  EXPECT_EQ(first.Requests().size(), 1u);
  // Inside the URL a line break is still refused.
  EXPECT_THROW(http.RequestGet(second.Url("/a\r\nX: y"), &target), EIdException);
}

TEST(HttpUrlHost, AHostNameOutsideAsciiIsLookedUpAndSentAsItsALabel) {
  TestServer server(Answer([](int, const std::string&) { return Ok("here"); }));
  TIdHTTP http;
  Bound(http);
  TStringStream target;
  http.RequestGet("http://" + std::string(kWideLocalhost) + ":" + std::to_string(server.Port()) + "/x",
                  &target);
  EXPECT_EQ(target.DataString(), "here");
  EXPECT_EQ(HeaderOf(server.Requests()[0], "Host"), "localhost:" + std::to_string(server.Port()));
  // The URL kept by the client holds the mapped name too, not the full-width letters it was given.
  EXPECT_EQ(http.CurrentUrl().Host(), "localhost");
}

TEST(HttpUrlHost, AProxyGetsTheALabelInTheAbsoluteUrlAndHost) {
  TestServer proxy(Answer([](int, const std::string&) { return Ok("proxied"); }));
  TIdHTTP http;
  Bound(http);
  http.ProxyParams().SetProxyServer("127.0.0.1");
  http.ProxyParams().SetProxyPort(proxy.Port());
  TStringStream target;
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the c
  // of "cher" would be read as part of \xbc. The bytes c3 bc are one UTF-8 letter.
  http.RequestGet("http://b\xc3\xbc" "cher.example/buch?x=1", &target);
  EXPECT_EQ(target.DataString(), "proxied");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(RequestLine(proxy.Requests()[0]), "GET http://xn--bcher-kva.example/buch?x=1 HTTP/1.1");
  EXPECT_EQ(HeaderOf(proxy.Requests()[0], "Host"), "xn--bcher-kva.example");
}

TEST(HttpUrlHost, AHostNameThatIdnaRefusesIsRefusedBeforeConnecting) {
  TestServer proxy(Answer([](int, const std::string&) { return Ok("proxied"); }));
  TIdHTTP http;
  Bound(http);
  http.ProxyParams().SetProxyServer("127.0.0.1");
  http.ProxyParams().SetProxyPort(proxy.Port());
  TStringStream target;
  EXPECT_THROW(http.RequestGet("http://b\xfc" "cher.example/", &target), EIdURIException);
  // An attempt to connect would go to the proxy and be counted there, so zero shows that the
  // exception came first.
  EXPECT_EQ(proxy.ConnectionCount(), 0);
}
