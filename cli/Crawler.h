#pragma once

// Recursive download (-r): from the start URLs, every page's links are followed within the
// rules of cli/CrawlRules.h, each URL fetched once, and the files laid out as cli/MirrorPath.h
// says under the target folder.
//
// The order is breadth first, as wget's: the start URLs, then what they link to, and so on to
// the depth asked for. The downloads run -j N at a time, each connection kept alive from one URL
// of an origin to the next, and each is an ordinary download (cli/Downloader.h): the .part file,
// retries, -N and the messages are the same as for one URL. A redirect is not followed inside
// the download: its target is judged by the same rules as a link, at the same depth, and saved
// under its own name, so "/dir" redirected to "/dir/" is saved once, as "dir/index.html". Two
// URLs of one file ("/d/" and "/d/index.html") are fetched once, by the first.
//
// Links are read from a saved page when its "Content-Type" says HTML (text/html,
// application/xhtml+xml) or CSS (text/css); a page -N kept because it was not newer is read from
// the disk, its type told by its name. A page that -A or -R refuse is still fetched when it may
// hold links, read, and removed (wget does the same).
//
// robots.txt: before the first URL of a host is fetched (the start URLs excepted: the user named
// them), its /robots.txt is fetched and saved beside the files, and its rules for "quill-get"
// are obeyed; -e robots=off turns this off. A robots.txt that is missing allows everything; one
// that fails with a server error, or no answer, allows nothing on that host (RFC 9309).
//
// Bounds against a site that never ends: the URLs made alike and a set of those taken in (so a
// loop of pages is one visit each), the depth (-l), and TCrawlRules::maxUrls URLs at most in one
// run.
//
// -k runs at the end, over every page and style sheet saved (cli/LinkConverter.h).

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Batch.h"
#include "cli/CrawlRules.h"
#include "cli/Options.h"

namespace quill::cli {


// The pause before a connection's next request, in milliseconds.
int64_t CrawlWaitMs(int32_t waitMs, bool randomWait, std::mt19937& random);

// Whether a "Content-Type" value names HTML, and CSS.
bool IsHtmlType(std::string_view contentType);
bool IsCssType(std::string_view contentType);

// Runs the recursive download of `startUrls` as `settings` (options.crawl in the program) say,
// with the other settings of `options` (its url and output are not used; options.parallel
// connections), into context.directory (the working
// directory when empty), and returns the worst exit code of its downloads (as cli/Batch.h ranks
// them), robots.txt files left out.
int RunCrawl(const TOptions& options, const std::vector<std::string>& startUrls, const TCrawlSettings& settings,
             const TBatchContext& context, const TRunOne& runOne = RunDownload);

}  // namespace quill::cli
