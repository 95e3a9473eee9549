#include "Protocols/IdHTTPSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdHTTP.h"
#include "Protocols/IdMultipartFormData.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/Protocols/HttpTestSupport.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServer.h"

namespace quill {
namespace {

using quill::test::BodyOf;
using quill::test::NginxServer;
using quill::test::RequestLine;
using quill::test::TestConnection;
using quill::test::TestServer;

bool HasLine(const std::string& request, const std::string& line) {
  const std::size_t end = request.find("\r\n\r\n");
  const std::size_t at = request.find("\r\n" + line + "\r\n");
  return at != std::string::npos && at < end;
}

void Bound(TIdHTTPSession& session) {
  session.SetConnectTimeout(5000);
  session.SetReadTimeout(5000);
}

TEST(IdHTTPSession, AnyStatusIsAReplyWithItsBodyAndHeaders) {
  struct Case {
    const char* name;
    std::string statusLine;
    int32_t status;
    std::string reason;
    std::string body;
  };
  const Case cases[] = {
      {.name = "200", .statusLine = "HTTP/1.1 200 OK", .status = 200, .reason = "OK", .body = "fine"},
      {.name = "404", .statusLine = "HTTP/1.1 404 Not Found", .status = 404, .reason = "Not Found",
       .body = "{\"error\": \"no such thing\"}"},
      {.name = "500", .statusLine = "HTTP/1.1 500 Internal Server Error", .status = 500,
       .reason = "Internal Server Error", .body = "broken"},
      {.name = "401 without a challenge", .statusLine = "HTTP/1.1 401 Unauthorized", .status = 401,
       .reason = "Unauthorized", .body = "who?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Answers([&c](const std::string&) {
      return TestServer::Response(c.statusLine, {"Content-Type: application/json", "X-Trace: t1"}, c.body);
    }));
    TIdHTTPSession session;
    Bound(session);
    const TIdHTTPReply reply = session.Get(server.Url("/thing"));
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.Reason, c.reason);
    EXPECT_EQ(reply.Body, c.body);
    EXPECT_EQ(reply.BodyLength, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    EXPECT_EQ(reply.Header("X-Trace"), "t1");
    EXPECT_EQ(reply.Header("X-Missing"), "");
    EXPECT_EQ(reply.Succeeded(), c.status == 200);
    EXPECT_EQ(reply.Url, server.Url("/thing"));
    // The connection stays for the next call.
    EXPECT_EQ(session.Get(server.Url("/again")).Status, c.status);
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

TEST(IdHTTPSession, ATransportFailureIsAnException) {
  const quill::test::RefusingPort refused;
  TIdHTTPSession session;
  Bound(session);
  EXPECT_THROW(session.Get("http://127.0.0.1:" + std::to_string(refused.Port()) + "/"),
               EIdConnectionRefused);
  TestServer cut(TestServer::Replies({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}));
  EXPECT_THROW(session.Get(cut.Url("/")), EIdConnClosedGracefully);
  TestServer loop(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 302 Found", {"Location: /again"}, "");
  }));
  session.SetMaxRedirects(3);
  EXPECT_THROW(session.Get(loop.Url("/")), EIdTooManyRedirects);
  EXPECT_EQ(loop.Requests().size(), 4u) << "three redirects followed, the fourth refused";
}

TEST(IdHTTPSession, CallsSendTheirMethodBodyAndType) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    return TestServer::Response("HTTP/1.1 200 OK", {}, RequestLine(request));
  }));
  TIdHTTPSession session;
  Bound(session);
  session.SetHeader("X-Default", "every time");
  const std::string json = R"({"a": 1})";
  EXPECT_EQ(session.Post(server.Url("/p"), json, "application/json").Body, "POST /p HTTP/1.1");
  EXPECT_EQ(session.Put(server.Url("/u"), "text", "text/plain").Body, "PUT /u HTTP/1.1");
  EXPECT_EQ(session.Delete(server.Url("/d")).Body, "DELETE /d HTTP/1.1");
  const TIdHTTPReply head = session.Head(server.Url("/h"));
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(session.Get(server.Url("/g")).Body, "GET /g HTTP/1.1");
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(HasLine(requests[0], "Content-Type: application/json")) << requests[0];
  EXPECT_EQ(BodyOf(requests[0]), json);
  EXPECT_TRUE(HasLine(requests[1], "Content-Type: text/plain")) << requests[1];
  EXPECT_EQ(BodyOf(requests[1]), "text");
  for (const std::string& request : requests) {
    EXPECT_TRUE(HasLine(request, "X-Default: every time")) << request;
    EXPECT_NE(request.find("\r\nAccept-Encoding: "), std::string::npos) << request;
  }
  // A body-less call after a POST carries no Content-Type of the POST's.
  EXPECT_FALSE(HasLine(requests[4], "Content-Type: text/plain")) << requests[4];
  session.SetHeader("X-Default", "");
  session.Get(server.Url("/g"));
  EXPECT_EQ(server.Requests().back().find("X-Default"), std::string::npos);
}

