/*
 * Wraps an HTTP client in calls that hand back the answer as a value. The public calls differ in
 * the method, body source and target stream they pass to Run, which drives the client for all of
 * them. Run places the origin's credentials, swaps in the call's headers, hooks up progress, sends
 * the request and copies the outcome into the reply; scope guards undo headers and hooks even when
 * an exception passes through. Settings go straight to the client, its TLS handler or the
 * credential map, so they belong between calls on the session's own thread.
 */
#include "Protocols/IdHTTPSession.h"

#include <algorithm>

#include "Core/IdTlsIOHandler.h"
#include "Protocols/IdCompressorZLib.h"
#include "Protocols/IdCookieManager.h"
#include "Protocols/IdHTTP.h"
#include "Protocols/IdMultipartFormData.h"
#include "Protocols/IdProxyEnvironment.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// Hands what is written to a receiver; nothing is kept.
class TReceiverStream : public TStream {
 public:
  // Keeps a reference, not a copy: the receiver must outlive the stream. Get meets this by holding
  // the stream on its own stack during Run.
  explicit TReceiverStream(const TIdHTTPReceiver& AReceiver) : receiver_(AReceiver) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    // The receiver is not called for an empty block. If it throws, the exception leaves before the
    // position moves.
    if (count > 0) receiver_(std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(count)));
    position_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Only the client's own questions about the position come here; bytes handed on are gone.
    if (origin == soCurrent && offset == 0) return position_;
    return position_;
  }
  // Counts the bytes handed on, which Run reads as the reply's BodyLength.
  int64_t Size() override { return position_; }
  void SetSize(int64_t) override {}

 private:
  const TIdHTTPReceiver& receiver_;
  int64_t position_ = 0;
};

// A file created only when the first byte of a success's body is written, so that a failed call
// leaves an existing file as it was.
class TLazyFileStream : public TStream {
 public:
  explicit TLazyFileStream(std::string AFileName) : fileName_(std::move(AFileName)) {}
  int64_t Read(void* buffer, int64_t count) override { return File().Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return File().Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // A seek by 0 before the first write is answered without opening anything, whatever its
    // origin: the file does not exist yet, so start, current position and end are all 0. Size and
    // SetSize(0) hold back in the same way, since opening here would empty an existing file before
    // a success is certain.
    if (file_ == nullptr && offset == 0) return 0;
    return File().Seek(offset, origin);
  }
  int64_t Size() override { return file_ == nullptr ? 0 : file_->Size(); }
  void SetSize(int64_t size) override {
    if (file_ != nullptr || size != 0) File().SetSize(size);
  }
  // Makes the file when the body was empty.
  void Finish() { File(); }

 private:
  TFileStream& File() {
    // Created at most once; later reads, writes and Finish share the same open file.
    if (file_ == nullptr) file_ = std::make_unique<TFileStream>(fileName_, fmCreate);
    return *file_;
  }
  std::string fileName_;
  std::unique_ptr<TFileStream> file_;
};

std::string OriginOf(const std::string& url) {
  const TIdURI uri(url);
  std::string port = uri.Port();
  if (port.empty()) port = SameText(uri.Protocol(), "https") ? "443" : "80";
  return LowerCase(uri.Protocol()) + "://" + LowerCase(uri.Host()) + ":" + port;
}

}  // namespace

// A header that came several times, such as Set-Cookie, yields only its first value here; the
// others have to be read from Headers.
std::string TIdHTTPReply::Header(std::string_view AName) const {
  for (const TIdHTTPHeader& header : Headers) {
    if (SameText(header.Name, AName)) return header.Value;
  }
  return std::string();
}

TIdHTTPSession::TIdHTTPSession()
    : tls_(std::make_unique<TIdTlsIOHandler>()),
      compressor_(std::make_unique<TIdCompressorZLib>()),
      http_(std::make_unique<TIdHTTP>()) {
  // The client gets plain pointers to the handler and compressor; the session's members keep the
  // ownership.
  http_->SetIOHandler(tls_.get());
  http_->SetCompressor(compressor_.get());
  http_->SetHandleRedirects(true);
  // The client's limit is one more than the number of redirects to follow, so 15 is passed as 16.
  // SetMaxRedirects makes the same adjustment.
  http_->SetRedirectMaximum(kDefaultMaxRedirects + 1);
  // Added to the options already set, so the client's other defaults stay.
  http_->SetHTTPOptions(http_->HTTPOptions() | hoInProcessAuth);
  http_->Request().SetUserAgent(std::string(kUserAgent));
}

