#pragma once

// A generated web site for recursive-download tests and benchmarks, served by NginxServer: a few
// hundred pages and files across three folder levels below /site/, with what a crawler meets on
// real sites: hand-written pages with relative, absolute-path, absolute-URL, "../", query and
// fragment links, links to another host and above the start folder, a form, a style sheet with
// url() and @import, img srcset, a script and an iframe, a loop of pages linking each other,
// folders without an index page that nginx lists (autoindex), and a robots.txt that shuts one
// folder. Every link on the site works, so a crawl ends without an error.

#include <cstddef>
#include <string>

#include "tests/support/NginxServer.h"

namespace quill::test {

// The lines to put into NginxServer::Options::serverConfig: autoindex below /site/.
std::string GeneratedSiteConfig();

// Writes the site into the server's document root; returns the number of files written.
std::size_t WriteGeneratedSite(const NginxServer& server);

}  // namespace quill::test
