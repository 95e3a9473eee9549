#include "Protocols/IdHTTP.h"

#include <algorithm>
#include <utility>

#include "Protocols/IdCookieManager.h"
#include "Protocols/IdHTTPAuthRounds.h"
#include "Protocols/IdHTTPBodyReader.h"
#include "Protocols/IdHTTPRouter.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdIDNA.h"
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
  // One pass; find_first_of would search the set of three once for every character.
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

int32_t DecimalOrDefault(std::string_view text, int32_t defaultValue) {
  int32_t value = 0;
  return TryDecimalToInt(text, value) ? value : defaultValue;
}

bool IsHttpScheme(std::string_view scheme) {
  return TextEquals(scheme, "http") || TextEquals(scheme, "https");
}

bool IsInterimStatus(int32_t code) { return code >= 100 && code <= 199 && code != 101; }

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
        ListHasToken(Connection(), "keep-alive") || ListHasToken(ProxyConnection(), "keep-alive");
    const bool close = ListHasToken(Connection(), "close") || ListHasToken(ProxyConnection(), "close");
    if (ownerClient_->ProtocolVersion() == pv1_0 || server10) {
      reusable = keepAlive && !close;
    } else {
      reusable = !close;
    }
    // A client that sent "close" sends nothing more on the connection (RFC 9112 section 9.6),
    // whether or not the server closes it.
    if (reusable) {
      const TIdHTTPProtocol* exchange = ownerClient_->activeExchange_;
      reusable = exchange == nullptr || !exchange->SentClose();
    }
    // After "101 Switching Protocols" the connection speaks another protocol (RFC 9110 section
    // 15.2.2): a request the client sends on it would read that protocol's bytes as its answer.
    // Only a caller that asked for the switch (an "Upgrade" line of its own) keeps it.
    if (reusable && StatusCode() == 101) {
      TIdHTTPProtocol* exchange = ownerClient_->activeExchange_;
      reusable = exchange != nullptr &&
                 !Trim(exchange->Request().AllHeaders().ValueOf("Upgrade")).empty();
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
  if (!isTunnel_ && client.bodyHeadersDropped_) {
    // A redirect made the request a GET without its body (RFC 9110 section 15.4, item 5): the
    // header lines that describe that body go with it, the caller's own lines too.
    for (const std::string_view name : {"Content-Type", "Content-Length", "Content-Encoding",
                                        "Content-Language", "Content-Location"}) {
      while (headers.IndexOfHeader(name) >= 0) headers.SetValueOf(name, "");
    }
  }
  client.authRounds_->ApplyCredentialRules(request, headers, isTunnel_);
  if (url != nullptr) client.AttachCookies(*url, request);

  const std::string requestLine = request.RequestMethod() + " " + request.RequestTarget() +
                                  (client.ProtocolVersion() == pv1_0 ? " HTTP/1.0" : " HTTP/1.1");
  if (HasLineBreakOrNul(request.RequestMethod())) {
    EIdException::RaiseWith(std::string(TIdCustomHTTP::kUnsafeMethod));
  }
  if (HasLineBreakOrNul(requestLine)) EIdException::RaiseWith(std::string(TIdCustomHTTP::kUnsafeUrl));
  // The head is put together as one text: the request line, every header line and the empty
  // line, each with CR LF.
  std::size_t size = requestLine.size() + 4;
  for (int32_t i = 0; i < headers.Count(); ++i) {
    const std::string& line = headers.TextAt(i);
    if (HasLineBreakOrNul(line)) EIdException::RaiseWith(std::string(TIdCustomHTTP::kUnsafeHeader));
    size += line.size() + 2;
  }
  std::string head;
  head.reserve(size);
  head.append(requestLine).append("\r\n");
  for (int32_t i = 0; i < headers.Count(); ++i) {
    const std::string& line = headers.TextAt(i);
    if (!line.empty()) head.append(line).append("\r\n");
  }
  head.append("\r\n");

  TIdIOHandler* handler = client.IOHandler();
  if (handler == nullptr) throw EIdNotConnected();
  sentClose_ = ListHasToken(request.Connection(), "close");
  // In a write buffer the caller holds open, the head waits for the caller's flush (with what
  // follows it); otherwise it leaves as one block of its own.
  const bool ownBuffer = !handler->IsWriteBuffering();
  if (ownBuffer) handler->OpenWriteBuffer();
  try {
    handler->WriteText(head);
    if (ownBuffer) handler->CloseWriteBuffer();
  } catch (...) {
    if (ownBuffer) handler->CancelWriteBuffer();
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
      if (!TIdResponseHeaderInfo::IsAcceptableHeaderLine(line)) {
        EIdHTTPMalformedResponse::RaiseWith(std::string(TIdCustomHTTP::kInvalidHeaderLine));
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

  // Only a 3xx other than 304 redirects (RFC 9110 section 15.4): a "201 Created" or any other
  // success with a Location is a success, its body the caller's.
  if (statusClass == 3 && code != 304) {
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
      // RFC 9110 section 15.4: a 303 asks for a GET of another resource (a HEAD stays a HEAD); a
      // 302 lets a POST become a GET, as every browser makes it, but no other method: a PUT or a
      // DELETE turned into a GET would report the resource's content as the outcome of the write.
      if (code == 303 || (code == 302 && request.RequestMethod() == "POST")) {
        if (request.BodySource() != nullptr ||
            (request.RequestMethod() != "GET" && request.RequestMethod() != "HEAD")) {
          client.bodyHeadersDropped_ = true;
        }
        request.SetBodySource(nullptr);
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
        FailUnlessIgnored(ignoredCodes, true);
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
      } catch (const EIdOperationCancelled&) {
        handler->SetReadTimeout(savedTimeout);
        throw;
      } catch (const EIdOperationTimeout&) {
        handler->SetReadTimeout(savedTimeout);
        throw;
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
  } else if (code == 401 || code == 407) {
    // A challenge: another pass when the authentication rounds answer it, a refusal otherwise.
    TIdHTTPAuthRounds& rounds = *client.authRounds_;
    retry = code == 401 ? rounds.AnswerServerChallenge(*this) : rounds.AnswerProxyChallenge(*this);
    if (!retry) {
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
  if (code != 204) client.bodyReader_->ReadBody(response);
  return wnDone;
}

void TIdHTTPProtocol::FailUnlessIgnored(std::span<const int16_t> ignoredCodes,
                                        bool tooManyRedirects) {
  TIdHTTPResponse& response = *response_;
  const std::string text =
      ownerClient_->bodyReader_->ReadErrorBody(response, TIdCustomHTTP::kMaxReplyBodySize);
  const int32_t code = response.StatusCode();
  if (std::find(ignoredCodes.begin(), ignoredCodes.end(), code) != ignoredCodes.end()) return;
  if (tooManyRedirects) {
    throw EIdTooManyRedirects(code, response.StatusLine(), text, ownerClient_->RedirectCounter(),
                              ownerClient_->CurrentUrl().Host(),
                              TIdHTTPRouter::UrlPort(ownerClient_->CurrentUrl()));
  }
  throw EIdHTTPProtocolException(code, response.StatusLine(), text);
}

void TIdHTTPProtocol::DrainBody() { ownerClient_->bodyReader_->DrainBody(*response_); }

// -----------------------------------------------------------------------------------------------
// TIdCustomHTTP

TIdCustomHTTP::TIdCustomHTTP() { Initialize(); }

TIdCustomHTTP::TIdCustomHTTP(TComponent* AOwner) : TIdTCPClientCustom(AOwner) { Initialize(); }

void TIdCustomHTTP::Initialize() {
  currentUrl_ = std::make_unique<TIdURI>();
  exchange_ = std::make_unique<TIdHTTPProtocol>(this);
  proxyParams_ = std::make_unique<TIdProxyConnectionInfo>();
  router_ = std::make_unique<TIdHTTPRouter>(*this);
  authRounds_ = std::make_unique<TIdHTTPAuthRounds>(*this);
  bodyReader_ = std::make_unique<TIdHTTPBodyReader>(*this);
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
  if (exchange_ == nullptr || proxyParams_ == nullptr || authRounds_ == nullptr) return;
  authRounds_->ReleaseFinishedSchemes();
}

void TIdCustomHTTP::AddWork(TWorkMode AWorkMode, int64_t ACount) {
  if (AWorkMode == wmRead && framingRead_) return;
  TIdTCPClientCustom::AddWork(AWorkMode, ACount);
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
  bodyHeadersDropped_ = false;
  authRounds_->StartOperation();
  // The caller's streams are not kept beyond the operation.
  TScopeExit forget([&] {
    request.SetBodySource(nullptr);
    response.SetBodyTarget(nullptr);
  });

  TIdOperationControl& control = OperationControl();
  TScopeExit endDeadline([&] { control.ClearDeadline(); });
  try {
    // A cancel made between operations belongs to this one.
    control.RaiseIfCancelled();
    control.StartDeadline(operationTimeout_);
    bool done = false;
    // The URL of the pass as it was resolved: a retry with credentials asks the URL that was
    // challenged, with the method and body of that pass, also after redirects (as curl does):
    // the operation's first URL again would send a POST twice, or a GET where a 303 led.
    std::string passUrl;
    while (!done) {
      // A redirect or a retry with credentials that would start past the deadline does not.
      control.RaiseIfExpired();
      PrepareTarget(request);
      passUrl = CurrentUrl().Compose();
      authRounds_->TrackCredentialOrigin();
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
          request.SetRequestTarget(passUrl);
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

// ---- Request writing ----------------------------------------------------------------------------

void TIdCustomHTTP::PrepareTarget(TIdHTTPRequest& request) {
  // Blanks and control bytes around a URL (pasted or typed) are not part of it, as browsers
  // have it: kept, " http://other/x" would be a relative path on the current server.
  request.SetRequestTarget(StripURLText(request.RequestTarget()));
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
    base.Authority = TIdHTTPRouter::HostForHeader(current.Host());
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
  (void)TIdHTTPRouter::UrlPort(authority);  // a port that is not a number is refused here
  // A name outside ASCII is looked up, sent in "Host", secured (TLS server name and certificate
  // check) and given to a proxy in its ASCII form; one that IDNA refuses is refused here.
  std::string asciiHost = HostNameToASCII(authority.Host());

  // User information is percent-encoded in a URL (RFC 3986 section 3.2.1): "me%40example.com"
  // logs in as "me@example.com", as curl and browsers send it.
  if (!authority.Username().empty()) {
    request.SetUsername(PercentDecode(authority.Username()));
    request.SetPassword(PercentDecode(authority.Password()));
  }
  current.SetUsername(request.Username());
  current.SetPassword(request.Password());
  current.SetProtocol(target.Scheme);
  current.SetHost(std::move(asciiHost));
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
  const std::string host = TIdHTTPRouter::HostForHeader(current.Host());
  // The caller's own "Host" line (CustomHeaders) goes out as it is: an empty field leaves it.
  const bool ownHost = request.CustomHeaders().IndexOfHeader("Host") >= 0;
  request.SetHost(ownHost ? std::string() : current.Port() == "80" ? host : host + ":" + current.Port());
}

TIdHTTPRoute TIdCustomHTTP::ChooseRoute() {
  if (proxyFromEnvironment_) {
    TakeEnvironmentProxy(ProxyParams(), CurrentUrl(), proxyEnvironment_, environmentProxy_);
  }
  return router_->ChooseRoute();
}

std::string TIdCustomHTTP::CurrentOrigin() const { return router_->CurrentOrigin(); }

void TIdCustomHTTP::EnsureConnection(TIdHTTPResponse& response) {
  router_->EnsureConnection(response);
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
      // The "keep-alive" of an HTTP/1.0 request means nothing inside a secured connection; a
      // "close" the caller set is the caller's wish on every route, and stays for later requests.
      if (!ListHasToken(request.Connection(), "close")) request.SetConnection("");
      break;
  }

  TIdHTTPRequest& own = Request();
  std::string encoding = own.AcceptEncoding();
  // The caller's own "Accept-Encoding" line (CustomHeaders) is sent as it is, without the
  // decoder's codings or "identity" added: the field stays empty.
  const bool ownEncoding = own.CustomHeaders().IndexOfHeader("Accept-Encoding") >= 0;
  if (ownEncoding) {
    own.SetAcceptEncoding(std::string());
  } else if (compressor_ != nullptr) {
    // The decoder's codings are offered unless the caller's own list names one of them already.
    const std::string offered = compressor_->AcceptedEncodings();
    bool named = false;
    for (std::string rest = offered; !rest.empty() && !named;) {
      const std::string coding = Trim(SplitHead(rest, ","));
      named = !coding.empty() && encoding.find(coding) != std::string::npos;
    }
    if (!named) encoding = offered + ", ";
  }
  if (!ownEncoding && encoding.find("identity") == std::string::npos) {
    // Appended as a list item: "br" becomes "br, identity", never "bridentity".
    const std::string trimmed = TrimRight(encoding);
    if (!trimmed.empty() && trimmed.back() != ',') {
      encoding = trimmed + ", ";
    } else if (!trimmed.empty() && encoding.back() != ' ') {
      encoding = trimmed + " ";
    }
    encoding += "identity";
  }
  if (!ownEncoding) own.SetAcceptEncoding(encoding);

  if (route == hrSecureProxy) {
    router_->OpenTunnel(request);
  } else {
    router_->EnsureConnection(response);
  }
  // Every request that announces a body in "Content-Length" sends it: a PATCH or a DELETE with a
  // body as well as a POST or a PUT, or the server would wait for bytes that never come.
  TStream* body = request.BodySource();
  if (body == nullptr || request.ContentLength() <= 0) body = nullptr;
  TIdIOHandler* handler = IOHandler();
  if (body != nullptr && handler != nullptr && request.ContentLength() <= handler->SendBufferSize()) {
    // A body that fits one send leaves with the head: a request in two small sends would wait for
    // the acknowledgement of the first wherever Nagle's algorithm is on.
    handler->OpenWriteBuffer();
    try {
      exchange_->WriteRequestHead(&CurrentUrl());
      handler->WriteFromStream(body, 0, false);
      handler->CloseWriteBuffer();
    } catch (...) {
      handler->CancelWriteBuffer();
      throw;
    }
    return;
  }
  exchange_->WriteRequestHead(&CurrentUrl());
  if (body != nullptr) IOHandler()->WriteFromStream(body, 0, false);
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

// ---- Response reading ---------------------------------------------------------------------------

void TIdCustomHTTP::SendAndReadHead(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  // A kept-alive connection may be closed by the server (its idle timer) just as the request goes
  // out; the request then fails before anything of an answer comes. A request of an idempotent
  // method (RFC 9110 section 9.2.2) means the same sent twice, so it is sent once more on a new
  // connection, as browsers and curl do (RFC 9112 section 9.3.1): a GET or a HEAD, and a PUT or
  // a DELETE whose body (if any) can be sent again from its start. Any other method (a POST), a
  // fresh connection, an answer begun, or a second such failure raises as it is.
  const std::string& method = request.RequestMethod();
  const bool idempotent = method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE";
  auto resendable = [&] {
    if (!idempotent) return false;
    TStream* body = request.BodySource();
    if (body == nullptr || request.ContentLength() <= 0) return true;
    try {
      return body->Seek(0, soBeginning) == 0;
    } catch (const Exception&) {
      return false;  // a stream that cannot go back cannot be sent again
    }
  };
  for (bool resent = false;;) {
    router_->ForgetReuse();
    answerStarted_ = false;
    try {
      SendRequest(request, response);
      ReadResponse(*exchange_);
      return;
    } catch (const EIdConnClosedGracefully&) {
      if (resent || !ClosedBeforeAnswer() || !resendable()) throw;
    } catch (const EIdSocketError& e) {
      // A reset, or a send refused on a connection the peer has shut.
      const bool lost = e.ErrorCode() == 10053 || e.ErrorCode() == 10054 || e.ErrorCode() == 10058;
      if (resent || !lost || !ClosedBeforeAnswer() || !resendable()) throw;
    }
    resent = true;
    CloseConnectionQuietly();
  }
}

bool TIdCustomHTTP::ClosedBeforeAnswer() {
  TIdIOHandler* handler = IOHandler();
  return router_->ConnectionReused() && !answerStarted_ && (handler == nullptr || handler->InputIsEmpty());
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
    // Anything but a status line is no answer to take: a line of another protocol, or (after an
    // interim answer) the start of a body that a server sends without a head. Read as a response
    // without a length, it would hold the operation until the server closes.
    if (!TIdResponseHeaderInfo::IsStatusLine(response.StatusLine())) {
      CloseConnectionQuietly();
      EIdHTTPMalformedResponse::RaiseWith(std::string(kInvalidStatusLine));
    }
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
  // Most answers set no cookie: the head tells (a lookup rejects a line of another name at its
  // first letter or its separator's place) before any list is made.
  const TIdHeaderList& headers = response.AllHeaders();
  if (headers.IndexOfHeader("Set-cookie") < 0 && headers.IndexOfHeader("Set-cookie2") < 0) return;
  const std::string host = CurrentUrl().Host();
  // A cookie flagged Secure is taken only from an answer that came over a secured connection to
  // an "https" URL (RFC 6265bis section 5.7), as curl and browsers take it.
  const TIdSSLIOHandlerSocketBase* secureHandler = SecureHandler();
  const bool secured = secureHandler != nullptr && !secureHandler->PassThrough() &&
                       TextEquals(CurrentUrl().Protocol(), "https");
  TStringList values;
  response.AllHeaders().CollectValues("Set-cookie", &values);
  for (int32_t i = 0; i < values.Count(); ++i) {
    cookieManager_->AddServerCookie(values.Strings(i), host, secured);
  }
  values.Clear();
  response.AllHeaders().CollectValues("Set-cookie2", &values);
  for (int32_t i = 0; i < values.Count(); ++i) {
    cookieManager_->AddServerCookie2(values.Strings(i), host, secured);
  }
}

int64_t TIdCustomHTTP::ReadChunkSize() { return bodyReader_->ReadChunkSize(); }

void TIdCustomHTTP::ReadBody(TIdHTTPResponse& response) { bodyReader_->ReadBody(response); }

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
  return authRounds_->AuthorizeServer(request, response);
}

bool TIdCustomHTTP::AuthorizeProxy(TIdHTTPRequest& request, TIdHTTPResponse& response) {
  return authRounds_->AuthorizeProxy(request, response);
}

}  // namespace quill