// Defined here rather than in the header because the unique_ptr members need the complete types to
// delete them, and the header only declares those types.
TIdHTTPSession::~TIdHTTPSession() {
  // The client goes first: it refers to the handler, the compressor and the jar.
  http_.reset();
}

TIdHTTPReply TIdHTTPSession::Get(const std::string& AUrl,
                                 std::initializer_list<TIdHTTPHeader> AHeaders) {
  return Run("GET", AUrl, nullptr, {}, nullptr, {}, AHeaders);
}

TIdHTTPReply TIdHTTPSession::Get(const std::string& AUrl, TStream& AInto,
                                 const TIdHTTPProgress& AProgress) {
  return Run("GET", AUrl, nullptr, {}, &AInto, AProgress);
}

TIdHTTPReply TIdHTTPSession::Get(const std::string& AUrl, const TIdHTTPReceiver& AReceiver,
                                 const TIdHTTPProgress& AProgress) {
  TReceiverStream into(AReceiver);
  return Run("GET", AUrl, nullptr, {}, &into, AProgress);
}

TIdHTTPReply TIdHTTPSession::Download(const std::string& AUrl, const std::string& AFileName,
                                      const TIdHTTPProgress& AProgress) {
  TLazyFileStream into(AFileName);
  TIdHTTPReply reply = Run("GET", AUrl, nullptr, {}, &into, AProgress);
  // A success with an empty body never reaches Write, so the file is made here. For an error
  // status, or when Run raises, this step does not happen.
  if (reply.Succeeded()) into.Finish();
  return reply;
}

TIdHTTPReply TIdHTTPSession::Head(const std::string& AUrl,
                                  std::initializer_list<TIdHTTPHeader> AHeaders) {
  return Run("HEAD", AUrl, nullptr, {}, nullptr, {}, AHeaders);
}

TIdHTTPReply TIdHTTPSession::Post(const std::string& AUrl, std::string_view ABody,
                                  std::string_view AContentType,
                                  std::initializer_list<TIdHTTPHeader> AHeaders) {
  // The text is copied into a stream that lives until Run returns, because Run takes its body only
  // as a stream.
  TStringStream body{std::string(ABody)};
  return Run("POST", AUrl, &body, AContentType, nullptr, {}, AHeaders);
}

TIdHTTPReply TIdHTTPSession::Post(const std::string& AUrl, TStream& ABody,
                                  std::string_view AContentType, const TIdHTTPProgress& AProgress) {
  return Run("POST", AUrl, &ABody, AContentType, nullptr, AProgress);
}

TIdHTTPReply TIdHTTPSession::Post(const std::string& AUrl, TIdMultipartFormData& AForm) {
  TStream& body = AForm.Body();
  // The type has to come from the form itself: a multipart type names the boundary that separates
  // the parts of this very body.
  return Run("POST", AUrl, &body, AForm.ContentType(), nullptr, {});
}

TIdHTTPReply TIdHTTPSession::Put(const std::string& AUrl, std::string_view ABody,
                                 std::string_view AContentType,
                                 std::initializer_list<TIdHTTPHeader> AHeaders) {
  TStringStream body{std::string(ABody)};
  return Run("PUT", AUrl, &body, AContentType, nullptr, {}, AHeaders);
}

TIdHTTPReply TIdHTTPSession::Put(const std::string& AUrl, TStream& ABody,
                                 std::string_view AContentType, const TIdHTTPProgress& AProgress) {
  return Run("PUT", AUrl, &ABody, AContentType, nullptr, AProgress);
}

TIdHTTPReply TIdHTTPSession::Delete(const std::string& AUrl,
                                    std::initializer_list<TIdHTTPHeader> AHeaders) {
  return Run("DELETE", AUrl, nullptr, {}, nullptr, {}, AHeaders);
}

