#pragma once

// One URL of quill-get from start to end: the name (from -o, the URL, or with
// --content-disposition the server's offer), then a single download (cli/Downloader.h) or a
// segmented one (cli/Segments.h).
//
// A HEAD request is asked first when its answer decides something: the name offered by
// "Content-Disposition" (as wget does it, so that FILE.part has its final name from the start and
// -c finds it), and whether the server takes ranges for --split. A server that refuses HEAD
// leaves the URL's name and one connection.
//
// Segmented is chosen for --split N > 1 into a regular file, and for -c when FILE.part has a
// segment state beside it (whatever -s says: its holes can only be filled range by range). A
// run without -c removes a stale segment state first, so that it never describes a FILE.part
// written since by one connection.

#include "cli/Downloader.h"
#include "cli/Options.h"
#include "cli/Segments.h"

namespace quill::cli {

// The HEAD probe (redirects followed; credentials as for the download). A failure leaves status 0.
TResourceInfo ProbeResource(const TOptions& options, const TEnvironment& environment = {});

// Runs options.url and returns the exit code.
int RunFetch(const TOptions& options, const TDownloadContext& context);

}  // namespace quill::cli
