// A body above 2 GiB over a kept-alive connection: every byte arrives, the counts are 64-bit, the
// read ends at the last byte (no wait for more), and the connection carries the next request.
#include "Protocols/IdHTTP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include <unistd.h>

#include "System/IdStreams.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

// 2147487747, which is 4100 above the largest signed 32-bit value: a count cut to 32 bits would
// turn up as -2147479549. The odd 4099 also keeps the body from being a whole number of 1 MiB
// blocks.
constexpr int64_t kBodySize = (int64_t{1} << 31) + 4099;

// Sends `count` bytes out of one shared 1 MiB block, so the server never holds the whole body. The
// first failed send ends it with false.
bool SendRepeated(TestConnection& connection, int64_t count) {
  static const std::string block(1 << 20, 'q');
  while (count > 0) {
    // The minimum is taken in 64 bits and only then narrowed. For kBodySize that makes 2048 full
    // blocks and a last piece of 4099 bytes.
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
    // This answer is chunked where the first had a length: one chunk of 4 bytes, then the zero
    // chunk that ends the body.
    connection.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnext\r\n0\r\n\r\n");
    // Keeping the connection open means the client has to find the end of each body from its
    // framing, not from a close.
    connection.WaitForPeerClose(30000);
  });
  TIdHTTP http;
  http.SetReadTimeout(30000);
  http.SetConnectTimeout(5000);
  int64_t announced = 0;
  int64_t counted = 0;
  // Both handlers stay installed for the second request, so their values are checked before it
  // goes out.
  http.OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t max) {
    if (mode == wmRead) announced = max;
  };
  http.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
    if (mode == wmRead) counted = count;
  };

  // Only the size of the sink is looked at, so this test proves the number of bytes and not their
  // content.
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

// A request body made on the fly as it is read, which notes how far its reads ran ahead of the
// bytes the client had sent.
class TPatternSource : public TStream {
 public:
  TPatternSource(int64_t size, const int64_t& sent) : size_(size), sent_(sent) {}

  // The pattern repeats every 23 bytes, which shares no factor with power-of-two block sizes. A
  // lost or doubled 1 MiB block therefore shows: index 1048576 gives 'g', not the 'a' of index 0.
  static char ByteAt(int64_t index) { return static_cast<char>('a' + index % 23); }

  int64_t Read(void* buffer, int64_t count) override {
    // Measured before position_ moves, so the lead covers the bytes of earlier reads and not those
    // of this one.
    maxLead_ = std::max(maxLead_, position_ - sent_);
    // After a seek past the end the remainder is negative; the clamp turns that into a read of 0
    // bytes, the end of the stream.
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
    auto* bytes = static_cast<char*>(buffer);
    for (int64_t i = 0; i < n; ++i) bytes[i] = ByteAt(position_ + i);
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : size_ + offset;
    return position_;
  }
  int64_t Size() override { return size_; }
  int64_t MaxLead() const { return maxLead_; }

 private:
  int64_t size_;
  int64_t position_ = 0;
  int64_t maxLead_ = 0;
  // A reference, so each Read sees the count as it stands at that moment. The variable must
  // outlive the source.
  const int64_t& sent_;
};

