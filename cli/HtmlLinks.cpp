#include "cli/HtmlLinks.h"

#include <gumbo.h>

#include <algorithm>
#include <iterator>
#include <cctype>
#include <cstring>
#include <memory>

namespace quill::cli {

namespace {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The span of `text` without the HTML blanks around it; empty when nothing is left.
TLinkSpan Trimmed(std::string_view text, std::size_t offset, std::size_t length) {
  std::size_t begin = offset;
  std::size_t end = offset + length;
  while (begin < end && IsHtmlSpace(text[begin])) ++begin;
  while (end > begin && IsHtmlSpace(text[end - 1])) --end;
  return {begin, end - begin};
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Which attributes of an element hold links, and how.
enum class TLinkKind { kNone, kUrl, kSrcset, kStyle };

TLinkKind KindOf(GumboTag tag, std::string_view attribute) {
  if (attribute == "style") return TLinkKind::kStyle;
  switch (tag) {
    case GUMBO_TAG_A:
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_LINK:
      return attribute == "href" ? TLinkKind::kUrl : TLinkKind::kNone;
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_SOURCE:
      if (attribute == "srcset") return TLinkKind::kSrcset;
      return attribute == "src" ? TLinkKind::kUrl : TLinkKind::kNone;
    case GUMBO_TAG_VIDEO:
      return attribute == "src" || attribute == "poster" ? TLinkKind::kUrl : TLinkKind::kNone;
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_TRACK:
      return attribute == "src" ? TLinkKind::kUrl : TLinkKind::kNone;
    default:
      return TLinkKind::kNone;
  }
}

// Whether `piece` lies inside the source, so that its offset means something.
bool InSource(std::string_view source, const GumboStringPiece& piece) {
  if (piece.data == nullptr || piece.length == 0) return false;
  const char* begin = source.data();
  return piece.data >= begin && piece.data + piece.length <= begin + source.size();
}

struct TOutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

}  // namespace

std::vector<std::string> THtmlLinks::References() const {
  std::vector<std::string> references;
  for (const TLinkText& text : texts) {
    for (const TLinkSpan& span : text.links) references.push_back(text.text.substr(span.offset, span.length));
  }
  return references;
}

std::vector<TLinkSpan> SplitSrcset(std::string_view value) {
  // HTML's srcset: candidates separated by commas; each is a URL (no blanks in it) and
  // descriptors. A comma at the end of a URL belongs to the list, not to the URL.
  std::vector<TLinkSpan> spans;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (IsHtmlSpace(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    const std::size_t start = i;
    while (i < value.size() && !IsHtmlSpace(value[i])) ++i;
    std::size_t end = i;
    while (end > start && value[end - 1] == ',') --end;
    if (end > start) spans.push_back({start, end - start});
    if (end < i) continue;  // the commas ended the candidate
    // Descriptors up to the next comma outside parentheses.
    int depth = 0;
    while (i < value.size() && !(value[i] == ',' && depth == 0)) {
      if (value[i] == '(') ++depth;
      if (value[i] == ')' && depth > 0) --depth;
      ++i;
    }
  }
  return spans;
}

std::vector<TLinkSpan> ExtractCssLinks(std::string_view css) {
  std::vector<TLinkSpan> spans;
  // A quoted string starting at `at` (its quote): the span of its content, and `at` moved past it.
  auto quoted = [&css](std::size_t& at) -> TLinkSpan {
    const char quote = css[at];
    const std::size_t start = ++at;
    while (at < css.size() && css[at] != quote && css[at] != '\n') {
      if (css[at] == '\\' && at + 1 < css.size()) ++at;
      ++at;
    }
    TLinkSpan span{start, at - start};
    if (at < css.size()) ++at;
    return span;
  };
  auto skipBlanks = [&css](std::size_t& at) {
    while (at < css.size() && IsHtmlSpace(css[at])) ++at;
  };
  std::size_t i = 0;
  while (i < css.size()) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const std::size_t end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? css.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      quoted(i);  // a string that is no url() holds no link
    } else if (c == '\\') {
      i += 2;
    } else if (StartsWithNoCase(css, i, "url(") &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(css[i - 1])) || css[i - 1] == '-'))) {
      i += 4;
      skipBlanks(i);
      if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        const TLinkSpan span = quoted(i);
        if (span.length > 0) spans.push_back(span);
      } else {
        const std::size_t start = i;
        while (i < css.size() && css[i] != ')') {
          if (css[i] == '\\' && i + 1 < css.size()) ++i;
          ++i;
        }
        const TLinkSpan span = Trimmed(css, start, i - start);
        if (span.length > 0) spans.push_back(span);
      }
    } else if (c == '@' && StartsWithNoCase(css, i + 1, "import")) {
      i += 7;
      skipBlanks(i);
      if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        const TLinkSpan span = quoted(i);
        if (span.length > 0) spans.push_back(span);
      }
      // "@import url(...)" is taken by the url() rule on the next turn.
    } else {
      ++i;
    }
  }
  return spans;
}

