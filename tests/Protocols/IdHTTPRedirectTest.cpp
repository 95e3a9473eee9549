// The HTTP client's redirect decision against the scripted server: what counts as a redirect,
// and what a redirect that turns a request with a body into a GET leaves out.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <string>

#include "System/IdStreams.h"
#include "tests/Protocols/HttpTestSupport.h"

using namespace quill;
using namespace quill::test;

TEST(HttpRedirectDecision, ASuccessWithLocationIsASuccess) {
  for (bool handleRedirects : {true, false}) {
    SCOPED_TRACE(handleRedirects ? "HandleRedirects" : "redirects not handled");
    TestServer server(Answer([](int, const std::string&) {
      return TestServer::Response("HTTP/1.1 201 Created", {"Location: /items/7"}, "created");
    }));
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(handleRedirects);
    TStringStream source("item");
    TStringStream target;
    http.RunRequest("POST", server.Url("/items"), &source, &target);
    EXPECT_EQ(target.DataString(), "created");
    EXPECT_EQ(http.CurrentResponse().StatusCode(), 201);
    EXPECT_EQ(http.CurrentResponse().Location(), "/items/7");
    EXPECT_EQ(http.RedirectCounter(), 0);
    EXPECT_EQ(server.Requests().size(), 1u) << "the upload is not sent a second time";
  }
}

TEST(HttpRedirectDecision, AGetMadeFromARequestWithABodyDropsTheBodysHeaders) {
  struct Case {
    const char* name{};
    const char* status{};
    bool kept{};
  } const cases[] = {
      {.name = "302", .status = "302 Found", .kept = false},
      {.name = "303", .status = "303 See Other", .kept = false},
      {.name = "307 keeps the body", .status = "307 Temporary Redirect", .kept = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string redirect =
        TestServer::Response(std::string("HTTP/1.1 ") + c.status, {"Location: /next"}, "");
    TestServer server(Answer([redirect](int n, const std::string&) {
      return n == 0 || n == 2 ? redirect : Ok("new");
    }));
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    http.Request().SetContentType("application/json");
    http.Request().SetContentEncoding("gzip");
    http.Request().SetContentLanguage("en");
    TStringStream source("{\"a\":1}");
    TStringStream target;
    http.RunRequest("POST", server.Url("/start"), &source, &target);
    ASSERT_EQ(server.Requests().size(), 2u);
    const std::string first = server.Requests()[0];
    const std::string second = server.Requests()[1];
    EXPECT_EQ(HeaderOf(first, "Content-Type"), "application/json");
    for (const char* name : {"Content-Type", "Content-Length", "Content-Encoding", "Content-Language"}) {
      EXPECT_EQ(HasHeader(second, name), c.kept) << name;
    }
    // The caller's settings stay for its next request.
    EXPECT_EQ(http.Request().ContentType(), "application/json");
    TStringStream again("{\"b\":2}");
    http.RunRequest("POST", server.Url("/start"), &again, &target);
    EXPECT_EQ(HeaderOf(server.Requests()[2], "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(server.Requests()[2], "Content-Length"), "7");
  }
}
