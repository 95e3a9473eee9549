#pragma once

// How quill-get sets up an HTTP client for a transfer: its I/O handler, redirects, time-outs,
// the request's fixed headers and the credentials of the command line. One place, so a single
// download, each connection of a segmented one and the probe before it all ask the same way.

#include <cstdint>

#include "Protocols/IdHTTP.h"
#include "cli/Options.h"

namespace quill::cli {

// Gives `http` a TDownloadIOHandler (owned by the client) receiving `recvBufferSize` bytes at
// most at a time, and the settings of `options`.
void ConfigureClient(TIdHTTP& http, const TOptions& options, int32_t recvBufferSize);

}  // namespace quill::cli
