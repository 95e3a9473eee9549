#pragma once

// TIdHTTP: the HTTP/1.0 and HTTP/1.1 client.
//
// One operation (RequestGet, RequestHead, or RunRequest with any method) runs a loop of passes.
// Each pass resolves the URL against the previous one (CurrentUrl), chooses the route (direct or
// through ProxyParams), reuses or opens the connection, writes the request head (and the body of a
// request that has one), reads the status line and header block, stores the cookies of the head,
// and then decides what the response means:
//   - follow a redirect (a 3xx other than 304, with HandleRedirects or OnRedirect), with another
//     pass; a chain that reaches RedirectMaximum fails with its last redirect. A 302 or 303 makes
//     the request a GET without its body and without the body's header lines; a success with a
//     "Location" ("201 Created") is a success;
//   - answer a "401" or "407" challenge with credentials (hoInProcessAuth), with another pass;
//     without hoInProcessAuth the challenge fails the operation and the next one sends the
//     credentials prepared for it;
//   - finish, reading the body into the caller's stream;
//   - fail with EIdHTTPProtocolException (message = status line, ReplyCode = status, ReplyBody =
//     the first kMaxReplyBodySize bytes of the body), unless the status is among the ignored
//     codes (whose body is dropped).
// Interim answers (1xx other than "101") are passed over.
// CurrentResponse describes the last response read, also after a failure.
//
// Framing is strict, because a response read wrongly also spoils every later response on the
// same connection: a head cut off before its empty line, a body of known length that ends early
// and a chunked body that ends early raise EIdConnClosedGracefully (the bytes that did arrive stay
// written); a head of more than HeaderLineLimit lines, a chunk-size line that is not hexadecimal,
// chunk data not followed by its line end, conflicting "Content-Length" values, a status line that
// is not "HTTP/d.d" and three digits and a header line with a NUL or a blank before its colon raise
// EIdHTTPMalformedResponse; a coding that cannot be undone raises EIdHTTPUnsupportedCoding. Whenever an operation ends with the connection in an unknown state
// (any failure other than an error status whose body was read whole) the connection is closed.
//
// Request text from outside (the URL, a redirect target, the method, header values and custom
// header lines) must not hold CR, LF or NUL: such a request is refused with an EIdException before
// anything is sent, so that outside text can never add request lines of its own.
//
// URLs: the URL of an operation and every redirect target are references resolved against the
// current URL as RFC 3986 section 5 has it ("?page=2" keeps the path and document, "." and ".."
// segments go, "//host:port/x" goes to that host, "://" inside a query names no host). Only http
// and https are spoken: any other scheme is refused with EIdUnknownProtocol before anything is
// sent. Blanks and C0 control bytes at either end of a URL are stripped before it is read, as
// browsers strip them. A host name outside ASCII is converted with IDNA (UTS #46) and used in its
// ASCII form everywhere (the lookup, "Host", a proxy's absolute URL, the TLS server name and the
// certificate check); a name IDNA refuses raises EIdURIException before anything is sent.
// Blanks, control bytes and 8-bit bytes in the path and query go out percent-encoded; the
// fragment never goes out.
//
// Routes: an "https" URL needs a secure-transport handler (TIdSSLIOHandlerSocketBase, such as
// TIdTlsIOHandler), which is then told to secure the connection to the origin, or the tunnel that a
// "CONNECT" opened through the proxy. A client given no handler makes and owns a TIdTlsIOHandler
// at its defaults (the system's CA store, the host checked) for its first "https" URL; one the
// caller assigned is used as it is (a handler that cannot secure raises EIdIOHandlerPropInvalid). A connection is bound to the route and, for a secured one or
// a tunnel, to the origin it was opened for: a request that needs another route or origin closes
// it and opens its own, so a secured connection is never used in plain text, a plain one is never
// secured in the middle, and a tunnel never carries another origin's requests. Cookies flagged
// Secure are sent only over a secured connection, and taken only from an answer that came over
// one.
//
// Credentials: server credentials (the request's Authenticator, BasicAuthentication, Username and
// Password, and the user information of a URL) belong to the origin (scheme, host, port) they
// were given for: the origin of the first pass after they were set, or of the URL that held them.
// They stay with it across operations: an operation at another origin sends none and answers no
// challenge with them (only OnAuthorization can answer there, with credentials it supplies, which
// then belong to that origin) until the caller sets credentials again, even to the same values.
// Within an operation, once a redirect has left the origin the operation started at, no
// credentials are sent and no challenge is answered for the rest of it, even when a later
// redirect comes back; the caller's own "Authorization" lines in CustomHeaders follow this rule
// alone. Proxy credentials ("Proxy-Authorization") go only to the proxy, never to an origin
// server. The user information of a URL is percent-decoded before it is used. A challenge
// answered with credentials goes to the URL that was challenged, with that pass's method and
// body (not to the operation's first URL). Credentials the server refused (a second challenge
// after they went out; a Digest "stale=true" is no refusal) are not sent again as they are:
// the operation fails unless OnAuthorization supplies other ones. A challenge that cannot be
// answered leaves no scheme behind, so no "Authorization" goes out afterwards.
//
// Memory: a body is written straight into the caller's stream, decoded as it arrives when it
// comes compressed (through Compressor, whose output limit then bounds it whatever the framing).
// An error body keeps at most kMaxReplyBodySize bytes, and a body that is not kept (an error's, a
// redirect's, a challenge's) is read no further than that: a longer one costs its connection
// instead. So a hostile "Content-Length" never makes the client reserve memory for bytes that have
// not come, nor an endless body hold an answer that is not wanted. Lengths and positions are
// 64-bit.
//
// Cancel: Cancel() is the one member any thread may call, at any time. The operation in progress
// (every pass of it: resolve and connect, the TLS handshake, the request and its body going out,
// the wait for the head, the body coming in, stalled or flowing) ends within moments with
// EIdOperationCancelled ("Operation cancelled."), raised on the thread that runs it; the
// connection is closed, and the next operation opens a new one. A cancel made while no operation
// runs is not lost: the next operation raises it as it starts. Either way it is delivered once.
//
// Deadline: OperationTimeout (off by default) limits each whole operation: the connect, the TLS
// handshake, every redirect and authentication round and the body together. Every wait of the
// operation lasts at most its own time-out (ConnectTimeout, ReadTimeout) or what is left of the
// deadline, whichever is shorter, so a server that drips a byte now and then cannot hold a request
// past it; when the deadline ends a wait (or has passed when one starts) the operation ends with
// EIdOperationTimeout ("Operation timed out."), and the connection is closed.
//
// Not thread-safe otherwise: a client, its request, its response and its connection are used by
// one thread at a time; its events run on that thread, inside the operation.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdSSLIOHandlerSocketBase.h"
#include "Core/IdTCPClient.h"
#include "Protocols/IdAuthentication.h"
#include "Protocols/IdHTTPHeaderInfo.h"
#include "Protocols/IdHeaderList.h"
#include "Protocols/IdProxyEnvironment.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdExport.h"
#include "System/IdStreams.h"

