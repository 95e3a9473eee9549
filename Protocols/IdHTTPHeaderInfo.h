#pragma once

// Typed header sets: the fields of one HTTP message beside its raw lines, and the client's proxy
// settings.
//
// Two operations move data between the fields and the raw lines:
// - ApplyHeaders rebuilds AllHeaders from the fields, in a fixed order (the order the lines go
//   out in): the entity lines, then the request's or the response's own, each only when its field
//   is set. The custom lines follow the entity lines; a request field whose line is already there
//   (from CustomHeaders) replaces it in place.
// - ParseHeaders fills the fields from AllHeaders. Every text field is overwritten (an absent
//   header reads as ""); a number that does not convert takes its default (-1 for ContentLength,
//   0 for the range fields), a date that does not parse takes what GmtTextToLocalTime gives.
//   Nothing here throws on a malformed value.
//
// Dates are TDateTime values, 0 meaning "not set". ParseHeaders stores local time; ApplyHeaders
// writes a field's value as it stands, labelled "GMT", without any zone conversion.
//
// A header set belongs to one client and is used by the thread that runs its exchange.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Protocols/IdAuthentication.h"
#include "Protocols/IdHeaderList.h"
#include "System/IdClasses.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"

namespace quill {

// The fields any message may carry, and its lines.
class QUILL_EXPORT TIdEntityHeaderInfo : public TPersistent {
 public:
  // The FoldWidth of AllHeaders: long values of a request go out on one line where they can.
  static constexpr int32_t kAllHeadersFoldWidth = 1024;

  // Creates AllHeaders and CustomHeaders, then resets the fields.
  TIdEntityHeaderInfo();
  ~TIdEntityHeaderInfo() override;
  TIdEntityHeaderInfo(const TIdEntityHeaderInfo&) = delete;
  TIdEntityHeaderInfo& operator=(const TIdEntityHeaderInfo&) = delete;

  std::string ClassName() const override { return "TIdEntityHeaderInfo"; }

  // AllHeaders -> fields. See the unit comment.
  virtual void ParseHeaders();
  // Fields -> AllHeaders. AllHeaders is emptied first; CustomHeaders is appended after the entity
  // lines when it has lines.
  virtual void ApplyHeaders();
  // Sets every field that has a reset value; CacheControl, Pragma and CustomHeaders keep theirs.
  virtual void ResetFields();

  // Written as "Cache-control"; never read back.
  const std::string& CacheControl() const { return cacheControl_; }
  void SetCacheControl(std::string value) { cacheControl_ = std::move(value); }
  // The raw lines, owned.
  TIdHeaderList& AllHeaders() { return *allHeaders_; }
  const TIdHeaderList& AllHeaders() const { return *allHeaders_; }
  // "Connection": "keep-alive", "close" or a list of options.
  const std::string& Connection() const { return connection_; }
  void SetConnection(std::string value) { connection_ = std::move(value); }
  // "Content-Encoding": the codings applied to the body, in the order applied ("gzip").
  const std::string& ContentEncoding() const { return contentEncoding_; }
  void SetContentEncoding(std::string value) { contentEncoding_ = std::move(value); }
  // "Content-Language".
  const std::string& ContentLanguage() const { return contentLanguage_; }
  void SetContentLanguage(std::string value) { contentLanguage_ = std::move(value); }
  // -1: unknown. Setting it also sets ContentLengthKnown to (value >= 0). ParseHeaders reads
  // only decimal digits as a length: "0x10" or "$10" reads as no number (-1).
  int64_t ContentLength() const { return contentLength_; }
  void SetContentLength(int64_t value) {
    contentLength_ = value;
    contentLengthKnown_ = value >= 0;
  }
  // The positions and the total length of "Content-Range"; 0 when absent or "*".
  int64_t ContentRangeEnd() const { return contentRangeEnd_; }
  void SetContentRangeEnd(int64_t value) { contentRangeEnd_ = value; }
  // The first byte position of "Content-Range".
  int64_t ContentRangeStart() const { return contentRangeStart_; }
  void SetContentRangeStart(int64_t value) { contentRangeStart_ = value; }
  // The complete length after the "/" of "Content-Range".
  int64_t ContentRangeInstanceLength() const { return contentRangeInstanceLength_; }
  void SetContentRangeInstanceLength(int64_t value) { contentRangeInstanceLength_ = value; }
  // "Content-Type", parameters included ("text/html; charset=utf-8").
  const std::string& ContentType() const { return contentType_; }
  void SetContentType(std::string value) { contentType_ = std::move(value); }
  // "Content-Version" (RFC 2068); kept for peers that still send it.
  const std::string& ContentVersion() const { return contentVersion_; }
  void SetContentVersion(std::string value) { contentVersion_ = std::move(value); }
  // Lines the caller adds by hand, owned; ApplyHeaders appends them to AllHeaders. Setting it
  // copies the lines of `value`.
  TIdHeaderList& CustomHeaders() { return *customHeaders_; }
  const TIdHeaderList& CustomHeaders() const { return *customHeaders_; }
  void SetCustomHeaders(const TStrings& value) { customHeaders_->Assign(value); }
  // "Date" as a local date and time; 0 when absent or not a date.
  TDateTime Date() const { return date_.Get(); }
  void SetDate(TDateTime value) { date_.Set(value); }
  // "Expires" as a local date and time; 0 when absent or not a date.
  TDateTime Expires() const { return expires_.Get(); }
  void SetExpires(TDateTime value) { expires_.Set(value); }
  // Read from "Last-Modified"; a request writes it as "If-Modified-Since".
  TDateTime LastModified() const { return lastModified_.Get(); }
  void SetLastModified(TDateTime value) { lastModified_.Set(value); }
  // "Pragma" ("no-cache").
  const std::string& Pragma() const { return pragma_; }
  void SetPragma(std::string value) { pragma_ = std::move(value); }
  // Whether ContentLength holds a length the message announced.
  bool ContentLengthKnown() const { return contentLengthKnown_; }
  void SetContentLengthKnown(bool value) { contentLengthKnown_ = value; }

