#include "Protocols/IdHTTP.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "Protocols/IdCookieManager.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdZLibCompressorBase.h"
#include "System/IdGlobal.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// Runs a callable when the scope ends, on every path.
template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F f) : f_(std::move(f)) {}
  ~TScopeExit() { f_(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F f_;
};

// Characters that would end a request line or header line early, or cut it in a C peer.
bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A decimal integer: an optional sign and digits only (no hexadecimal prefix, unlike
// TextToIntDefault), within 32 bits.
bool ParseDecimal(std::string_view text, int32_t& value) {
  if (text.empty()) return false;
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  int64_t result = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
    if (result > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (negative) result = -result;
  if (result > std::numeric_limits<int32_t>::max() || result < std::numeric_limits<int32_t>::min()) {
    return false;
  }
  value = static_cast<int32_t>(result);
  return true;
}

int32_t DecimalOrDefault(std::string_view text, int32_t defaultValue) {
  int32_t value = 0;
  return ParseDecimal(text, value) ? value : defaultValue;
}

// The port a URL names, 80 when it names none. A port that is not a decimal number is refused:
// taking 80 for "http://h:abc/" would quietly reach a service the URL does not name.
int32_t UrlPort(const TIdURI& url) {
  if (url.Port().empty()) return 80;
  int32_t value = 0;
  if (!ParseDecimal(url.Port(), value)) {
    throw EIdURIException(FormatEnglish("Invalid port in URL: %s", url.Port()));
  }
  return value;
}

// Whether a comma-separated header value lists `token` (compared ignoring case, blanks trimmed).
bool HasToken(std::string_view value, std::string_view token) {
  while (true) {
    const size_t comma = value.find(',');
    if (SameText(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool IsHttpScheme(std::string_view scheme) {
  return TextEquals(scheme, "http") || TextEquals(scheme, "https");
}

// A host as it goes into "Host" and a "CONNECT" target: an IPv6 literal in brackets.
std::string HostForHeader(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Deletes every line named `name` (and its continuation lines).
void DeleteHeaderLines(TIdHeaderList& headers, std::string_view name) {
  for (int32_t i = headers.Count() - 1; i >= 0; --i) {
    if (TextEquals(headers.NameAt(i), name)) {
      headers.DeleteContinuationLines(i);
      headers.Delete(i);
    }
  }
}

bool IsInterimStatus(int32_t code) { return code >= 100 && code <= 199 && code != 101; }

// Whether the "Transfer-Encoding" lines name the chunked coding. Coding names ignore case
// (RFC 9110 section 10.1.4 and RFC 9112 section 7): "Chunked" is chunked.
bool IsChunked(const TIdHeaderList& headers) {
  TStringList values;
  headers.CollectValues("Transfer-Encoding", &values);
  for (int32_t i = 0; i < values.Count(); ++i) {
    if (HasToken(values.Strings(i), "chunked")) return true;
  }
  return false;
}

// The body text of an error response: keeps the first `cap` bytes written and counts the rest
// without storing it. Sizing it (as a stream read of known length does first) reserves nothing.
class TCappedTextStream : public TStream {
 public:
  explicit TCappedTextStream(int64_t cap) : cap_(cap) {}

  int64_t Read(void* buffer, int64_t count) override {
    const int64_t available = std::min<int64_t>(static_cast<int64_t>(data_.size()), size_);
    if (count <= 0 || position_ >= available) return 0;
    const int64_t n = std::min(count, available - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }

  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    if (position_ < cap_) {
      const int64_t kept = std::min(count, cap_ - position_);
      const auto end = static_cast<size_t>(position_ + kept);
      if (data_.size() < end) data_.resize(end, '\0');
      std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(kept));
    }
    position_ += count;
    size_ = std::max(size_, position_);
    return count;
  }

  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    int64_t base = 0;
    if (origin == soCurrent) base = position_;
    if (origin == soEnd) base = size_;
    if (base + offset < 0) throw EStreamError("Invalid stream position");
    position_ = base + offset;
    return position_;
  }

  int64_t Size() override { return size_; }

  void SetSize(int64_t size) override {
    size_ = std::max<int64_t>(size, 0);
    if (static_cast<int64_t>(data_.size()) > size_) data_.resize(static_cast<size_t>(size_));
    position_ = std::min(position_, size_);
  }

  // The kept bytes (gaps that were never written read as zeros).
  std::string Text() const {
    std::string text = data_;
    const int64_t kept = std::min(size_, cap_);
    if (static_cast<int64_t>(text.size()) < kept) text.resize(static_cast<size_t>(kept), '\0');
    return text;
  }

 private:
  int64_t cap_;
  std::string data_;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

}  // namespace

// -----------------------------------------------------------------------------------------------
// TIdHTTPRequest

TIdHTTPRequest::TIdHTTPRequest(TIdCustomHTTP* AOwnerClient) : ownerClient_(AOwnerClient) {
  // Every value goes out on one line: line folding is obsolete (RFC 9112 section 5.2 forbids a
  // sender to generate it) and servers such as nginx reject a folded request. Values are checked
  // for CR, LF and NUL before they are written, so one line is always one header.
  AllHeaders().SetFoldOnWrite(false);
}

// -----------------------------------------------------------------------------------------------
// TIdHTTPResponse

TIdHTTPResponse::TIdHTTPResponse(TIdCustomHTTP* AOwnerClient) : ownerClient_(AOwnerClient) {}

int32_t TIdHTTPResponse::StatusCode() {
  std::string rest;
  const size_t blank = statusLine_.find(' ');
  if (blank != std::string::npos) rest = Trim(std::string_view(statusLine_).substr(blank + 1));
  const size_t next = rest.find(' ');
  if (next != std::string::npos) rest.resize(next);
  statusCode_ = DecimalOrDefault(rest, -1);
  return statusCode_;
}

bool TIdHTTPResponse::ConnectionReusable(bool APollPeer) {
  bool server10 = false;
  if (statusLine_.size() >= 8) {
    const std::string_view version = std::string_view(statusLine_).substr(5, 3);
    if (TextEquals(version, "1.0")) {
      serverVersion_ = pv1_0;
      server10 = true;
    } else if (TextEquals(version, "1.1")) {
      serverVersion_ = pv1_1;
    }
  }
  bool reusable = false;
  if (ownerClient_ != nullptr) {
    TIdCustomHTTP& client = *ownerClient_;
    try {
      TIdIOHandler* handler = client.IOHandler();
      if (!APollPeer) {
        reusable = handler != nullptr && handler->IsConnectedWithoutPoll();
      } else if (client.IsConnected()) {
        // IsConnected has just polled the socket: the decision takes what that poll found.
        handler->CheckForPeerClose(false, false);
        reusable = handler->IsConnectedWithoutPoll();
      }
    } catch (const EIdSocketError&) {
      // A reset noticed while polling: the connection is gone.
      reusable = false;
    }
  }
  if (reusable) {
    const bool keepAlive =
        HasToken(Connection(), "keep-alive") || HasToken(ProxyConnection(), "keep-alive");
    const bool close = HasToken(Connection(), "close") || HasToken(ProxyConnection(), "close");
    if (ownerClient_->ProtocolVersion() == pv1_0 || server10) {
      reusable = keepAlive && !close;
    } else {
      reusable = !close;
    }
  }
  connectionReusable_ = reusable;
  return reusable;
}

// -----------------------------------------------------------------------------------------------
// TIdHTTPProtocol

TIdHTTPProtocol::TIdHTTPProtocol(TIdCustomHTTP* AOwnerClient)
    : ownerClient_(AOwnerClient),
      request_(std::make_unique<TIdHTTPRequest>(AOwnerClient)),
      response_(std::make_unique<TIdHTTPResponse>(AOwnerClient)) {}

TIdHTTPProtocol::~TIdHTTPProtocol() = default;

void TIdHTTPProtocol::WriteRequestHead(TIdURI* url) {
  TIdCustomHTTP& client = *ownerClient_;
  TIdHTTPRequest& request = *request_;
  // Schemes that hash the request (Digest) answer for this method and target.
  if (TIdAuthentication* scheme = request.Authenticator(); scheme != nullptr) {
    scheme->SetRequestInfo(request.RequestMethod(), request.RequestTarget());
  }
  if (TIdAuthentication* scheme = client.ProxyParams().Authenticator(); scheme != nullptr) {
    scheme->SetRequestInfo(request.RequestMethod(), request.RequestTarget());
  }
  request.ApplyHeaders();
  TIdHeaderList& headers = request.AllHeaders();
  if (!isTunnel_ && !client.serverCredentialsAllowed_) {
    DeleteHeaderLines(headers, "Authorization");
    // The caller's own "Authorization" lines (CustomHeaders) are part of the operation it asked
    // for, like a header given to curl: they go to the origin the operation started at, never
    // after a redirect has left it.
    if (!client.leftOperationOrigin_) {
      const TIdHeaderList& custom = request.CustomHeaders();
      for (int32_t i = 0; i < custom.Count(); ++i) {
        if (TextEquals(custom.NameAt(i), "Authorization")) headers.Add(custom.Strings(i));
      }
    }
  }
  // Proxy credentials are for the proxy alone: they go on requests that travel to it, never on
  // a request to an origin server (directly or inside a tunnel).
  if (isTunnel_ || request.RouteKind() == hrProxy) {
    client.ProxyParams().ApplyHeaders(headers);
  } else {
    DeleteHeaderLines(headers, "Proxy-Authorization");
  }
  if (url != nullptr) client.AttachCookies(*url, request);

  const std::string requestLine = request.RequestMethod() + " " + request.RequestTarget() +
                                  (client.ProtocolVersion() == pv1_0 ? " HTTP/1.0" : " HTTP/1.1");
  if (HasLineBreakOrNul(request.RequestMethod())) {
    EIdException::RaiseWith(std::string(TIdCustomHTTP::kUnsafeMethod));
  }
  if (HasLineBreakOrNul(requestLine)) EIdException::RaiseWith(std::string(TIdCustomHTTP::kUnsafeUrl));
  for (int32_t i = 0; i < headers.Count(); ++i) {
    if (HasLineBreakOrNul(headers.Strings(i))) {
      EIdException::RaiseWith(std::string(TIdCustomHTTP::kUnsafeHeader));
    }
  }

  TIdIOHandler* handler = client.IOHandler();
  if (handler == nullptr) throw EIdNotConnected();
  handler->OpenWriteBuffer();
  try {
    handler->WriteLine(requestLine);
    for (int32_t i = 0; i < headers.Count(); ++i) {
      const std::string line = headers.Strings(i);
      if (!line.empty()) handler->WriteLine(line);
    }
    handler->WriteLine();
    handler->CloseWriteBuffer();
  } catch (...) {
    handler->CancelWriteBuffer();
    throw;
  }
}

void TIdHTTPProtocol::ReadResponseHead(int32_t lineLimit) {
  TIdCustomHTTP& client = *ownerClient_;
  TIdHTTPResponse& response = *response_;
  TIdHeaderList& headers = response.AllHeaders();
  headers.Clear();
  // A close before the first header line propagates as it is; the connection is closed by the
  // operation.
  std::string line = client.ReadProtocolLine();
  try {
    int32_t count = 0;
    while (!line.empty()) {
      if (lineLimit > 0 && count >= lineLimit) {
        EIdHTTPMalformedResponse::RaiseWith(
            FormatEnglish(TIdCustomHTTP::kHeaderLineLimitExceeded, lineLimit));
      }
      headers.Add(line);
      ++count;
      line = client.ReadProtocolLine();
    }
  } catch (...) {
    // A head without its empty line is not a response: judging it on the lines read so far
    // would pass a cut-off answer for a whole one. The lines stay visible in CurrentResponse.
    response.ParseHeaders();
    client.CloseConnectionQuietly();
    throw;
  }
  response.ParseHeaders();
}

TIdHTTPWhatsNext TIdHTTPProtocol::EvaluateResponse(std::span<const int16_t> ignoredCodes) {
  TIdCustomHTTP& client = *ownerClient_;
  TIdHTTPRequest& request = *request_;
  TIdHTTPResponse& response = *response_;

  bool goOn = true;
  if (client.OnHeadersAvailable) client.OnHeadersAvailable(&client, &response.AllHeaders(), goOn);
  if (!goOn) {
    stopped_ = true;
    return wnDone;
  }

  const int32_t code = response.StatusCode();
  const int32_t statusClass = code / 100;

  if ((statusClass == 3 && code != 304) || !response.Location().empty()) {
    client.redirectCounter_ += 1;
    std::string dest = response.Location();
    // A redirect without a target cannot be followed: it is an error answer like any other.
    if (dest.empty()) {
      FailUnlessIgnored(ignoredCodes);
      return wnDone;
    }
    std::string method = request.RequestMethod();
    TIdHTTPWhatsNext next = wnDone;
    if (client.HandleRedirects() && client.RedirectCounter() < client.RedirectMaximum()) {
      if (!client.AskRedirect(dest, method, client.RedirectCounter())) {
        FailUnlessIgnored(ignoredCodes);
        return wnDone;
      }
      request.SetRequestTarget(dest);
      if (code == 302 || code == 303) {
        request.SetBodySource(nullptr);
        // A HEAD stays a HEAD: the change to GET is for requests that carry a body.
        if (request.RequestMethod() != "HEAD") request.SetRequestMethod("GET");
      } else {
        request.SetRequestMethod(method);
      }
      next = wnFollowRedirect;
    } else {
      // With HandleRedirects the caller asked for the resource at the end of the redirects; when
      // the chain reaches RedirectMaximum (a loop, most likely) that resource never came, and
      // ending without an error would pass the empty target off as the download. The last
      // redirect is raised as the error answer it is (list its status among the ignored codes to
      // end quietly instead, with Location in CurrentResponse).
      if (client.HandleRedirects()) {
        FailUnlessIgnored(ignoredCodes);
        return wnDone;
      }
      if (!client.AskRedirect(dest, method, client.RedirectCounter())) {
        FailUnlessIgnored(ignoredCodes);
        return wnDone;
      }
      response.SetLocation(dest);
    }
    if (client.ConnectedQuietly()) {
      TIdIOHandler* handler = client.IOHandler();
      const int32_t savedTimeout = handler->ReadTimeout();
      handler->SetReadTimeout(TIdCustomHTTP::kRedirectDrainTimeout);
      try {
        DrainBody();
      } catch (const Exception&) {
        // The redirect's body is of no use; a failure to drain it only costs the connection,
        // which ReadBody has closed.
      }
      handler->SetReadTimeout(savedTimeout);
    }
    return next;
  }

  bool retry = false;
  if (statusClass == 2) {
    // Success: the body goes to the caller.
  } else if (code == 401) {
    // Once a redirect has left the origin the operation started at, no challenge is answered.
    const bool answered = !client.leftOperationOrigin_ &&
                          client.AuthAttempts() < client.MaxAuthRetries() &&
                          client.AuthorizeServer(request, response);
    if (!isTunnel_) client.SettleCredentials(answered);
    if (answered) {
      retry = client.HTTPOptions().Contains(hoInProcessAuth);
      // Without hoInProcessAuth the credentials are prepared for the caller's next call, but
      // this answer is still a refusal: reading its body into the caller's stream as a success
      // would hand over the error page as the resource. The scheme object is kept (not
      // restarted), so a second call sends the credentials.
      if (!retry) {
        FailUnlessIgnored(ignoredCodes);
        return wnDone;
      }
    } else {
      if (request.Authenticator() != nullptr) request.Authenticator()->Restart();
      FailUnlessIgnored(ignoredCodes);
      return wnDone;
    }
  } else if (code == 407) {
    // Only a proxy asks for proxy credentials; an origin server that answers 407 gets none.
    const bool viaProxy =
        isTunnel_ || request.RouteKind() == hrProxy || request.RouteKind() == hrSecureProxy;
    if (viaProxy && client.ProxyAuthAttempts() < client.MaxAuthRetries() &&
        client.AuthorizeProxy(request, response)) {
      // A tunnel's CONNECT is always sent again with the credentials: nothing else can use the
      // proxy's refusal.
      retry = isTunnel_ || client.HTTPOptions().Contains(hoInProcessAuth);
      // As for a 401: a refusal is not a success.
      if (!retry) {
        FailUnlessIgnored(ignoredCodes);
        return wnDone;
      }
    } else {
      if (client.ProxyParams().Authenticator() != nullptr) {
        client.ProxyParams().Authenticator()->Restart();
      }
      FailUnlessIgnored(ignoredCodes);
      return wnDone;
    }
  } else {
    FailUnlessIgnored(ignoredCodes);
    return wnDone;
  }

  if (retry) {
    DrainBody();
    return wnRetryWithCredentials;
  }
  if (code != 204) client.ReadBody(response);
  return wnDone;
}

void TIdHTTPProtocol::FailUnlessIgnored(std::span<const int16_t> ignoredCodes) {
  TIdCustomHTTP& client = *ownerClient_;
  TIdHTTPResponse& response = *response_;
  TCappedTextStream text(TIdCustomHTTP::kMaxReplyBodySize);
  TStream* callerTarget = response.BodyTarget();
  response.SetBodyTarget(&text);
  {
    TScopeExit restore([&] { response.SetBodyTarget(callerTarget); });
    try {
      client.ReadBody(response);
    } catch (const EIdException&) {
      // A body that is cut off or badly framed does not hide the status: the error answer is
      // raised below with what arrived. ReadBody has closed the connection.
    }
  }
  const int32_t code = response.StatusCode();
  if (std::find(ignoredCodes.begin(), ignoredCodes.end(), code) != ignoredCodes.end()) return;
  throw EIdHTTPProtocolException(code, response.StatusLine(), text.Text());
}

void TIdHTTPProtocol::DrainBody() {
  TIdHTTPResponse& response = *response_;
  TNullStream sink;
  TStream* callerTarget = response.BodyTarget();
  response.SetBodyTarget(&sink);
  TScopeExit restore([&] { response.SetBodyTarget(callerTarget); });
  ownerClient_->ReadBody(response);
}

// -----------------------------------------------------------------------------------------------
// TIdCustomHTTP

TIdCustomHTTP::TIdCustomHTTP() { Initialize(); }

TIdCustomHTTP::TIdCustomHTTP(TComponent* AOwner) : TIdTCPClientCustom(AOwner) { Initialize(); }

void TIdCustomHTTP::Initialize() {
  currentUrl_ = std::make_unique<TIdURI>();
  exchange_ = std::make_unique<TIdHTTPProtocol>(this);
  proxyParams_ = std::make_unique<TIdProxyConnectionInfo>();
  activeExchange_ = exchange_.get();
}

TIdCustomHTTP::~TIdCustomHTTP() {
  activeExchange_ = nullptr;
  exchange_.reset();
  currentUrl_.reset();
  proxyParams_.reset();
}

void TIdCustomHTTP::SetRequest(const TIdHTTPRequest& AValue) { Request().Assign(AValue); }

void TIdCustomHTTP::SetCookieManager(TIdCookieManager* AValue) {
  if (AValue == cookieManager_) return;
  if (cookieManager_ != nullptr) {
    TIdCookieManager* old = std::exchange(cookieManager_, nullptr);
    if (ownsCookieManager_) {
      ownsCookieManager_ = false;
      delete old;  // owned through this component; leaving its owner first is allowed
    } else {
      RemoveFreeNotification(old);
    }
  }
  cookieManager_ = AValue;
  ownsCookieManager_ = false;
  if (AValue != nullptr) FreeNotification(AValue);
}

void TIdCustomHTTP::SetCompressor(TIdZLibCompressorBase* AValue) {
  if (AValue == compressor_) return;
  if (compressor_ != nullptr) RemoveFreeNotification(compressor_);
  compressor_ = AValue;
  if (AValue != nullptr) FreeNotification(AValue);
}

void TIdCustomHTTP::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove) {
    if (cookieManager_ != nullptr && AComponent == static_cast<TComponent*>(cookieManager_)) {
      cookieManager_ = nullptr;
      ownsCookieManager_ = false;
    }
    if (compressor_ != nullptr && AComponent == static_cast<TComponent*>(compressor_)) {
      compressor_ = nullptr;
    }
  }
  TIdTCPClientCustom::Notification(AComponent, AOperation);
}

void TIdCustomHTTP::NotifyDisconnected() {
  TIdTCPClientCustom::NotifyDisconnected();
  if (exchange_ == nullptr) return;
  if (TIdAuthentication* scheme = Request().Authenticator();
      scheme != nullptr && scheme->StepIndex() == scheme->StepCount()) {
    // Not a new setting of the credentials: they keep the origin they belong to.
    const bool settled = Request().CredentialsStamp() == credentialsStamp_;
    Request().SetAuthenticator(nullptr);
    if (settled) credentialsStamp_ = Request().CredentialsStamp();
  }
  if (proxyParams_ != nullptr) {
    if (TIdAuthentication* scheme = proxyParams_->Authenticator();
        scheme != nullptr && scheme->StepIndex() == scheme->StepCount()) {
      scheme->Restart();
    }
  }
}

TIdSSLIOHandlerSocketBase* TIdCustomHTTP::SecureHandler() const {
  return dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
}

void TIdCustomHTTP::CloseConnectionQuietly() {
  try {
    CloseConnection(true);
  } catch (const Exception&) {
    // The failure being reported is the one that matters.
  }
  DiscardInput();
}

void TIdCustomHTTP::DiscardInput() {
  // Unread bytes of a connection that was given up belong to no response; left in place they
  // would keep the handler "connected" and be read as the next answer.
  if (TIdIOHandler* handler = IOHandler(); handler != nullptr && !handler->InputIsEmpty()) {
    handler->InputBuffer()->DiscardAll();
  }
}

bool TIdCustomHTTP::ConnectedQuietly() {
  try {
    return IsConnected();
  } catch (const EIdSocketError&) {
    // A reset noticed while polling: the connection is gone.
    CloseConnectionQuietly();
    return false;
  }
}

std::string TIdCustomHTTP::ReadProtocolLine() {
  TIdIOHandler* handler = IOHandler();
  if (handler == nullptr) throw EIdNotConnected();
  std::string line = handler->ReadLine();
  // The handler answers a line that does not come in time with an empty one; taken as such it
  // would end a head early or pass for a last chunk.
  if (handler->LastLineTimedOut()) throw EIdReadTimeout();
  return line;
}

// ---- Operations ---------------------------------------------------------------------------------

void TIdCustomHTTP::RequestGet(const std::string& url, TStream* bodyTarget) {
  RequestGet(url, bodyTarget, std::span<const int16_t>());
}

void TIdCustomHTTP::RequestGet(const std::string& url, TStream* bodyTarget,
                               std::span<const int16_t> ignoredCodes) {
  Assert(bodyTarget != nullptr, kAssertionUnit);
  RunRequest("GET", url, nullptr, bodyTarget, ignoredCodes);
}

void TIdCustomHTTP::RequestHead(const std::string& url) {
  RunRequest("HEAD", url, nullptr, nullptr, std::span<const int16_t>());
}

void TIdCustomHTTP::RunRequest(const std::string& method, const std::string& url,
                               TStream* bodySource, TStream* bodyTarget,
                               std::span<const int16_t> ignoredCodes) {
  redirectCounter_ = 0;
  authAttempts_ = 0;
  proxyAuthAttempts_ = 0;
  // Positions are 64-bit: a download may resume past 2 GiB.
  const int64_t startPosition = bodyTarget != nullptr ? bodyTarget->Position() : 0;

  TIdHTTPRequest& request = Request();
  TIdHTTPResponse& response = CurrentResponse();
  request.SetRequestTarget(url);
  request.SetRequestMethod(method);
  request.SetBodySource(bodySource);
  response.SetBodyTarget(bodyTarget);
  exchange_->SetStopped(false);
  activeExchange_ = exchange_.get();
  operationOrigin_.clear();
  leftOperationOrigin_ = false;
  // The caller's streams are not kept beyond the operation.
  TScopeExit forget([&] {
    request.SetBodySource(nullptr);
    response.SetBodyTarget(nullptr);
  });

  try {
    bool done = false;
    // The operation's URL as its first pass resolved it: a retry with credentials goes there
    // again, also after redirects (a relative URL must not resolve against a redirect target).
    std::string operationUrl;
    while (!done) {
      PrepareTarget(request);
      if (operationUrl.empty()) operationUrl = CurrentUrl().Compose();
      TrackCredentialOrigin();
      if (TIdSSLIOHandlerSocketBase* secure = SecureHandler()) {
        secure->SetURIToCheck(CurrentUrl().BaseText());
      }
      SendAndReadHead(request, response);
      switch (exchange_->EvaluateResponse(ignoredCodes)) {
        case wnFollowRedirect:
          // A stream that took nothing is left alone: an append-only sink can be neither moved
          // nor cut.
          if (bodyTarget != nullptr && (bodyTarget->Position() != startPosition ||
                                        bodyTarget->Size() > startPosition)) {
            bodyTarget->SetPosition(startPosition);
            bodyTarget->SetSize(startPosition);
          }
          authAttempts_ = 0;
          proxyAuthAttempts_ = 0;
          break;
        case wnRetryWithCredentials:
          request.SetRequestTarget(operationUrl);
          break;
        case wnDone:
          done = true;
          break;
      }
    }
  } catch (const EIdHTTPProtocolException&) {
    // An error answer: its head and body were read (or the connection closed), so the
    // connection is in step and follows the reuse rule like a success.
    if (!response.ConnectionReusable(false) || exchange_->Stopped()) CloseConnectionQuietly();
    throw;
  } catch (...) {
    // Anything else leaves the connection in an unknown state.
    CloseConnectionQuietly();
    throw;
  }
  // The headers decide here; whether the peer closed meanwhile is polled before the next request.
  if (!response.ConnectionReusable(false) || exchange_->Stopped()) {
    CloseConnection(true);
    DiscardInput();
  }
}

void TIdCustomHTTP::TrackCredentialOrigin() {
  const TIdURI& url = CurrentUrl();
  passOrigin_ = LowerCase(url.Protocol()) + "://" + LowerCase(url.Host()) + ":" +
                IntToStr(UrlPort(url));
  if (operationOrigin_.empty()) {
    operationOrigin_ = passOrigin_;
  } else if (passOrigin_ != operationOrigin_) {
    leftOperationOrigin_ = true;
  }
  // Credentials set since they were last placed (by the caller, or with the user information of
  // the URL just prepared) are given for the origin of this pass.
  if (Request().CredentialsStamp() != credentialsStamp_) {
    credentialOrigin_ = passOrigin_;
    credentialsStamp_ = Request().CredentialsStamp();
  }
  serverCredentialsAllowed_ = !leftOperationOrigin_ && passOrigin_ == credentialOrigin_;
}

void TIdCustomHTTP::SettleCredentials(bool answered) {
  // What the client itself changed while answering a challenge is not a caller's new setting:
  // credentials it prepared at this origin belong here, and anything else stays where it was.
  if (answered) {
    credentialOrigin_ = passOrigin_;
    serverCredentialsAllowed_ = true;
  }
  credentialsStamp_ = Request().CredentialsStamp();
}

// ---- Request writing ----------------------------------------------------------------------------

void TIdCustomHTTP::PrepareTarget(TIdHTTPRequest& request) {
  if (HasLineBreakOrNul(request.RequestTarget())) EIdException::RaiseWith(std::string(kUnsafeUrl));
  if (HasLineBreakOrNul(request.RequestMethod())) {
    EIdException::RaiseWith(std::string(kUnsafeMethod));
  }

  // The reference (the operation's URL or a redirect target) is resolved against the current URL
  // as RFC 3986 section 5 has it. Everything is checked before CurrentUrl changes, so a refused
  // reference leaves it as it was.
  std::string text = request.RequestTarget();
  std::replace(text.begin(), text.end(), '\\', '/');
  TIdURIReference reference = TIdURIReference::Split(text);
  TIdURI& current = CurrentUrl();
  const bool haveBase = !current.Protocol().empty() && !current.Host().empty();
  if (reference.HasScheme) {
    // Only http and https are spoken. Any other scheme is refused before anything is sent: read
    // as a path, "file:///etc/passwd" would be asked of the current server.
    if (!IsHttpScheme(reference.Scheme)) throw EIdUnknownProtocol();
    if (!reference.HasAuthority) {
      // "http:page" names no host. Read leniently (RFC 3986 section 5.2.2) it is a relative
      // reference when the scheme is the current one; otherwise there is no host to go to.
      if (!haveBase || !TextEquals(reference.Scheme, current.Protocol())) {
        EIdURIException::RaiseWith(std::string(EIdURIException::kHostFieldEmpty));
      }
      reference.HasScheme = false;
      reference.Scheme.clear();
    }
  } else if (!haveBase) {
    throw EIdUnknownProtocol();
  }

  TIdURIReference base;
  if (haveBase) {
    base.Scheme = current.Protocol();
    base.HasScheme = true;
    base.Authority = HostForHeader(current.Host());
    if (!current.Port().empty()) base.Authority += ":" + current.Port();
    base.HasAuthority = true;
    base.Path = current.Path() + current.FileName();
    if (current.Query().starts_with('?')) {
      base.Query = current.Query().substr(1);
      base.HasQuery = true;
    } else {
      base.Path += current.Query();
    }
  }
  const TIdURIReference target = ResolveReference(base, reference);
  if (!IsHttpScheme(target.Scheme)) throw EIdUnknownProtocol();
  const TIdURI authority(target.Scheme + "://" + target.Authority);
  if (authority.Host().empty()) {
    EIdURIException::RaiseWith(std::string(EIdURIException::kHostFieldEmpty));
  }
  (void)UrlPort(authority);  // a port that is not a number is refused here

  if (!authority.Username().empty()) {
    request.SetUsername(authority.Username());
    request.SetPassword(authority.Password());
  }
  current.SetUsername(request.Username());
  current.SetPassword(request.Password());
  current.SetProtocol(target.Scheme);
  current.SetHost(authority.Host());
  if (!authority.Port().empty()) {
    current.SetPort(authority.Port());
  } else {
    current.SetPort(TextEquals(target.Scheme, "https") ? "443" : "80");
  }
  // A reference without a host (a relative redirect) stays on the host, and so on its address
  // family; only a reference that names a host says which family that is.
  if (reference.HasAuthority) current.SetIPVersion(authority.IPVersion());

  // The request target must be valid on the wire: blanks, control bytes and 8-bit bytes are sent
  // percent-encoded, as curl and wget send them (CR, LF and NUL were refused above). The fragment
  // never goes out.
  std::string path = EncodeTargetText(target.Path);
  if (!path.starts_with('/')) path.insert(0, "/");
  const size_t slash = path.rfind('/');
  current.SetPath(path.substr(0, slash + 1));
  current.SetFileName(path.substr(slash + 1));
  current.SetQuery(target.HasQuery ? "?" + EncodeTargetText(target.Query) : std::string());
  current.SetFragment("");

  request.SetRequestTarget(current.Path() + current.FileName() + current.Query());
  if (request.RequestMethod() == "OPTIONS" && current.FileName() == "*" && !target.HasQuery) {
    request.SetRequestTarget("*");
  }
  request.SetIPVersion(current.IPVersion());

  const std::string& method = request.RequestMethod();
  if ((method == "TRACE" || method == "PUT" || method == "OPTIONS" || method == "DELETE") &&
      protocolVersion_ != pv1_1) {
    EIdException::RaiseWith(std::string(kRequestMethodRequiresHTTP11));
  }
  request.SetContentLength(request.BodySource() != nullptr ? request.BodySource()->Size() : -1);
  const std::string host = HostForHeader(current.Host());
  request.SetHost(current.Port() == "80" ? host : host + ":" + current.Port());
}

TIdHTTPRoute TIdCustomHTTP::ChooseRoute() {
  TIdSSLIOHandlerSocketBase* secure = SecureHandler();
  const bool https = TextEquals(CurrentUrl().Protocol(), "HTTPS");
  std::string peerHost;
  int32_t peerPort = 0;
  TIdHTTPRoute route = hrDirect;
  const TIdProxyConnectionInfo& proxy = ProxyParams();

  if (!proxy.ProxyServer().empty()) {
    if ((!TextEquals(Host(), proxy.ProxyServer()) || Port() != proxy.ProxyPort()) &&
        ConnectedQuietly()) {
      CloseConnection(true);
    }
    peerHost = proxy.ProxyServer();
    peerPort = proxy.ProxyPort();
    if (https) {
      if (secure == nullptr) throw EIdIOHandlerPropInvalid();
      route = hrSecureProxy;
    } else {
      route = hrProxy;
    }
  } else {
    // The family the open connection was asked for: with DualStack a name may have been reached
    // at an address of the other family, and that connection serves it still.
    const TIdIOHandlerSocket* socketHandler = SocketHandler();
    if (socketHandler != nullptr && socketHandler->SocketHandle() != nullptr &&
        socketHandler->IPVersion() != CurrentUrl().IPVersion() && ConnectedQuietly()) {
      CloseConnection(true);
    }
    peerHost = CurrentUrl().Host();
    peerPort = UrlPort(CurrentUrl());
    if ((!TextEquals(Host(), peerHost) || Port() != peerPort) && ConnectedQuietly()) {
      CloseConnection(true);
    }
    if (https) {
      if (secure == nullptr) throw EIdIOHandlerPropInvalid();
      route = hrDirectSecure;
    } else {
      route = hrDirect;
    }
  }

  // The open connection serves this request only on the route, and (secured or tunnelled) for the
  // origin, it was opened for.
  const bool originBound = route == hrDirectSecure || route == hrSecureProxy;
  if ((connectionRoute_ != route || (originBound && connectionOrigin_ != CurrentOrigin())) &&
      ConnectedQuietly()) {
    CloseConnection(true);
  }
  // A connection kept for this request keeps its mode; a new one starts plain, except a direct
  // secured one (a tunnel is secured after the proxy's "200").
  if (secure != nullptr && !IOHandler()->IsConnectedWithoutPoll()) {
    secure->SetPassThrough(route != hrDirectSecure);
  }
  passRoute_ = route;
  SetHost(peerHost);
  SetPort(peerPort);
  return route;
}

std::string TIdCustomHTTP::CurrentOrigin() const {
  const TIdURI& url = *currentUrl_;
  return LowerCase(url.Protocol()) + "://" + LowerCase(url.Host()) + ":" + IntToStr(UrlPort(url));
}

void TIdCustomHTTP::EnsureConnection(TIdHTTPResponse& response) {
  if (!response.ConnectionReusable()) CloseConnection(true);
  CheckForPeerClose(false);
  // Bytes beyond the end of the last response mean the peer and the client no longer agree where
  // a response starts: the next answer would be read from them. The connection starts afresh.
  if (TIdIOHandler* handler = IOHandler(); handler != nullptr && !handler->InputIsEmpty()) {
    CloseConnectionQuietly();
  }
  // A connection still open here was polled by ConnectionReusable a moment ago (and every other
  // one was closed): its state is what that poll found, so it is not polled again.
  TIdIOHandler* handler = IOHandler();
  connectionReused_ = handler != nullptr && handler->IsConnectedWithoutPoll();
  if (!connectionReused_) {
    SetIPVersion(CurrentUrl().IPVersion());
    try {
      OpenConnection();
    } catch (const EIdSSLProtocolReplyError&) {
      CloseConnectionQuietly();
      throw;
    }
    connectionRoute_ = passRoute_;
    connectionOrigin_ = CurrentOrigin();
  }
}

void TIdCustomHTTP::CheckRequestText(TIdHTTPRequest& request) {
  const std::string* values[] = {
      &request.Accept(),          &request.AcceptCharSet(),   &request.AcceptEncoding(),
      &request.AcceptLanguage(),  &request.From(),            &request.Referer(),
      &request.UserAgent(),       &request.Host(),            &request.ProxyConnection(),
      &request.Range(),           &request.Connection(),      &request.ContentEncoding(),
      &request.ContentLanguage(), &request.ContentType(),     &request.ContentVersion(),
      &request.CacheControl(),    &request.Pragma(),
  };
  for (const std::string* value : values) {
    if (HasLineBreakOrNul(*value)) EIdException::RaiseWith(std::string(kUnsafeHeader));
  }
  const TIdHeaderList& custom = request.CustomHeaders();
  for (int32_t i = 0; i < custom.Count(); ++i) {
    if (HasLineBreakOrNul(custom.Strings(i))) EIdException::RaiseWith(std::string(kUnsafeHeader));
  }
}

void TIdCustomHTTP::SendRequest(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  CheckRequestText(request);
  const TIdHTTPRoute route = ChooseRoute();
  request.SetRouteKind(route);
  if (route == hrProxy) request.SetRequestTarget(CurrentUrl().BaseText());

  switch (route) {
    case hrDirect:
      if (protocolVersion_ == pv1_0 && request.Connection().empty()) {
        request.SetConnection("keep-alive");
      }
      break;
    case hrProxy:
      if (protocolVersion_ == pv1_0 && request.Connection().empty()) {
        request.SetProxyConnection("keep-alive");
      }
      break;
    case hrDirectSecure:
    case hrSecureProxy:
      request.SetConnection("");
      break;
  }

  TIdHTTPRequest& own = Request();
  std::string encoding = own.AcceptEncoding();
  if (compressor_ != nullptr) {
    // The decoder's codings are offered unless the caller's own list names one of them already.
    const std::string offered = compressor_->AcceptedEncodings();
    bool named = false;
    for (std::string rest = offered; !rest.empty() && !named;) {
      const std::string coding = Trim(SplitHead(rest, ","));
      named = !coding.empty() && encoding.find(coding) != std::string::npos;
    }
    if (!named) encoding = offered + ", ";
  }
  if (encoding.find("identity") == std::string::npos) {
    // Appended as a list item: "br" becomes "br, identity", never "bridentity".
    const std::string trimmed = TrimRight(encoding);
    if (!trimmed.empty() && trimmed.back() != ',') {
      encoding = trimmed + ", ";
    } else if (!trimmed.empty() && encoding.back() != ' ') {
      encoding = trimmed + " ";
    }
    encoding += "identity";
  }
  own.SetAcceptEncoding(encoding);

  if (route == hrSecureProxy) {
    OpenTunnel(request);
  } else {
    EnsureConnection(response);
  }
  exchange_->WriteRequestHead(&CurrentUrl());
  // Every request that announces a body in "Content-Length" sends it: a PATCH or a DELETE with a
  // body as well as a POST or a PUT, or the server would wait for bytes that never come.
  if (TStream* body = request.BodySource(); body != nullptr && request.ContentLength() > 0) {
    IOHandler()->WriteFromStream(body, 0, false);
  }
}

void TIdCustomHTTP::AttachCookies(TIdURI& url, TIdHTTPRequest& request) {
  if (cookieManager_ == nullptr) return;
  // Secure cookies travel only over a secured connection to an "https" URL.
  const TIdSSLIOHandlerSocketBase* handler = SecureHandler();
  const bool secure = handler != nullptr && !handler->PassThrough() && handler->IsOpen() &&
                      TextEquals(url.Protocol(), "https");
  const std::string text = cookieManager_->CookieHeaderFor(url, secure);
  if (!text.empty()) request.AllHeaders().SetValueOf("Cookie", text);
}

void TIdCustomHTTP::OpenTunnel(TIdHTTPRequest& request) {
  TIdSSLIOHandlerSocketBase* secure = SecureHandler();
  TIdHTTPProtocol tunnel(this);
  tunnel.SetIsTunnel(true);
  TIdHTTPRequest& connect = tunnel.Request();
  connect.SetUserAgent(request.UserAgent());
  connect.SetHost(request.Host());
  // A CONNECT has no content (RFC 9110 section 9.3.6); announcing the main request's length
  // would make the proxy wait for it.
  connect.SetContentLength(-1);
  connect.SetPragma("no-cache");
  connect.SetRequestTarget(HostForHeader(CurrentUrl().Host()) + ":" + CurrentUrl().Port());
  connect.SetRequestMethod("CONNECT");
  connect.SetProxyConnection("keep-alive");
  connect.SetRouteKind(hrSecureProxy);
  TMemoryStream body;
  TIdHTTPResponse& answer = tunnel.Response();
  answer.SetBodyTarget(&body);

  // A tunnel kept from the last request to the same origin (ChooseRoute closed any other) is
  // already secured: a second "CONNECT" would go to the origin server inside it.
  if (secure != nullptr && !secure->PassThrough() && IOHandler()->IsConnectedWithoutPoll() &&
      IOHandler()->InputIsEmpty()) {
    return;
  }

  TIdHTTPProtocol* saved = std::exchange(activeExchange_, &tunnel);
  TScopeExit restore([&] { activeExchange_ = saved; });

  for (int32_t attempt = 1;; ++attempt) {
    EnsureConnection(answer);
    tunnel.WriteRequestHead(nullptr);
    const std::string line = ReadProtocolLine();
    answer.SetStatusLine(line);
    if (line.empty()) {
      answer.SetStatusLine("HTTP/1.0 200 OK");
      answer.SetConnection("close");
    } else {
      // The proxy's own head; its cookies are not taken for the origin behind it.
      tunnel.ReadResponseHead(headerLineLimit_);
    }
    if (answer.StatusCode() == 200) {
      if (secure != nullptr) secure->SetPassThrough(false);
      return;
    }
    const TIdHTTPWhatsNext next = tunnel.EvaluateResponse(std::span<const int16_t>());
    // Only an answered "407" is worth another CONNECT; a proxy that answers anything else (a
    // redirect, a success other than 200) has refused the tunnel.
    if (next != wnRetryWithCredentials || attempt >= kMaxTunnelAttempts) {
      CloseConnectionQuietly();
      throw EIdHTTPProtocolException(answer.StatusCode(), answer.StatusLine(), std::string());
    }
  }
}

// ---- Response reading ---------------------------------------------------------------------------

void TIdCustomHTTP::SendAndReadHead(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  // A kept-alive connection may be closed by the server (its idle timer) just as the request goes
  // out; the request then fails before anything of an answer comes. A GET or a HEAD changes
  // nothing on the server, so it is sent once more on a new connection, as browsers and curl do
  // (RFC 9112 section 9.3.1). Any other method, a fresh connection, an answer begun, or a second
  // such failure raises as it is.
  const bool resendable = request.RequestMethod() == "GET" || request.RequestMethod() == "HEAD";
  for (bool resent = false;;) {
    connectionReused_ = false;
    answerStarted_ = false;
    try {
      SendRequest(request, response);
      ReadResponse(*exchange_);
      return;
    } catch (const EIdConnClosedGracefully&) {
      if (resent || !resendable || !ClosedBeforeAnswer()) throw;
    } catch (const EIdSocketError& e) {
      // A reset, or a send refused on a connection the peer has shut.
      const bool lost = e.ErrorCode() == 10053 || e.ErrorCode() == 10054 || e.ErrorCode() == 10058;
      if (resent || !resendable || !lost || !ClosedBeforeAnswer()) throw;
    }
    resent = true;
    CloseConnectionQuietly();
  }
}

bool TIdCustomHTTP::ClosedBeforeAnswer() {
  TIdIOHandler* handler = IOHandler();
  return connectionReused_ && !answerStarted_ && (handler == nullptr || handler->InputIsEmpty());
}

void TIdCustomHTTP::ReadResponse(TIdHTTPProtocol& exchange) {
  TIdHTTPResponse& response = exchange.Response();
  for (int32_t interim = 0;; ++interim) {
    // A server that sends nothing but interim answers would hold the operation for ever.
    if (interim > kMaxInterimResponses) {
      EIdHTTPMalformedResponse::RaiseWith(FormatEnglish(kTooManyInterimResponses, kMaxInterimResponses));
    }
    response.SetStatusLine(ReadProtocolLine());
    answerStarted_ = true;
    exchange.ReadResponseHead(headerLineLimit_);
    StoreCookies(exchange.Request(), response);
    // Interim answers ("100 Continue", "103 Early Hints", ...) precede the real one (RFC 9110
    // section 15.2); "101" ends HTTP on the connection and is judged as a final answer.
    if (!IsInterimStatus(response.StatusCode())) return;
  }
}

void TIdCustomHTTP::StoreCookies(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  if (cookieManager_ == nullptr && allowCookies_) {
    TIdCookieManager* manager = CreateOwned<TIdCookieManager>();
    SetCookieManager(manager);
    ownsCookieManager_ = true;
  }
  if (cookieManager_ == nullptr) return;
  const std::string host = CurrentUrl().Host();
  TStringList values;
  response.AllHeaders().CollectValues("Set-cookie", &values);
  for (int32_t i = 0; i < values.Count(); ++i) cookieManager_->AddServerCookie(values.Strings(i), host);
  values.Clear();
  response.AllHeaders().CollectValues("Set-cookie2", &values);
  for (int32_t i = 0; i < values.Count(); ++i) {
    cookieManager_->AddServerCookie2(values.Strings(i), host);
  }
}

int64_t TIdCustomHTTP::ReadChunkSize() {
  std::string line = ReadProtocolLine();
  const size_t cut = line.find_first_of(" ;\t");
  if (cut != std::string::npos) line.resize(cut);
  if (line.empty()) EIdHTTPMalformedResponse::RaiseWith(std::string(kInvalidChunkSize));
  int64_t size = 0;
  for (const char c : line) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      EIdHTTPMalformedResponse::RaiseWith(std::string(kInvalidChunkSize));
    }
    if (size > (std::numeric_limits<int64_t>::max() - digit) / 16) {
      EIdHTTPMalformedResponse::RaiseWith(std::string(kInvalidChunkSize));
    }
    size = size * 16 + digit;
  }
  return size;
}

void TIdCustomHTTP::ReadChunkTrailer() {
  // Trailer fields, if any, end with an empty line like a head; they are read and dropped, and
  // bounded like a head.
  int32_t count = 0;
  while (!ReadProtocolLine().empty()) {
    if (headerLineLimit_ > 0 && ++count > headerLineLimit_) {
      EIdHTTPMalformedResponse::RaiseWith(FormatEnglish(kHeaderLineLimitExceeded, headerLineLimit_));
    }
  }
}

void TIdCustomHTTP::ReadBody(TIdHTTPResponse& response) {
  const TIdHTTPRequest& request =
      activeExchange_ != nullptr ? activeExchange_->Request() : Request();
  const int32_t code = response.StatusCode();
  if (request.RequestMethod() == "HEAD" || (code >= 100 && code <= 199) || code == 204 ||
      code == 304) {
    return;
  }
  // A successful CONNECT turns the connection into a tunnel; it has no body.
  if (request.RequestMethod() == "CONNECT" && code / 100 == 2) return;

  TStream* target = response.BodyTarget();
  const bool chunked = IsChunked(response.AllHeaders());
  // A length that is no length frames nothing (RFC 9112 section 6.3), like two that disagree.
  const bool lengthInDoubt = response.ContentLengthConflict() || response.ContentLengthInvalid();
  TNullStream sink;
  if (target == nullptr) {
    // Nobody wants this body, but the connection must pass over it to stay in step. A body that
    // runs until the close is not worth reading: the connection goes instead.
    if (!chunked && !response.ContentLengthKnown() && !lengthInDoubt) {
      CloseConnection(true);
      DiscardInput();
      return;
    }
    target = &sink;
  }

  enum class TDecoding { None, Deflate, GZip, Brotli, Zstd };
  TDecoding decoding = TDecoding::None;
  if (compressor_ != nullptr && target != &sink) {
    // Content-coding names ignore case; "x-gzip" and "x-deflate" are the old names of the two
    // (RFC 9110 section 8.4.1.3).
    const std::string coding = Trim(response.ContentEncoding());
    if (SameText(coding, "deflate") || SameText(coding, "x-deflate")) decoding = TDecoding::Deflate;
    if (SameText(coding, "gzip") || SameText(coding, "x-gzip")) decoding = TDecoding::GZip;
    if (SameText(coding, "br")) decoding = TDecoding::Brotli;
    if (SameText(coding, "zstd")) decoding = TDecoding::Zstd;
  }
  std::unique_ptr<TMemoryStream> encoded;
  TStream* destination = target;
  if (decoding != TDecoding::None) {
    encoded = std::make_unique<TMemoryStream>();
    destination = encoded.get();
  }

  try {
    TIdIOHandler* handler = IOHandler();
    if (handler == nullptr) throw EIdNotConnected();
    if (chunked) {
      ReportStatus(hsStatusText, kChunkStarted);
      int64_t size = ReadChunkSize();
      while (size > 0) {
        handler->ReadToStream(destination, size, false);
        // The chunk data ends with a line end of its own; anything else means the size was
        // wrong and the rest of the body would be misread.
        if (!ReadProtocolLine().empty()) {
          EIdHTTPMalformedResponse::RaiseWith(std::string(kMissingChunkEnd));
        }
        size = ReadChunkSize();
      }
      ReadChunkTrailer();
    } else if (response.ContentLengthConflict()) {
      // Two lengths: either reading would leave the rest of the other to be taken as the next
      // response (RFC 9112 section 6.3).
      EIdHTTPMalformedResponse::RaiseWith(std::string(kConflictingContentLength));
    } else if (response.ContentLengthInvalid()) {
      // Read until the close, a body behind "12abc" would pass for a whole one.
      EIdHTTPMalformedResponse::RaiseWith(std::string(kInvalidContentLength));
    } else if (response.ContentLength() > 0) {
      // A close before the last byte raises EIdConnClosedGracefully, the bytes that came written.
      handler->ReadToStream(destination, response.ContentLength(), false);
    } else if (!response.ContentLengthKnown()) {
      handler->ReadToStream(destination, -1, true);
    }
    if (decoding != TDecoding::None) {
      encoded->SetPosition(0);
      switch (decoding) {
        case TDecoding::Deflate:
          compressor_->DecodeDeflate(*encoded, *target);
          break;
        case TDecoding::GZip:
          compressor_->DecodeGZip(*encoded, *target);
          break;
        case TDecoding::Brotli:
          compressor_->DecodeBrotli(*encoded, *target);
          break;
        case TDecoding::Zstd:
          compressor_->DecodeZstd(*encoded, *target);
          break;
        case TDecoding::None:
          break;
      }
    }
  } catch (...) {
    // Wherever the body stopped, the connection no longer knows where the next response starts.
    CloseConnectionQuietly();
    throw;
  }
}

// ---- Redirects and authorization ----------------------------------------------------------------

bool TIdCustomHTTP::AskRedirect(std::string& dest, std::string& method, int32_t count) {
  bool handled = handleRedirects_;
  if (OnRedirect) {
    int32_t numRedirect = count;
    OnRedirect(this, dest, numRedirect, handled, method);
  }
  return handled;
}

bool TIdCustomHTTP::AuthorizeServer(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  authAttempts_ += 1;
  // The request's credentials belong to another origin: they answer no challenge here. Only
  // OnAuthorization can answer, starting from none, with a scheme object of its own that takes
  // the place of the request's only once the handler has supplied credentials.
  const bool foreign = !serverCredentialsAllowed_;
  if (foreign && !OnAuthorization) return false;

  std::unique_ptr<TIdAuthentication> fresh;
  if (request.Authenticator() == nullptr || foreign) {
    // The strongest scheme offered that the client knows (Digest before Basic).
    TIdAuthenticationClass schemeClass = ChooseAuthScheme(response.WWWAuthenticate());
    if (schemeClass == nullptr) return false;
    if (OnSelectAuthorization) OnSelectAuthorization(this, schemeClass, &response.WWWAuthenticate());
    if (schemeClass == nullptr) return false;
    fresh = schemeClass->Create();
    if (!foreign) request.SetAuthenticator(std::move(fresh));
  }
  if (!OnAuthorization && Trim(request.Password()).empty()) return false;

  TIdAuthentication* scheme = foreign ? fresh.get() : request.Authenticator();
  const std::string noCredentials;
  const std::string& username = foreign ? noCredentials : request.Username();
  const std::string& password = foreign ? noCredentials : request.Password();
  scheme->SetUsername(username);
  scheme->SetPassword(password);
  scheme->Parameters().SetValueOf("Authorization", scheme->AuthorizationValue());
  scheme->SetChallenges(response.WWWAuthenticate());

  // A scheme that keeps asking for credentials the handler keeps "supplying" must not hold the
  // operation for ever.
  const int32_t maxAsks = std::max(maxAuthRetries_, 1);
  bool supplied = false;
  for (int32_t asks = 0;;) {
    switch (scheme->Advance()) {
      case anRetryRequest:
        if (foreign) {
          if (!supplied) return false;
          request.SetAuthenticator(std::move(fresh));
          request.SetBasicAuthentication(true);
          request.SetUsername(scheme->Username());
          request.SetPassword(scheme->Password());
        }
        return true;
      case anFail:
        return false;
      case anAskUser: {
        if (!OnAuthorization || asks >= maxAsks) return false;
        ++asks;
        scheme->SetUsername(foreign && supplied ? scheme->Username() : username);
        scheme->SetPassword(foreign && supplied ? scheme->Password() : password);
        bool handled = false;
        OnAuthorization(this, scheme, handled);
        if (!handled) return false;
        supplied = true;
        if (!foreign) {
          request.SetBasicAuthentication(true);
          request.SetUsername(scheme->Username());
          request.SetPassword(scheme->Password());
        }
        break;
      }
    }
  }
}

bool TIdCustomHTTP::AuthorizeProxy(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  proxyAuthAttempts_ += 1;
  TIdProxyConnectionInfo& proxy = ProxyParams();
  if (proxy.Authenticator() == nullptr) {
    if (response.ProxyAuthenticate().Count() == 0) return false;
    TIdAuthenticationClass schemeClass = ChooseAuthScheme(response.ProxyAuthenticate());
    if (OnSelectProxyAuthorization) {
      OnSelectProxyAuthorization(this, schemeClass, &response.ProxyAuthenticate());
    }
    if (schemeClass != nullptr) proxy.SetAuthenticator(schemeClass->Create());
  }
  TIdAuthentication* scheme = proxy.Authenticator();
  // As for a server: credentials can be given when a handler is there to supply them or a
  // password is set.
  if (scheme == nullptr) return false;
  if (!OnProxyAuthorization && Trim(proxy.ProxyPassword()).empty()) return false;

  scheme->SetUsername(proxy.ProxyUsername());
  scheme->SetPassword(proxy.ProxyPassword());
  scheme->SetChallenges(response.ProxyAuthenticate());

  const int32_t maxAsks = std::max(maxAuthRetries_, 1);
  for (int32_t asks = 0;;) {
    switch (scheme->Advance()) {
      case anRetryRequest:
        return true;
      case anFail:
        return false;
      case anAskUser: {
        if (!OnProxyAuthorization || asks >= maxAsks) return false;
        ++asks;
        scheme->SetUsername(proxy.ProxyUsername());
        scheme->SetPassword(proxy.ProxyPassword());
        bool handled = false;
        OnProxyAuthorization(this, scheme, handled);
        if (!handled) return false;
        proxy.SetProxyUsername(scheme->Username());
        proxy.SetProxyPassword(scheme->Password());
        break;
      }
    }
  }
}

}  // namespace quill
