#include "Protocols/IdMultipartFormData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Protocols/IdHTTP.h"
#include "System/IdStreams.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServer.h"

namespace quill {
namespace {

using quill::test::TestConnection;
using quill::test::TestServer;

// A file in the temporary folder, removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& content) {
    char pattern[] = "/tmp/quill-multipart-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Reads the whole stream from its position in blocks of `block` bytes.
std::string ReadAll(TStream& stream, int64_t block) {
  std::string out;
  std::vector<char> buffer(static_cast<std::size_t>(block));
  for (;;) {
    const int64_t got = stream.Read(buffer.data(), block);
    if (got <= 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

TEST(IdMultipartFormData, TheBodyIsExactWhateverTheReadsAndCanBeReadAgain) {
  const std::string content = std::string("binary\0\r\n--x", 13) + std::string(10000, 'f');
  ScratchFile file(content);
  TIdMultipartFormData form;
  form.AddField("title", "holiday");
  form.AddField("say \"hi\"\r\n", "text", "text/plain; charset=utf-8");
  form.AddFile("photo", file.Path(), "image/jpeg");
  form.AddFileData("notes", "", "empty.txt");
  const std::string b = "--" + form.Boundary();
  const std::string shown = file.Path().substr(file.Path().rfind('/') + 1);
  const std::string expected =
      b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n" +
      b + "\r\nContent-Disposition: form-data; name=\"say %22hi%22%0D%0A\"\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n\r\ntext\r\n" +
      b + "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"" + shown +
      "\"\r\nContent-Type: image/jpeg\r\n\r\n" + content + "\r\n" +
      b + "\r\nContent-Disposition: form-data; name=\"notes\"; filename=\"empty.txt\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n\r\n" + b + "--\r\n";
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=" + form.Boundary());
  EXPECT_EQ(form.Boundary().rfind("QuillFormBoundary", 0), 0u);
  EXPECT_EQ(form.Boundary().size(), 17u + 32u);
  for (const int64_t block : {1, 7, 64, 4096, 1 << 20}) {
    SCOPED_TRACE(block);
    TStream& body = form.Body();
    EXPECT_EQ(body.Size(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(ReadAll(body, block), expected);
    // A resend reads it again from the start, or from the middle of the file.
    body.SetPosition(0);
    EXPECT_EQ(ReadAll(body, block), expected);
    body.SetPosition(static_cast<int64_t>(expected.size()) - 6000);
    EXPECT_EQ(ReadAll(body, block), expected.substr(expected.size() - 6000));
  }
}

TEST(IdMultipartFormData, TwoFormsDrawDifferentBoundaries) {
  TIdMultipartFormData a;
  TIdMultipartFormData b;
  EXPECT_NE(a.Boundary(), b.Boundary());
}

TEST(IdMultipartFormData, ABoundaryInAPartHeldInMemoryIsDrawnAgain) {
  TIdMultipartFormData form;
  const std::string first = form.Boundary();
  form.AddField("trap", "before --" + first + " after");
  TStream& body = form.Body();
  EXPECT_NE(form.Boundary(), first);
  const std::string text = ReadAll(body, 4096);
  EXPECT_NE(text.find("before --" + first + " after"), std::string::npos);
  // The new delimiter occurs only where it delimits: twice and the close.
  std::size_t count = 0;
  for (std::size_t at = text.find("--" + form.Boundary()); at != std::string::npos;
       at = text.find("--" + form.Boundary(), at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

TEST(IdMultipartFormData, AFileThatHoldsTheBoundaryStopsTheBodyBeforeIt) {
  TIdMultipartFormData form;
  const std::string delimiter = "--" + form.Boundary();
  // The delimiter straddles block edges for every block size below its length.
  ScratchFile file(std::string(5000, 'a') + delimiter + std::string(100, 'z'));
  form.AddFile("f", file.Path());
  for (const int64_t block : {1, 5, 33, 4096}) {
    SCOPED_TRACE(block);
    TStream& body = form.Body();
    std::string sent;
    std::vector<char> buffer(static_cast<std::size_t>(block));
    try {
      for (;;) {
        const int64_t got = body.Read(buffer.data(), block);
        if (got <= 0) break;
        sent.append(buffer.data(), static_cast<std::size_t>(got));
      }
      ADD_FAILURE() << "no exception";
    } catch (const EIdMultipartBoundaryInFile& e) {
      EXPECT_NE(e.Message().find(file.Path()), std::string::npos) << e.Message();
    }
    // Only the part's own delimiter went out, none of the file's.
    EXPECT_EQ(sent.find(delimiter, sent.find(delimiter) + 1), std::string::npos) << "the file's delimiter went out";
    EXPECT_EQ(sent.find(std::string(100, 'z')), std::string::npos);
  }
}

TEST(IdMultipartFormData, AFileThatShrankIsAnError) {
  ScratchFile file(std::string(100000, 'x'));
  TIdMultipartFormData form;
  form.AddFile("f", file.Path());
  TStream& body = form.Body();
  std::ofstream(file.Path(), std::ios::binary | std::ios::trunc) << "short";
  EXPECT_THROW(ReadAll(body, 4096), EIdMultipartFileChanged);
  TIdMultipartFormData missing;
  missing.AddFile("f", "/nonexistent/quill-file");
  EXPECT_THROW(missing.Body(), EStreamError);
}

// The scripted server reads the whole body by its Content-Length and checks every part, as a
// form handler does: the big file arrives whole and unchanged.
TEST(IdMultipartFormData, TIdHTTPSendsItAndTheServerFindsEveryPart) {
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 3;
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  ScratchFile file(content);
  TIdMultipartFormData form;
  form.AddField("name", "value");
  form.AddFile("upload", file.Path(), "application/octet-stream", "data.bin");
  const std::string boundary = form.Boundary();

  TestServer server([&](TestConnection& connection) {
    const std::string request = connection.ReadRequest(20000);
    const std::size_t headEnd = request.find("\r\n\r\n");
    const std::string body = request.substr(headEnd + 4);
    const std::string b = "--" + boundary;
    std::vector<std::string> parts;
    std::size_t at = body.find(b);
    while (at != std::string::npos && body.compare(at + b.size(), 2, "--") != 0) {
      const std::size_t next = body.find("\r\n" + b, at + b.size());
      if (next == std::string::npos) break;
      parts.push_back(body.substr(at + b.size() + 2, next - at - b.size() - 2));
      at = next + 2;
    }
    std::string verdict = "parts " + std::to_string(parts.size());
    if (parts.size() == 2) {
      verdict += parts[0] == "Content-Disposition: form-data; name=\"name\"\r\n\r\nvalue" ? " field ok" : " field bad";
      const std::string head =
          "Content-Disposition: form-data; name=\"upload\"; filename=\"data.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
      verdict += parts[1] == head + content ? " file ok" : " file bad";
    }
    connection.Send(TestServer::Response("HTTP/1.1 200 OK", {}, verdict));
  });
  TIdHTTP http;
  http.SetReadTimeout(20000);
  http.Request().SetContentType(form.ContentType());
  TStringStream reply;
  http.RunRequest("POST", server.Url("/form"), &form.Body(), &reply);
  EXPECT_EQ(reply.DataString(), "parts 2 field ok file ok");
}

}  // namespace
}  // namespace quill
