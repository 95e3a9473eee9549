#include "Protocols/IdHTTP.h"

// A download whose target cannot take the bytes: a file system that fills up halfway (a tmpfs of
// 1 MiB, mounted by the test when it runs as root) and a target that cannot be written. The
// download must fail with a message that says why, never report success, leave the file cut at
// what was written, and leave the client able to go on (the connection with the unread rest of
// the body is given up, not reused).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "System/IdException.h"
#include "System/IdStreams.h"
#include "tests/support/TestServer.h"

using namespace quill;
using quill::test::TestConnection;
using quill::test::TestServer;

namespace {

namespace fs = std::filesystem;

constexpr size_t kBodySize = 2 << 20;  // twice what the small file system holds
constexpr std::string_view kNextBody = "still works";

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
  return data;
}

// GET /length: the body with "Content-Length"; /chunked: in chunks of 64 KiB; /close: until
// the close. /next: a small answer. The connection stays open after each answer (except
// /close), so only the client's own decision can end it.
TestServer::Handler BodyServer(const std::string& body) {
  return [&body](TestConnection& c) {
    for (;;) {
      const std::string request = c.ReadRequest(10000);
      if (request.empty()) return;
      if (request.rfind("GET /next ", 0) == 0) {
        if (!c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, kNextBody))) return;
      } else if (request.rfind("GET /length ", 0) == 0) {
        if (!c.Send(TestServer::Response("HTTP/1.1 200 OK", {}, body))) return;
      } else if (request.rfind("GET /chunked ", 0) == 0) {
        std::string answer = TestServer::Response("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, "");
        for (size_t at = 0; at < body.size(); at += 65536) {
          const std::string_view chunk = std::string_view(body).substr(at, 65536);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          answer += size;
          answer += chunk;
          answer += "\r\n";
        }
        if (!c.Send(answer + "0\r\n\r\n")) return;
      } else {
        c.Send(TestServer::Response("HTTP/1.1 200 OK", {"Connection: close"}, body, false));
        return;
      }
    }
  };
}

// A tmpfs of 1 MiB on a fresh folder for the life of the object. Mounting needs root (or the
// capability); Mounted() says whether it worked and Why() why not.
class SmallFileSystem {
 public:
  SmallFileSystem() {
    char pattern[] = "/tmp/quill-full-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    folder_ = pattern;
    if (::geteuid() != 0) {
      why_ = "not running as root";
      return;
    }
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      why_ = std::string("mount -t tmpfs -o size=1m failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
};

struct Failure {
  bool raised = false;
  std::string message;
};

Failure Attempt(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const Exception& e) {
    return {true, e.Message()};
  }
  return {};
}

// After a failed download the client fetches the next resource, over a new connection.
void ExpectClientGoesOn(TIdHTTP& http, TestServer& server) {
  const int connections = server.ConnectionCount();
  TStringStream next;
  http.RequestGet(server.Url("/next"), &next);
  EXPECT_EQ(next.DataString(), kNextBody);
  EXPECT_EQ(server.ConnectionCount(), connections + 1) << "the connection with unread bytes was reused";
}

TEST(DiskFault, FullFileSystemFailsTheDownloadWithTheReason) {
  SmallFileSystem small;
  if (!small.Mounted()) {
    GTEST_SKIP() << "a full file system needs a 1 MiB tmpfs, which this run cannot mount ("
                 << small.Why() << "); run the tests as root to cover it";
  }
  const std::string body = Pattern(kBodySize);
  TestServer server(BodyServer(body));
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {.name = "body of known length", .path = "/length"},
      {.name = "chunked body", .path = "/chunked"},
      {.name = "body until the close", .path = "/close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = small.Folder() + "/download.bin";
    TIdHTTP http;
    http.SetReadTimeout(10000);
    Failure failure;
    {
      TFileStream file(target, fmCreate);
      failure = Attempt([&] { http.RequestGet(server.Url(c.path), &file); });
    }
    EXPECT_TRUE(failure.raised) << "a download that did not fit was reported as a success";
    EXPECT_NE(failure.message.find(std::strerror(ENOSPC)), std::string::npos) << failure.message;
    // What was written stays, and nothing beyond it: the file is cut at the last byte that
    // went out, and those bytes are the body's.
    const uintmax_t size = fs::file_size(target);
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, uintmax_t{1} << 20);
    std::ifstream in(target, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, body.substr(0, written.size()));
    fs::remove(target);
    ExpectClientGoesOn(http, server);
  }
}

TEST(DiskFault, TargetThatCannotBeWrittenFailsTheDownload) {
  const std::string body = Pattern(100000);
  TestServer server(BodyServer(body));
  char pattern[] = "/tmp/quill-readonly-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string target = folder + "/existing.bin";
  {
    std::ofstream out(target, std::ios::binary);
    out << "the old contents";
  }
  for (const char* path : {"/length", "/chunked", "/close"}) {
    SCOPED_TRACE(path);
    TIdHTTP http;
    http.SetReadTimeout(10000);
    Failure failure;
    {
      // A descriptor opened for reading only: every write and every size change fails, as
      // they do for a file on a file system mounted read-only.
      TFileStream file(target, fmOpenRead);
      failure = Attempt([&] { http.RequestGet(server.Url(path), &file); });
    }
    EXPECT_TRUE(failure.raised) << "a download that wrote nothing was reported as a success";
    // The system's reason: a write to such a descriptor fails with EBADF, a change of its
    // size (the target is given its length before the body comes) with EINVAL.
    EXPECT_TRUE(failure.message.find(std::strerror(EBADF)) != std::string::npos ||
                failure.message.find(std::strerror(EINVAL)) != std::string::npos)
        << "the message does not say why: " << failure.message;
    std::ifstream in(target, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "the old contents");
    ExpectClientGoesOn(http, server);
  }
  fs::remove_all(folder);
}

}  // namespace
