#pragma once

// -k: after a recursive download, the links of the saved pages and style sheets are rewritten so
// that the copy can be read from the disk. A link to a URL that was saved becomes the relative
// path from the page's file to that file; any other http or https link becomes the absolute URL
// it resolves to, so it still works from the disk. A link to the page's own fragment ("#top"), a
// link of another scheme (mailto:) and every byte of the page around the links stay as they are.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quill::cli {

// The saved file of a URL (made alike as cli/CrawlRules.h does it), as a path relative to the
// target folder; nothing when it was not saved.
using TLocalFileOf = std::function<std::optional<std::string>(const std::string& url)>;

// The relative link from the file `fromPath` to the file `toPath` (both relative to the target
// folder, "/" between segments): "../b/c.html". Bytes a link cannot hold as they are ("%", "?",
// "#", blanks, quotes, parentheses, ":", anything outside ASCII) are percent-escaped, so that
// the link names exactly that file.
std::string RelativeLink(std::string_view fromPath, std::string_view toPath);

// `html`, saved from `pageUrl` into `pagePath`, with its links rewritten (see the top of this
// file). Links resolve against the page's <base href> when it has one, and the base is then made
// to name the page's own file, so that a browser resolves the rewritten links from the disk.
std::string ConvertHtmlLinks(std::string_view html, const std::string& pageUrl, const std::string& pagePath,
                             const TLocalFileOf& localFileOf);

// The same for a style sheet.
std::string ConvertCssLinks(std::string_view css, const std::string& sheetUrl, const std::string& sheetPath,
                            const TLocalFileOf& localFileOf);

}  // namespace quill::cli
