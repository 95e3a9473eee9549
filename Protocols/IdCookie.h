#pragma once

// Cookies as servers set them ("Set-Cookie", "Set-Cookie2"), the lists that index them, and the
// collection that owns them.
//
// A cookie is parsed from one header value by SetCookieText into its fields. The collection
// (TIdCookies) owns every cookie object; ByDomain indexes the stored ones: domain -> list of that
// domain's cookies, name -> cookie. Keys compare without regard to letter case.
//
// Scope: a cookie applies to the hosts that domain-match its Domain (RFC 6265 section 5.1.3):
// the host itself, or a host that ends with "." followed by the domain without its leading dot;
// an IP-address host matches only itself. A domain that is a public suffix ("com", "co.uk",
// "github.io", from the system's Public Suffix List) is never a cookie domain, so no site can set
// a cookie for its neighbours.
//
// Thread-safety: the collection's AccessLock guards ByDomain and the cookies in it (shared for
// building a "Cookie" value, exclusive for storing, expiring and destroying). The lock is
// re-entrant for its writer: destroying a cookie takes it for writing, also while the thread
// holds it already.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "System/IdClasses.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"
#include "System/IdThreads.h"

namespace quill {

class TIdNetscapeCookie;
class TIdCookieRFC2109;
class TIdCookies;

// ---------------------------------------------------------------------------------------------
// Scope helpers

// Whether `host` domain-matches `domain`, ignoring ASCII letter case: the host equals the domain
// (a leading "." of the domain ignored), or the host ends with "." + the domain without its
// leading ".". An IP-address host (dotted IPv4 or an IPv6 literal), and a domain that is an IP
// address, match only each other exactly. An empty domain (or a lone ".") matches nothing.
QUILL_EXPORT bool CookieDomainMatches(std::string_view host, std::string_view domain);

// Whether `domain` (a leading "." ignored, letter case ignored) is a public suffix named by the
// system's Public Suffix List, ICANN or private section ("com", "co.uk", "github.io", any name
// under a wildcard rule such as "*.bd"). A name that the list does not know is not one.
QUILL_EXPORT bool IsPublicSuffix(std::string_view domain);

// Whether a cookie from `host` may have `domain` as its domain: the host domain-matches it, and it
// is not a public suffix. A top-level name that the list does not know ("localhost", an intranet
// name) counts as a public suffix too, except for the host itself, which may always set cookies
// for its own name unless that name is listed.
QUILL_EXPORT bool IsCookieDomainAcceptable(std::string_view domain, std::string_view host);

// Whether `text` is a date of one of the forms GmtTextToLocalTime reads. An "expires" attribute
// that is not one is ignored (RFC 6265 section 5.2.1): the cookie lives for the session.
QUILL_EXPORT bool IsCookieDate(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Lists

// A string list whose entries carry cookies (or, in the domain index, a domain's list). Unsorted;
// keys compare without regard to letter case. Owns its objects only when created with
// ownsObjects (the domain index owns its per-domain lists; no list owns cookies).
class QUILL_EXPORT TIdCookieList : public TStringList {
 public:
  TIdCookieList() = default;
  explicit TIdCookieList(bool ownsObjects) : TStringList(ownsObjects) {}

  std::string ClassName() const override { return "TIdCookieList"; }

  // The entry's object as a cookie; null when it is not one. EListError outside the list.
  TIdCookieRFC2109* CookieAt(int32_t index) const;
  // The entry's object as a list (the domain index's entries); null when it is not one.
  TIdCookieList* ListAt(int32_t index) const;
};

enum TIdCookieFlavor : uint8_t { cfNetscape, cfRFC2109, cfRFC2965 };

enum TIdCookieLockKind : uint8_t { lkRead, lkWrite };

// ---------------------------------------------------------------------------------------------
// Cookies

// A cookie of the original Netscape form.
//
// Destroying a cookie that belongs to a TIdCookies removes its own entry from the domain index
// (under AccessLock, for writing) and takes it out of the collection.
class QUILL_EXPORT TIdNetscapeCookie : public TCollectionItem {
 public:
  explicit TIdNetscapeCookie(TCollection* collection = nullptr);
  ~TIdNetscapeCookie() override;

  std::string ClassName() const override { return "TIdNetscapeCookie"; }

  // Copies a TIdCookieRFC2109 (or descendant) source: every field this cookie's class has, and
  // the source's Flavor. A source of another class changes nothing.
  void Assign(const TPersistent& source) override;

  // Parses one "Set-Cookie" / "Set-Cookie2" value: "name=value; Attr=value; Flag; ...". The same
  // text as the last one given does nothing. Attribute names are matched ignoring case; of an
  // attribute given twice the first counts. A parse failure (a "Port" list item that is not a
  // number) throws EConvertError and leaves the cookie half-parsed: the caller drops it.
  void SetCookieText(std::string_view text);

  // The cookie as a server would send it: "name=value; path=...; expires=...; domain=...;
  // secure" (attributes with empty values are left out; "expires" only for cfNetscape).
  virtual std::string CookieText() const;
  // Stores the expiry text (a date).
  virtual void ApplyExpiry(std::string_view text);
  // CookieText().
  virtual std::string ServerCookie() const;
  // "name=value", as it goes out in a "Cookie" line.
  virtual std::string ClientCookie() const;
  // Reads the attributes from the normalised list SetCookieText builds (names upper-cased).
  virtual void LoadAttributes(const TStrings& attributes);
  // Whether a server at `host` may set this cookie: IsCookieDomainAcceptable(Domain, host).
  virtual bool IsValidFor(std::string_view host) const;

  // The Set-Cookie value the cookie was read from, as the server sent it.
  const std::string& SourceText() const { return sourceText_; }
  // The "domain" attribute; the request host when the attribute was absent.
  const std::string& Domain() const { return domain_; }
  void SetDomain(std::string value) { domain_ = std::move(value); }
  // Set by the manager for a cookie without a "domain" attribute (RFC 6265 section 5.3): it goes
  // to the host that set it (Domain) and to no other host, also not to the host's subdomains.
  bool HostOnly() const { return hostOnly_; }
  void SetHostOnly(bool value) { hostOnly_ = value; }
  // The expiry date (a GMT date text): the "expires" attribute as received, or the date a
  // "max-age" attribute gives, which takes precedence; empty: never expires. An "expires" text
  // that is no date is ignored, as if absent.
  const std::string& Expires() const { return expires_; }
  void SetExpires(std::string value) { expires_ = std::move(value); }
  // Whether Expires names a date before `now` (local time). An Expires that is no date never
  // expires.
  bool ExpiredAt(TDateTime now) const;
  // The cookie's name (the text before the first "=").
  const std::string& CookieName() const { return cookieName_; }
  void SetCookieName(std::string value) { cookieName_ = std::move(value); }
  // Without enclosing double quotes; "/" when the attribute was absent or empty.
  const std::string& Path() const { return path_; }
  void SetPath(std::string value) { path_ = std::move(value); }
  // The "secure" attribute: the cookie goes only over https.
  bool Secure() const { return secure_; }
  void SetSecure(bool value) { secure_ = value; }
  // The cookie's value, as sent (quotes kept).
  const std::string& CookieValue() const { return cookieValue_; }
  void SetCookieValue(std::string value) { cookieValue_ = std::move(value); }
  // Which header the cookie came in ("Set-Cookie" or "Set-Cookie2"), and so which rules it follows.
  TIdCookieFlavor Flavor() const { return flavor_; }
  void SetFlavor(TIdCookieFlavor value) { flavor_ = value; }
  // The order in which the collection first stored the cookie (0 until stored); a cookie that
  // replaces a stored one of its domain and name keeps the stored one's place (RFC 6265 section
  // 5.3, step 11). The oldest gives way first when a limit is reached.
  uint64_t CreationIndex() const { return creationIndex_; }
  void SetCreationIndex(uint64_t value) { creationIndex_ = value; }

 protected:
  // Copies the fields of `source` that this class declares; descendants add theirs.
  virtual void CopyCookieFields(const TIdNetscapeCookie& source);
  // Appends "; name=value" (no "; " at the start), nothing when `value` is empty.
  static void AddAttribute(std::string& text, std::string_view name, std::string_view value);
  // Appends "; flag" (no "; " at the start).
  static void AddFlag(std::string& text, std::string_view flag);

 private:
  std::string sourceText_;
  std::string domain_;
  std::string expires_;
  std::string cookieName_;
  std::string path_;
  bool secure_ = false;
  std::string cookieValue_;
  TIdCookieFlavor flavor_ = cfNetscape;
  bool hostOnly_ = false;
  uint64_t creationIndex_ = 0;
};

// A "Set-Cookie" cookie of RFC 2109: adds Max-Age, Version and Comment.
class QUILL_EXPORT TIdCookieRFC2109 : public TIdNetscapeCookie {
 public:
  explicit TIdCookieRFC2109(TCollection* collection = nullptr);

  std::string ClassName() const override { return "TIdCookieRFC2109"; }

  // The Netscape text, then "max-age" (when MaxAge >= 0 and there is no Expires), "comment" and
  // "version".
  std::string CookieText() const override;
  // A non-empty date also sets MaxAge to the whole seconds from now to that date (negative when
  // it lies in the past); then Expires = text.
  void ApplyExpiry(std::string_view text) override;
  std::string ClientCookie() const override;
  // The Netscape attributes, then Max-Age (a 32-bit number, -1 when absent), Version and Comment.
  // Without "expires" the cookie becomes cfNetscape. A Max-Age takes precedence over "expires"
  // (RFC 6265 section 5.3): Expires becomes the date that many seconds from now (UTC), whatever
  // date "expires" gave. A Max-Age of 0 or below deletes the cookie: MaxAge 0 and an Expires a
  // second in the past.
  void LoadAttributes(const TStrings& attributes) override;

  // Seconds; -1: none.
  int64_t MaxAge() const { return maxAge_; }
  void SetMaxAge(int64_t value) { maxAge_ = value; }
  // The "version" attribute ("1" for RFC 2109 and RFC 2965 cookies; empty when absent).
  const std::string& Version() const { return version_; }
  void SetVersion(std::string value) { version_ = std::move(value); }
  // The "comment" attribute, for a person to read; never sent back.
  const std::string& Comment() const { return comment_; }
  void SetComment(std::string value) { comment_ = std::move(value); }

 protected:
  void CopyCookieFields(const TIdNetscapeCookie& source) override;

 private:
  int64_t maxAge_ = -1;
  std::string version_;
  std::string comment_;
};

// A "Set-Cookie2" cookie of RFC 2965: adds CommentURL, Discard and Ports.
class QUILL_EXPORT TIdCookieRFC2965 : public TIdCookieRFC2109 {
 public:
  explicit TIdCookieRFC2965(TCollection* collection = nullptr);

  std::string ClassName() const override { return "TIdCookieRFC2965"; }

  std::string CookieText() const override;
  // The RFC 2109 attributes, then CommentURL, Discard and Port: no "Port" gives [80]; a quoted
  // comma-separated list ("80,8080") gives its numbers ([80] when it is empty) and throws
  // EConvertError for an item that is not a number; any other value leaves Ports unchanged.
  void LoadAttributes(const TStrings& attributes) override;

  // Sets Ports[index], growing the array by one when `index` is one past its end. Throws
  // EIdException("Index out of range.") for an index below 0 or further past the end.
  void SetPortAt(int32_t index, int32_t value);

  // The "commenturl" attribute; never sent back.
  const std::string& CommentURL() const { return commentURL_; }
  void SetCommentURL(std::string value) { commentURL_ = std::move(value); }
  // The "discard" attribute: the cookie lives until the program ends, whatever its Max-Age.
  bool Discard() const { return discard_; }
  void SetDiscard(bool value) { discard_ = value; }
  // The ports of the "port" attribute; empty when it named none.
  const std::vector<int32_t>& Ports() const { return ports_; }

 protected:
  void CopyCookieFields(const TIdNetscapeCookie& source) override;

 private:
  std::string commentURL_;
  bool discard_ = false;
  std::vector<int32_t> ports_;
};

// ---------------------------------------------------------------------------------------------
// The collection

// Owns every cookie object of a manager. Cookies are created inside it (not yet indexed), then
// either stored (indexed in ByDomain) or destroyed.
class QUILL_EXPORT TIdCookies : public TOwnedCollection {
 public:
  explicit TIdCookies(TPersistent* owner = nullptr);
  ~TIdCookies() override;

  std::string ClassName() const override { return "TIdCookies"; }

  // A new cookie of that class inside the collection, not yet in ByDomain. The collection owns
  // it: the pointer does not.
  TIdCookieRFC2109* AddRFC2109Cookie();
  TIdCookieRFC2965* AddRFC2965Cookie();  // the same for an RFC 2965 cookie

  // Indexes `cookie` (which must belong to this collection) under its Domain and CookieName.
  // When a cookie of that domain and name is stored already, that one takes over the new
  // cookie's fields and `cookie` is destroyed: the pointer is then dangling. A new cookie that
  // takes its domain past `maxPerDomain` cookies, or the store past `maxTotal`, makes the oldest
  // cookie of that domain (or of the store) go, an expired one first; 0 or below: no limit.
  void StoreCookie(TIdCookieRFC2109* cookie, int32_t maxPerDomain = 0, int32_t maxTotal = 0);

  // Takes `cookie` out of the collection and destroys it; for a cookie that was never stored.
  void DiscardCookie(TIdNetscapeCookie* cookie);

  // Takes AccessLock for reading (lkRead) or writing (lkWrite) and returns the domain index; each
  // LockByDomain needs its UnlockByDomain of the same kind.
  TIdCookieList& LockByDomain(TIdCookieLockKind kind);
  // Releases the lock that LockByDomain took with the same kind.
  void UnlockByDomain(TIdCookieLockKind kind);

  // The domain index: key = domain, object = that domain's TIdCookieList (owned). Read or change
  // it only while holding AccessLock.
  TIdCookieList& ByDomain() { return *byDomain_; }
  // The lock that guards the collection and ByDomain: many readers or one writer, who may take it
  // again.
  TMultiReadExclusiveWriteSynchronizer& AccessLock() { return *accessLock_; }

 private:
  // Destroys the cookie that gives way first among `lists` (an expired one, then the oldest),
  // except `keep`. Under AccessLock for writing.
  void EvictOne(const std::vector<TIdCookieList*>& lists, const TIdNetscapeCookie* keep);

  std::unique_ptr<TMultiReadExclusiveWriteSynchronizer> accessLock_;
  std::unique_ptr<TIdCookieList> byDomain_;
  uint64_t nextCreationIndex_ = 1;
};

}  // namespace quill
