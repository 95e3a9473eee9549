/*
 * Finds links in HTML, CSS and srcset values and compares them, in order, with what a browser
 * would load or follow. ExtractHtmlLinks gives decoded links through References(), and also
 * offsets into the page for the base and for link texts. ExtractCssLinks and SplitSrcset return
 * plain spans, which the tests turn back into text with substr, so the string that was scanned has
 * to be kept beside the result. NestingBound is tested as the measure of how far markup may be
 * read before it nests too deep.
 */
#include "cli/HtmlLinks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::cli {
namespace {

using Links = std::vector<std::string>;

TEST(HtmlLinks, TakesTheLinksABrowserFollowsAndNothingElse) {
  struct Case {
    const char* name;
    const char* html;
    Links links;
  };
  // The lists are compared in order, so links stand as the page names them: both candidates of the
  // source's srcset, then the img's src, then its srcset. An href that is missing its value or is
  // empty gives no entry, and neither does the last row's final tag, which the text ends before
  // closing.
  const Case cases[] = {
      {.name = "anchors and areas",
       .html = "<a href='a.html'>a</a><map><area href=\"b.html\"></map>",
       .links = {"a.html", "b.html"}},
      {.name = "page requisites",
       .html = "<link rel=stylesheet href=s.css><script src=j.js></script><img src=i.png>"
               "<iframe src=f.html></iframe>",
       .links = {"s.css", "j.js", "i.png", "f.html"}},
      {.name = "picture sources and srcset",
       .html = "<picture><source srcset='w.webp 1x, w2.webp 2x'><img src=p.png srcset=\"p2.png 2x\"></picture>",
       .links = {"w.webp", "w2.webp", "p.png", "p2.png"}},
      {.name = "character references decoded",
       .html = "<a href=\"p.html?x=1&amp;y=2\">q</a>",
       .links = {"p.html?x=1&y=2"}},
      {.name = "blanks around a link",
       .html = "<a href=\"  \n spaced.html \t\">s</a>",
       .links = {"spaced.html"}},
      {.name = "a form's action is no link",
       .html = "<form action=submit.cgi><input name=q></form><a href=x.html>x</a>",
       .links = {"x.html"}},
      {.name = "links in comments and scripts are text",
       .html = "<!-- <a href=hidden.html> --><script>var s = '<a href=\"js.html\">';</script><a href=real.html>r</a>",
       .links = {"real.html"}},
      {.name = "an attribute without a value",
       .html = "<a href>x</a><a href=''>y</a><img src=ok.png>",
       .links = {"ok.png"}},
      {.name = "css in style elements and attributes",
       .html = "<style>@import 'i.css'; body { background: url( bg.png ) }</style>"
               "<div style=\"background:url('d.png')\"></div>",
       .links = {"i.css", "bg.png", "d.png"}},
      {.name = "broken markup is read as a browser reads it",
       .html = "<table><td><a href=one.html>1<a href=two.html>2</table><a href=three.html",
       .links = {"one.html", "two.html"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractHtmlLinks(c.html).References(), c.links);
  }
}

TEST(HtmlLinks, BaseAndSourcePlaces) {
  const std::string html = "<html><head><base href=' http://h/b/ '><base href=other/></head>"
                           "<body><a href=\"x.html?a=1&amp;b=2\">x</a></body></html>";
  const THtmlLinks links = ExtractHtmlLinks(html);
  EXPECT_EQ(links.base, "http://h/b/");  // the first base counts
  // The span covers the value as written, with its quotes and blanks, while links.base above is
  // the trimmed URL. Code that replaces the value by this span must therefore write quotes of its
  // own.
  EXPECT_EQ(html.substr(links.baseOffset, links.baseLength), "' http://h/b/ '");
  // The page has two base tags and one anchor, yet one text: a base is not listed among the links.
  // The check is an ASSERT because texts[0] is read next.
  ASSERT_EQ(links.texts.size(), 1u);
  const TLinkText& text = links.texts[0];
  EXPECT_TRUE(text.attribute);
  // The place in the source is the value as written, quotes and references included.
  EXPECT_EQ(html.substr(text.sourceOffset, text.sourceLength), "\"x.html?a=1&amp;b=2\"");
}

TEST(HtmlLinks, DeepNestingAndJunkDoNotBreakIt) {
  // A page nested far deeper than any real one, and bytes that are not text: read without a
  // crash, links still found.
  std::string deep = "<a href=before.html>b</a>";
  for (int i = 0; i < 1500; ++i) deep += "<div><img src=i.png><p>text<br>";
  deep += "<a href=deep.html>d</a>";
  const std::vector<std::string> found = ExtractHtmlLinks(deep).References();
  // One link before the loop, one i.png from each of the 1500 rounds and one after it make 1502. A
  // lower count would mean that the deep part was dropped.
  ASSERT_EQ(found.size(), 1502u);
  EXPECT_EQ(found.front(), "before.html");
  EXPECT_EQ(found.back(), "deep.html");
  // Deeper than any real page: read up to where it gets that deep, in a moment instead of minutes.
  std::string hostile = "<a href=before.html>b</a>";
  // HTML ignores the slash in an unknown tag such as "<x/>", so each of these opens an element
  // inside the last one. That puts after.html 200000 levels down, past the point where reading
  // stops.
  for (int i = 0; i < 200000; ++i) hostile += "<x/>";
  hostile += "<a href=after.html>a</a>";
  EXPECT_EQ(ExtractHtmlLinks(hostile).References(), Links{"before.html"});
  // With a limit of 1 the bound is the whole text: the first div closes before the svg opens, and
  // the path tags inside the svg add no level.
  const std::string svg = "<div></div><svg><path d=x/><path/></svg><div>";
  EXPECT_EQ(NestingBound(svg, 1), svg.size());
  // The span would be the second level, so the bound is the offset where its tag begins, 5, the
  // length of "<div>".
  EXPECT_EQ(NestingBound("<div><span>", 1), 5u);
  // The length is passed because the literal starts with a NUL, at which a plain C string would
  // end. It counts 3 bytes, 15 for the tag, 1 more and the literal's own terminator.
  const std::string junk("\0\xff\xfe<a href=j.html>\x80", 20);
  EXPECT_EQ(ExtractHtmlLinks(junk).References(), Links{"j.html"});
  EXPECT_TRUE(ExtractHtmlLinks("").References().empty());
}

TEST(CssLinks, UrlFormsImportsAndComments) {
  struct Case {
    const char* name;
    const char* css;
    Links links;
  };
  // A span leaves out the quotes and blanks around a URL but keeps its bytes raw, so the backslash
  // in "p\).png" is still there. A url( that is never closed runs to the end of the text.
  const Case cases[] = {
      {.name = "three url forms", .css = "a{b:url(x.png)} c{d:URL( \"y.png\" )} e{f:url('z.png')}",
       .links = {"x.png", "y.png", "z.png"}},
      {.name = "imports", .css = "@import \"a.css\";\n@import url(b.css) screen;", .links = {"a.css", "b.css"}},
      {.name = "comments hide links", .css = "/* url(no.png) */ a{b:url(yes.png)}", .links = {"yes.png"}},
      {.name = "a string is no link", .css = "a:after{content:'url(no.png)'}", .links = {}},
      {.name = "a name ending in url is no url()", .css = "a{b:myurl(no.png)}", .links = {}},
      {.name = "escaped parenthesis", .css = "a{b:url(p\\).png)}", .links = {"p\\).png"}},
      {.name = "unterminated", .css = "a{b:url(cut.png", .links = {"cut.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string css = c.css;
    Links found;
    for (const TLinkSpan& span : ExtractCssLinks(css)) found.push_back(css.substr(span.offset, span.length));
    EXPECT_EQ(found, c.links);
  }
}

TEST(Srcset, CandidatesAndTheirCommas) {
  // The commas after "1x" and "100w" end a candidate with no blank behind them, the one after "2x"
  // has blanks on both sides, and the last candidate has no descriptor at all.
  const std::string value = " a.png 1x,b.png 2x , c,d.png 100w,e.png";
  Links found;
  for (const TLinkSpan& span : SplitSrcset(value)) found.push_back(value.substr(span.offset, span.length));
  // "c,d.png" is one URL: a comma inside a URL does not split it.
  EXPECT_EQ(found, (Links{"a.png", "b.png", "c,d.png", "e.png"}));
}

}  // namespace
}  // namespace quill::cli