std::size_t NestingBound(std::string_view html, std::size_t maxDepth) {
  // Start tags less end tags, leaving out the elements that never hold others and those whose
  // end tag a page may leave out: an overestimate for sloppy pages, never an underestimate of
  // what the parser nests. "/>" closes only the SVG and MathML leaves that use it; on an HTML
  // element the parser ignores it.
  static constexpr std::string_view kFlat[] = {"area", "base", "br",  "col", "embed",  "hr", "img", "input",
                                               "link", "meta", "param", "source", "track", "wbr", "p", "li",
                                               "td",   "tr",   "th",  "option", "dt", "dd"};
  static constexpr std::string_view kSelfClosing[] = {"path", "circle", "rect", "line", "polyline", "polygon",
                                                      "ellipse", "use", "stop", "image", "mi", "mo", "mn"};
  auto among = [](const auto& list, const std::string& name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
  };
  std::size_t depth = 0;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    const std::size_t start = at++;
    const bool end = at < html.size() && html[at] == '/';
    if (end) ++at;
    std::size_t nameEnd = at;
    while (nameEnd < html.size() && std::isalnum(static_cast<unsigned char>(html[nameEnd]))) ++nameEnd;
    if (nameEnd == at) continue;  // "<!--", "<?", a lone "<"
    std::string name(html.substr(at, nameEnd - at));
    for (char& c : name) c = Lower(c);
    if (among(kFlat, name)) continue;
    if (end) {
      if (depth > 0) --depth;
      continue;
    }
    const std::size_t close = html.find('>', nameEnd);
    if (close != std::string_view::npos && html[close - 1] == '/' && among(kSelfClosing, name)) continue;
    if (++depth > maxDepth) return start;
  }
  return html.size();
}

THtmlLinks ExtractHtmlLinks(std::string_view html) {
  THtmlLinks result;
  if (html.size() > kMaxHtmlBytes) html = html.substr(0, kMaxHtmlBytes);
  // The parser's time grows with the nesting depth for every tag; a page deeper than any real one
  // is read up to where it gets that deep.
  html = html.substr(0, NestingBound(html, kMaxHtmlDepth));
  std::unique_ptr<GumboOutput, TOutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  if (!output) return result;

  bool haveBase = false;
  // Depth first, in source order, without recursion: a hostile page may nest deeper than a stack.
  std::vector<const GumboNode*> pending{output->root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr || (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)) continue;
    const GumboElement& element = node->v.element;

    if (element.tag == GUMBO_TAG_BASE && !haveBase) {
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (std::strcmp(attribute->name, "href") == 0) {
          const std::string_view value = attribute->value;
          const TLinkSpan span = Trimmed(value, 0, value.size());
          result.base.assign(value.substr(span.offset, span.length));
          haveBase = true;
          if (InSource(html, attribute->original_value)) {
            result.baseOffset = static_cast<std::size_t>(attribute->original_value.data - html.data());
            result.baseLength = attribute->original_value.length;
          }
        }
      }
    }
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      const TLinkKind kind = KindOf(element.tag, attribute->name);
      if (kind == TLinkKind::kNone || !InSource(html, attribute->original_value)) continue;
      TLinkText text;
      text.attribute = true;
      text.sourceOffset = static_cast<std::size_t>(attribute->original_value.data - html.data());
      text.sourceLength = attribute->original_value.length;
      text.text = attribute->value;
      if (kind == TLinkKind::kUrl) {
        const TLinkSpan span = Trimmed(text.text, 0, text.text.size());
        if (span.length > 0) text.links.push_back(span);
      } else if (kind == TLinkKind::kSrcset) {
        text.links = SplitSrcset(text.text);
      } else {
        text.links = ExtractCssLinks(text.text);
      }
      if (!text.links.empty()) result.texts.push_back(std::move(text));
    }
    if (element.tag == GUMBO_TAG_STYLE) {
      for (unsigned i = 0; i < element.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
        if (child->type != GUMBO_NODE_TEXT || !InSource(html, child->v.text.original_text)) continue;
        TLinkText text;
        text.sourceOffset = static_cast<std::size_t>(child->v.text.original_text.data - html.data());
        text.sourceLength = child->v.text.original_text.length;
        text.text.assign(child->v.text.original_text.data, child->v.text.original_text.length);
        text.links = ExtractCssLinks(text.text);
        if (!text.links.empty()) result.texts.push_back(std::move(text));
      }
    }
    for (unsigned i = element.children.length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(element.children.data[i - 1]));
    }
  }
  // Source order, which a rewrite needs (the parser may move elements, as it moves a <td>'s
  // stray content before its table).
  std::stable_sort(result.texts.begin(), result.texts.end(),
                   [](const TLinkText& a, const TLinkText& b) { return a.sourceOffset < b.sourceOffset; });
  return result;
}

}  // namespace quill::cli
