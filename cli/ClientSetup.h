#pragma once

// How quill-get sets up an HTTP client for a transfer: its I/O handler, redirects, time-outs,
// the request's headers, the credentials and the proxy. One place, so a single download, each
// connection of a segmented one and the probe before it all ask the same way.

#include <cstdint>
#include <string>

#include "Protocols/IdHTTP.h"
#include "cli/Options.h"
#include "cli/ProxySettings.h"

namespace quill::cli {

// Gives `http` a TDownloadIOHandler (owned by the client) receiving `recvBufferSize` bytes at
// most at a time and checking https certificates as `options` say (--cacert, --capath, -k), and
// the settings of `options`: redirects, time-outs, User-Agent, Accept and
// the -H lines, the credentials (-u, else the user information of options.url, as Basic for the
// URL's origin only), and the proxy that ChooseProxy picks with `environment`. Throws
// EIdException when a proxy setting cannot be used, so that a transfer never goes direct when a
// proxy was asked for.
void ConfigureClient(TIdHTTP& http, const TOptions& options, int32_t recvBufferSize,
                     const TEnvironment& environment = {});

// The URL a request asks for: `url` with its bytes encoded (EncodeUrlBytes) and without its user
// information.
std::string RequestUrl(const std::string& url);

}  // namespace quill::cli
