#pragma once

// The links of an HTML page and of a style sheet, for recursive download and for rewriting them.
//
// HTML is read by a real HTML5 parser (gumbo), so a link inside a comment, a script's text or a
// broken tag counts exactly as a browser counts it. The links taken are those a browser follows
// or loads: "href" of a, area and link; "src" of img, script, iframe, frame, embed, audio, video,
// track and source; "srcset" of img and source; "poster" of video; CSS url() and @import inside
// <style> and style="" attributes. A form's "action" is not a link to fetch (a GET of it with no
// fields asks for nothing the page shows). <base href> gives the base the others resolve
// against (the first one, as HTML has it).
//
// Every link is reported with where it stands in the source, so that cli/LinkConverter.h can put
// another URL in its place and leave every other byte of the page as it was.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quill::cli {

// A link's place inside a TLinkText's `text`.
struct TLinkSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// A stretch of the source that holds links: an attribute's value, or the text of a <style>
// element, or a whole style sheet.
struct TLinkText {
  std::size_t sourceOffset = 0;  // where the stretch starts in the source
  std::size_t sourceLength = 0;  // its bytes in the source (for an attribute, with its quotes)
  // An attribute value: `text` is the value with character references decoded, and a rewrite
  // writes the whole value again, quoted and escaped. Otherwise `text` is the source's bytes.
  bool attribute = false;
  std::string text;
  std::vector<TLinkSpan> links;  // in `text`, in order; each holds the reference as written
};

struct THtmlLinks {
  std::string base;  // the first <base href>, "" when none
  // Where that href's value stands in the source (with its quotes); length 0 when there is none.
  std::size_t baseOffset = 0;
  std::size_t baseLength = 0;
  std::vector<TLinkText> texts;

  // Every reference, in the order of the source, with blanks around it taken off.
  std::vector<std::string> References() const;
};

// The links of an HTML page. Never throws on any input. A page longer than kMaxHtmlBytes is read
// only up to that length, and one that nests elements deeper than kMaxHtmlDepth only up to where
// it does: the parser's time per tag grows with the depth, so such a page (20,000 nested
// elements take seconds) would hold the crawl up for as long as its author likes.
inline constexpr std::size_t kMaxHtmlBytes = 64u << 20;
inline constexpr std::size_t kMaxHtmlDepth = 2000;
THtmlLinks ExtractHtmlLinks(std::string_view html);

// Where `html` first nests deeper than `maxDepth` elements, by a count of start and end tags
// (elements that hold no others, and those whose end tag may be left out, not counted); its
// length when it never does.
std::size_t NestingBound(std::string_view html, std::size_t maxDepth);

// The url() and @import references of CSS text, as spans of `css`. Comments are skipped, quoted
// and unquoted forms taken, CSS escapes left as written (a rewrite keeps them).
std::vector<TLinkSpan> ExtractCssLinks(std::string_view css);

// The URL candidates of a srcset value ("a.png 1x, b.png 2x"), as spans of `value`.
std::vector<TLinkSpan> SplitSrcset(std::string_view value);

}  // namespace quill::cli
