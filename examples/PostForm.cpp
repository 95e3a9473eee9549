// Sends a form and then a file to a server with POST and prints both answers.
//
//   quill-example-post URL FILE
//
// A request body is any stream: the client announces its size in "Content-Length" and sends the
// whole stream from its start after the head. ContentType on the request says what the body is.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <quill/Protocols/IdHTTP.h>
#include <quill/System/IdException.h>
#include <quill/System/IdStreams.h>

namespace {

// Percent-encodes a form field the way browsers do for application/x-www-form-urlencoded:
// letters, digits and "-._*" stay, a space becomes "+", every other byte becomes %XX.
std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
    return 2;
  }
  try {
    quill::TIdHTTP http;

    // 1. A form.
    quill::TStringStream form("name=" + FormEncode("Quill Library") + "&language=" +
                              FormEncode("C++20"));
    quill::TStringStream formReply;
    http.Request().SetContentType("application/x-www-form-urlencoded");
    http.RunRequest("POST", argv[1], &form, &formReply);
    std::printf("form: %s\n%s\n", http.CurrentResponse().StatusLine().c_str(),
                formReply.DataString().c_str());

    // 2. A file, sent from the disk as it is read (it is never loaded whole).
    quill::TFileStream file(argv[2], quill::fmOpenRead);
    quill::TStringStream fileReply;
    http.Request().SetContentType("application/octet-stream");
    http.RunRequest("POST", argv[1], &file, &fileReply);
    std::printf("file: %s\n%s\n", http.CurrentResponse().StatusLine().c_str(),
                fileReply.DataString().c_str());
    return 0;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}
