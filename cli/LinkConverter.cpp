/*
 * Rewrites the links of a saved page or style sheet by copying the source through and swapping
 * only the spans that the extractors of cli/HtmlLinks.h report. Converted decides what one
 * reference becomes and Rewrite applies that to one stretch of text; a style sheet is a single
 * stretch, while a page is put together from several. Both walks move a position `at` forward, so
 * spans and stretches have to come in source order.
 */
#include "cli/LinkConverter.h"

#include <algorithm>
#include <vector>

#include "cli/CrawlRules.h"
#include "cli/HtmlLinks.h"

namespace quill::cli {

namespace {

// Splits at each "/" and keeps empty parts, so there is at least one element: "a/b" gives "a" and
// "b", and "" gives one empty segment. The views point into the bytes of `path`, which must
// outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// ":" is left out because a relative link such as "a:b" would read as a scheme, and quotes and
// parentheses because a link may stand bare inside CSS url(). "%" is left out since a file name
// can hold a literal "%2F", which has to become "%252F" to name that file.
bool KeptInLink(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=' || c == '@';
}

std::string EscapeForLink(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (KeptInLink(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string EscapeAttribute(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// What `reference` becomes in a page of `base` saved as `pagePath`; nothing when it stays.
std::optional<std::string> Converted(std::string_view reference, const std::string& base,
                                     const std::string& pagePath, const TLocalFileOf& localFileOf) {
  if (reference.empty() || reference.front() == '#') return std::nullopt;
  const auto target = ResolveLink(base, reference);
  if (!target) return std::nullopt;
  // The fragment is taken from the reference as written and put behind either result, so
  // "b.html#top" still leads to "#top" in the saved copy.
  std::string fragment;
  if (const auto hash = reference.find('#'); hash != std::string_view::npos) {
    fragment = std::string(reference.substr(hash));
  }
  if (const auto file = localFileOf(*target)) return RelativeLink(pagePath, *file) + fragment;
  return *target + fragment;
}

// The text with each link of `spans` replaced where Converted says so.
std::string Rewrite(std::string_view text, const std::vector<TLinkSpan>& spans, const std::string& base,
                    const std::string& pagePath, const TLocalFileOf& localFileOf, bool& changed) {
  // Spans must not overlap: `span.offset - at` is unsigned and would wrap. `changed` is set here
  // but never cleared, so the caller starts it as false.
  std::string out;
  std::size_t at = 0;
  for (const TLinkSpan& span : spans) {
    out.append(text.substr(at, span.offset - at));
    const std::string_view reference = text.substr(span.offset, span.length);
    if (const auto replacement = Converted(reference, base, pagePath, localFileOf)) {
      out += *replacement;
      changed = changed || *replacement != reference;
    } else {
      out.append(reference);
    }
    at = span.offset + span.length;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string RelativeLink(std::string_view fromPath, std::string_view toPath) {
  const std::vector<std::string_view> from = Segments(fromPath);
  const std::vector<std::string_view> to = Segments(toPath);
  // Folders in common (the last segment of each is a file).
  std::size_t common = 0;
  while (common + 1 < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
  // From "h/a/b.html" to "h/c/d.html" one folder is shared, so one "../" leaves "a" and "c/d.html"
  // follows. A file linked to itself gives just its own name.
  std::string link;
  for (std::size_t i = common; i + 1 < from.size(); ++i) link += "../";
  for (std::size_t i = common; i < to.size(); ++i) {
    link += EscapeForLink(to[i]);
    if (i + 1 < to.size()) link += '/';
  }
  return link;
}

std::string ConvertHtmlLinks(std::string_view html, const std::string& pageUrl, const std::string& pagePath,
                             const TLocalFileOf& localFileOf) {
  const THtmlLinks links = ExtractHtmlLinks(html);
  std::string base = pageUrl;
  if (!links.base.empty()) {
    if (const auto resolved = ResolveLink(pageUrl, links.base)) base = *resolved;
  }
  // The links below are rewritten relative to the page's own file; a <base href> left as it was
  // would make a browser resolve them against the site again. It now names the file itself.
  std::vector<TLinkText> texts = links.texts;
  if (links.baseLength > 0) {
    TLinkText baseText;
    baseText.sourceOffset = links.baseOffset;
    baseText.sourceLength = links.baseLength;
    baseText.attribute = true;
    const std::string self = RelativeLink(pagePath, pagePath);
    baseText.text = self;
    texts.push_back(baseText);
    // The base was added last but may stand anywhere in the page, and the loop below drops a
    // stretch that starts before `at`.
    std::stable_sort(texts.begin(), texts.end(),
                     [](const TLinkText& a, const TLinkText& b) { return a.sourceOffset < b.sourceOffset; });
  }
  std::string out;
  std::size_t at = 0;
  for (const TLinkText& text : texts) {
    if (text.sourceOffset < at) continue;  // never twice over the same bytes
    if (text.links.empty()) {  // the base
      out.append(html.substr(at, text.sourceOffset - at));
      out += "\"" + EscapeAttribute(text.text) + "\"";
      at = text.sourceOffset + text.sourceLength;
      continue;
    }
    bool changed = false;
    std::string rewritten = Rewrite(text.text, text.links, base, pagePath, localFileOf, changed);
    out.append(html.substr(at, text.sourceOffset - at));
    // For an attribute, `text` is the decoded value, so copying the source bytes keeps the page's
    // own quotes and character references when no link changed.
    if (!changed) {
      out.append(html.substr(text.sourceOffset, text.sourceLength));
    } else if (text.attribute) {
      out += "\"" + EscapeAttribute(rewritten) + "\"";
    } else {
      out += rewritten;
    }
    at = text.sourceOffset + text.sourceLength;
  }
  // substr throws when its start is past the end, hence the min.
  out.append(html.substr(std::min(at, html.size())));
  return out;
}

std::string ConvertCssLinks(std::string_view css, const std::string& sheetUrl, const std::string& sheetPath,
                            const TLocalFileOf& localFileOf) {
  bool changed = false;
  return Rewrite(css, ExtractCssLinks(css), sheetUrl, sheetPath, localFileOf, changed);
}

}  // namespace quill::cli
