// The HTTP client's authorization rounds against the scripted server: which scheme answers, which
// credentials go out, where the retry goes, and that refused credentials are not sent again.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocols/IdAuthenticationManager.h"
#include "Protocols/IdCoderMIME.h"
#include "System/IdStreams.h"
#include "tests/Protocols/HttpTestSupport.h"

using namespace quill;
using namespace quill::test;

namespace {

std::string Basic(std::string_view credentials) {
  return "Basic " + TIdEncoderMIME().EncodeText(credentials);
}

std::string Challenge(std::vector<std::string> lines = {"WWW-Authenticate: Basic realm=\"q\""}) {
  return TestServer::Response("HTTP/1.1 401 Unauthorized", std::move(lines), "denied");
}

// Answers 200 to a request that carries `expected`, else 401 with `challenge`.
TestServer::Handler Guarded(std::string expected, std::string challenge = Challenge()) {
  return Answer([expected, challenge](int, const std::string& request) {
    return HeaderOf(request, "Authorization") == expected ? Ok("welcome") : challenge;
  });
}

}  // namespace

TEST(HttpAuthScheme, ADigestChallengeItCannotAnswerLeavesTheAnswerToBasic) {
  const std::vector<std::string> digests = {
      "WWW-Authenticate: Digest realm=\"q\", nonce=\"n1\", qop=\"auth-int\"",
      "WWW-Authenticate: Digest realm=\"q\", nonce=\"n1\", algorithm=SHA3-256",
  };
  for (const std::string& digest : digests) {
    SCOPED_TRACE(digest);
    TestServer server(
        Guarded(Basic("quill:secret"), Challenge({digest, "WWW-Authenticate: Basic realm=\"q\""})));
    TIdHTTP http;
    Bound(http);
    http.SetHTTPOptions({hoInProcessAuth});
    http.Request().SetUsername("quill");
    http.Request().SetPassword("secret");
    TStringStream target;
    http.RequestGet(server.Url("/"), &target);
    EXPECT_EQ(target.DataString(), "welcome");
    EXPECT_EQ(server.Requests().size(), 2u);
  }
}

TEST(HttpAuthCredentials, ALoginRestoredFromTheStoreAnswers) {
  TIdAuthStore store;
  {
    TIdBasicAuthentication kept;
    kept.SetUsername("quill");
    kept.SetPassword("secret");
    TIdURI uri("http://127.0.0.1/");
    store.RememberAuthentication(kept, uri);
  }
  TestServer server(Guarded(Basic("quill:secret")));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  auto restored = std::make_unique<TIdBasicAuthentication>();
  restored->Parameters().Assign(store.Items(0)->ItemParameters());
  http.Request().SetAuthenticator(std::move(restored));
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "welcome");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(server.Requests()[0], "Authorization"), Basic("quill:secret"));
}

TEST(HttpAuthCredentials, UserInformationOfTheUrlIsPercentDecoded) {
  TestServer server(Guarded(Basic("me@example.com:p@ss:w rd")));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  TStringStream target;
  http.RequestGet("http://me%40example.com:p%40ss%3aw%20rd@127.0.0.1:" +
                      std::to_string(server.Port()) + "/",
                  &target);
  EXPECT_EQ(target.DataString(), "welcome");
  EXPECT_EQ(http.Request().Username(), "me@example.com");
}

TEST(HttpAuthCredentials, AChallengeAnsweredWithoutCredentialsLeavesNoAuthorizationBehind) {
  for (bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "hoInProcessAuth" : "without hoInProcessAuth");
    TestServer server(Answer([](int, const std::string& request) {
      return RequestLine(request).find("/open") != std::string::npos ? Ok("open") : Challenge();
    }));
    TIdHTTP http;
    Bound(http);
    if (inProcess) http.SetHTTPOptions({hoInProcessAuth});
    TStringStream target;
    EXPECT_THROW(http.RequestGet(server.Url("/private"), &target), EIdHTTPProtocolException);
    EXPECT_THROW(http.RequestGet(server.Url("/private"), &target), EIdHTTPProtocolException);
    http.RequestGet(server.Url("/open"), &target);
    EXPECT_EQ(target.DataString(), "open");
    for (const std::string& request : server.Requests()) {
      EXPECT_FALSE(HasHeader(request, "Authorization")) << RequestLine(request);
    }
  }
}

