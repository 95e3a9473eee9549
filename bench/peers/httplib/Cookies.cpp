// cpp-httplib: cookies across requests. It keeps no cookies: the program carries them itself.
#include <cstdio>
#include <string>

#include <httplib.h>

// Logs in, copies the cookies from the login answer into the headers of a second request, and
// prints the account page that comes back.
int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: %s SCHEME://HOST:PORT\n", argv[0]), 2;
  httplib::Client client(argv[1]);
  const httplib::Result login = client.Get("/login");
  if (!login) return std::fprintf(stderr, "error: %s\n", httplib::to_string(login.error()).c_str()), 1;
  httplib::Headers headers;
  for (const auto& [name, value] : login->headers) {
    // Only the name=value part goes back to the server: "id=7; Path=/" becomes "id=7". Without a
    // semicolon, find gives npos and substr keeps the whole value.
    if (name == "Set-Cookie") headers.emplace("Cookie", value.substr(0, value.find(';')));
  }
  const httplib::Result account = client.Get("/account", headers);
  if (!account) return std::fprintf(stderr, "error: %s\n", httplib::to_string(account.error()).c_str()), 1;
  std::printf("account: %d %s\n%s\n", account->status, account->reason.c_str(), account->body.c_str());
  return account->status / 100 == 2 ? 0 : 1;
}
