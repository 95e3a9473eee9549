// Fetches a URL and logs every byte the connection sends and receives, with an intercept.
//
//   quill-example-log-intercept URL
//
// An intercept sees each block on its way to the socket (OnSend) and from it (OnReceive), before
// any parsing, so the log shows the request and response exactly as they travelled. An intercept
// may also change the block it is given (compress, encrypt, inject faults); this one only looks.
// Its events run on the thread of the request, inside the read or write that moves the block.

#include <cctype>
#include <cstdio>
#include <exception>
#include <string>

#include <quill/Core/IdIntercept.h>
#include <quill/Protocols/IdHTTP.h>
#include <quill/System/IdException.h>
#include <quill/System/IdGlobal.h>
#include <quill/System/IdStreams.h>

namespace {

// Prints a block as text lines, each prefixed with `direction`; bytes that are not printable
// ASCII show as \xNN, so a binary body cannot disturb the terminal.
void LogBlock(const char* direction, const quill::TBytes& block) {
  std::printf("%s %zu bytes\n", direction, block.size());
  std::string line;
  auto flush = [&] {
    std::printf("%s %s\n", direction, line.c_str());
    line.clear();
  };
  for (const auto byte : block) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '\n') {
      flush();
    } else if (c == '\r') {
      // Line ends are CR LF on the wire; the LF ends the printed line.
    } else if (std::isprint(c)) {
      line += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      line += hex;
    }
  }
  if (!line.empty()) flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  try {
    quill::TIdConnectionIntercept log;
    log.OnConnect = [](quill::TIdConnectionIntercept*) { std::printf("-- connected\n"); };
    // OnDisconnect fires on every close of the handler, also one that finds nothing open; only
    // the close of an attached connection is a disconnect worth logging.
    log.OnDisconnect = [](quill::TIdConnectionIntercept* sender) {
      if (sender->AttachedConnection() != nullptr) std::printf("-- disconnected\n");
    };
    log.OnSend = [](quill::TIdConnectionIntercept*, quill::TBytes& block) { LogBlock(">", block); };
    log.OnReceive = [](quill::TIdConnectionIntercept*, quill::TBytes& block) {
      LogBlock("<", block);
    };

    quill::TIdHTTP http;
    // The client passes the intercept on to every connection it opens. The intercept is not
    // owned by the client, so it must outlive it: here it is declared first.
    http.SetIntercept(&log);

    quill::TNullStream body;  // the body is in the log already
    http.RequestGet(argv[1], &body);
    http.CloseConnection();
    return 0;
  } catch (const quill::EIdException& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}
