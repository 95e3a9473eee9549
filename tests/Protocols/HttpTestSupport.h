#pragma once

// Small helpers of the HTTP client's tests against the scripted server: bounded clients, answers
// and the parts of a request as the server read it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdHTTP.h"
#include "tests/support/TestServer.h"

namespace quill::test {

// Every wait of a test client is bounded.
inline void Bound(TIdCustomHTTP& http) {
  http.SetReadTimeout(5000);
  http.SetConnectTimeout(5000);
}

inline std::string Ok(std::string_view body, std::vector<std::string> headers = {}) {
  return TestServer::Response("HTTP/1.1 200 OK", std::move(headers), body);
}

inline std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// The value of the first header line `name` of a request ("" when absent); `present` tells
// whether it is there at all.
inline std::string HeaderOf(const std::string& request, const std::string& name,
                            bool* present = nullptr) {
  const std::string key = "\r\n" + name + ": ";
  const size_t headEnd = request.find("\r\n\r\n");
  const size_t at = request.find(key);
  if (present != nullptr) *present = at != std::string::npos && at < headEnd;
  if (at == std::string::npos || at >= headEnd) return {};
  const size_t start = at + key.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

inline bool HasHeader(const std::string& request, const std::string& name) {
  bool present = false;
  HeaderOf(request, name, &present);
  return present;
}

inline std::string BodyOf(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// A handler that answers the n-th request of the whole server (0-based, across connections)
// with respond(n, request), keeping each connection open for more; an empty answer closes the
// connection instead.
inline TestServer::Handler Answer(std::function<std::string(int, const std::string&)> respond) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [respond, counter](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      const std::string reply = respond(counter->fetch_add(1), request);
      if (reply.empty() || !connection.Send(reply)) return;
    }
  };
}

}  // namespace quill::test
