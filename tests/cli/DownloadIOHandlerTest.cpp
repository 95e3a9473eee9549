#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdHTTP.h"
#include "System/IdException.h"
#include "System/IdStreams.h"
#include "cli/DownloadIOHandler.h"
#include "cli/PartFile.h"
#include "cli/PartStream.h"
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

// A large body into a .part file: moved by the kernel when the stream allows it, the ordinary way
// when not; either way the file holds exactly the body, the stream's count and the progress it
// reports rise to the body's size (in more than one step), and the next response on the connection
// is intact. A body cut short leaves what came in the file.
TEST(DownloadIOHandler, ABodyIntoAPartFileArrivesWholeWithItsProgress) {
  const std::string body = Pattern((3u << 20) + 5, 'p');
  const std::string second = Pattern(3000, 'S');
  const std::string path = ::testing::TempDir() + "quill-get-splice-" + std::to_string(::getpid()) + ".part";
  for (const bool splice : {true, false}) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(std::string(splice ? "spliced" : "copied") + (cut ? ", cut" : ""));
      const std::string sent = cut ? body.substr(0, body.size() / 2) : body;
      // The server sends the next block only once the stream has reported the last one (or a
      // second has passed), so the body comes in several steps however busy the machine is.
      std::atomic<int64_t> reported{0};
      TestServer server([&](TestConnection& connection) {
        connection.ReadRequest();
        connection.Send(TestServer::Response("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(body.size())},
                                             "", false));
        constexpr std::size_t kBlock = 256 * 1024;
        for (std::size_t at = 0; at < sent.size(); at += kBlock) {
          const std::string_view block = std::string_view(sent).substr(at, kBlock);
          if (!connection.Send(block)) return;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          while (reported.load() < static_cast<int64_t>(at + block.size()) &&
                 std::chrono::steady_clock::now() < until && connection.Pause(1)) {
          }
        }
        if (cut) {
          connection.Close();
          return;
        }
        connection.ReadRequest();
        connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, second));
        connection.WaitForPeerClose(3000);
      });
      Client client(512 * 1024);
      std::vector<int64_t> progress;
      {
        TPartFile file(path, true);
        TPartStream stream(file, true, [&](int64_t received) {
          progress.push_back(received);
          reported.store(received);
        });
        stream.AllowSplice(splice);
        if (cut) {
          EXPECT_THROW(client.http.RequestGet(server.Url("/1"), &stream), EIdConnClosedGracefully);
        } else {
          client.http.RequestGet(server.Url("/1"), &stream);
        }
        stream.Flush();
        EXPECT_EQ(stream.Received(), static_cast<int64_t>(sent.size()));
        EXPECT_EQ(stream.Position(), static_cast<int64_t>(sent.size()));
      }
      std::ifstream in(path, std::ios::binary);
      const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(stored == sent) << "the file differs (" << stored.size() << " of " << sent.size() << " bytes)";
      ASSERT_FALSE(progress.empty());
      EXPECT_GT(progress.size(), 2u) << "the progress moves while the body comes";
      EXPECT_EQ(progress.back(), static_cast<int64_t>(sent.size()));
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      if (!cut) {
        TMemoryStream next;
        client.http.RequestGet(server.Url("/2"), &next);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(next.Memory()), static_cast<std::size_t>(next.Size())),
                  second);
        EXPECT_EQ(server.ConnectionCount(), 1);
      }
      ::unlink(path.c_str());
    }
  }
}

}  // namespace
}  // namespace quill::cli
