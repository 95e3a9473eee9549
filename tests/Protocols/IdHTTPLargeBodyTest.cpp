// A body above 2 GiB over a kept-alive connection: every byte arrives, the counts are 64-bit, the
// read ends at the last byte (no wait for more), and the connection carries the next request.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "System/IdStreams.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

constexpr int64_t kBodySize = (int64_t{1} << 31) + 4099;

bool SendRepeated(TestConnection& connection, int64_t count) {
  static const std::string block(1 << 20, 'q');
  while (count > 0) {
    const auto n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(block.size())));
    if (!connection.Send(std::string_view(block).substr(0, n))) return false;
    count -= static_cast<int64_t>(n);
  }
  return true;
}

TEST(HttpLargeBody, MoreThan2GiBOverKeepAlive) {
  TestServer server([](TestConnection& connection) {
    if (connection.ReadRequest(30000).empty()) return;
    connection.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n");
    if (!SendRepeated(connection, kBodySize)) return;
    if (connection.ReadRequest(30000).empty()) return;
    connection.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnext\r\n0\r\n\r\n");
    connection.WaitForPeerClose(30000);
  });
  TIdHTTP http;
  http.SetReadTimeout(30000);
  http.SetConnectTimeout(5000);
  int64_t announced = 0;
  int64_t counted = 0;
  http.OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t max) {
    if (mode == wmRead) announced = max;
  };
  http.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
    if (mode == wmRead) counted = count;
  };

  TNullStream sink;
  http.RequestGet(server.Url("/big"), &sink);
  EXPECT_EQ(sink.Size(), kBodySize);
  EXPECT_EQ(http.CurrentResponse().ContentLength(), kBodySize);
  EXPECT_EQ(announced, kBodySize);
  EXPECT_EQ(counted, kBodySize);

  TStringStream next;
  http.RequestGet(server.Url("/next"), &next);
  EXPECT_EQ(next.DataString(), "next");
  EXPECT_EQ(server.ConnectionCount(), 1);
}

}  // namespace
