#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdHTTP.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "cli/DownloadIOHandler.h"
#include "tests/support/TestServer.h"

namespace quill::cli {
namespace {

using test::TestConnection;
using test::TestServer;

// A client whose connection reads bodies through the download handler, with small receive
// blocks so that every body takes many receives.
struct Client {
  explicit Client(int32_t recvBufferSize = 4096) {
    handler = new TDownloadIOHandler(&http);  // owned by the client
    handler->SetRecvBufferSize(recvBufferSize);
    http.SetIOHandler(handler);
    http.SetReadTimeout(3000);
  }
  TIdHTTP http;
  TDownloadIOHandler* handler;
};

std::string Pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 13 + i / 97) % 23);
  return text;
}

// Bodies framed every way, sent in small pieces with pauses so that they arrive over many
// receives, each followed by a second response on the same connection: a read that took a byte
// too many would spoil the second one.
TEST(DownloadIOHandler, ReadsEveryFramingExactlyOverKeptConnections) {
  const std::string first = Pattern(50000, 'a');
  const std::string second = Pattern(3000, 'A');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < first.size(); at += 7000) {
    const std::string piece = first.substr(at, 7000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";

  struct Case {
    const char* name;
    std::string response;
  };
  const Case cases[] = {
      {.name = "length", .response = TestServer::Response("HTTP/1.1 200 OK", {}, first)},
      {.name = "chunked", .response = chunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](TestConnection& connection) {
      connection.ReadRequest();
      connection.Send(c.response, 1500, 1);
      connection.ReadRequest();
      connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, second), 700, 1);
      connection.WaitForPeerClose(3000);
    });
    Client client;
    TMemoryStream body;
    client.http.RequestGet(server.Url("/1"), &body);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body.Memory()), static_cast<std::size_t>(body.Size())),
              first);
    TMemoryStream next;
    client.http.RequestGet(server.Url("/2"), &next);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(next.Memory()), static_cast<std::size_t>(next.Size())),
              second);
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

TEST(DownloadIOHandler, BodyUntilCloseAndWork) {
  const std::string body = Pattern(100000, 'k');
  TestServer server([&](TestConnection& connection) {
    connection.ReadRequest();
    connection.Send("HTTP/1.0 200 OK\r\n\r\n" + body, 3000, 1);
    connection.Close();
  });
  Client client;
  int64_t lastCount = 0;
  client.http.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
    if (mode == wmRead) lastCount = count;
  };
  TStringStream target;
  client.http.RequestGet(server.Url("/"), &target);
  EXPECT_EQ(target.DataString(), body);
  // The body's bytes are the read work of their bracket.
  EXPECT_EQ(lastCount, static_cast<int64_t>(body.size()));
}

TEST(DownloadIOHandler, ACutOrSilentBodyFailsWithWhatArrivedWritten) {
  struct Case {
    const char* name;
    bool closeEarly;  // close after the piece, or fall silent
  };
  for (const Case c : {Case{"closed early", true}, Case{"silent", false}}) {
    SCOPED_TRACE(c.name);
    const std::string piece = Pattern(20000, 'z');
    TestServer server([&](TestConnection& connection) {
      connection.ReadRequest();
      connection.Send(TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: 100000"}, "", false));
      connection.Send(piece, 2500, 1);
      if (c.closeEarly) {
        connection.Close();
      } else {
        while (connection.Pause(50)) {
        }
      }
    });
    Client client;
    client.http.SetReadTimeout(300);
    TStringStream target;
    const auto start = std::chrono::steady_clock::now();
    if (c.closeEarly) {
      EXPECT_THROW(client.http.RequestGet(server.Url("/"), &target), EIdConnClosedGracefully);
    } else {
      EXPECT_THROW(client.http.RequestGet(server.Url("/"), &target), EIdReadTimeout);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    // Every byte that came is written, and the stream was not left at the announced length.
    EXPECT_EQ(target.DataString(), piece);
  }
}

}  // namespace
}  // namespace quill::cli
