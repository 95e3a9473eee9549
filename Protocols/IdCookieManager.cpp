#include "Protocols/IdCookieManager.h"

#include "Protocols/IdGlobalProtocols.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// A control character other than the tab (RFC 6265bis section 5.6: a cookie whose name or value
// holds one is ignored whole).
bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if ((code < 0x20 && code != '\t') || code == 0x7F) return true;
  }
  return false;
}

}  // namespace

void TIdCookieManager::Initialize() {
  cookies_ = std::make_unique<TIdCookies>(this);
  NotifyCreate();
}

TIdCookieManager::~TIdCookieManager() {
  RemoveExpired();
  NotifyDestroy();
  cookies_.reset();
}

void TIdCookieManager::NotifyCreate() {
  if (OnCreate) OnCreate(this, cookies_.get());
}

void TIdCookieManager::NotifyDestroy() {
  if (OnDestroy) OnDestroy(this, cookies_.get());
}

bool TIdCookieManager::AskNewCookie(TIdCookieRFC2109* cookie) {
  bool accept = true;
  if (OnNewCookie) OnNewCookie(this, cookie, accept);
  return accept;
}

void TIdCookieManager::AddServerCookie(std::string_view text, std::string_view host,
                                       bool secureChannel) {
  AcceptCookie(cookies_->AddRFC2109Cookie(), text, host, secureChannel);
}

void TIdCookieManager::AddServerCookie2(std::string_view text, std::string_view host,
                                        bool secureChannel) {
  AcceptCookie(cookies_->AddRFC2965Cookie(), text, host, secureChannel);
}

void TIdCookieManager::AcceptCookie(TIdCookieRFC2109* cookie, std::string_view text,
                                    std::string_view host, bool secureChannel) {
  // Until it is stored, the new cookie is ours to destroy on every way out.
  struct TDropUnlessStored {
    TIdCookies& cookies;
    TIdCookieRFC2109* cookie;
    ~TDropUnlessStored() {
      if (cookie != nullptr) cookies.DiscardCookie(cookie);
    }
  } guard{*cookies_, cookie};

  try {
    cookie->SetCookieText(text);
  } catch (const Exception&) {
    // A value that does not parse (a "Port" item that is no number) is the server's fault; the
    // cookie is dropped and the exchange goes on.
    return;
  }
  // A bare CR or a NUL inside a header line reaches the cookie as it came. Sent back in "Cookie"
  // it would make the request writer refuse every later request in the cookie's scope, so one
  // host could break the requests to all its sibling hosts under a shared domain.
  if (HasControlCharacter(cookie->CookieName()) || HasControlCharacter(cookie->CookieValue())) {
    return;
  }
  // Larger cookies than browsers keep (RFC 6265 section 6.1) only swell every later request.
  if (cookie->CookieName().size() + cookie->CookieValue().size() >
      static_cast<size_t>(kMaxCookieSize)) {
    return;
  }
  // A Secure cookie set over plain text could be planted by anyone on the path, and would then
  // go out over https alone.
  if (cookie->Secure() && !secureChannel) return;
  if (cookie->Domain().empty()) {
    // Without a "domain" attribute the cookie belongs to the sending host alone (RFC 6265 section
    // 5.3), so any host may keep one, a host that is itself a public suffix too: it reaches no
    // other site.
    if (host.empty()) return;
    cookie->SetDomain(std::string(host));
    cookie->SetHostOnly(true);
  } else if (!cookie->IsValidFor(host)) {
    return;
  }
  if (!AskNewCookie(cookie)) return;
  guard.cookie = nullptr;
  cookies_->StoreCookie(cookie, kMaxCookiesPerDomain, kMaxCookies);
}

void TIdCookieManager::RemoveExpired() {
  TWriteLockGuard guard(cookies_->AccessLock());
  TIdCookieList& byDomain = cookies_->ByDomain();
  const TDateTime now = Now();
  for (int32_t d = 0; d < byDomain.Count(); ++d) {
    TIdCookieList* list = byDomain.ListAt(d);
    if (list == nullptr) continue;
    for (int32_t i = list->Count() - 1; i >= 0; --i) {
      TIdCookieRFC2109* cookie = list->CookieAt(i);
      if (cookie == nullptr || !cookie->ExpiredAt(now)) continue;
      const int32_t count = list->Count();
      delete cookie;  // leaves the index and the collection (the lock is re-entrant)
      if (list->Count() == count) list->Delete(i);
    }
  }
}

std::string TIdCookieManager::CookieHeaderFor(const TIdURI& uri, bool secure) {
  {
    // An empty jar has nothing to remove and nothing to send: most clients never get a cookie,
    // and the clock, the write lock and the selection would be paid on every request.
    TReadLockGuard guard(cookies_->AccessLock());
    if (cookies_->ByDomain().Count() == 0) return {};
  }
  RemoveExpired();

  const std::string& host = uri.Host();
  const std::string& path = uri.Path();
  const TDateTime now = Now();
  TIdCookieList selection;
  TReadLockGuard guard(cookies_->AccessLock());
  TIdCookieList& byDomain = cookies_->ByDomain();
  for (int32_t d = 0; d < byDomain.Count(); ++d) {
    if (!CookieDomainMatches(host, byDomain.Strings(d))) continue;
    const bool sameHost = TextEquals(host, byDomain.Strings(d));
    TIdCookieList* list = byDomain.ListAt(d);
    if (list == nullptr) continue;
    for (int32_t i = list->Count() - 1; i >= 0; --i) {
      TIdCookieRFC2109* cookie = list->CookieAt(i);
      if (cookie == nullptr) continue;
      if (cookie->HostOnly() && !sameHost) continue;
      const std::string& cookiePath = cookie->Path();
      if (cookiePath.empty() || !path.starts_with(cookiePath)) continue;
      if (cookie->CookieValue().empty()) continue;
      if (cookie->Secure() && !secure) continue;
      // A cookie stored by another thread since RemoveExpired may have arrived expired.
      if (cookie->ExpiredAt(now)) continue;
      selection.AddObject(cookiePath, cookie);
    }
  }

  // The selection read backwards: a domain's cookies in the order they were first stored.
  // A cookie that would take the value past its bound is left out; a smaller one after it may
  // still fit.
  std::string result;
  for (int32_t i = selection.Count() - 1; i >= 0; --i) {
    const TIdCookieRFC2109* cookie = selection.CookieAt(i);
    const size_t added = (result.empty() ? 0 : 2) + cookie->CookieName().size() + 1 +
                         cookie->CookieValue().size();
    if (result.size() + added > static_cast<size_t>(kMaxCookieHeaderSize)) continue;
    if (!result.empty()) result += "; ";
    result += cookie->CookieName();
    result += '=';
    result += cookie->CookieValue();
  }
  return result;
}

}  // namespace quill