namespace quill {

class TIdCookieManager;
class TIdCustomHTTP;
class TIdHTTPAuthRounds;
class TIdHTTPBodyReader;
class TIdHTTPProtocol;
class TIdHTTPRouter;
class TIdZLibCompressorBase;

// A response that breaks the message rules of HTTP/1.x (its head or its body framing). The
// connection it came on has been closed when this is raised.
QUILL_ID_EXCEPTION(EIdHTTPMalformedResponse, EIdException, "")
// A response whose body comes in a content or transfer coding the client cannot undo (none of
// the Compressor's, or any but chunked without a Compressor); the message names the coding. The
// connection it came on has been closed.
QUILL_ID_EXCEPTION(EIdHTTPUnsupportedCoding, EIdHTTPMalformedResponse, "")

// The route of a request.
enum TIdHTTPRoute : uint8_t {
  hrDirect,        // plain HTTP to the origin server
  hrDirectSecure,  // secure transport to the origin server
  hrProxy,         // plain HTTP through the proxy
  hrSecureProxy,   // secure transport tunnelled through the proxy with "CONNECT"
};

enum TIdHTTPProtocolVersion : uint8_t { pv1_0, pv1_1 };

enum TIdHTTPOption : uint8_t {
  hoInProcessAuth,      // answer "401"/"407" challenges inside the operation
  hoKeepOrigProtocol,   // carried, not consulted
  hoForceEncodeParams,  // carried, not consulted
};

// A set of TIdHTTPOption values.
class QUILL_EXPORT TIdHTTPOptions {
 public:
  constexpr TIdHTTPOptions() = default;
  constexpr TIdHTTPOptions(TIdHTTPOption option) : bits_(Bit(option)) {}  // NOLINT: a one-value set
  constexpr TIdHTTPOptions(std::initializer_list<TIdHTTPOption> options) {
    for (TIdHTTPOption option : options) bits_ |= Bit(option);
  }
  // Whether `option` is in the set.
  constexpr bool Contains(TIdHTTPOption option) const { return (bits_ & Bit(option)) != 0; }
  // Whether the set holds no option.
  constexpr bool Empty() const { return bits_ == 0; }
  // (TIdHTTPOptions a, TIdHTTPOptions b)|The union of two sets.
  friend constexpr TIdHTTPOptions operator|(TIdHTTPOptions a, TIdHTTPOptions b) {
    return FromBits(a.bits_ | b.bits_);
  }
  // The options both sets hold.
  friend constexpr TIdHTTPOptions operator&(TIdHTTPOptions a, TIdHTTPOptions b) {
    return FromBits(a.bits_ & b.bits_);
  }
  // The options of `a` that `b` does not hold.
  friend constexpr TIdHTTPOptions operator-(TIdHTTPOptions a, TIdHTTPOptions b) {
    return FromBits(a.bits_ & ~b.bits_);
  }
  // Sets compare equal when they hold the same options.
  friend constexpr bool operator==(TIdHTTPOptions a, TIdHTTPOptions b) = default;