TEST(IdHTTPSession, RedirectsFollowTheMethodRules) {
  struct Case {
    const char* name;
    const char* method;
    const char* status;
    std::string nextLine;
    std::string nextBody;
  };
  const Case cases[] = {
      {.name = "302 POST", .method = "POST", .status = "302 Found", .nextLine = "GET /next HTTP/1.1",
       .nextBody = ""},
      {.name = "303 PUT", .method = "PUT", .status = "303 See Other", .nextLine = "GET /next HTTP/1.1",
       .nextBody = ""},
      {.name = "302 PUT", .method = "PUT", .status = "302 Found", .nextLine = "PUT /next HTTP/1.1",
       .nextBody = "payload"},
      {.name = "307 POST", .method = "POST", .status = "307 Temporary Redirect",
       .nextLine = "POST /next HTTP/1.1", .nextBody = "payload"},
      {.name = "308 PUT", .method = "PUT", .status = "308 Permanent Redirect",
       .nextLine = "PUT /next HTTP/1.1", .nextBody = "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Answers([&c](const std::string& request) {
      if (request.find(" /start ") != std::string::npos) {
        return TestServer::Response(std::string("HTTP/1.1 ") + c.status, {"Location: /next"}, "");
      }
      return TestServer::Response("HTTP/1.1 200 OK", {}, "arrived");
    }));
    TIdHTTPSession session;
    Bound(session);
    TStringStream body("payload");
    const TIdHTTPReply reply = session.Send(c.method, server.Url("/start"), &body, "text/plain", nullptr);
    EXPECT_EQ(reply.Body, "arrived");
    EXPECT_EQ(reply.Url, server.Url("/next"));
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(RequestLine(requests[1]), c.nextLine);
    EXPECT_EQ(BodyOf(requests[1]), c.nextBody);
  }
}

TEST(IdHTTPSession, CredentialsGoToTheirOriginOnly) {
  TestServer other(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 200 OK", {}, "other");
  }));
  TestServer server(TestServer::Answers([&other](const std::string& request) {
    if (request.find(" /away ") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 302 Found", {"Location: " + other.Url("/landed")}, "");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {}, "mine");
  }));
  TIdHTTPSession session;
  Bound(session);
  session.SetCredentials(server.Url("/"), "quill", "secret");
  session.Get(server.Url("/private"));
  session.Get(other.Url("/elsewhere"));
  session.Get(server.Url("/away"));
  session.Get(server.Url("/private"));
  const std::vector<std::string> mine = server.Requests();
  const std::vector<std::string> theirs = other.Requests();
  ASSERT_EQ(mine.size(), 3u);
  ASSERT_EQ(theirs.size(), 2u);
  for (const std::string& request : mine) {
    EXPECT_TRUE(HasLine(request, "Authorization: Basic cXVpbGw6c2VjcmV0")) << request;
  }
  for (const std::string& request : theirs) {
    EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
  }
}