  // Whether "Content-Range" gave a byte range (its end above 0).
  bool ContentRangeKnown() const { return contentRangeEnd_ > 0; }
  // Whether "Content-Range" gave the complete length (not "*").
  bool InstanceLengthKnown() const { return contentRangeInstanceLength_ > 0; }

  // Set by ParseHeaders when the message carried more than one "Content-Length" value (several
  // lines, or a comma-separated list in one) and they were not all the same number. Such a
  // message has no trustworthy framing (RFC 9112 section 6.3): ContentLength is then -1, and a
  // response reader must refuse the message rather than read a body of either length. Several
  // values that are all the same number give that number. Cleared by ResetFields.
  bool ContentLengthConflict() const { return contentLengthConflict_; }
  // Set by ParseHeaders when "Content-Length" is there but is no length: not decimal digits
  // ("12abc", "1 2", "+5", "0x10"), negative, empty, or beyond 64 bits. Such a message has no
  // trustworthy framing either (RFC 9112 section 6.3); ContentLength keeps what ParseHeaders made
  // of it (-1, or the negative number). Cleared by ResetFields.
  bool ContentLengthInvalid() const { return contentLengthInvalid_; }

 protected:
  // Entity set to entity set: the lines of AllHeaders, ContentEncoding, ContentLanguage,
  // ContentType, ContentVersion, ContentLength (with ContentLengthConflict and ContentLengthInvalid), the three range
  // fields, Date, Expires and LastModified; not CacheControl, Connection, CustomHeaders or Pragma.
  // Any other destination: EAssignError.
  void AssignTo(TPersistent& dest) const override;

 private:
  void ResetEntityFields();

  std::string cacheControl_;
  std::unique_ptr<TIdHeaderList> allHeaders_;
  std::string connection_;
  std::string contentEncoding_;
  std::string contentLanguage_;
  int64_t contentLength_ = -1;
  int64_t contentRangeEnd_ = 0;
  int64_t contentRangeStart_ = 0;
  int64_t contentRangeInstanceLength_ = 0;
  std::string contentType_;
  std::string contentVersion_;
  std::unique_ptr<TIdHeaderList> customHeaders_;
  // A date field. One that ParseHeaders read keeps the header's text and converts it when it is
  // first read: the conversion (the local zone's offset included) costs more than the rest of a
  // small head, and most exchanges never look at these fields. Later changes to AllHeaders do not
  // reach it, as with the other fields.
  class TDateField {
   public:
    TDateTime Get() const {
      if (pending_) {
        value_ = LocalTimeOfText(text_);
        pending_ = false;
      }
      return value_;
    }
    void Set(TDateTime value) {
      value_ = value;
      pending_ = false;
    }
    // The value is GmtTextToLocalTime(`text`), worked out when Get is first called.
    void SetText(std::string text) {
      text_ = std::move(text);
      pending_ = !text_.empty();
      value_ = 0;
    }

