#pragma once

// TIdHTTPSession: the value API beside TIdHTTP, for the calls most programs make. One call is one
// request; it returns a TIdHTTPReply (status, reason, headers, body) by value:
//
//   quill::TIdHTTPSession session;
//   const quill::TIdHTTPReply reply = session.Get("https://example.org/");
//   if (reply.Status == 200) std::puts(reply.Body.c_str());
//
// The session is a TIdHTTP underneath (Client()), with the settings most programs want and no
// protocol code of its own. What it keeps between calls: the connection (reused while the server
// allows), the cookies, the credentials of each origin, the TLS settings, the proxy, the time-outs
// and the default headers.
//
// Failures. An HTTP status is never an exception: a 404 or a 500 is a reply like a 200, with its
// status and its body (the body of a status that is not a success keeps its first
// TIdCustomHTTP::kMaxReplyBodySize bytes). A failure of the transport is one: the call raises
// the EIdException family (EIdConnectionRefused, EIdHostNotFound, EIdConnectTimeout,
// EIdReadTimeout, EIdTlsVerifyError, EIdConnClosedGracefully for a body cut off,
// EIdHTTPMalformedResponse, EIdTooManyRedirects, EIdOperationCancelled, EIdOperationTimeout), so a
// reply in hand is always a whole answer of the server. Exceptions, rather than an error inside
// the reply, because that is how the rest of the library reports failures: one rule for the
// whole library, and a program that forgets to check cannot mistake an empty body of a refused
// connection for a resource. A caller's wrong call (a body stream it does not own any more) is
// not a transport failure and raises what the stream raises.
//
// Defaults: redirects are followed (up to kDefaultMaxRedirects) by the rules of RFC 9110 section
// 15.4: a 303 turns any method but HEAD into a GET without body, a 302 turns a POST into one (as
// browsers and libcurl do), and every other method, a 301, a 307 and a 308 keep method and body;
// https is verified against the system's certificate authorities and the host name; gzip,
// deflate, br and zstd bodies are accepted and decoded (Accept-Encoding); a challenge for
// credentials (Basic or Digest) is answered inside the call with the credentials of its origin.
//
// Bodies: Get into a string (Body), into a stream or a file the caller names, or through a
// receiver callback, with a progress callback that can cancel. Only the body of a success (2xx)
// goes into a stream, a file or a receiver; any other status's body is left in Body. Post and
// Put send a string or a stream the caller owns (read from its position to its end, never held
// in memory whole), or a multipart form (Protocols/IdMultipartFormData.h).
//
// Threads: like TIdHTTP, a session is used by one thread at a time; its callbacks run on that
// thread, inside the call. Cancel() is the exception: any thread may call it at any time. Eight
// threads make eight sessions (SetCookieManager lets them share one jar).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "System/IdException.h"  // what the calls raise, for the callers that catch it
#include "System/IdExport.h"
#include "System/IdStreams.h"

namespace quill {

class TIdCompressorZLib;
class TIdCookieManager;
class TIdHTTP;
class TIdMultipartFormData;
class TIdTlsIOHandler;

// One header line: of a reply, as the server sent it, or of one call's request (the calls'
// AHeaders, written {{"X-Request-Id", "42"}, ...}).
struct QUILL_EXPORT TIdHTTPHeader {
  std::string Name;   // as the server wrote it, or as the request is to write it
  std::string Value;  // without the blanks around it
  // Both parts equal, the name's letter case included.
  bool operator==(const TIdHTTPHeader&) const = default;
};

// The answer to one call of a TIdHTTPSession.
struct QUILL_EXPORT TIdHTTPReply {
  int32_t Status = 0;                  // 200, 404, ...
  std::string Reason;                  // the reason phrase of the status line (OK, Not Found)
  std::vector<TIdHTTPHeader> Headers;  // in the order they came
  std::string Body;                    // empty when the body went into a stream, a file or a receiver
  std::string Url;                     // where the answer came from, after redirects
  int64_t BodyLength = 0;              // bytes of the (decoded) body, wherever it went