TIdHTTPReply TIdHTTPSession::Send(const std::string& AMethod, const std::string& AUrl,
                                  TStream* ABody, std::string_view AContentType, TStream* AInto,
                                  const TIdHTTPProgress& AProgress,
                                  std::initializer_list<TIdHTTPHeader> AHeaders) {
  return Run(AMethod, AUrl, ABody, AContentType, AInto, AProgress, AHeaders);
}

// Takes no lock: http_ is set in the constructor and not replaced until the destructor, so another
// thread can read the pointer during a call. The caller must still keep the session alive until
// Cancel returns.
void TIdHTTPSession::Cancel() noexcept { http_->Cancel(); }

void TIdHTTPSession::ApplyCredentials(const std::string& AUrl) {
  TIdHTTPRequest& request = http_->Request();
  const auto found = credentials_.find(OriginOf(AUrl));
  if (found == credentials_.end()) {
    // Clears only what an earlier call placed. After a call to an origin with credentials, the
    // next call to one without them wipes user, password and authenticator; the call after that
    // finds the flag false and changes nothing. Credentials set directly through Client()
    // therefore survive as long as the session has placed none of its own.
    if (credentialsSet_) {
      request.SetUsername(std::string());
      request.SetPassword(std::string());
      request.SetBasicAuthentication(false);
      request.SetAuthenticator(nullptr);
      credentialsSet_ = false;
    }
    return;
  }
  // Set anew for every call: the client then places them at this call's origin.
  request.SetAuthenticator(nullptr);
  request.SetUsername(found->second.first);
  request.SetPassword(found->second.second);
  request.SetBasicAuthentication(true);
  credentialsSet_ = true;
}