TEST(HttpAuthRetry, TheChallengedUrlIsAskedAgainAfterARedirect) {
  struct Case {
    const char* name{};
    const char* status{};
    const char* retryLine{};
    const char* retryBody{};
  } const cases[] = {
      {.name = "307 keeps the POST", .status = "307 Temporary Redirect",
       .retryLine = "POST /login HTTP/1.1", .retryBody = "form"},
      {.name = "303 makes it a GET", .status = "303 See Other",
       .retryLine = "GET /login HTTP/1.1", .retryBody = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string redirect =
        TestServer::Response(std::string("HTTP/1.1 ") + c.status, {"Location: /login"}, "");
    TestServer server(Answer([redirect](int, const std::string& request) {
      if (RequestLine(request).find(" /start ") != std::string::npos) return redirect;
      return HeaderOf(request, "Authorization") == Basic("quill:secret") ? Ok("in") : Challenge();
    }));
    TIdHTTP http;
    Bound(http);
    http.SetHandleRedirects(true);
    http.SetHTTPOptions({hoInProcessAuth});
    http.Request().SetUsername("quill");
    http.Request().SetPassword("secret");
    TStringStream source("form");
    TStringStream target;
    http.RunRequest("POST", server.Url("/start"), &source, &target);
    EXPECT_EQ(target.DataString(), "in");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(RequestLine(requests[0]), "POST /start HTTP/1.1");
    EXPECT_EQ(RequestLine(requests[2]), c.retryLine);
    EXPECT_EQ(BodyOf(requests[2]), c.retryBody);
    EXPECT_EQ(HeaderOf(requests[2], "Authorization"), Basic("quill:secret"));
  }
}

TEST(HttpAuthRefusal, RefusedCredentialsAreSentOnce) {
  struct Case {
    const char* name{};
    bool preemptive{};
    size_t requests{};
  } const cases[] = {
      {.name = "answering the challenge", .preemptive = false, .requests = 2},
      {.name = "sent at once", .preemptive = true, .requests = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(Guarded(Basic("quill:secret")));
    TIdHTTP http;
    Bound(http);
    http.SetHTTPOptions({hoInProcessAuth});
    http.Request().SetUsername("quill");
    http.Request().SetPassword("wrong");
    http.Request().SetBasicAuthentication(c.preemptive);
    TStringStream target;
    try {
      http.RequestGet(server.Url("/"), &target);
      FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ReplyCode(), 401);
      EXPECT_EQ(e.ReplyBody(), "denied");
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(HeaderOf(requests.back(), "Authorization"), Basic("quill:wrong"));
    // The next operation sends them once more (the caller asked again), and still only once.
    EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdHTTPProtocolException);
    EXPECT_EQ(server.Requests().size(), c.requests + 1);
  }
}

TEST(HttpAuthRefusal, OnAuthorizationMaySupplyNewCredentials) {
  TestServer server(Guarded(Basic("quill:secret")));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  http.Request().SetUsername("quill");
  http.Request().SetPassword("wrong");
  std::vector<std::string> passwords = {"wrong", "also wrong", "secret"};
  int asked = 0;
  http.OnAuthorization = [&](TObject*, TIdAuthentication* scheme, bool& handled) {
    scheme->SetPassword(passwords[static_cast<size_t>(asked++)]);
    handled = true;
  };
  TStringStream target;
  http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), "welcome");
  // "wrong" went out once: the handler's first answer repeated it, so it was asked again.
  std::vector<std::string> sent;
  for (const std::string& request : server.Requests()) sent.push_back(HeaderOf(request, "Authorization"));
  EXPECT_EQ(sent, (std::vector<std::string>{"", Basic("quill:wrong"), Basic("quill:also wrong"),
                                            Basic("quill:secret")}));
}

TEST(HttpAuthRefusal, AHandlerThatKeepsSupplyingIsBoundedByMaxAuthRetries) {
  TestServer server(Guarded(Basic("quill:secret")));
  TIdHTTP http;
  Bound(http);
  http.SetHTTPOptions({hoInProcessAuth});
  int asked = 0;
  http.OnAuthorization = [&](TObject*, TIdAuthentication* scheme, bool& handled) {
    scheme->SetUsername("quill");
    scheme->SetPassword("guess" + std::to_string(++asked));
    handled = true;
  };
  TStringStream target;
  EXPECT_THROW(http.RequestGet(server.Url("/"), &target), EIdHTTPProtocolException);
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(http.AuthAttempts(), 3);
}
