#include "Protocols/IdCookie.h"

#include <libpsl.h>

#include <cmath>
#include <unordered_map>

#include "Protocols/IdGlobalProtocols.h"
#include "System/IdException.h"
#include "System/IdSys.h"

namespace quill {

namespace {

constexpr double kSecondsPerDay = 86400.0;

// The Public Suffix List of the system (Debian's publicsuffix data, or the copy built into
// libpsl when that is newer). Loaded on first use and never freed: a worker thread may still ask
// while the process ends, and the list is read-only once loaded.
const psl_ctx_t* PublicSuffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

// Lower-cased, one leading "." removed: the form domains are compared in.
std::string CanonicalDomain(std::string_view domain) {
  std::string text = LowerCase(domain);
  if (!text.empty() && text.front() == '.') text.erase(0, 1);
  return text;
}

bool IsDecimalDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether a host (or domain) text names an IP address rather than a domain: an IPv6 literal
// (any ":" rules out a host name), or a text whose last label is a number, decimal or "0x"
// hexadecimal, which resolvers read as an IPv4 address ("10.0.0.1", "127.1", "0x7f.1").
bool IsAddressText(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return true;
  const size_t dot = text.rfind('.');
  std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
  if (last.empty() && dot != std::string_view::npos && dot > 0) {
    // A trailing dot ("10.0.0.1.") leaves the label before it as the last one.
    const std::string_view head = text.substr(0, dot);
    const size_t previous = head.rfind('.');
    last = previous == std::string_view::npos ? head : head.substr(previous + 1);
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!IsHexDigit(c)) return false;
    }
    return true;
  }
  return IsDecimalDigits(last);
}

// Whether the list makes `domain` (canonical) a public suffix by its default rule alone, as a
// top-level name it does not know ("localhost", "b").
bool IsUnlistedTopLevel(const std::string& domain) {
  const psl_ctx_t* list = PublicSuffixList();
  if (list == nullptr) return domain.find('.') == std::string::npos;
  return psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY) != 0 &&
         psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) == 0;
}

TIdCookieList* FindDomainList(TIdCookieList& byDomain, const std::string& domain) {
  const int32_t index = byDomain.IndexOf(domain);
  return index < 0 ? nullptr : byDomain.ListAt(index);
}