// A large PUT leaves as it is read: the body is never gathered whole, and every byte arrives.
TEST(HttpLargeBody, APutBodyStreamsFromItsSource) {
  constexpr int64_t kPutSize = int64_t{32} << 20;
  std::atomic<bool> intact{false};
  TestServer server([&](TestConnection& connection) {
    for (int request = 0; request < 2; ++request) {
      // Stops at the blank line, leaving the body for the exact reads below.
      const std::string head = connection.ReadUntil("\r\n\r\n", 30000);
      if (head.empty()) return;
      if (request == 0) {
        // Without the expected length `same` starts false, the body loop is skipped and `intact`
        // stays false.
        bool same = head.find("Content-Length: " + std::to_string(kPutSize)) != std::string::npos;
        for (int64_t at = 0; at < kPutSize && same;) {
          const std::string piece = connection.ReadExactly(
              static_cast<std::size_t>(std::min<int64_t>(1 << 20, kPutSize - at)), 30000);
          if (piece.empty()) return;
          // `at` advances inside the comparison. After a mismatch the && no longer evaluates it,
          // and the outer loop ends on `same`.
          for (const char c : piece) same = same && c == TPatternSource::ByteAt(at++);
        }
        // Stored before the answer is sent, so the client's thread finds it settled once
        // RunRequest returns.
        intact = same;
      }
      connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, request == 0 ? "stored" : "next"));
    }
    connection.WaitForPeerClose(30000);
  });
  TIdHTTP http;
  http.SetReadTimeout(30000);
  http.SetConnectTimeout(5000);
  int64_t sent = 0;
  http.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
    if (mode == wmWrite) sent = count;
  };
  TPatternSource source(kPutSize, sent);
  TStringStream answer;
  http.RunRequest("PUT", server.Url("/upload"), &source, &answer);
  EXPECT_EQ(http.CurrentResponse().StatusCode(), 200);
  EXPECT_EQ(answer.DataString(), "stored");
  EXPECT_TRUE(intact);
  EXPECT_EQ(sent, kPutSize);
  // At most a block or two read ahead of what had left.
  const int64_t block = http.IOHandler()->SendBufferSize();
  // Had the body been gathered first, the lead would have come close to the full 33554432 bytes.
  EXPECT_LE(source.MaxLead(), 2 * block);

  TStringStream next;
  http.RequestGet(server.Url("/next"), &next);
  EXPECT_EQ(next.DataString(), "next");
  EXPECT_EQ(server.ConnectionCount(), 1) << "the connection carries the next request";
}

// A PUT from a file: the file goes out behind the request head, byte for byte, its bytes counted
// as write work, and the connection carries the next request.
TEST(HttpLargeBody, APutFromAFileArrivesWhole) {
  constexpr int64_t kPutSize = (int64_t{5} << 20) + 333;
  // The process id keeps test processes running side by side from sharing a file.
  const std::string path = ::testing::TempDir() + "quill-put-" + std::to_string(::getpid()) + ".bin";
  std::string content(static_cast<std::size_t>(kPutSize), '\0');
  for (int64_t at = 0; at < kPutSize; ++at) content[static_cast<std::size_t>(at)] = TPatternSource::ByteAt(at);
  {
    TFileStream out(path, fmCreate);
    out.WriteBuffer(content.data(), kPutSize);
  }
  // Declared ahead of the server, whose handler fills them by reference before it sends the first
  // answer; the test reads them only after that answer.
  std::string head;
  std::string body;
  TestServer server([&](TestConnection& connection) {
    for (int request = 0; request < 2; ++request) {
      const std::string text = connection.ReadUntil("\r\n\r\n", 30000);
      if (text.empty()) return;
      if (request == 0) {
        head = text;
        body = connection.ReadExactly(static_cast<std::size_t>(kPutSize), 30000);
      }
      connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, request == 0 ? "stored" : "next"));
    }
    connection.WaitForPeerClose(30000);
  });
  TIdHTTP http;
  http.SetReadTimeout(30000);
  http.SetConnectTimeout(5000);
  int64_t sent = 0;
  http.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
    if (mode == wmWrite) sent = count;
  };
  {
    TFileStream source(path, fmOpenRead);
    TStringStream answer;
    http.RunRequest("PUT", server.Url("/upload"), &source, &answer);
    EXPECT_EQ(answer.DataString(), "stored");
    // The stream must end up past its last byte, whichever way the client moved the file's
    // content.
    EXPECT_EQ(source.Position(), kPutSize);
  }
  ::unlink(path.c_str());
  EXPECT_EQ(http.CurrentResponse().StatusCode(), 200);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kPutSize)), std::string::npos) << head;
  // Compared as a bool so that a failure prints the size instead of two 5 MiB strings.
  EXPECT_TRUE(body == content) << "the body differs (" << body.size() << " bytes arrived)";
  EXPECT_EQ(sent, kPutSize);

  TStringStream next;
  http.RequestGet(server.Url("/next"), &next);
  EXPECT_EQ(next.DataString(), "next");
  EXPECT_EQ(server.ConnectionCount(), 1) << "the connection carries the next request";
}

}  // namespace