  // The value of the first header `AName` (letter case ignored); "" when there is none.
  std::string Header(std::string_view AName) const;
  // Status 200 to 299.
  bool Succeeded() const { return Status >= 200 && Status < 300; }
};

// Told of the progress of a body: the bytes moved so far and the total when it is known (-1 when
// not). Returning false cancels the call (EIdOperationCancelled).
using TIdHTTPProgress = std::function<bool(int64_t ACount, int64_t ATotal)>;
// Takes the body of a success as it arrives, block by block.
using TIdHTTPReceiver = std::function<void(std::string_view ABlock)>;

class QUILL_EXPORT TIdHTTPSession {
 public:
  // The redirects a call follows before it raises EIdTooManyRedirects (SetMaxRedirects).
  static constexpr int32_t kDefaultMaxRedirects = 15;
  // The User-Agent a session sends unless SetHeader names another.
  static constexpr std::string_view kUserAgent = "Quill/1.0";

  TIdHTTPSession();
  ~TIdHTTPSession();
  TIdHTTPSession(const TIdHTTPSession&) = delete;
  TIdHTTPSession& operator=(const TIdHTTPSession&) = delete;

  // ---------------------------------------------------------------------------------------------
  // Calls. Each raises only for a failure of the transport (see the top of this file).
  //
  // Headers for one call: the calls that take `AHeaders` send those lines with that call only,
  // its redirects and authentication rounds included, by the rule of SetHeader (a name the
  // request writes itself, "User-Agent", "Accept" and the others, replaces the session's value;
  // an empty value leaves the line out). Afterwards, and also when the call raises, the session's
  // own headers are as they were before it:
  //
  //   session.Get(url, {{"X-Request-Id", "42"}, {"Accept", "application/json"}});

  // The body into the reply's Body.
  TIdHTTPReply Get(const std::string& AUrl, std::initializer_list<TIdHTTPHeader> AHeaders = {});
  // The body of a success goes into `AInto` at its position (borrowed for the call).
  TIdHTTPReply Get(const std::string& AUrl, TStream& AInto, const TIdHTTPProgress& AProgress = {});
  TIdHTTPReply Get(const std::string& AUrl, const TIdHTTPReceiver& AReceiver,
                   const TIdHTTPProgress& AProgress = {});
  // The body of a success into the file `AFileName`, created or emptied only once the success
  // has come (an error status leaves an existing file as it was).
  TIdHTTPReply Download(const std::string& AUrl, const std::string& AFileName,
                        const TIdHTTPProgress& AProgress = {});
  // The head alone: the reply's Body stays empty whatever the headers announce.
  TIdHTTPReply Head(const std::string& AUrl, std::initializer_list<TIdHTTPHeader> AHeaders = {});
  // `ABody` as the whole body, of type `AContentType`.
  TIdHTTPReply Post(const std::string& AUrl, std::string_view ABody, std::string_view AContentType,
                    std::initializer_list<TIdHTTPHeader> AHeaders = {});
  // `ABody` from its position to its end, borrowed for the call; AProgress counts what went out.
  TIdHTTPReply Post(const std::string& AUrl, TStream& ABody, std::string_view AContentType,
                    const TIdHTTPProgress& AProgress = {});
  // A multipart/form-data body (RFC 7578), its files streamed from disk.
  TIdHTTPReply Post(const std::string& AUrl, TIdMultipartFormData& AForm);
  // `ABody` as the whole body, of type `AContentType`.
  TIdHTTPReply Put(const std::string& AUrl, std::string_view ABody, std::string_view AContentType,
                   std::initializer_list<TIdHTTPHeader> AHeaders = {});
  // `ABody` from its position to its end, borrowed for the call; AProgress counts what went out.
  TIdHTTPReply Put(const std::string& AUrl, TStream& ABody, std::string_view AContentType,
                   const TIdHTTPProgress& AProgress = {});
  // DELETE, without a body.
  TIdHTTPReply Delete(const std::string& AUrl, std::initializer_list<TIdHTTPHeader> AHeaders = {});
  // Any method: an optional body (borrowed) with its type, and an optional target for the body
  // of a success (borrowed; null keeps it in Body), and headers for this call. The calls above
  // are this one.
  TIdHTTPReply Send(const std::string& AMethod, const std::string& AUrl, TStream* ABody,
                    std::string_view AContentType, TStream* AInto,
                    const TIdHTTPProgress& AProgress = {},
                    std::initializer_list<TIdHTTPHeader> AHeaders = {});