// Removes the entry that carries `cookie` from `list`; true when there was one.
bool RemoveEntryOf(TIdCookieList& list, const TIdNetscapeCookie* cookie) {
  const int32_t index = list.IndexOfObject(cookie);
  if (index < 0) return false;
  list.Delete(index);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scope helpers

bool CookieDomainMatches(std::string_view host, std::string_view domain) {
  const std::string canonical = CanonicalDomain(domain);
  if (canonical.empty()) return false;
  const std::string lowerHost = LowerCase(host);
  if (lowerHost == canonical) return true;
  if (IsAddressText(lowerHost) || IsAddressText(canonical)) return false;
  return lowerHost.size() > canonical.size() && lowerHost.ends_with(canonical) &&
         lowerHost[lowerHost.size() - canonical.size() - 1] == '.';
}

bool IsPublicSuffix(std::string_view domain) {
  const std::string canonical = CanonicalDomain(domain);
  if (canonical.empty()) return false;
  const psl_ctx_t* list = PublicSuffixList();
  if (list == nullptr) return false;
  return psl_is_public_suffix2(list, canonical.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

bool IsCookieDomainAcceptable(std::string_view domain, std::string_view host) {
  const std::string canonical = CanonicalDomain(domain);
  if (canonical.empty() || !CookieDomainMatches(host, domain)) return false;
  if (IsAddressText(canonical)) return true;  // matched the host exactly
  if (IsPublicSuffix(canonical)) return false;
  return !IsUnlistedTopLevel(canonical) || canonical == LowerCase(host);
}

bool IsCookieDate(std::string_view text) {
  std::string rest(text);
  return !rest.empty() && ParseDateText(rest) != 0;
}

// ---------------------------------------------------------------------------------------------
// TIdCookieList

TIdCookieRFC2109* TIdCookieList::CookieAt(int32_t index) const {
  return dynamic_cast<TIdCookieRFC2109*>(Objects(index));
}

TIdCookieList* TIdCookieList::ListAt(int32_t index) const {
  return dynamic_cast<TIdCookieList*>(Objects(index));
}

// ---------------------------------------------------------------------------------------------
// TIdNetscapeCookie

TIdNetscapeCookie::TIdNetscapeCookie(TCollection* collection) : TCollectionItem(collection) {}

TIdNetscapeCookie::~TIdNetscapeCookie() {
  auto* cookies = dynamic_cast<TIdCookies*>(Collection());
  if (cookies == nullptr) return;
  TWriteLockGuard guard(cookies->AccessLock());
  TIdCookieList& byDomain = cookies->ByDomain();
  // Only the entry that carries this very cookie goes: a cookie that was never stored must not
  // take the stored one of the same domain and name with it.
  TIdCookieList* list = FindDomainList(byDomain, domain_);
  if (list == nullptr || !RemoveEntryOf(*list, this)) {
    for (int32_t i = 0; i < byDomain.Count(); ++i) {
      TIdCookieList* other = byDomain.ListAt(i);
      if (other != nullptr && RemoveEntryOf(*other, this)) break;
    }
  }
  // Leaving the collection inside the lock keeps its item list consistent for other threads.
  SetCollection(nullptr);
}

void TIdNetscapeCookie::Assign(const TPersistent& source) {
  const auto* cookie = dynamic_cast<const TIdCookieRFC2109*>(&source);
  if (cookie == nullptr || cookie == this) return;
  CopyCookieFields(*cookie);
  flavor_ = cookie->Flavor();
}

void TIdNetscapeCookie::CopyCookieFields(const TIdNetscapeCookie& source) {
  sourceText_ = source.sourceText_;
  domain_ = source.domain_;
  expires_ = source.expires_;
  cookieName_ = source.cookieName_;
  path_ = source.path_;
  secure_ = source.secure_;
  cookieValue_ = source.cookieValue_;
  hostOnly_ = source.hostOnly_;
}

bool TIdNetscapeCookie::ExpiredAt(TDateTime now) const {
  return IsCookieDate(expires_) && now > GmtTextToLocalTime(expires_);
}

void TIdNetscapeCookie::SetCookieText(std::string_view text) {
  if (text == sourceText_) return;
  sourceText_ = std::string(text);

  TStringList lines;
  if (text.find(';') == std::string_view::npos) {
    lines.SetText(text);
  } else {
    std::string_view rest = text;
    size_t semicolon = 0;
    while ((semicolon = rest.find(';')) != std::string_view::npos) {
      lines.Add(Trim(rest.substr(0, semicolon)));
      rest.remove_prefix(semicolon + 1);
    }
    std::string last = Trim(rest);
    if (!last.empty()) lines.Add(last);
  }

  cookieName_.clear();
  cookieValue_.clear();
  if (lines.Count() > 0) {
    const std::string first = lines.Strings(0);
    const size_t equals = first.find('=');
    if (equals != std::string::npos) {
      cookieName_ = first.substr(0, equals);
      cookieValue_ = first.substr(equals + 1);
    }
    lines.Delete(0);
  }

  // Attribute names are upper-cased, and of an attribute given twice every line takes the value
  // of the first one.
  std::unordered_map<std::string, std::string> firstValues;
  for (int32_t i = 0; i < lines.Count(); ++i) {
    const std::string line = lines.Strings(i);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      firstValues.try_emplace(UpperCase(std::string_view(line).substr(0, equals)),
                              line.substr(equals + 1));
    }
  }
  for (int32_t i = 0; i < lines.Count(); ++i) {
    const std::string line = lines.Strings(i);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      const std::string name = UpperCase(std::string_view(line).substr(0, equals));
      lines.SetStrings(i, name + "=" + firstValues[name]);
    } else {
      lines.SetStrings(i, UpperCase(line));
    }
  }

  LoadAttributes(lines);
}

void TIdNetscapeCookie::AddAttribute(std::string& text, std::string_view name,
                                     std::string_view value) {
  if (value.empty()) return;
  if (!text.empty()) text += "; ";
  text += name;
  text += '=';
  text += value;
}

void TIdNetscapeCookie::AddFlag(std::string& text, std::string_view flag) {
  if (!text.empty()) text += "; ";
  text += flag;
}

std::string TIdNetscapeCookie::CookieText() const {
  std::string text;
  AddAttribute(text, cookieName_, cookieValue_);
  AddAttribute(text, "path", path_);
  if (flavor_ == cfNetscape) AddAttribute(text, "expires", expires_);
  AddAttribute(text, "domain", domain_);
  if (secure_) AddFlag(text, "secure");
  return text;
}

void TIdNetscapeCookie::ApplyExpiry(std::string_view text) { expires_ = std::string(text); }

std::string TIdNetscapeCookie::ServerCookie() const { return CookieText(); }

std::string TIdNetscapeCookie::ClientCookie() const { return cookieName_ + "=" + cookieValue_; }

void TIdNetscapeCookie::LoadAttributes(const TStrings& attributes) {
  const std::string value = attributes.Values("PATH");
  if (value.empty()) {
    path_.assign(1, '/');  // assign(), since GCC 12 reports a false -Wrestrict for = "/"
  } else {
    std::string_view path = value;
    if (path.front() == '"') path.remove_prefix(1);
    if (!path.empty() && path.back() == '"') path.remove_suffix(1);
    path_ = std::string(path);
  }
  std::string expires = attributes.Values("EXPIRES");
  // A date the client cannot read is ignored (RFC 6265 section 5.2.1): it must not count as a
  // date long past and delete the cookie at the next clean-up.
  if (!IsCookieDate(expires)) expires.clear();
  ApplyExpiry(expires);
  domain_ = attributes.Values("DOMAIN");
  secure_ = attributes.IndexOf("SECURE") >= 0;
}

bool TIdNetscapeCookie::IsValidFor(std::string_view host) const {
  return IsCookieDomainAcceptable(domain_, host);
}

// ---------------------------------------------------------------------------------------------
// TIdCookieRFC2109

TIdCookieRFC2109::TIdCookieRFC2109(TCollection* collection) : TIdNetscapeCookie(collection) {
  SetFlavor(cfRFC2109);
}

void TIdCookieRFC2109::CopyCookieFields(const TIdNetscapeCookie& source) {
  TIdNetscapeCookie::CopyCookieFields(source);
  if (const auto* cookie = dynamic_cast<const TIdCookieRFC2109*>(&source)) {
    maxAge_ = cookie->maxAge_;
    version_ = cookie->version_;
    comment_ = cookie->comment_;
  }
}

std::string TIdCookieRFC2109::CookieText() const {
  std::string text = TIdNetscapeCookie::CookieText();
  if (maxAge_ >= 0 && Expires().empty()) AddAttribute(text, "max-age", IntToStr(maxAge_));
  AddAttribute(text, "comment", comment_);
  AddAttribute(text, "version", version_);
  return text;
}

void TIdCookieRFC2109::ApplyExpiry(std::string_view text) {
  if (!text.empty()) {
    const double seconds = std::trunc((GmtTextToLocalTime(text) - Now()) * kSecondsPerDay);
    // A date the arithmetic cannot hold leaves MaxAge as it was.
    if (std::isfinite(seconds) && seconds > -9.0e18 && seconds < 9.0e18) {
      maxAge_ = static_cast<int64_t>(seconds);
    }
  }
  TIdNetscapeCookie::ApplyExpiry(text);
}

std::string TIdCookieRFC2109::ClientCookie() const { return TIdNetscapeCookie::ClientCookie(); }

void TIdCookieRFC2109::LoadAttributes(const TStrings& attributes) {
  TIdNetscapeCookie::LoadAttributes(attributes);
  const std::string maxAge = attributes.Values("MAX-AGE");
  int32_t given = 0;
  const bool hasMaxAge = TryTextToInt(maxAge, given);
  // A Max-Age of zero or less tells the client to drop the cookie at once (RFC 6265 section
  // 5.2.2). A negative number must not read as -1, "no Max-Age": the cookie would never expire.
  const bool deletes = hasMaxAge && given <= 0;
  maxAge_ = hasMaxAge ? (deletes ? 0 : given) : -1;
  version_ = attributes.Values("VERSION");
  comment_ = attributes.Values("COMMENT");
  if (Expires().empty()) SetFlavor(cfNetscape);
  // Max-Age takes precedence over "expires" (RFC 6265 section 5.3): a server that sends both for
  // clients of either kind means the Max-Age, and a Max-Age of 0 beside a date ahead deletes.
  if (hasMaxAge) {
    const TDateTime nowUtc = Now() - UtcOffset();
    // A deleting cookie is dated a second back, so that it counts as expired at once whatever
    // the milliseconds of the clock (the date text has whole seconds).
    const double seconds = deletes ? -1.0 : static_cast<double>(given);
    const int64_t kept = maxAge_;
    ApplyExpiry(HttpDateText(nowUtc + seconds / kSecondsPerDay));
    maxAge_ = kept;
  }
}

// ---------------------------------------------------------------------------------------------
// TIdCookieRFC2965

TIdCookieRFC2965::TIdCookieRFC2965(TCollection* collection) : TIdCookieRFC2109(collection) {
  SetFlavor(cfRFC2965);
}

void TIdCookieRFC2965::CopyCookieFields(const TIdNetscapeCookie& source) {
  TIdCookieRFC2109::CopyCookieFields(source);
  if (const auto* cookie = dynamic_cast<const TIdCookieRFC2965*>(&source)) {
    commentURL_ = cookie->commentURL_;
    discard_ = cookie->discard_;
    ports_ = cookie->ports_;
  }
}

std::string TIdCookieRFC2965::CookieText() const { return TIdCookieRFC2109::CookieText(); }

void TIdCookieRFC2965::LoadAttributes(const TStrings& attributes) {
  TIdCookieRFC2109::LoadAttributes(attributes);
  commentURL_ = attributes.Values("CommentURL");
  discard_ = attributes.IndexOf("DISCARD") >= 0;

  const std::string port = attributes.Values("Port");
  if (port.empty()) {
    SetPortAt(0, 80);
  } else if (port.size() >= 2 && port.front() == '"' && port.back() == '"') {
    TStringList items;
    items.SetCommaText(std::string_view(port).substr(1, port.size() - 2));
    if (items.Count() == 0) {
      SetPortAt(0, 80);
    } else {
      for (int32_t i = 0; i < items.Count(); ++i) SetPortAt(i, TextToInt(items.Strings(i)));
    }
  }
}

void TIdCookieRFC2965::SetPortAt(int32_t index, int32_t value) {
  const auto size = static_cast<int32_t>(ports_.size());
  EIdException::RaiseIf(index < 0 || index > size, "Index out of range.");
  if (index == size) ports_.push_back(value);
  ports_[static_cast<size_t>(index)] = value;
}

// ---------------------------------------------------------------------------------------------
// TIdCookies

TIdCookies::TIdCookies(TPersistent* owner)
    : TOwnedCollection(owner, ItemClass<TIdCookieRFC2109>()),
      accessLock_(std::make_unique<TMultiReadExclusiveWriteSynchronizer>()),
      byDomain_(std::make_unique<TIdCookieList>(true)) {}

TIdCookies::~TIdCookies() {
  // The cookies leave the index as they go, so they must go while the index and the lock exist.
  Clear();
}

TIdCookieRFC2109* TIdCookies::AddRFC2109Cookie() {
  TWriteLockGuard guard(*accessLock_);
  return new TIdCookieRFC2109(this);  // the new item joins the collection, which owns it
}

TIdCookieRFC2965* TIdCookies::AddRFC2965Cookie() {
  TWriteLockGuard guard(*accessLock_);
  return new TIdCookieRFC2965(this);  // the new item joins the collection, which owns it
}

void TIdCookies::StoreCookie(TIdCookieRFC2109* cookie, int32_t maxPerDomain, int32_t maxTotal) {
  TWriteLockGuard guard(*accessLock_);
  TIdCookieList* list = FindDomainList(*byDomain_, cookie->Domain());
  if (list == nullptr) {
    auto fresh = std::make_unique<TIdCookieList>();
    list = fresh.get();
    byDomain_->AddObject(cookie->Domain(), fresh.get());
    fresh.release();  // the domain index owns its lists
  }
  const int32_t index = list->IndexOf(cookie->CookieName());
  if (index < 0) {
    cookie->SetCreationIndex(nextCreationIndex_++);
    list->AddObject(cookie->CookieName(), cookie);
    if (maxPerDomain > 0) {
      for (int32_t excess = list->Count() - maxPerDomain; excess > 0; --excess) {
        EvictOne({list}, cookie);
      }
    }
    if (maxTotal > 0) {
      std::vector<TIdCookieList*> lists;
      int32_t total = 0;
      for (int32_t d = 0; d < byDomain_->Count(); ++d) {
        if (TIdCookieList* other = byDomain_->ListAt(d); other != nullptr) {
          lists.push_back(other);
          total += other->Count();
        }
      }
      for (; total > maxTotal; --total) EvictOne(lists, cookie);
    }
    return;
  }
  TIdCookieRFC2109* stored = list->CookieAt(index);
  if (stored == cookie) return;
  if (stored != nullptr) stored->Assign(*cookie);
  DiscardCookie(cookie);
}

void TIdCookies::EvictOne(const std::vector<TIdCookieList*>& lists,
                          const TIdNetscapeCookie* keep) {
  const TDateTime now = Now();
  TIdCookieRFC2109* victim = nullptr;
  TIdCookieList* victimList = nullptr;
  bool victimExpired = false;
  for (TIdCookieList* list : lists) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      TIdCookieRFC2109* candidate = list->CookieAt(i);
      if (candidate == nullptr || candidate == keep) continue;
      const bool expired = candidate->ExpiredAt(now);
      if (victim == nullptr || (expired && !victimExpired) ||
          (expired == victimExpired && candidate->CreationIndex() < victim->CreationIndex())) {
        victim = candidate;
        victimList = list;
        victimExpired = expired;
      }
    }
  }
  if (victim == nullptr) return;
  const int32_t count = victimList->Count();
  const int32_t index = victimList->IndexOfObject(victim);
  delete victim;  // leaves the index and the collection (the lock is re-entrant)
  if (victimList->Count() == count && index >= 0) victimList->Delete(index);
}

void TIdCookies::DiscardCookie(TIdNetscapeCookie* cookie) {
  if (cookie == nullptr) return;
  {
    TWriteLockGuard guard(*accessLock_);
    cookie->SetCollection(nullptr);
  }
  delete cookie;  // detached: it is ours alone now
}

TIdCookieList& TIdCookies::LockByDomain(TIdCookieLockKind kind) {
  if (kind == lkRead) {
    accessLock_->BeginRead();
  } else {
    accessLock_->BeginWrite();
  }
  return *byDomain_;
}

void TIdCookies::UnlockByDomain(TIdCookieLockKind kind) {
  if (kind == lkRead) {
    accessLock_->EndRead();
  } else {
    accessLock_->EndWrite();
  }
}

}  // namespace quill