 private:
  static constexpr uint8_t Bit(TIdHTTPOption option) {
    return static_cast<uint8_t>(1u << static_cast<uint8_t>(option));
  }
  static constexpr TIdHTTPOptions FromBits(unsigned bits) {
    TIdHTTPOptions options;
    options.bits_ = static_cast<uint8_t>(bits);
    return options;
  }
  uint8_t bits_ = 0;
};

// Events. Sender is the client.
using TIdHTTPOnHeadersAvailable =
    std::function<void(TObject* Sender, TIdHeaderList* AHeaders, bool& VContinue)>;
using TIdHTTPOnRedirectEvent = std::function<void(TObject* Sender, std::string& dest,
                                                  int32_t& NumRedirect, bool& Handled,
                                                  std::string& VMethod)>;
using TIdOnSelectAuthorization = std::function<void(
    TObject* Sender, TIdAuthenticationClass& AuthenticationClass, TIdHeaderList* AuthInfo)>;
using TIdOnAuthorization =
    std::function<void(TObject* Sender, TIdAuthentication* Authentication, bool& Handled)>;

// The client's pending request: the typed header fields plus what the request line and body
// need. RequestTarget holds the URL given to the operation (or a redirect target) until the
// target is prepared, and the request-target of the request line afterwards.
class QUILL_EXPORT TIdHTTPRequest : public TIdRequestHeaderInfo {
 public:
  // `AOwnerClient` is not owned; it may be null for a free-standing request set.
  explicit TIdHTTPRequest(TIdCustomHTTP* AOwnerClient);

  std::string ClassName() const override { return "TIdHTTPRequest"; }

  // The client the request belongs to; null for a free-standing request set. Not owned.
  TIdCustomHTTP* OwnerClient() const { return ownerClient_; }
  // The URL given to the operation (or a redirect's target) until the pass prepares it; then the
  // request-target of the request line ("/path?query", or the whole URL to a proxy).
  const std::string& RequestTarget() const { return requestTarget_; }
  void SetRequestTarget(std::string AValue) { requestTarget_ = std::move(AValue); }
  // Written exactly as given and compared case-sensitively ("GET", "HEAD", "POST", ...).
  const std::string& RequestMethod() const { return requestMethod_; }
  void SetRequestMethod(std::string AValue) { requestMethod_ = std::move(AValue); }
  // The body to send; not owned, may be null. A request with a body source announces its size in
  // "Content-Length" and sends the whole stream from offset 0 after the head.
  TStream* BodySource() const { return bodySource_; }
  void SetBodySource(TStream* AValue) { bodySource_ = AValue; }
  // The route the pass chose for the request (set by the client).
  TIdHTTPRoute RouteKind() const { return routeKind_; }
  void SetRouteKind(TIdHTTPRoute AValue) { routeKind_ = AValue; }
  // The address family the URL's host asks for: Id_IPv6 for a bracketed literal (set by the
  // client).
  TIdIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIdIPVersion AValue) { ipVersion_ = AValue; }

 private:
  TIdCustomHTTP* ownerClient_;  // not owned
  std::string requestTarget_;
  std::string requestMethod_;
  TStream* bodySource_ = nullptr;  // not owned
  TIdHTTPRoute routeKind_ = hrDirect;
  TIdIPVersion ipVersion_ = Id_IPv4;
};

// The last response read: its status line, its header lines and typed fields, and where its body
// goes.
class QUILL_EXPORT TIdHTTPResponse : public TIdResponseHeaderInfo {
 public:
  // `AOwnerClient` is not owned; the response's reads and decisions go through it.
  explicit TIdHTTPResponse(TIdCustomHTTP* AOwnerClient);

  std::string ClassName() const override { return "TIdHTTPResponse"; }

  // The client the response belongs to; not owned.
  TIdCustomHTTP* OwnerClient() const { return ownerClient_; }

  // Parses StatusLine again on every read: the decimal number after the protocol version
  // ('HTTP/1.1 404 Not Found' gives 404); -1 when there is none.
  int32_t StatusCode();
  // The first line of the response, without its line end.
  const std::string& StatusLine() const { return statusLine_; }
  void SetStatusLine(std::string AValue) { statusLine_ = std::move(AValue); }
  // Computes whether the connection may carry the next request, stores and returns the decision:
  // the connection must be open (a peer that has closed makes it not reusable, whatever the
  // headers say); then with ProtocolVersion pv1_0 only a "keep-alive" token in "Connection" or
  // "Proxy-Connection" allows reuse, and with pv1_1 a "close" token forbids it. A server that
  // answered "HTTP/1.0" needs "keep-alive" in either case, since an HTTP/1.0 connection is not
  // persistent by default. Tokens are compared ignoring case, in comma-separated lists.
  // APollPeer false takes the connection's state as last seen instead of polling the socket: the
  // end of an operation decides so, and the next request polls before it sends.
  bool ConnectionReusable(bool APollPeer = true);
  // The decision last computed by ConnectionReusable.
  bool LastConnectionReusable() const { return connectionReusable_; }
  // Where the body goes; not owned. Null for a request whose body is not wanted (HEAD).
  TStream* BodyTarget() const { return bodyTarget_; }
  void SetBodyTarget(TStream* AValue) { bodyTarget_ = AValue; }
  // From characters 6 to 8 of StatusLine ("1.0" or "1.1"), updated by ConnectionReusable.
  TIdHTTPProtocolVersion ServerVersion() const { return serverVersion_; }
  void SetServerVersion(TIdHTTPProtocolVersion AValue) { serverVersion_ = AValue; }

