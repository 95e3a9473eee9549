#include "cli/ClientSetup.h"

#include <limits>
#include <string>

#include "cli/DownloadIOHandler.h"

#ifndef QUILL_VERSION
#define QUILL_VERSION "0.0.0"
#endif

namespace quill::cli {

void ConfigureClient(TIdHTTP& http, const TOptions& options, int32_t recvBufferSize) {
  auto* handler = new TDownloadIOHandler(&http);  // owned by the client (component ownership)
  handler->SetRecvBufferSize(recvBufferSize);
  http.SetIOHandler(handler);
  http.SetHandleRedirects(true);
  // The redirect that reaches RedirectMaximum is not followed: N redirects are followed with N + 1.
  http.SetRedirectMaximum(options.maxRedirects < std::numeric_limits<int32_t>::max() ? options.maxRedirects + 1
                                                                                    : options.maxRedirects);
  http.SetConnectTimeout(options.connectTimeout);
  http.SetReadTimeout(options.readTimeout);
  TIdHTTPRequest& request = http.Request();
  request.SetUserAgent(std::string("quill-get/") + QUILL_VERSION);
  request.SetAccept("*/*");
  if (options.hasCredentials) {
    request.SetUsername(options.username);
    request.SetPassword(options.password);
    request.SetBasicAuthentication(true);
  }
}

}  // namespace quill::cli
