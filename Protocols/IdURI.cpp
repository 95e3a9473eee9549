#include "Protocols/IdURI.h"

#include <algorithm>

#include "System/IdException.h"
#include "System/IdGlobal.h"

namespace quill {

namespace {

constexpr size_t npos = std::string::npos;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The directory part, file name and query of `rest` (the text after the authority of an absolute
// URL, or a whole relative text). The query starts at the first "?", or at the first "=" when
// there is no "?"; the directory ends at the last "/" before the query start. A "/" inside the
// query never moves the directory.
struct TPathSplit {
  std::string directory;  // the first s characters, s = that last "/" (1-based, 0 when none)
  std::string fileName;
  std::string query;
};

TPathSplit SplitPath(const std::string& rest) {
  size_t q = rest.find('?');
  if (q == npos) q = rest.find('=');
  size_t s = 0;  // characters up to and including the last slash before the query
  if (q != npos) {
    const size_t slash = q == 0 ? npos : rest.rfind('/', q - 1);
    s = slash == npos ? 0 : slash + 1;
  } else {
    const size_t slash = rest.rfind('/');
    s = slash == npos ? 0 : slash + 1;
  }
  TPathSplit split;
  split.directory = rest.substr(0, s);
  if (q != npos) {
    split.fileName = rest.substr(0, q);
    split.query = rest.substr(q);
  } else {
    split.fileName = rest;
  }
  split.fileName.erase(0, std::min(s, split.fileName.size()));
  return split;
}

}  // namespace

TIdURI::TIdURI(std::string_view text) {
  if (!text.empty()) Parse(text);
}

void TIdURI::Clear() {
  fileName_.clear();
  protocol_.clear();
  fullText_.clear();
  port_.clear();
  path_.clear();
  host_.clear();
  fragment_.clear();
  username_.clear();
  password_.clear();
  query_.clear();
  ipVersion_ = Id_IPv4;
}

void TIdURI::Parse(std::string_view text) {
  Clear();
  // The system's 8-bit text is single-byte or UTF-8: no byte of a multi-byte character equals
  // "\", so every backslash is one.
  fullText_.assign(text);
  std::replace(fullText_.begin(), fullText_.end(), '\\', '/');
  std::string rest = fullText_;

  // "://" only ends a scheme that stands before it: in "/login?next=http://other/x" it belongs to
  // the query of a relative reference and names no host to go to.
  const size_t scheme = rest.find("://");
  if (scheme != npos && IsURIScheme(std::string_view(rest).substr(0, scheme))) {
    protocol_ = rest.substr(0, scheme);
    rest.erase(0, scheme + 3);

    // RFC 3986: the authority ends at the first "/", "?" or "#". Ending it at "/" alone would
    // take "http://h?x=1" for the host "h?x=1" and "http://evil#@good/" for the host "good".
    std::string authority;
    const size_t end = rest.find_first_of("/?#");
    if (end == npos) {
      authority = std::move(rest);
      rest.clear();
    } else {
      authority = rest.substr(0, end);
      rest.erase(0, rest[end] == '/' ? end + 1 : end);
    }

    // The fragment starts at the first "#"; nothing after it is part of the path or the query,
    // so no fragment text ever reaches the request target.
    if (const size_t hash = rest.find('#'); hash != npos) {
      fragment_ = rest.substr(hash + 1);
      rest.resize(hash);
    }

    const size_t at = authority.find('@');
    if (at != npos) {
      std::string userInfo = authority.substr(0, at);
      authority.erase(0, at + 1);
      const size_t colon = userInfo.find(':');
      username_ = userInfo.substr(0, colon);
      if (colon != npos) password_ = userInfo.substr(colon + 1);
      if (username_.empty()) password_.clear();
    }

    const size_t open = authority.find('[');
    const size_t close = authority.find(']');
    if (open != npos && close != npos && close > open) {
      host_ = authority.substr(open + 1, close - open - 1);
      authority.erase(0, close + 1);
      const size_t colon = authority.find(':');
      authority.erase(0, colon == npos ? authority.size() : colon + 1);
      ipVersion_ = Id_IPv6;
    } else {
      const size_t colon = authority.find(':');
      host_ = authority.substr(0, colon);
      authority.erase(0, colon == npos ? authority.size() : colon + 1);
    }
    port_ = std::move(authority);

    TPathSplit split = SplitPath(rest);
    path_ = "/" + split.directory;
    fileName_ = std::move(split.fileName);
    query_ = std::move(split.query);
  } else {
    // A relative reference: its "#" stays where it is unless a query follows it.
    TPathSplit split = SplitPath(rest);
    path_ = std::move(split.directory);
    fileName_ = std::move(split.fileName);
    query_ = std::move(split.query);
  }

  if (fragment_.empty()) {
    if (const size_t hash = query_.find('#'); hash != npos) {
      fragment_ = query_.substr(hash + 1);
      query_.resize(hash);
    }
  }
}

std::string TIdURI::Compose(TIdURIParts parts) const {
  if (protocol_.empty()) EIdURIException::RaiseWith(std::string(EIdURIException::kProtocolFieldEmpty));
  std::string result = protocol_ + "://";
  if (!username_.empty() && parts.Contains(upUserInfo)) {
    result += username_;
    if (!password_.empty()) result += ":" + password_;
    result += "@";
  }
  if (host_.empty()) EIdURIException::RaiseWith(std::string(EIdURIException::kHostFieldEmpty));
  // An IPv6 literal needs its brackets back, or the text would read as host "" and port "::1...".
  if (host_.find(':') != npos) {
    result += "[" + host_ + "]";
  } else {
    result += host_;
  }
  // ":80" is only the default of http; for another protocol it is a real choice of port.
  if (!port_.empty() && !(port_ == "80" && TextEquals(protocol_, "http"))) {
    result += ":" + port_;
  }
  result += path_ + fileName_ + query_;
  if (!fragment_.empty() && parts.Contains(upFragment)) result += "#" + fragment_;
  return result;
}

std::string TIdURI::BaseText() {
  std::string full = Compose({upUserInfo, upFragment});
  std::string base = Compose({});
  fullText_ = std::move(full);
  return base;
}

// -----------------------------------------------------------------------------------------------
// References (RFC 3986 section 5)

bool IsURIScheme(std::string_view text) {
  if (text.empty() || !IsAsciiLetter(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

TIdURIReference TIdURIReference::Split(std::string_view text) {
  TIdURIReference ref;
  // Appendix B: ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?, except that a text
  // before the first ":" that is not a scheme name makes no scheme: "1a:b" is read leniently as
  // a relative path rather than refused.
  if (const size_t colon = text.find_first_of(":/?#"); colon != npos && text[colon] == ':' &&
                                                       IsURIScheme(text.substr(0, colon))) {
    ref.Scheme.assign(text.substr(0, colon));
    ref.HasScheme = true;
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const size_t end = std::min(text.find_first_of("/?#"), text.size());
    ref.Authority.assign(text.substr(0, end));
    ref.HasAuthority = true;
    text.remove_prefix(end);
  }
  if (const size_t hash = text.find('#'); hash != npos) {
    ref.Fragment.assign(text.substr(hash + 1));
    ref.HasFragment = true;
    text = text.substr(0, hash);
  }
  if (const size_t question = text.find('?'); question != npos) {
    ref.Query.assign(text.substr(question + 1));
    ref.HasQuery = true;
    text = text.substr(0, question);
  }
  ref.Path.assign(text);
  return ref;
}

std::string TIdURIReference::Text() const {
  std::string text;
  if (HasScheme) text += Scheme + ":";
  if (HasAuthority) text += "//" + Authority;
  text += Path;
  if (HasQuery) text += "?" + Query;
  if (HasFragment) text += "#" + Fragment;
  return text;
}

std::string RemoveDotSegments(std::string_view path) {
  // Section 5.2.4: `input` shrinks from the front, `output` grows at the end. Replacing a leading
  // "/./" or "/../" by "/" is dropping its first two or three characters; a final "/." or "/.."
  // leaves the "/" that ends the output.
  std::string output;
  std::string_view input = path;
  auto dropLastSegment = [&output] {
    const size_t slash = output.rfind('/');
    output.resize(slash == npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      output += '/';
      input = {};
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      dropLastSegment();
      output += '/';
      input = {};
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const size_t end = input.find('/', 1);
      const size_t n = end == npos ? input.size() : end;
      output.append(input.substr(0, n));
      input.remove_prefix(n);
    }
  }
  return output;
}

namespace {

// Section 5.2.3.
std::string MergeReferencePath(const TIdURIReference& base, std::string_view path) {
  if (base.HasAuthority && base.Path.empty()) return "/" + std::string(path);
  const size_t slash = base.Path.rfind('/');
  if (slash == npos) return std::string(path);
  return base.Path.substr(0, slash + 1) + std::string(path);
}

}  // namespace

TIdURIReference ResolveReference(const TIdURIReference& base, const TIdURIReference& reference) {
  // Section 5.2.2, strict: a reference with a scheme stands for itself.
  TIdURIReference target;
  if (reference.HasScheme) {
    target.Scheme = reference.Scheme;
    target.HasScheme = true;
    target.Authority = reference.Authority;
    target.HasAuthority = reference.HasAuthority;
    target.Path = RemoveDotSegments(reference.Path);
    target.Query = reference.Query;
    target.HasQuery = reference.HasQuery;
  } else {
    if (reference.HasAuthority) {
      target.Authority = reference.Authority;
      target.HasAuthority = true;
      target.Path = RemoveDotSegments(reference.Path);
      target.Query = reference.Query;
      target.HasQuery = reference.HasQuery;
    } else {
      if (reference.Path.empty()) {
        target.Path = base.Path;
        target.Query = reference.HasQuery ? reference.Query : base.Query;
        target.HasQuery = reference.HasQuery || base.HasQuery;
      } else {
        target.Path = RemoveDotSegments(reference.Path.starts_with('/')
                                            ? std::string_view(reference.Path)
                                            : std::string_view(MergeReferencePath(base, reference.Path)));
        target.Query = reference.Query;
        target.HasQuery = reference.HasQuery;
      }
      target.Authority = base.Authority;
      target.HasAuthority = base.HasAuthority;
    }
    target.Scheme = base.Scheme;
    target.HasScheme = base.HasScheme;
  }
  target.Fragment = reference.Fragment;
  target.HasFragment = reference.HasFragment;
  return target;
}

std::string EncodeTargetText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool escape = text[i] == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) &&
                        IsHexDigit(text[i + 2]);
    if (byte <= 0x20 || byte >= 0x7F || (text[i] == '%' && !escape)) {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    } else {
      result += text[i];
    }
  }
  return result;
}

std::string StripURLText(std::string_view text) {
  auto blankOrControl = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && blankOrControl(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string PercentDecode(std::string_view text) {
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        result.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    result.push_back(text[i]);
  }
  return result;
}

}  // namespace quill