TEST(IdHTTPSession, HeadersOfOneCallGoWithItAndItsRedirectOnly) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    if (request.find(" /moved ") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 302 Found", {"Location: /landed"}, "");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {}, "ok");
  }));
  TIdHTTPSession session;
  Bound(session);
  session.SetHeader("X-Tag", "session");
  session.Get(server.Url("/moved"), {{"X-Tag", "call"}, {"X-Once", "1"}, {"User-Agent", "Probe/2"}});
  session.Post(server.Url("/p"), "b", "text/plain", {{"X-Tag", ""}});
  session.Get(server.Url("/after"));
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The call and its redirect: the call's lines, one of each name, the session's value replaced.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(HasLine(requests[i], "X-Tag: call")) << requests[i];
    EXPECT_TRUE(HasLine(requests[i], "X-Once: 1")) << requests[i];
    EXPECT_TRUE(HasLine(requests[i], "User-Agent: Probe/2")) << requests[i];
    EXPECT_FALSE(HasLine(requests[i], "X-Tag: session")) << requests[i];
    EXPECT_EQ(requests[i].find("Quill/1.0"), std::string::npos) << requests[i];
  }
  // An empty value leaves the session's line out of that call alone.
  EXPECT_EQ(requests[2].find("X-Tag"), std::string::npos) << requests[2];
  // The next call has the session's headers again, and nothing of the earlier calls'.
  EXPECT_TRUE(HasLine(requests[3], "X-Tag: session")) << requests[3];
  EXPECT_TRUE(HasLine(requests[3], "User-Agent: Quill/1.0")) << requests[3];
  EXPECT_EQ(requests[3].find("X-Once"), std::string::npos) << requests[3];
}

TEST(IdHTTPSession, TheSessionHeadersAreBackAfterACallThatRaises) {
  TestServer cut(TestServer::Replies({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}));
  TestServer server(TestServer::Answers([](const std::string&) {
    return TestServer::Response("HTTP/1.1 200 OK", {}, "ok");
  }));
  TIdHTTPSession session;
  Bound(session);
  session.SetHeader("Accept", "text/plain");
  EXPECT_THROW(session.Get(cut.Url("/"), {{"Accept", "application/json"}, {"X-Once", "1"}}),
               EIdConnClosedGracefully);
  ASSERT_EQ(cut.Requests().size(), 1u);
  EXPECT_TRUE(HasLine(cut.Requests()[0], "Accept: application/json")) << cut.Requests()[0];
  session.Get(server.Url("/"));
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(HasLine(requests[0], "Accept: text/plain")) << requests[0];
  EXPECT_EQ(requests[0].find("X-Once"), std::string::npos) << requests[0];
}

TEST(IdHTTPSession, BasicCredentialsAgainstNginx) {
  NginxServer nginx;
  nginx.WriteFile("private/secret.txt", "behind Basic\n");
  TIdHTTPSession session;
  Bound(session);
  EXPECT_EQ(session.Get(nginx.Url("/private/secret.txt")).Status, 401);
  session.SetCredentials(nginx.Url("/"), "quill", "secret");
  const TIdHTTPReply reply = session.Get(nginx.Url("/private/secret.txt"));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "behind Basic\n");
  session.SetCredentials(nginx.Url("/"), "quill", "wrong");
  EXPECT_EQ(session.Get(nginx.Url("/private/secret.txt")).Status, 401);
}

TEST(IdHTTPSession, GzipFromNginxIsDecoded) {
  NginxServer nginx;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a compressible page\n";
  nginx.WriteFile("gz/page.txt", text);
  TIdHTTPSession session;
  Bound(session);
  const TIdHTTPReply reply = session.Get(nginx.Url("/gz/page.txt"));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reply.Body, text);
}

TEST(IdHTTPSession, DownloadsIntoAFileOnlyOnSuccessAndCancelsFromTheProgress) {
  NginxServer nginx;
  constexpr uint64_t kSize = 4 * 1024 * 1024;
  const uint64_t digest = nginx.WriteLargeFile("big.bin", kSize);
  const std::string target = nginx.DocRoot() + "/saved.bin";
  TIdHTTPSession session;
  Bound(session);

  int64_t lastCount = 0;
  int64_t lastTotal = 0;
  const TIdHTTPReply reply = session.Download(nginx.Url("/big.bin"), target, [&](int64_t count, int64_t total) {
    EXPECT_GE(count, lastCount);
    lastCount = count;
    lastTotal = total;
    return true;
  });
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.BodyLength, static_cast<int64_t>(kSize));
  EXPECT_EQ(reply.Body, "");
  EXPECT_EQ(lastCount, static_cast<int64_t>(kSize));
  EXPECT_EQ(lastTotal, static_cast<int64_t>(kSize));
  EXPECT_EQ(quill::test::FileDigest(target), digest);

  // An error status leaves the file as it was and brings its body back in the reply.
  const TIdHTTPReply missing = session.Download(nginx.Url("/missing.bin"), target);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_NE(missing.Body.find("404"), std::string::npos);
  EXPECT_EQ(quill::test::FileDigest(target), digest);

  // A progress that says no ends the call; the session goes on.
  EXPECT_THROW(session.Download(nginx.Url("/big.bin"), target,
                                [](int64_t count, int64_t) { return count < 1024 * 1024; }),
               EIdOperationCancelled);
  EXPECT_EQ(session.Get(nginx.Url("/missing.bin")).Status, 404);
}