   private:
    mutable TDateTime value_ = 0;
    mutable bool pending_ = false;
    std::string text_;
  };

  // GmtTextToLocalTime, for TDateField.
  static TDateTime LocalTimeOfText(const std::string& text);

  TDateField date_;
  TDateField expires_;
  TDateField lastModified_;
  std::string pragma_;
  bool contentLengthKnown_ = false;
  bool contentLengthConflict_ = false;
  bool contentLengthInvalid_ = false;
};

// What a client says about itself and what it wants.
class QUILL_EXPORT TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
 public:
  // The "Accept" a new request sends.
  static constexpr std::string_view kDefaultAccept = "text/html, */*";
  // The "User-Agent" a new request sends.
  static constexpr std::string_view kDefaultUserAgent = "Mozilla/3.0 (compatible; Quill Library)";

  TIdRequestHeaderInfo();
  ~TIdRequestHeaderInfo() override;

  std::string ClassName() const override { return "TIdRequestHeaderInfo"; }

  // The entity steps, then Accept, Accept-Charset, Accept-Encoding, Accept-Language, Host, From,
  // Referer, User-Agent, and Range as the text after the first "=" of "Range" ("bytes=0-99"
  // reads as "0-99"). ProxyConnection, the credentials and "If-Modified-Since" are not read.
  void ParseHeaders() override;
  // The entity steps, then Proxy-Connection, Host, Accept, Accept-Charset, Accept-Encoding,
  // Accept-Language, From, Referer, User-Agent, Range ("bytes=" + Range), If-Modified-Since and
  // Authorization, each set with SetValueOf (replacing a custom line of the same name in place).
  //
  // Authorization: the value of Authenticator when one is set; otherwise, with
  // BasicAuthentication, a TIdBasicAuthentication is created once from Username and Password and
  // kept as Authenticator, so later requests reuse the credentials it was given then.
  void ApplyHeaders() override;
  // The entity resets, then Accept and UserAgent to their defaults, AcceptCharSet and Range
  // emptied, BasicAuthentication false. Host, Referer, the credentials, From, the encodings and
  // languages, ProxyConnection and Authenticator stay.
  void ResetFields() override;