 private:
  TIdCustomHTTP* ownerClient_;  // not owned
  int32_t statusCode_ = -1;
  std::string statusLine_;
  bool connectionReusable_ = false;
  TStream* bodyTarget_ = nullptr;  // not owned
  TIdHTTPProtocolVersion serverVersion_ = pv1_0;
};

// What EvaluateResponse decided.
enum TIdHTTPWhatsNext : uint8_t {
  wnFollowRedirect,       // another pass to the redirect target
  wnRetryWithCredentials, // another pass to the operation's URL, with credentials
  wnDone,                 // the operation ends (its body read, drained or refused)
};

// The exchange object: one request and one response, and the operations that write the one and
// read and judge the other. The client owns one for its whole life; a "CONNECT" tunnel makes a
// short-lived second one.
class QUILL_EXPORT TIdHTTPProtocol : public TObject {
 public:
  // `AOwnerClient` is not owned and must outlive the exchange.
  explicit TIdHTTPProtocol(TIdCustomHTTP* AOwnerClient);
  ~TIdHTTPProtocol() override;
  TIdHTTPProtocol(const TIdHTTPProtocol&) = delete;
  TIdHTTPProtocol& operator=(const TIdHTTPProtocol&) = delete;

  std::string ClassName() const override { return "TIdHTTPProtocol"; }

  TIdCustomHTTP* OwnerClient() const { return ownerClient_; }
  TIdHTTPRequest& Request() { return *request_; }
  TIdHTTPResponse& Response() { return *response_; }

  // Builds the header block from the request's fields (plus "Proxy-Authorization" toward a proxy
  // and "Cookie" for `url` when `url` is given) and writes the request line, the header lines and
  // the empty line in one buffered write; into a write buffer the caller holds open, they wait
  // for the caller's flush. Raises EIdException before anything is written when a line holds CR,
  // LF or NUL; on a failure while writing, the bytes buffered here are discarded and the exception
  // propagates.
  void WriteRequestHead(TIdURI* url);
  // Reads header lines up to the empty line into the response's AllHeaders (emptied first) and
  // parses them into the typed fields. More than `lineLimit` lines (when it is above 0) raise
  // EIdHTTPMalformedResponse; a close before the empty line raises EIdConnClosedGracefully, a
  // line that does not come within ReadTimeout EIdReadTimeout. In each failure the connection is
  // closed, and the lines read so far are parsed first, so CurrentResponse shows them.
  void ReadResponseHead(int32_t lineLimit);
  // Decides what the response just read means (see the top of this file), reading, draining or
  // refusing its body as the decision requires. Raises EIdHTTPProtocolException for an error
  // status not among `ignoredCodes`.
  TIdHTTPWhatsNext EvaluateResponse(std::span<const int16_t> ignoredCodes);

  // Whether OnHeadersAvailable stopped the exchange; cleared at the start of every operation.
  bool Stopped() const { return stopped_; }
  void SetStopped(bool AValue) { stopped_ = AValue; }

  // Whether this exchange opens a "CONNECT" tunnel: its requests go to the proxy itself, so they
  // carry proxy credentials and no cookies.
  bool IsTunnel() const { return isTunnel_; }
  void SetIsTunnel(bool AValue) { isTunnel_ = AValue; }
  // Whether the last request head written said "Connection: close": its connection then carries
  // nothing more (RFC 9112 section 9.6).
  bool SentClose() const { return sentClose_; }

 private:
  // Reads the body of an error response into a text stream that keeps at most
  // kMaxReplyBodySize bytes, then raises EIdHTTPProtocolException unless the status is ignored
  // (EIdTooManyRedirects, naming the server, for a redirect that reached RedirectMaximum).
  // A body that ends early or breaks its framing does not hide the status.
  void FailUnlessIgnored(std::span<const int16_t> ignoredCodes, bool tooManyRedirects = false);
  // Reads the body and drops it as it arrives.
  void DrainBody();

  TIdCustomHTTP* ownerClient_;  // not owned
  std::unique_ptr<TIdHTTPRequest> request_;
  std::unique_ptr<TIdHTTPResponse> response_;
  bool stopped_ = false;
  bool isTunnel_ = false;
  bool sentClose_ = false;
};

