/*
 * Rewrites the links of saved pages and stylesheets so that they work from disk. A link is
 * resolved against the page's URL or its base, then looked up through a TLocalFileOf callback: a
 * saved target becomes a path made by RelativeLink, another one an absolute URL. The tests compare
 * whole texts, since the bytes around the links must survive.
 */
#include "cli/LinkConverter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quill::cli {
namespace {

TEST(LinkConverter, RelativeLinks) {
  struct Case {
    const char* from;
    const char* to;
    const char* link;
  };
  // From "h/a/b/page.html" to "h/c/d.png" the shared folder is "h", so two steps go up before
  // "c/d.png". Characters such as "?", "#" and "%" belong to the file's name here and are escaped,
  // or a browser would read them as URL syntax: "100%.html" becomes "100%25.html".
  const Case cases[] = {
      {"h/a/page.html", "h/a/b.html", "b.html"},
      {"h/a/page.html", "h/index.html", "../index.html"},
      {"h/a/b/page.html", "h/c/d.png", "../../c/d.png"},
      {"h/page.html", "h/x/y/z.css", "x/y/z.css"},
      {"h/page.html", "other:8080/x.html", "../other%3A8080/x.html"},
      {"h/page.html", "h/p.html?x=1&y=2", "p.html%3Fx=1&y=2"},
      {"h/page.html", "h/a b#(1).html", "a%20b%23%281%29.html"},
      {"h/page.html", "h/100%.html", "100%25.html"},
      {"page.html", "x.html", "x.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(RelativeLink(c.from, c.to), c.link);
  }
}

TEST(LinkConverter, SavedLinksBecomeRelativeTheRestAbsolute) {
  // The keys are absolute URLs without a fragment and with references decoded. "a/b.html#part" is
  // found under ".../a/b.html", and "#part" is put back behind the new link.
  const std::map<std::string, std::string> saved = {
      {"http://h/site/a/b.html", "h/site/a/b.html"},
      {"http://h/site/img.png", "h/site/img.png"},
      {"http://h/site/p.html?x=1&y=2", "h/site/p.html?x=1&y=2"},
      {"http://h/site/s.css", "h/site/s.css"},
  };
  // An empty optional tells the converter that the URL was not saved. The map is captured by
  // reference and so has to outlive the callback.
  const TLocalFileOf lookup = [&saved](const std::string& url) -> std::optional<std::string> {
    const auto it = saved.find(url);
    if (it == saved.end()) return std::nullopt;
    return it->second;
  };
  const std::string html =
      "<!DOCTYPE html>\n<html><head><link rel=stylesheet href=\"s.css\"><style>p{background:url(img.png)}</style>"
      "</head><BODY>\n"
      "<a href='a/b.html#part'>b</a> <a href=\"/site/missing.html\">m</a> <a href=\"#top\">t</a>\n"
      "<a href=\"p.html?x=1&amp;y=2\">q</a> <a href=mailto:x@h>mail</a> <img src=img.png srcset=\"img.png 1x, big.png 2x\">\n"
      "<form action=\"go.cgi\"></form><a href=\"//other/x\">o</a></BODY></html>\n";
  const std::string converted = ConvertHtmlLinks(html, "http://h/site/index.html", "h/site/index.html", lookup);
  // The "?" of the saved p.html becomes "%3F" and its "&" is written as "&amp;" again. The "#top"
  // and mailto links and the form's action stay as they were, while "//other/x" takes the page's
  // scheme.
  const std::string expected =
      "<!DOCTYPE html>\n<html><head><link rel=stylesheet href=\"s.css\"><style>p{background:url(img.png)}</style>"
      "</head><BODY>\n"
      "<a href='a/b.html#part'>b</a> <a href=\"http://h/site/missing.html\">m</a> <a href=\"#top\">t</a>\n"
      "<a href=\"p.html%3Fx=1&amp;y=2\">q</a> <a href=mailto:x@h>mail</a> <img src=img.png "
      "srcset=\"img.png 1x, http://h/site/big.png 2x\">\n"
      "<form action=\"go.cgi\"></form><a href=\"http://other/x\">o</a></BODY></html>\n";
  EXPECT_EQ(converted, expected);

  // <base href> moves where links resolve; CSS keeps its own bytes around the links.
  const std::string based = ConvertHtmlLinks("<base href=\"http://h/site/a/\"><a href=b.html>b</a>",
                                             "http://h/site/index.html", "h/site/index.html", lookup);
  // The base names the page's file now, or a browser would resolve "a/b.html" against the site.
  EXPECT_EQ(based, "<base href=\"index.html\"><a href=\"a/b.html\">b</a>");
  // The saved image keeps its quotes and blanks, and the url(x) in the comment is left alone. Only
  // gone.css, which is not in the map, becomes absolute, resolved against the stylesheet's own
  // URL.
  EXPECT_EQ(ConvertCssLinks("a { b: url( 'img.png' ) } /* url(x) */ @import \"gone.css\";", "http://h/site/s.css",
                            "h/site/s.css", lookup),
            "a { b: url( 'img.png' ) } /* url(x) */ @import \"http://h/site/gone.css\";");
}

}  // namespace
}  // namespace quill::cli
