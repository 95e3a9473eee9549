#pragma once

// The cookie manager: remembers the cookies that servers set and builds the "Cookie" value of
// later requests.
//
// The HTTP client hands it every "Set-Cookie" value (AddServerCookie) and every "Set-Cookie2"
// value (AddServerCookie2) with the host of the current URL, and asks it for the "Cookie" value of
// each request's URL (CookieHeaderFor). A cookie is stored only when its domain fits the host that
// sent it (see IsCookieDomainAcceptable) and OnNewCookie does not refuse it; a cookie without a
// "domain" attribute is host-only (any host may keep one, also a host that is a public suffix,
// and it goes back to that host alone); a cookie of the same
// domain and name replaces the stored one's contents. A value that does not parse is dropped: a
// server's bad cookie never fails the exchange that carried it. So is a cookie whose name or value
// holds a control character other than a tab (RFC 6265bis section 5.6): sent back, a CR, LF or
// NUL would make every later request in its scope fail.
//
// Limits (RFC 6265 section 6.1, as browsers keep them): a cookie whose name and value together
// exceed kMaxCookieSize bytes is dropped; a domain keeps at most kMaxCookiesPerDomain cookies and
// the manager kMaxCookies, the oldest (an expired one first) giving way to a new one; and a
// "Cookie" value stays within kMaxCookieHeaderSize bytes, the cookies that would pass it left out.
// So a site cannot make every later request carry an unbounded header.
//
// Thread-safety: every operation may be called from several threads at once; the store is
// guarded by the collection's multi-reader, single-writer lock. The events run on the calling
// thread, outside the lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Core/IdBaseComponent.h"
#include "Protocols/IdCookie.h"
#include "Protocols/IdURI.h"
#include "System/IdExport.h"

namespace quill {

using TOnManagerEvent = std::function<void(TObject* ASender, TIdCookies* ACookieCollection)>;
using TOnNewCookieEvent =
    std::function<void(TObject* ASender, TIdCookieRFC2109* ACookie, bool& VAccept)>;

class QUILL_EXPORT TIdCookieManager : public TIdBaseComponent {
 public:
  TIdCookieManager() { Initialize(); }
  explicit TIdCookieManager(TComponent* AOwner) : TIdBaseComponent(AOwner) { Initialize(); }
  // Removes the expired cookies, fires OnDestroy, then frees the cookies.
  ~TIdCookieManager() override;

  std::string ClassName() const override { return "TIdCookieManager"; }

  // The most bytes of name and value one cookie may have (RFC 6265 section 6.1); a longer one is
  // refused.
  static constexpr int32_t kMaxCookieSize = 4096;
  // The most cookies kept for one domain; a new one makes the oldest give way.
  static constexpr int32_t kMaxCookiesPerDomain = 50;
  // The most cookies kept in all.
  static constexpr int32_t kMaxCookies = 3000;
  // The most bytes of one request's Cookie value; the cookies that do not fit are left out.
  static constexpr int32_t kMaxCookieHeaderSize = 8192;

  // A "Set-Cookie" value from `host`, parsed as a TIdCookieRFC2109. `secureChannel` false: the
  // answer did not come over a secured connection, and a cookie flagged Secure is refused
  // (RFC 6265bis section 5.7): a plain-text peer must not plant a cookie that goes out over
  // https only. A program that loads cookies of its own (a cookie file) leaves it true.
  void AddServerCookie(std::string_view text, std::string_view host, bool secureChannel = true);
  // A "Set-Cookie2" value from `host`, parsed as a TIdCookieRFC2965; `secureChannel` as above.
  void AddServerCookie2(std::string_view text, std::string_view host, bool secureChannel = true);

  // The "Cookie" value for `uri` ("name=value; name=value"), empty when no cookie applies. Expired
  // cookies are removed first. The value stays within kMaxCookieHeaderSize. A cookie goes out when its domain domain-matches the URI's host
  // (a host-only cookie: equals it),
  // its Path is a prefix of the URI's Path (the directory part, case-sensitive), its value is not
  // empty, and it is not Secure unless `secure`. Domains come out in reverse order of their first
  // cookie, a domain's cookies in the order they were first stored.
  std::string CookieHeaderFor(const TIdURI& uri, bool secure);

  // Destroys every stored cookie whose Expires date lies before the local clock (an Expires that
  // is no date never expires).
  void RemoveExpired();

  // Fire OnCreate / OnDestroy with this manager and Cookies.
  virtual void NotifyCreate();
  virtual void NotifyDestroy();  // fires OnDestroy, as NotifyCreate fires OnCreate
  // OnNewCookie's answer (true when the event is not set).
  virtual bool AskNewCookie(TIdCookieRFC2109* cookie);

  // The cookies; owned.
  TIdCookies& Cookies() { return *cookies_; }

  // Fired at the end of construction, so only a handler that a derived class sets up before can
  // see it; kept for symmetry with OnDestroy.
  TOnManagerEvent OnCreate;
  // Fired when the manager is destroyed, while its cookies still exist (after the expired ones
  // went).
  TOnManagerEvent OnDestroy;
  // Asked before a valid cookie is stored; set VAccept to false to refuse it.
  TOnNewCookieEvent OnNewCookie;

 protected:
  // Parses `text` into `cookie` (a new cookie inside Cookies), gives it `host` as domain when it
  // names none, and stores it when it is valid for `host` and accepted; otherwise destroys it.
  // A Secure cookie is refused unless `secureChannel`.
  void AcceptCookie(TIdCookieRFC2109* cookie, std::string_view text, std::string_view host,
                    bool secureChannel = true);

 private:
  void Initialize();

  std::unique_ptr<TIdCookies> cookies_;
};

}  // namespace quill