TIdHTTPReply TIdHTTPSession::Run(const std::string& AMethod, const std::string& AUrl,
                                 TStream* ABody, std::string_view AContentType, TStream* AInto,
                                 const TIdHTTPProgress& AProgress,
                                 std::initializer_list<TIdHTTPHeader> AHeaders) {
  TIdHTTP& http = *http_;
  ApplyCredentials(AUrl);

  // The call's headers replace the session's for this call only; the session's come back when
  // it ends, however it ends.
  struct TSessionHeaders {
    explicit TSessionHeaders(TIdHTTPRequest& ARequest) : request(ARequest) {}
    TSessionHeaders(const TSessionHeaders&) = delete;
    TSessionHeaders& operator=(const TSessionHeaders&) = delete;
    TIdHTTPRequest& request;
    bool saved = false;
    std::string accept, acceptLanguage, userAgent, referer, from;
    TIdHeaderList custom;
    // Must cover every field SetHeader can write: the five named ones and the custom list. A field
    // added there but not here would leak from one call into the next.
    void Save() {
      accept = request.Accept();
      acceptLanguage = request.AcceptLanguage();
      userAgent = request.UserAgent();
      referer = request.Referer();
      from = request.From();
      custom.Assign(request.CustomHeaders());
      saved = true;
    }
    ~TSessionHeaders() {
      // Without headers for the call nothing was saved, and restoring would overwrite the
      // session's values with empty strings.
      if (!saved) return;
      request.SetAccept(accept);
      request.SetAcceptLanguage(acceptLanguage);
      request.SetUserAgent(userAgent);
      request.SetReferer(referer);
      request.SetFrom(from);
      request.CustomHeaders().Assign(custom);
    }
  } sessionHeaders(http.Request());
  // Saving comes before the first SetHeader, so an exception halfway through the loop still brings
  // the session's headers back.
  if (AHeaders.size() > 0) {
    sessionHeaders.Save();
    for (const TIdHTTPHeader& header : AHeaders) SetHeader(header.Name, header.Value);
  }
  // Set on every call, even to an empty string, so that a GET after a POST does not carry the
  // POST's type.
  http.Request().SetContentType(std::string(AContentType));
  TStringStream text;
  TStream* target = AInto != nullptr ? AInto : &text;
  // A HEAD answer has no body, so the client is given nowhere to put one and the reply's Body
  // stays empty.
  if (AMethod == "HEAD") target = nullptr;

  // Progress: the body coming in, or the body going out when there is one.
  const TWorkMode progressMode = ABody != nullptr ? wmWrite : wmRead;
  int64_t total = -1;
  if (AProgress) {
    http.OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t countMax) {
      // A maximum of 0 or below is reported as -1, unknown. The total is taken anew whenever work
      // in this direction begins, so a further round within the same call replaces the previous
      // figure.
      if (mode == progressMode) total = countMax > 0 ? countMax : -1;
    };
    http.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
      // Raised inside the operation, which then closes its connection: a cancel through Cancel()
      // would wait for the next wait, and a body that never waits would end as a success.
      if (mode == progressMode && !AProgress(count, total)) throw EIdOperationCancelled();
    };
  }
  struct TEventReset {
    TIdHTTP& http;
    // The handlers refer to locals of Run, so they must be gone before it returns. The guard is
    // declared after those locals and is therefore destroyed before them. It runs with or without
    // AProgress, so both events are empty after each call.
    ~TEventReset() {
      http.OnWorkBegin = nullptr;
      http.OnWork = nullptr;
    }
  } eventReset{http};

  TIdHTTPReply reply;
  try {
    http.RunRequest(AMethod, AUrl, ABody, target);
    if (AInto == nullptr) reply.Body = text.DataString();
  } catch (const EIdTooManyRedirects&) {
    // This handler has to stay ahead of the next one: exceeding the redirect limit must reach the
    // caller as an exception and not be turned into a reply.
    throw;
  } catch (const EIdHTTPProtocolException& e) {
    // An error status is an answer, not a failure: the reply carries it.
    reply.Body = e.ReplyBody();
  }
  TIdHTTPResponse& response = http.CurrentResponse();
  reply.Status = response.StatusCode();
  const std::string& line = response.StatusLine();
  // The reason is what follows the second space. In "HTTP/1.1 404 Not Found" the spaces are at 8
  // and 12, so it starts at 13; "HTTP/1.1 204" has one space and leaves Reason empty. With no
  // space at all, npos + 1 wraps to 0 and the second search also finds nothing.
  if (const auto space = line.find(' ', line.find(' ') + 1); line.find(' ') != std::string::npos &&
                                                               space != std::string::npos) {
    reply.Reason = line.substr(space + 1);
  }
  const TIdHeaderList& headers = response.AllHeaders();
  // Copied one by one, so repeated names and their order are kept.
  for (int32_t i = 0; i < headers.Count(); ++i) {
    reply.Headers.push_back({headers.NameAt(i), headers.ValueAt(i)});
  }
  reply.Url = http.CurrentUrl().Compose();
  // An error's body lies in Body even when the caller named a target, so its length is taken from
  // there: a 404 with a 9-byte body gives 9.
  reply.BodyLength = AInto != nullptr && reply.Succeeded() ? AInto->Size() : static_cast<int64_t>(reply.Body.size());
  return reply;
}

void TIdHTTPSession::SetHeader(std::string_view AName, std::string_view AValue) {
  // The lines the request writes from its own fields take the value there: a custom line of the
  // same name would be replaced by the field's.
  TIdHTTPRequest& request = http_->Request();
  // An empty value is stored in these fields as it is; it does not bring back a default such as
  // kUserAgent.
  if (SameText(AName, "Accept")) return request.SetAccept(std::string(AValue));
  if (SameText(AName, "Accept-Language")) return request.SetAcceptLanguage(std::string(AValue));
  if (SameText(AName, "User-Agent")) return request.SetUserAgent(std::string(AValue));
  if (SameText(AName, "Referer")) return request.SetReferer(std::string(AValue));
  if (SameText(AName, "From")) return request.SetFrom(std::string(AValue));
  TIdHeaderList& custom = request.CustomHeaders();
  // Removing a name that is not in the list does nothing.
  if (AValue.empty()) {
    const int32_t index = custom.IndexOfHeader(AName);
    if (index >= 0) custom.Delete(index);
    return;
  }
  custom.SetValueOf(AName, AValue);
}