  // "Accept": the media types the client takes.
  const std::string& Accept() const { return accept_; }
  void SetAccept(std::string value) { accept_ = std::move(value); }
  // "Accept-Charset"; empty sends none.
  const std::string& AcceptCharSet() const { return acceptCharSet_; }
  void SetAcceptCharSet(std::string value) { acceptCharSet_ = std::move(value); }
  // "Accept-Encoding": the content codings the client takes. The client adds its Compressor's
  // codings unless this names one of them, and "identity" unless it names it.
  const std::string& AcceptEncoding() const { return acceptEncoding_; }
  void SetAcceptEncoding(std::string value) { acceptEncoding_ = std::move(value); }
  // "Accept-Language"; empty sends none.
  const std::string& AcceptLanguage() const { return acceptLanguage_; }
  void SetAcceptLanguage(std::string value) { acceptLanguage_ = std::move(value); }
  // "From": the mail address of the person behind the client; empty sends none.
  const std::string& From() const { return from_; }
  void SetFrom(std::string value) { from_ = std::move(value); }
  // The password of Basic credentials (see BasicAuthentication); never sent on its own.
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) {
    password_ = std::move(value);
    ++credentialsStamp_;
  }
  // "Referer": the page the request comes from; empty sends none.
  const std::string& Referer() const { return referer_; }
  void SetReferer(std::string value) { referer_ = std::move(value); }
  // "User-Agent".
  const std::string& UserAgent() const { return userAgent_; }
  void SetUserAgent(std::string value) { userAgent_ = std::move(value); }
  // The user name of Basic credentials (see BasicAuthentication).
  const std::string& Username() const { return username_; }
  void SetUsername(std::string value) {
    username_ = std::move(value);
    ++credentialsStamp_;
  }
  // "Host"; the client sets it from the URL of each request.
  const std::string& Host() const { return host_; }
  void SetHost(std::string value) { host_ = std::move(value); }
  // "Proxy-Connection", sent to a proxy where "Connection" would not reach it (HTTP/1.0 proxies).
  const std::string& ProxyConnection() const { return proxyConnection_; }
  void SetProxyConnection(std::string value) { proxyConnection_ = std::move(value); }
  // The byte range without its unit: "0-99" goes out as "Range: bytes=0-99".
  const std::string& Range() const { return range_; }
  void SetRange(std::string value) { range_ = std::move(value); }
  // Send Basic credentials without waiting for a challenge.
  bool BasicAuthentication() const { return basicAuthentication_; }
  void SetBasicAuthentication(bool value) {
    basicAuthentication_ = value;
    ++credentialsStamp_;
  }
  // The scheme object whose AuthorizationValue becomes "Authorization"; owned, may be null.
  // Setting it frees the one held before.
  TIdAuthentication* Authenticator() const { return authenticator_.get(); }
  void SetAuthenticator(std::unique_ptr<TIdAuthentication> value) {
    authenticator_ = std::move(value);
    ++credentialsStamp_;
  }
  // Grows whenever the credentials are set (Username, Password, BasicAuthentication,
  // Authenticator, an assignment or a reset), also to the values they had: a client tells by it
  // that credentials were given anew.
  uint64_t CredentialsStamp() const { return credentialsStamp_; }

 protected:
  // Request set to request set: Accept, AcceptCharSet, AcceptEncoding, AcceptLanguage, From,
  // Username, Password, Referer, UserAgent, BasicAuthentication and Range only (no entity field,
  // not Host, ProxyConnection or Authenticator). To any other entity set: as the entity set.
  void AssignTo(TPersistent& dest) const override;

 private:
  void ResetRequestFields();

  std::string accept_;
  std::string acceptCharSet_;
  std::string acceptEncoding_;
  std::string acceptLanguage_;
  std::string from_;
  std::string password_;
  std::string referer_;
  std::string userAgent_;
  std::string username_;
  std::string host_;
  std::string proxyConnection_;
  std::string range_;
  bool basicAuthentication_ = false;
  std::unique_ptr<TIdAuthentication> authenticator_;
  uint64_t credentialsStamp_ = 0;
};

// What a server says back.
class QUILL_EXPORT TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
 public:
  // The ContentType a new response starts with.
  static constexpr std::string_view kDefaultContentType = "text/html";

  // ContentType starts as "text/html"; WWWAuthenticate and ProxyAuthenticate start empty.
  TIdResponseHeaderInfo();
  ~TIdResponseHeaderInfo() override;

  std::string ClassName() const override { return "TIdResponseHeaderInfo"; }

  // The entity steps, then Location, Server, Proxy-Connection, every "WWW-Authenticate" and every
  // "Proxy-Authenticate" value (one per line, in order, the lists emptied first) and
  // Accept-Ranges. A response without "Content-Type" leaves ContentType empty.
  void ParseHeaders() override;
  // The entity steps, then "Content-Range" ("bytes S-E/L", with "*" for an unknown range or
  // length) when ContentRangeKnown or InstanceLengthKnown, then "Accept-Ranges".
  void ApplyHeaders() override;
  // The entity resets, then ContentType "text/html", AcceptRanges, Location and Server emptied,
  // both challenge lists emptied. ProxyConnection stays.
  void ResetFields() override;

  // Whether `line` is a status line (RFC 9112 section 4): "HTTP/", a digit, ".", a digit, one
  // blank and three digits, then the end or a blank and the reason. "ICY 200 OK", "HTTP/1.1 +200"
  // and "HTTP/1.1 20" are not.
  static bool IsStatusLine(std::string_view line);
  // Whether a header line read from a response can be taken as it is: no NUL anywhere (RFC 9110
  // section 5.5) and, unless it continues the line before (it starts with a blank or a tab), no
  // blank or tab between the name and its colon (RFC 9112 section 5.1: such a line must be
  // refused, since peers disagree on the name it gives).
  static bool IsAcceptableHeaderLine(std::string_view line);

  // "Accept-Ranges": "bytes" when the server takes Range requests, "none" when it refuses them.
  const std::string& AcceptRanges() const { return acceptRanges_; }
  void SetAcceptRanges(std::string value) { acceptRanges_ = std::move(value); }
  // "Location": the target of a redirect, or of a resource a 201 created, as sent (a relative
  // reference is resolved by the client).
  const std::string& Location() const { return location_; }
  void SetLocation(std::string value) { location_ = std::move(value); }
  // "Server": the server's own name for its software.
  const std::string& Server() const { return server_; }
  void SetServer(std::string value) { server_ = std::move(value); }
  // "Proxy-Connection" of the answer, as an HTTP/1.0 proxy sends it.
  const std::string& ProxyConnection() const { return proxyConnection_; }
  void SetProxyConnection(std::string value) { proxyConnection_ = std::move(value); }
  // Every "Proxy-Authenticate" / "WWW-Authenticate" value, one per line; owned. Setting one
  // copies the lines of `value`.
  TIdHeaderList& ProxyAuthenticate() { return *proxyAuthenticate_; }
  const TIdHeaderList& ProxyAuthenticate() const { return *proxyAuthenticate_; }
  void SetProxyAuthenticate(const TStrings& value) { proxyAuthenticate_->Assign(value); }
  // The "WWW-Authenticate" challenges, as ProxyAuthenticate above.
  TIdHeaderList& WWWAuthenticate() { return *wwwAuthenticate_; }
  const TIdHeaderList& WWWAuthenticate() const { return *wwwAuthenticate_; }
  void SetWWWAuthenticate(const TStrings& value) { wwwAuthenticate_->Assign(value); }

 private:
  void ResetResponseFields();

  std::string acceptRanges_;
  std::string location_;
  std::string server_;
  std::string proxyConnection_;
  std::unique_ptr<TIdHeaderList> proxyAuthenticate_;
  std::unique_ptr<TIdHeaderList> wwwAuthenticate_;
};