// The HTTP client: every operation, setting and event, with the contract of the file comment above
// (the passes of an operation, redirects, challenges, framing, reuse of the connection, cancel and
// deadline). One thread at a time uses a client; Cancel alone may come from another. TIdHTTP is the
// component to create; this class holds everything it offers.
class QUILL_EXPORT TIdCustomHTTP : public TIdTCPClientCustom {
 public:
  // Defaults and limits, in one place.
  static constexpr int32_t kDefaultMaxAuthRetries = 3;
  // The HeaderLineLimit of a new client.
  static constexpr int32_t kDefaultHeaderLineLimit = 255;
  // The RedirectMaximum of a new client.
  static constexpr int32_t kDefaultRedirectMaximum = 15;
  // The read time-out of the drain of a redirect's body, in milliseconds.
  static constexpr int32_t kRedirectDrainTimeout = 4000;
  // The most bytes of an error body kept as ReplyBody.
  static constexpr int64_t kMaxReplyBodySize = 64 * 1024;
  // The most "CONNECT" requests one tunnel set-up sends (each "407" answered costs one).
  static constexpr int32_t kMaxTunnelAttempts = 8;
  // The most interim (1xx) answers taken before the final one of a request.
  static constexpr int32_t kMaxInterimResponses = 32;

  // Messages.
  static constexpr std::string_view kRequestMethodRequiresHTTP11 =
      "Request method requires HTTP version 1.1";
  // The status text reported (hsStatusText) when a chunked body starts.
  static constexpr std::string_view kChunkStarted = "Chunk Started";
  // Raised (EIdException) before anything is sent for a URL with CR, LF or NUL.
  static constexpr std::string_view kUnsafeUrl =
      "Request refused: the URL holds a CR, LF or NUL character";
  // Raised before anything is sent for a method with CR, LF or NUL.
  static constexpr std::string_view kUnsafeMethod =
      "Request refused: the method holds a CR, LF or NUL character";
  // Raised before anything is sent for a header line with CR, LF or NUL in its value.
  static constexpr std::string_view kUnsafeHeader =
      "Request refused: a header value holds a CR, LF or NUL character";
  // EIdHTTPMalformedResponse for a head of more than HeaderLineLimit lines (the limit is its %d).
  static constexpr std::string_view kHeaderLineLimitExceeded =
      "Response header has more than %d lines";
  // EIdHTTPMalformedResponse for a chunk-size line that is not hexadecimal.
  static constexpr std::string_view kInvalidChunkSize = "Invalid chunk size in response body";
  // EIdHTTPMalformedResponse for chunk data not followed by its line end.
  static constexpr std::string_view kMissingChunkEnd =
      "Chunk data in response body is not followed by a line end";
  // EIdHTTPMalformedResponse for a head with "Content-Length" values that differ.
  static constexpr std::string_view kConflictingContentLength =
      "Response has conflicting Content-Length values";
  // EIdHTTPMalformedResponse for a "Content-Length" that is not a decimal number.
  static constexpr std::string_view kInvalidContentLength =
      "Response has a Content-Length value that is not a length";
  // EIdHTTPMalformedResponse when more than kMaxInterimResponses interim answers come before the
  // final one.
  static constexpr std::string_view kTooManyInterimResponses =
      "Response has more than %d interim answers before the final one";
  // EIdHTTPMalformedResponse for a first line that is not "HTTP/d.d" and three digits.
  static constexpr std::string_view kInvalidStatusLine = "Invalid status line in response";
  // EIdHTTPMalformedResponse for a header line with a NUL, or a blank before its colon.
  static constexpr std::string_view kInvalidHeaderLine = "Invalid header line in response";
  // EIdHTTPUnsupportedCoding for a content coding the Compressor cannot undo.
  static constexpr std::string_view kUnsupportedContentCoding =
      "Response body has a content coding that cannot be undone: %s";
  // EIdHTTPUnsupportedCoding for a transfer coding other than chunked that cannot be undone.
  static constexpr std::string_view kUnsupportedTransferCoding =
      "Response body has a transfer coding that cannot be undone: %s";
  // The unit named by an assertion failure of this unit.
  static constexpr const char* kAssertionUnit = "Lib\\Protocols\\IdHTTP";

  TIdCustomHTTP();
  explicit TIdCustomHTTP(TComponent* AOwner);
  ~TIdCustomHTTP() override;

  std::string ClassName() const override { return "TIdCustomHTTP"; }

  // ---------------------------------------------------------------------------------------------
  // Operations. Each raises what its passes raise (see the top of this file); the connection is
  // closed at the end unless the last response allows its reuse.

