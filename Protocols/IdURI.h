#pragma once

// A URL split into its parts, and a URL built from parts.
//
// The split is purely textual: no percent-decoding, no lower-casing, no validation of characters.
// Every part is a substring of the input after backslashes were turned into slashes, so that
// Compose of a parsed absolute URL gives the same text back (up to ":80" and the brackets of an
// IPv6 host, see Compose).
//
//   http://user:pass@h:8080/dir/sub/page.html?x=1&y=2#top
//   Protocol "http", Username "user", Password "pass", Host "h", Port "8080",
//   Path "/dir/sub/", FileName "page.html", Query "?x=1&y=2", Fragment "top"
//
// "://" ends a protocol only when what stands before it is a scheme (a letter, then letters,
// digits, "+", "-" or "."), so "/login?next=http://other/x" is a relative reference whose query
// holds a URL, not a URL of the host "other".
//
// A text without such a "://" is a relative reference: its Path is the leading text up to and including
// the last "/" before the query (no "/" is added), and a "#" in its last segment stays in FileName
// unless a query follows it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "System/IdExport.h"
#include "System/IdStackConsts.h"

namespace quill {

// The optional parts of a composed URL.
enum class TIdURIOptionalPart : uint8_t { upUserInfo, upFragment };

class QUILL_EXPORT TIdURIParts {
 public:
  constexpr TIdURIParts() = default;
  constexpr TIdURIParts(TIdURIOptionalPart part) : bits_(Bit(part)) {}  // NOLINT: a one-part set
  constexpr TIdURIParts(std::initializer_list<TIdURIOptionalPart> parts) {
    for (TIdURIOptionalPart part : parts) bits_ |= Bit(part);
  }
  constexpr bool Contains(TIdURIOptionalPart part) const { return (bits_ & Bit(part)) != 0; }
  friend constexpr TIdURIParts operator|(TIdURIParts a, TIdURIParts b) {
    return FromBits(a.bits_ | b.bits_);
  }
  friend constexpr TIdURIParts operator&(TIdURIParts a, TIdURIParts b) {
    return FromBits(a.bits_ & b.bits_);
  }
  friend constexpr TIdURIParts operator-(TIdURIParts a, TIdURIParts b) {
    return FromBits(a.bits_ & ~b.bits_);
  }
  friend constexpr bool operator==(TIdURIParts a, TIdURIParts b) = default;

 private:
  static constexpr uint8_t Bit(TIdURIOptionalPart part) {
    return static_cast<uint8_t>(1u << static_cast<uint8_t>(part));
  }
  static constexpr TIdURIParts FromBits(unsigned bits) {
    TIdURIParts parts;
    parts.bits_ = static_cast<uint8_t>(bits);
    return parts;
  }
  uint8_t bits_ = 0;
};

inline constexpr TIdURIOptionalPart upUserInfo = TIdURIOptionalPart::upUserInfo;
inline constexpr TIdURIOptionalPart upFragment = TIdURIOptionalPart::upFragment;

class QUILL_EXPORT TIdURI {
 public:
  // Every part empty, IPVersion Id_IPv4; a non-empty text is parsed.
  TIdURI() = default;
  explicit TIdURI(std::string_view text);

  // Replaces every part from `text`. Never throws: any text yields some split, "" yields all
  // parts empty.
  //
  // The authority (user information, host, port) of an absolute URL ends at the first "/", "?"
  // or "#", and its fragment starts at the first "#", as RFC 3986 has it: so "http://h?x=1" has
  // the host "h" and "http://evil#@good/" the host "evil", never "good".
  void Parse(std::string_view text);

  // The URL from its parts: Protocol "://" [Username [":" Password] "@"] Host [":" Port] Path
  // FileName Query ["#" Fragment]. User information and fragment are added only when asked for
  // in `parts` and not empty. A Port of exactly "80" is left out for the "http" protocol. A host
  // that holds a ":" (an IPv6 literal) is put back in brackets.
  // Throws EIdURIException("Protocol field is empty") or EIdURIException("Host field is empty").
  std::string Compose(TIdURIParts parts = {}) const;

  // Sets FullText to Compose({upUserInfo, upFragment}) and returns Compose({}): the URL without
  // user information and fragment, as sent to a proxy. Throws as Compose does and then leaves
  // FullText unchanged.
  std::string BaseText();