// The client's proxy settings; they contribute "Proxy-Authorization" to a request.
class QUILL_EXPORT TIdProxyConnectionInfo : public TPersistent {
 public:
  TIdProxyConnectionInfo();
  ~TIdProxyConnectionInfo() override;
  TIdProxyConnectionInfo(const TIdProxyConnectionInfo&) = delete;
  TIdProxyConnectionInfo& operator=(const TIdProxyConnectionInfo&) = delete;

  std::string ClassName() const override { return "TIdProxyConnectionInfo"; }

  // Sets "Proxy-Authorization" in `target` (the request's AllHeaders): the value of
  // Authenticator when one is set; otherwise, with BasicAuthentication, a TIdBasicAuthentication
  // is created once from ProxyUsername and ProxyPassword and kept as Authenticator. Nothing is set
  // for an empty value.
  void ApplyHeaders(TIdHeaderList& target);
  // ProxyPassword, ProxyServer and ProxyUsername emptied, ProxyPort 0; Authenticator and
  // BasicAuthentication stay.
  void ResetFields();

  // The scheme object for "Proxy-Authorization"; owned, may be null. Setting it frees the one
  // held before.
  TIdAuthentication* Authenticator() const { return authenticator_.get(); }
  void SetAuthenticator(std::unique_ptr<TIdAuthentication> value) {
    authenticator_ = std::move(value);
  }
  // The password for the proxy; goes only to the proxy, never to an origin.
  const std::string& ProxyPassword() const { return proxyPassword_; }
  void SetProxyPassword(std::string value) { proxyPassword_ = std::move(value); }
  // A different port frees Authenticator: its credentials were for the old proxy.
  int32_t ProxyPort() const { return proxyPort_; }
  void SetProxyPort(int32_t value);
  // A server that differs other than in letter case frees Authenticator.
  const std::string& ProxyServer() const { return proxyServer_; }
  void SetProxyServer(std::string value);
  // The user name for the proxy; goes only to the proxy, never to an origin.
  const std::string& ProxyUsername() const { return proxyUsername_; }
  void SetProxyUsername(std::string value) { proxyUsername_ = std::move(value); }
  // Send Basic proxy credentials without waiting for a challenge.
  bool BasicAuthentication() const { return basicAuthentication_; }
  void SetBasicAuthentication(bool value) { basicAuthentication_ = value; }

 protected:
  // Proxy settings to proxy settings: ProxyPassword, ProxyPort, ProxyServer, ProxyUsername and
  // BasicAuthentication, copied directly (the destination's Authenticator stays). Any other
  // destination: EAssignError.
  void AssignTo(TPersistent& dest) const override;

 private:
  std::unique_ptr<TIdAuthentication> authenticator_;
  std::string proxyPassword_;
  int32_t proxyPort_ = 0;
  std::string proxyServer_;
  std::string proxyUsername_;
  bool basicAuthentication_ = false;
};

}  // namespace quill