  // GET `url` into `bodyTarget` (required: EAssertionFailed without it), written at its position.
  void RequestGet(const std::string& url, TStream* bodyTarget);
  void RequestGet(const std::string& url, TStream* bodyTarget,
                  std::span<const int16_t> ignoredCodes);
  void RequestGet(const std::string& url, TStream* bodyTarget,
                  std::initializer_list<int16_t> ignoredCodes) {
    RequestGet(url, bodyTarget, std::span<const int16_t>(ignoredCodes.begin(), ignoredCodes.size()));
  }
  // HEAD `url`: no body is read.
  void RequestHead(const std::string& url);
  // The general operation: any method word, an optional body to send and an optional target for
  // the response body (without one, a body that has a length or chunks is read and dropped, and
  // one that runs until the peer closes is not read and the connection is closed). When a
  // redirect is followed, the target is cut back to the position it had at the start.
  virtual void RunRequest(const std::string& method, const std::string& url, TStream* bodySource,
                          TStream* bodyTarget, std::span<const int16_t> ignoredCodes);
  void RunRequest(const std::string& method, const std::string& url, TStream* bodySource,
                  TStream* bodyTarget, std::initializer_list<int16_t> ignoredCodes = {}) {
    RunRequest(method, url, bodySource, bodyTarget,
               std::span<const int16_t>(ignoredCodes.begin(), ignoredCodes.size()));
  }

  // The last response read (status line, headers, parsed fields), also after a failed operation.
  TIdHTTPResponse& CurrentResponse() { return exchange_->Response(); }

  // Ends the operation in progress (or, when none is, the next one as it starts) with
  // EIdOperationCancelled on the thread that runs it; see the top of this file. Any thread, any
  // time; never blocks. The client stays usable: the next operation opens a new connection.
  void Cancel() noexcept { TIdTCPClientCustom::Cancel(); }

  // Redirect decision: starts with HandleRedirects, then asks OnRedirect, which may change `dest`
  // and `method` (NumRedirect is a copy of `count`). Returns whether to go on.
  virtual bool AskRedirect(std::string& dest, std::string& method, int32_t count);
  // Prepares credentials for a "401": counts the attempt, finds or keeps the request's scheme
  // object, and asks it (and OnAuthorization) until it can retry (true) or gives up (false).
  virtual bool AuthorizeServer(TIdHTTPRequest& request, TIdHTTPResponse& response);
  // The same for a "407" with ProxyParams, OnSelectProxyAuthorization and OnProxyAuthorization.
  virtual bool AuthorizeProxy(TIdHTTPRequest& request, TIdHTTPResponse& response);

  // After every close of the connection: the inherited OnDisconnected, then a server scheme that
  // has run all its steps is released and a proxy scheme that has is restarted.
  void NotifyDisconnected() override;
  // The work of a body is its bytes: the lines that frame a chunked body (sizes, line ends, the
  // trailer) are read inside its bracket but not counted.
  void AddWork(TWorkMode AWorkMode, int64_t ACount) override;

  // ---------------------------------------------------------------------------------------------
  // Settings and state

