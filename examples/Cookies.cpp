// Logs in and then reads a page that needs the session cookie of the login.
//
//   quill-example-cookies BASE_URL
//
// GETs BASE_URL/login, whose answer sets a cookie, then BASE_URL/account, which the cookie
// manager sends it to. A manager attached to the client keeps every cookie the servers set and
// adds the matching ones to each later request; one manager may serve several clients, from
// several threads. (Without a manager the client makes its own while AllowCookies is true, and
// its cookies die with it.)

#include <cstdio>
#include <exception>
#include <string>

#include <quill/Protocols/IdCookieManager.h>
#include <quill/Protocols/IdHTTP.h>
#include <quill/Protocols/IdURI.h>
#include <quill/System/IdException.h>
#include <quill/System/IdStreams.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BASE_URL\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  try {
    quill::TIdCookieManager cookies;
    // Refuse cookies with an unusually long value; every other cookie is kept.
    cookies.OnNewCookie = [](quill::TObject*, quill::TIdCookieRFC2109* cookie, bool& accept) {
      accept = cookie->CookieValue().size() <= 4096;
    };

    quill::TIdHTTP http;
    http.SetCookieManager(&cookies);

    quill::TStringStream login;
    http.RequestGet(base + "/login", &login);
    std::printf("login: %s\n", http.CurrentResponse().StatusLine().c_str());

    // What the manager will send to the next URL.
    quill::TIdURI account(base + "/account");
    std::printf("cookies for /account: %s\n", cookies.CookieHeaderFor(account, false).c_str());

    quill::TStringStream page;
    http.RequestGet(base + "/account", &page);
    std::printf("account: %s\n%s\n", http.CurrentResponse().StatusLine().c_str(),
                page.DataString().c_str());
    return 0;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}