// Only the map changes here; the client receives the credentials, or loses forgotten ones, when
// the next call runs ApplyCredentials.
void TIdHTTPSession::SetCredentials(const std::string& AUrl, std::string AUser,
                                    std::string APassword) {
  const std::string origin = OriginOf(AUrl);
  if (AUser.empty()) {
    credentials_.erase(origin);
    return;
  }
  credentials_[origin] = {std::move(AUser), std::move(APassword)};
}

void TIdHTTPSession::SetCAFile(const std::string& AFileName) { tls_->SetCAFile(AFileName); }
void TIdHTTPSession::SetCAPath(const std::string& APath) { tls_->SetCAPath(APath); }
void TIdHTTPSession::SetClientCertificate(const std::string& ACertFile,
                                          const std::string& AKeyFile) {
  tls_->SetCertFile(ACertFile);
  tls_->SetKeyFile(AKeyFile);
}
void TIdHTTPSession::SetVerifyPeer(bool AValue) { tls_->SetVerifyPeer(AValue); }

void TIdHTTPSession::SetProxy(const std::string& AProxyUrl) {
  TIdProxyConnectionInfo& proxy = http_->ProxyParams();
  // The old proxy is dropped before the new URL is examined, so a URL that raises below leaves the
  // session with no proxy rather than the previous one. The port may keep its old value, as
  // TIdHTTPRouter::ChooseRoute reads it only when a proxy server is set.
  proxy.SetProxyServer(std::string());
  proxy.SetProxyUsername(std::string());
  proxy.SetProxyPassword(std::string());
  proxy.SetBasicAuthentication(false);
  if (Trim(AProxyUrl).empty()) return;
  std::string error;
  const std::optional<TIdProxyAddress> address = ParseProxyUrl(AProxyUrl, error);
  if (!address) EIdException::RaiseWith(FormatEnglish(kEnvironmentProxyUnusable, error));
  // A well-formed address of any other kind of proxy is refused here, before any of it is stored.
  if (address->Kind != pkHttp) EIdException::RaiseWith(FormatEnglish(kEnvironmentProxyNotHttp, address->Shown));
  proxy.SetProxyServer(address->Host);
  proxy.SetProxyPort(address->Port);
  if (address->HasCredentials) {
    proxy.SetProxyUsername(address->Username);
    proxy.SetProxyPassword(address->Password);
    proxy.SetBasicAuthentication(true);
  }
}

void TIdHTTPSession::SetProxyFromEnvironment(bool AValue) { http_->SetProxyFromEnvironment(AValue); }

void TIdHTTPSession::SetConnectTimeout(int32_t AMilliseconds) {
  // Negative values become 0, the setting for no limit: -5 gives 0, 3000 stays 3000. The two
  // setters below do the same.
  http_->SetConnectTimeout(AMilliseconds > 0 ? AMilliseconds : 0);
}
void TIdHTTPSession::SetReadTimeout(int32_t AMilliseconds) {
  http_->SetReadTimeout(AMilliseconds > 0 ? AMilliseconds : 0);
}
void TIdHTTPSession::SetDeadline(int32_t AMilliseconds) {
  http_->SetOperationTimeout(AMilliseconds > 0 ? AMilliseconds : 0);
}
void TIdHTTPSession::SetFollowRedirects(bool AValue) { http_->SetHandleRedirects(AValue); }
// One is added as in the constructor: to follow 5 redirects the client is given 6.
void TIdHTTPSession::SetMaxRedirects(int32_t AValue) { http_->SetRedirectMaximum(AValue + 1); }

TIdCookieManager& TIdHTTPSession::Cookies() {
  // The session's jar is made on first use, and only when the client has none; a jar set by the
  // caller is returned as it is. If the client's jar was set to null meanwhile, a fresh one
  // replaces the session's earlier jar, and references to that one end.
  if (http_->CookieManager() == nullptr) {
    cookies_ = std::make_unique<TIdCookieManager>();
    http_->SetCookieManager(cookies_.get());
  }
  return *http_->CookieManager();
}

// Ownership does not change: a jar the session made earlier stays in cookies_, unused by the
// client, until Cookies replaces it or the session ends.
void TIdHTTPSession::SetCookieManager(TIdCookieManager* AValue) { http_->SetCookieManager(AValue); }

}  // namespace quill