  // Authorization attempts made for the server in the current operation (MaxAuthRetries bounds
  // them).
  int32_t AuthAttempts() const { return authAttempts_; }
  void SetAuthAttempts(int32_t AValue) { authAttempts_ = AValue; }
  // Authorization attempts made for the proxy in the current operation.
  int32_t ProxyAuthAttempts() const { return proxyAuthAttempts_; }
  void SetProxyAuthAttempts(int32_t AValue) { proxyAuthAttempts_ = AValue; }
  // Where cookies are stored and looked up; not owned unless OwnsCookieManager (the client made
  // it itself because AllowCookies was set). Attaching one releases a manager the client made
  // and asks for a removal notice; a destroyed manager is forgotten.
  TIdCookieManager* CookieManager() const { return cookieManager_; }
  void SetCookieManager(TIdCookieManager* AValue);
  // The decoder of compressed bodies ("gzip", "deflate", and with TIdCompressorZLib also "br" and
  // "zstd"); not owned, forgotten when destroyed.
  TIdZLibCompressorBase* Compressor() const { return compressor_; }
  void SetCompressor(TIdZLibCompressorBase* AValue);
  // Whether CookieManager is one the client made itself (AllowCookies) and destroys.
  bool OwnsCookieManager() const { return ownsCookieManager_; }
  // Most authorization attempts per operation, for the server and the proxy separately.
  int32_t MaxAuthRetries() const { return maxAuthRetries_; }
  void SetMaxAuthRetries(int32_t AValue) { maxAuthRetries_ = AValue; }
  // The limit of each whole operation in milliseconds, redirects, authentication rounds and body
  // included (see the top of this file); 0 (the default) or below: none. It is no read time-out:
  // its EIdOperationTimeout does not derive from EIdReadTimeout, so that a caller who tries again
  // after a read or connect time-out does not try again past the limit it set.
  int32_t OperationTimeout() const { return operationTimeout_; }
  void SetOperationTimeout(int32_t AValue) { operationTimeout_ = AValue; }
  // Most header lines of one response head; 0 or below: no limit. With the I/O handler's
  // MaxLineLength it bounds the memory a head can take.
  int32_t HeaderLineLimit() const { return headerLineLimit_; }
  void SetHeaderLineLimit(int32_t AValue) { headerLineLimit_ = AValue; }
  // Lets the client create its own cookie manager on the first response.
  bool AllowCookies() const { return allowCookies_; }
  void SetAllowCookies(bool AValue) { allowCookies_ = AValue; }
  // The version of the request line, HTTP/1.1 (pv1_1, the default) or HTTP/1.0; with pv1_0 a
  // connection is kept only when the server says "keep-alive".
  TIdHTTPProtocolVersion ProtocolVersion() const { return protocolVersion_; }
  void SetProtocolVersion(TIdHTTPProtocolVersion AValue) { protocolVersion_ = AValue; }
  // Redirect responses seen in the current (or last) operation.
  int32_t RedirectCounter() const { return redirectCounter_; }
  void SetRedirectCounter(int32_t AValue) { redirectCounter_ = AValue; }
  // The redirect that brings RedirectCounter to this value is not followed: with
  // HandleRedirects the operation raises it as an EIdHTTPProtocolException (unless its status is
  // among the ignored codes), since the resource asked for never came.
  int32_t RedirectMaximum() const { return redirectMaximum_; }
  void SetRedirectMaximum(int32_t AValue) { redirectMaximum_ = AValue; }
  // Whether redirects are followed inside the operation (false by default: a redirect then ends the
  // operation as its status says, after OnRedirect).
  bool HandleRedirects() const { return handleRedirects_; }
  void SetHandleRedirects(bool AValue) { handleRedirects_ = AValue; }
  // The client's options; hoInProcessAuth answers challenges inside the operation.
  TIdHTTPOptions HTTPOptions() const { return httpOptions_; }
  void SetHTTPOptions(TIdHTTPOptions AValue) { httpOptions_ = AValue; }
  // The resolved URL of the current request; relative URLs resolve against it.
  TIdURI& CurrentUrl() { return *currentUrl_; }
  // The exchange object: the request and response of the client. Owned.
  TIdHTTPProtocol& Exchange() { return *exchange_; }
  // The forward proxy (ProxyServer empty: none) and its credentials; http goes through it as
  // absolute URLs, https through a "CONNECT" tunnel. Owned.
  TIdProxyConnectionInfo& ProxyParams() { return *proxyParams_; }
  // Off by default. When on, each pass whose ProxyParams names no server of the caller's takes
  // the proxy from http_proxy, https_proxy, all_proxy and no_proxy as libcurl reads them
  // (Protocols/IdProxyEnvironment.h); a variable that cannot be used fails the operation before
  // anything is sent.
  bool ProxyFromEnvironment() const { return proxyFromEnvironment_; }
  void SetProxyFromEnvironment(bool AValue) { proxyFromEnvironment_ = AValue; }
  // Where ProxyFromEnvironment reads the variables: the process's environment unless set.
  void SetProxyEnvironment(TIdEnvironmentLookup AValue) { proxyEnvironment_ = std::move(AValue); }
  // The exchange's request. Assigning copies the other request's settings (see
  // TIdRequestHeaderInfo::AssignTo).
  TIdHTTPRequest& Request() { return exchange_->Request(); }
  void SetRequest(const TIdHTTPRequest& AValue);

  // Called for every response head read (interim answers passed over), before the client judges it;
  // set VContinue to false to end the operation there, without its body.
  TIdHTTPOnHeadersAvailable OnHeadersAvailable;
  // Asked for every redirect (also without HandleRedirects): it may change the target and the
  // method, and set Handled to follow or not.
  TIdHTTPOnRedirectEvent OnRedirect;
  // Asked which scheme answers a server's challenges (AuthInfo holds them); it may replace the
  // class chosen, or clear it to answer none.
  TIdOnSelectAuthorization OnSelectAuthorization;
  // The same for a proxy's challenges.
  TIdOnSelectAuthorization OnSelectProxyAuthorization;
  // Asked for credentials when the scheme has none (or they were refused): set the scheme's
  // Username and Password and Handled to true to answer.
  TIdOnAuthorization OnAuthorization;
  // The same for the proxy's challenges.
  TIdOnAuthorization OnProxyAuthorization;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  // The steps of one pass, in the order RunRequest calls them.