  // Ends the call in progress from any thread (EIdOperationCancelled on the thread that runs it);
  // the session stays usable.
  void Cancel() noexcept;

  // ---------------------------------------------------------------------------------------------
  // Settings, kept for every later call.

  // A header line sent with every request, replacing the library's own of that name ("Accept",
  // "User-Agent" and the others the request writes itself); an empty value removes it again.
  // The AHeaders of a call set lines for that call alone, by the same rule.
  void SetHeader(std::string_view AName, std::string_view AValue);
  // Credentials for the origin (scheme, host and port) of `AUrl`: sent as Basic with every
  // request to it, and used to answer a Basic or Digest challenge from it; never sent to another
  // origin, a redirect's target included. Empty `AUser` forgets them.
  void SetCredentials(const std::string& AUrl, std::string AUser, std::string APassword);
  // TLS: more authorities to trust (a PEM file, a hashed folder), a client certificate and its
  // key (PEM files), and whether the server is verified at all (on by default: turning it off
  // makes https open to anyone on the way).
  void SetCAFile(const std::string& AFileName);
  // A folder of authorities under their OpenSSL hash names, trusted beside the system's.
  void SetCAPath(const std::string& APath);
  // The certificate and key (PEM files) the session proves itself with when a server asks.
  void SetClientCertificate(const std::string& ACertFile, const std::string& AKeyFile);
  // False accepts any server certificate; for tests against servers of one's own only.
  void SetVerifyPeer(bool AValue);
  // A forward proxy "http://[user:password@]host:port" for every request; empty for none. Raises
  // EIdException with the reason for a proxy URL that cannot be used.
  void SetProxy(const std::string& AProxyUrl);
  // Off by default: the proxy of http_proxy, https_proxy and no_proxy (TIdHTTP's
  // ProxyFromEnvironment).
  void SetProxyFromEnvironment(bool AValue);
  // Milliseconds; 0 or below: no limit. The connect covers the TLS handshake; the read time-out
  // bounds each wait for bytes; the deadline bounds the whole call (connects, redirects,
  // authentication rounds and body together).
  void SetConnectTimeout(int32_t AMilliseconds);
  // Each wait for bytes of the answer, EIdReadTimeout past it.
  void SetReadTimeout(int32_t AMilliseconds);
  // The whole call, EIdOperationTimeout past it.
  void SetDeadline(int32_t AMilliseconds);
  // On by default; off, a redirect is the reply (its status and Location header).
  void SetFollowRedirects(bool AValue);
  // The redirects one call follows; the next one raises EIdTooManyRedirects.
  void SetMaxRedirects(int32_t AValue);
  // The cookie jar: the session's own unless one is set (borrowed: it must outlive the session's
  // use of it; it may be shared between sessions on several threads).
  TIdCookieManager& Cookies();
  // A jar of the caller's instead of the session's own (borrowed, see Cookies).
  void SetCookieManager(TIdCookieManager* AValue);

  // The client underneath, for what the session does not offer; the session's settings are
  // applied to it at every call.
  TIdHTTP& Client() { return *http_; }

 private:
  // Prepares credentials, the call's headers, the body and its type; runs the request; puts the
  // session's headers back; builds the reply.
  TIdHTTPReply Run(const std::string& AMethod, const std::string& AUrl, TStream* ABody,
                   std::string_view AContentType, TStream* AInto, const TIdHTTPProgress& AProgress,
                   std::initializer_list<TIdHTTPHeader> AHeaders = {});
  void ApplyCredentials(const std::string& AUrl);

  // Owners first: the client refers to the handler and the compressor, and is destroyed first.
  std::unique_ptr<TIdTlsIOHandler> tls_;
  std::unique_ptr<TIdCompressorZLib> compressor_;
  std::unique_ptr<TIdCookieManager> cookies_;
  std::unique_ptr<TIdHTTP> http_;
  // "scheme://host:port" -> user and password.
  std::map<std::string, std::pair<std::string, std::string>> credentials_;
  bool credentialsSet_ = false;  // the client holds credentials of one origin
};

}  // namespace quill