TEST(IdHTTPSession, AReceiverTakesTheBodyOfASuccess) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    if (request.find(" /gone ") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 410 Gone", {}, "gone for good");
    }
    return TestServer::Response("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"},
                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  }));
  TIdHTTPSession session;
  Bound(session);
  std::string received;
  const TIdHTTPReceiver receiver = [&](std::string_view block) { received += block; };
  EXPECT_EQ(session.Get(server.Url("/chunks"), receiver).Status, 200);
  EXPECT_EQ(received, "hello world");
  received.clear();
  const TIdHTTPReply gone = session.Get(server.Url("/gone"), receiver);
  EXPECT_EQ(gone.Status, 410);
  EXPECT_EQ(gone.Body, "gone for good");
  EXPECT_EQ(received, "");
}

TEST(IdHTTPSession, ACancelFromAnotherThreadEndsASilentWait) {
  TestServer silent(TestServer::Silent());
  TIdHTTPSession session;
  session.SetReadTimeout(20000);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (silent.Requests().empty() && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    session.Cancel();
  });
  EXPECT_THROW(session.Get(silent.Url("/")), EIdOperationCancelled);
  done = true;
  canceller.join();
}

TEST(IdHTTPSession, ADeadlineBoundsTheWholeCall) {
  TestServer silent(TestServer::Silent());
  TIdHTTPSession session;
  session.SetReadTimeout(20000);
  session.SetDeadline(300);
  EXPECT_THROW(session.Get(silent.Url("/")), EIdOperationTimeout);
}

TEST(IdHTTPSession, CookiesAreKeptAcrossCalls) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    if (request.find(" /login ") != std::string::npos) {
      return TestServer::Response("HTTP/1.1 200 OK", {"Set-Cookie: session=s3cr3t; Path=/"}, "in");
    }
    const bool known = request.find("\r\nCookie: session=s3cr3t\r\n") != std::string::npos;
    return TestServer::Response(known ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden", {}, known ? "welcome" : "no");
  }));
  TIdHTTPSession session;
  Bound(session);
  EXPECT_EQ(session.Get(server.Url("/account")).Status, 403);
  session.Get(server.Url("/login"));
  EXPECT_EQ(session.Get(server.Url("/account")).Body, "welcome");
}

// A multipart body through the session, checked part by part by the server.
TEST(IdHTTPSession, PostsAMultipartForm) {
  TestServer server(TestServer::Answers([](const std::string& request) {
    return TestServer::Response("HTTP/1.1 200 OK", {}, "got " + std::to_string(BodyOf(request).size()));
  }));
  TIdHTTPSession session;
  Bound(session);
  TIdMultipartFormData form;
  form.AddField("title", "holiday");
  form.AddFileData("notes", "one\r\ntwo", "notes.txt", "text/plain");
  const TIdHTTPReply reply = session.Post(server.Url("/upload"), form);
  ASSERT_EQ(reply.Status, 200);
  const std::string request = server.Requests().at(0);
  EXPECT_TRUE(HasLine(request, "Content-Type: multipart/form-data; boundary=" + form.Boundary())) << request;
  const std::string b = "--" + form.Boundary();
  EXPECT_EQ(BodyOf(request), b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n" + b +
                                 "\r\nContent-Disposition: form-data; name=\"notes\"; filename=\"notes.txt\"\r\n"
                                 "Content-Type: text/plain\r\n\r\none\r\ntwo\r\n" + b + "--\r\n");
}

}  // namespace
}  // namespace quill