  // Resolves request.RequestTarget against CurrentUrl (RFC 3986 section 5) and fills the
  // request's target, Host, credentials, IP version and ContentLength. Raises
  // EIdUnknownProtocol for a scheme other than http and https (or a relative reference with no
  // current URL), EIdURIException for a URL without a host, the HTTP/1.1 method rule, and the
  // refusal of CR, LF or NUL in the URL or the method; CurrentUrl is unchanged when the reference
  // is refused.
  void PrepareTarget(TIdHTTPRequest& request);
  // Sets the connection's Host and Port to the peer (the proxy or the origin), closing a
  // connection to another peer, and returns the route.
  TIdHTTPRoute ChooseRoute();
  // Scheme and host of CurrentUrl in lower case, and its port: "https://example.org:443".
  std::string CurrentOrigin() const;
  // Closes the connection when `response` does not allow its reuse (or unread bytes are left on
  // it), then opens it when it is not open.
  void EnsureConnection(TIdHTTPResponse& response);
  // Route, connection header defaults, accepted encodings, connection, head and body.
  void SendRequest(TIdHTTPRequest& request, TIdHTTPResponse& response);
  // Sets the "Cookie" line of the request's AllHeaders from the cookie manager.
  void AttachCookies(TIdURI& url, TIdHTTPRequest& request);
  // The status line and header block of the response, passing over interim (1xx) responses
  // other than "101", and the cookies of every head.
  void ReadResponse(TIdHTTPProtocol& exchange);
  // SendRequest and ReadResponse, sending a GET, a HEAD, or a PUT or DELETE whose body can be
  // sent again, once more on a new connection when a kept-alive connection ends before anything of
  // the answer has come.
  void SendAndReadHead(TIdHTTPRequest& request, TIdHTTPResponse& response);
  // Reads the body of `response` into its BodyTarget (see the top of this file and
  // TIdHTTPBodyReader). On any failure the connection is closed before the exception propagates.
  void ReadBody(TIdHTTPResponse& response);
  // One chunk-size line as a number of bytes (0 for the last chunk); the size ends at the first
  // blank or ";". Raises EIdHTTPMalformedResponse for a size that is not hexadecimal or does not
  // fit 63 bits.
  int64_t ReadChunkSize();
  // Hands every "Set-cookie" and "Set-cookie2" value of the response to the cookie manager,
  // creating one first when none is attached and AllowCookies is set.
  void StoreCookies(TIdHTTPRequest& request, TIdHTTPResponse& response);

  // One line of the connection; EIdReadTimeout when it does not come in time.
  std::string ReadProtocolLine();
  // CloseConnection(true), ignoring what it raises (used while another failure propagates), and
  // DiscardInput: the connection was given up out of step with its peer.
  void CloseConnectionQuietly();
  // Drops the bytes received and not read.
  void DiscardInput();
  // IsConnected, taking a reset noticed while polling as a closed connection (which it closes).
  bool ConnectedQuietly();

 private:
  friend class TIdHTTPAuthRounds;
  friend class TIdHTTPBodyReader;
  friend class TIdHTTPProtocol;
  friend class TIdHTTPResponse;
  friend class TIdHTTPRouter;

  void Initialize();
  // The secure-transport handler, or null (always null unless a program installs one).
  TIdSSLIOHandlerSocketBase* SecureHandler() const;
  // Refuses request text that holds CR, LF or NUL (fields and custom lines).
  static void CheckRequestText(TIdHTTPRequest& request);
  // Whether the exchange under way failed on a reused connection before a byte of its answer.
  bool ClosedBeforeAnswer();

  int32_t authAttempts_ = 0;
  int32_t proxyAuthAttempts_ = 0;
  TIdCookieManager* cookieManager_ = nullptr;  // owned (as a component) only when ownsCookieManager_
  TIdZLibCompressorBase* compressor_ = nullptr;  // not owned; cleared by its removal notice
  bool ownsCookieManager_ = false;
  int32_t maxAuthRetries_ = kDefaultMaxAuthRetries;
  int32_t headerLineLimit_ = kDefaultHeaderLineLimit;
  int32_t operationTimeout_ = 0;
  bool allowCookies_ = true;
  TIdHTTPProtocolVersion protocolVersion_ = pv1_1;
  int32_t redirectCounter_ = 0;
  int32_t redirectMaximum_ = kDefaultRedirectMaximum;
  bool handleRedirects_ = false;
  TIdHTTPOptions httpOptions_ = hoForceEncodeParams;
  std::unique_ptr<TIdURI> currentUrl_;
  std::unique_ptr<TIdHTTPProtocol> exchange_;
  std::unique_ptr<TIdProxyConnectionInfo> proxyParams_;
  bool proxyFromEnvironment_ = false;
  TIdEnvironmentLookup proxyEnvironment_ = ProcessEnvironment();
  std::string environmentProxy_;  // the server ProxyFromEnvironment put into ProxyParams last

  // The route and the connection, the authentication rounds and the body reading.
  std::unique_ptr<TIdHTTPRouter> router_;
  std::unique_ptr<TIdHTTPAuthRounds> authRounds_;
  std::unique_ptr<TIdHTTPBodyReader> bodyReader_;

  // The exchange whose request is on the wire: exchange_, or the tunnel's while it runs.
  TIdHTTPProtocol* activeExchange_ = nullptr;
  // A status line of the answer to the request under way has been read.
  bool answerStarted_ = false;
  // A redirect of the current operation turned its request into a GET without the body: the
  // body's header lines are left out from then on.
  bool bodyHeadersDropped_ = false;
  // The bytes being read frame a body (see AddWork).
  bool framingRead_ = false;
};

// The client component with every setting published.
class QUILL_EXPORT TIdHTTP : public TIdCustomHTTP {
 public:
  TIdHTTP() = default;
  explicit TIdHTTP(TComponent* AOwner) : TIdCustomHTTP(AOwner) {}

  std::string ClassName() const override { return "TIdHTTP"; }
};

}  // namespace quill