  // The parts; writing one changes nothing else.
  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string value) { fileName_ = std::move(value); }
  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string value) { protocol_ = std::move(value); }
  // The text given to Parse with backslashes turned into slashes; the full composition after
  // BaseText.
  const std::string& FullText() const { return fullText_; }
  void SetFullText(std::string value) { fullText_ = std::move(value); }
  // Kept as text and not validated.
  const std::string& Port() const { return port_; }
  void SetPort(std::string value) { port_ = std::move(value); }
  // The directory part: for an absolute URL it starts with "/" and, when not just "/", ends
  // with "/".
  const std::string& Path() const { return path_; }
  void SetPath(std::string value) { path_ = std::move(value); }
  // An IPv6 literal without its brackets.
  const std::string& Host() const { return host_; }
  void SetHost(std::string value) { host_ = std::move(value); }
  const std::string& Fragment() const { return fragment_; }
  void SetFragment(std::string value) { fragment_ = std::move(value); }
  // The user information before its first ":".
  const std::string& Username() const { return username_; }
  void SetUsername(std::string value) { username_ = std::move(value); }
  // The user information after its first ":"; always empty when Username is empty.
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) { password_ = std::move(value); }
  // From the first "?" (or, without "?", the first "=") up to the fragment, "?" or "=" included.
  const std::string& Query() const { return query_; }
  void SetQuery(std::string value) { query_ = std::move(value); }
  // Id_IPv6 when the host was written in square brackets.
  TIdIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIdIPVersion value) { ipVersion_ = value; }

 private:
  void Clear();

  std::string fileName_;
  std::string protocol_;
  std::string fullText_;
  std::string port_;
  std::string path_;
  std::string host_;
  std::string fragment_;
  std::string username_;
  std::string password_;
  std::string query_;
  TIdIPVersion ipVersion_ = Id_IPv4;
};

// Whether `text` is a scheme name (RFC 3986 section 3.1): a letter, then letters, digits, "+",
// "-" or ".".
QUILL_EXPORT bool IsURIScheme(std::string_view text);

// A URI reference split as RFC 3986 appendix B has it, the form that reference resolution works
// on. Whether a part is present is kept apart from whether it is empty: "http://h/?" has an empty
// query, "http://h/" none. The parts are substrings of the text (no decoding).
struct QUILL_EXPORT TIdURIReference {
  std::string Scheme;     // without its ":"
  std::string Authority;  // without the "//"
  std::string Path;
  std::string Query;      // without the "?"
  std::string Fragment;   // without the "#"
  bool HasScheme = false;
  bool HasAuthority = false;
  bool HasQuery = false;
  bool HasFragment = false;

  // Splits `text`. The scheme ends at the first ":" when that comes before any "/", "?" and "#"
  // and what stands before it is a scheme name; otherwise there is no scheme ("1a:b" and "a b:c"
  // are read leniently as relative paths). The authority follows a "//" and ends at the first "/", "?"
  // or "#"; the query starts at the first "?" and the fragment at the first "#". Never throws.
  static TIdURIReference Split(std::string_view text);
  // The reference as text again (RFC 3986 section 5.3).
  std::string Text() const;
};

// The target URI of `reference` with `base` as the base URI (RFC 3986 section 5.2.2, the strict
// form: a reference with a scheme stands for itself). A reference without a path keeps the base
// path and, without a query of its own, the base query; a network-path reference ("//host/x")
// keeps only the base scheme. Dot segments are removed from every path taken from the reference.
// The fragment is the reference's.
QUILL_EXPORT TIdURIReference ResolveReference(const TIdURIReference& base, const TIdURIReference& reference);

// The path without "." and ".." segments (RFC 3986 section 5.2.4): "/a/b/../c/./d" is "/a/c/d",
// and ".." never climbs above the root ("/../x" is "/x").
QUILL_EXPORT std::string RemoveDotSegments(std::string_view path);

// The path or query of a request target made valid as curl and wget make it: blanks, control
// bytes, DEL and bytes of 0x80 and above become "%XX" (upper-case hexadecimal), and so does a
// "%" that does not start a "%XX" escape; an existing escape and every other character stay.
// The caller refuses CR, LF and NUL first: such text is never sent, encoded or not.
QUILL_EXPORT std::string EncodeTargetText(std::string_view text);

// `text` without the blanks and C0 control bytes (0x00 to 0x20) at either end, as browsers
// strip a URL before they parse it (WHATWG URL standard): " http://h/x\t" is "http://h/x".
// Bytes inside are left alone.
QUILL_EXPORT std::string StripURLText(std::string_view text);

// "%XX" escapes decoded (RFC 3986 section 2.1), as user information is meant before it is sent
// as credentials (section 3.2.1): "me%40example.com" is "me@example.com". A "%" not followed by
// two hexadecimal digits stays as it is.
QUILL_EXPORT std::string PercentDecode(std::string_view text);

}  // namespace quill
