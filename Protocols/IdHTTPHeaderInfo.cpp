/*
 * Turns the lines of an HTTP head into typed fields and back. ParseHeaders reads fields out of the
 * list in AllHeaders, and ApplyHeaders rebuilds that list from the fields. The request and
 * response classes extend a common entity part and run it before their own, because the entity
 * ApplyHeaders empties the list and the entity reset clears fields that a derived class then gives
 * defaults. "Content-Length" is read strictly into a length and two flags, which the body reader
 * weighs before it frames a body. The proxy class stands apart: it keeps no list of its own and
 * writes its credentials into one the caller passes.
 */
#include "Protocols/IdHTTPHeaderInfo.h"

#include <array>
#include <string_view>
#include <vector>

#include "Protocols/IdGlobalProtocols.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// A double, so that dividing whole seconds by it keeps the fraction of a day.
constexpr double kSecondsPerDay = 86400.0;

// Sets `name` to `value` in `headers` unless the value is empty.
void SetIfNotEmpty(TIdHeaderList& headers, std::string_view name, std::string_view value) {
  // An empty value leaves the list as it is, so a custom line of the same name that the entity
  // part appended earlier stays.
  if (!value.empty()) headers.SetValueOf(name, value);
}

// A "Content-Length" value is decimal digits (RFC 9110 section 8.6), here with blanks around; a
// minus sign is read too, so that a negative value keeps the number it shows. The general number
// conversion would also take "0x10", "$10" or "+16" as 16: a length no other peer on the way reads
// the same, so such a value counts as no number at all.
bool TryDecimalLength(std::string_view text, int64_t& value) {
  // Blanks around the number are accepted, which the items of a list such as "5, 5" need: the
  // second one arrives as " 5".
  const std::string trimmed = Trim(text);
  std::string_view digits = trimmed;
  // At most one sign is taken off, so "--5" fails in the loop below and a lone "-" fails as empty.
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // The check above ran without the sign; the conversion gets the text with it, so "-5" gives -5.
  // It can still fail: "99999999999999999999" is all digits but does not fit 64 bits.
  return TryTextToInt64(trimmed, value);
}

int64_t DecimalLengthOrDefault(std::string_view text, int64_t defaultValue) {
  int64_t value = 0;
  return TryDecimalLength(text, value) ? value : defaultValue;
}

// The length that the values of the "Content-Length" lines give: one value converts as a signed
// 64-bit number (-1 when it does not). Several values, on several lines or as a list in one, agree
// only when they all are the same number; otherwise the framing is in doubt and `conflict` is set.
void ParseLengthValues(const TStringList& lines, int64_t& length, bool& conflict) {
  // Each line gives at least one item, even an empty one, so front() below is valid as long as the
  // caller passes at least one line; ParseContentLength returns early when there is none.
  std::vector<std::string> items;
  for (int32_t i = 0; i < lines.Count(); ++i) {
    std::string rest = lines.Strings(i);
    while (true) {
      const size_t comma = rest.find(',');
      if (comma == std::string::npos) {
        // What follows the last comma is an item too, even when empty: "5," gives "5" and "", and
        // the empty one makes the list a conflict.
        items.push_back(rest);
        break;
      }
      items.push_back(rest.substr(0, comma));
      rest.erase(0, comma + 1);
    }
  }
  if (items.size() == 1) {
    length = DecimalLengthOrDefault(items.front(), -1);
    return;
  }
  int64_t first = 0;
  // Values are compared as numbers, not as text: "5" and "05" agree, while "5" and "6", or "5" and
  // "abc", do not. An unreadable first value already settles it, and the loop does not run.
  bool agree = TryDecimalLength(items.front(), first);
  for (size_t i = 1; agree && i < items.size(); ++i) {
    int64_t value = 0;
    agree = TryDecimalLength(items[i], value) && value == first;
  }
  if (agree) {
    // The common value may be negative: "-5, -5" agrees on -5 without a conflict, and
    // ParseContentLength then marks it invalid.
    length = first;
  } else {
    length = -1;
    conflict = true;
  }
}

// Reads "Content-Length" (see ParseLengthValues). A line that is there but gives no length (not
// digits, negative, empty, beyond 64 bits) sets `invalid`: such a message has no framing either.
void ParseContentLength(const TIdHeaderList& headers, int32_t first, int64_t& length, bool& conflict,
                        bool& invalid) {
  conflict = false;
  invalid = false;
  // One line with one value, as nearly every message has it, is read without the lists.
  if (first >= 0 && headers.IndexOfHeader("Content-Length", first + 1) < 0) {
    // Only a value without a comma can be decided here; a single line such as "5, 5" goes on to
    // the list reading below.
    const std::string value = headers.ValueAt(first);
    if (value.find(',') == std::string::npos) {
      length = DecimalLengthOrDefault(value, -1);
      // Covers both failures: "12abc" has become -1, and "-5" keeps its number but is still below
      // zero.
      invalid = length < 0;
      return;
    }
  }
  TStringList lines;
  headers.CollectValues("Content-Length", &lines);
  if (lines.Count() == 0) {
    length = -1;
    return;
  }
  ParseLengthValues(lines, length, conflict);
  // The two flags exclude each other: differing values are a conflict only, although the length is
  // -1 then as well.
  invalid = !conflict && length < 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdEntityHeaderInfo

TIdEntityHeaderInfo::TIdEntityHeaderInfo()
    : allHeaders_(std::make_unique<TIdHeaderList>()),
      customHeaders_(std::make_unique<TIdHeaderList>()) {
  allHeaders_->SetFoldWidth(kAllHeadersFoldWidth);
  ResetEntityFields();
}

TIdEntityHeaderInfo::~TIdEntityHeaderInfo() = default;

void TIdEntityHeaderInfo::ResetFields() { ResetEntityFields(); }

void TIdEntityHeaderInfo::ResetEntityFields() {
  allHeaders_->Clear();
  connection_.clear();
  contentEncoding_.clear();
  contentLanguage_.clear();
  // -1 stands for an unknown length; 0 would announce an empty body, and ApplyHeaders would write
  // it.
  SetContentLength(-1);
  contentLengthConflict_ = false;
  contentLengthInvalid_ = false;
  contentRangeEnd_ = 0;
  contentRangeStart_ = 0;
  contentRangeInstanceLength_ = 0;
  contentType_.clear();
  contentVersion_.clear();
  date_.Set(0);
  expires_.Set(0);
  lastModified_.Set(0);
}

TDateTime TIdEntityHeaderInfo::LocalTimeOfText(const std::string& text) { return GmtTextToLocalTime(text); }

void TIdEntityHeaderInfo::ApplyHeaders() {
  TIdHeaderList& headers = *allHeaders_;
  // The list is rebuilt from nothing, so lines put into it directly do not survive this call. It
  // is also why derived classes call this version before they add their own fields.
  headers.Clear();
  SetIfNotEmpty(headers, "Connection", connection_);
  SetIfNotEmpty(headers, "Content-Version", contentVersion_);
  SetIfNotEmpty(headers, "Content-Encoding", contentEncoding_);
  SetIfNotEmpty(headers, "Content-Language", contentLanguage_);
  SetIfNotEmpty(headers, "Content-Type", contentType_);
  // A length of 0 is a length: a request with an empty body says so.
  if (contentLength_ >= 0) headers.SetValueOf("Content-Length", IntToStr(contentLength_));
  SetIfNotEmpty(headers, "Cache-control", cacheControl_);
  // A date of 0, the value a reset leaves, means not set and gives no line.
  if (Date() > 0) headers.SetValueOf("Date", HttpDateText(Date()));
  if (Expires() > 0) headers.SetValueOf("Expires", HttpDateText(Expires()));
  SetIfNotEmpty(headers, "Pragma", pragma_);
  // Joined as text rather than set by name, so custom lines that repeat a name stay separate
  // lines. They come after the entity fields but before those a derived class sets.
  if (customHeaders_->Count() > 0) headers.SetText(headers.Text() + customHeaders_->Text());
}

void TIdEntityHeaderInfo::ParseHeaders() {
  const TIdHeaderList& headers = *allHeaders_;
  // Every field is looked up through one pass over the lines.
  enum : std::size_t {
    kConnection, kContentVersion, kContentEncoding, kContentLanguage, kContentType, kContentLength,
    kContentRange, kDate, kLastModified, kExpires, kPragma, kFieldCount
  };
  // The names must stand in the order of the enum above, since the enum values index the found
  // positions. The compiler does not notice a swap, which would put one header's value into
  // another field.
  static constexpr std::array<std::string_view, kFieldCount> kNames = {
      "Connection", "Content-Version", "Content-Encoding", "Content-Language", "Content-Type", "Content-Length",
      "Content-Range", "Date", "Last-Modified", "Expires", "Pragma"};
  std::array<int32_t, kFieldCount> at{};
  headers.IndexOfHeaders(kNames, at);
  connection_ = headers.ValueAt(at[kConnection]);
  contentVersion_ = headers.ValueAt(at[kContentVersion]);
  contentEncoding_ = headers.ValueAt(at[kContentEncoding]);
  contentLanguage_ = headers.ValueAt(at[kContentLanguage]);
  contentType_ = headers.ValueAt(at[kContentType]);

  int64_t length = -1;
  contentLengthConflict_ = false;
  contentLengthInvalid_ = false;
  // A negative position means the head has no such line. The length then stays -1 with both flags
  // clear, so an absent length differs from an invalid one.
  if (at[kContentLength] >= 0) {
    ParseContentLength(headers, at[kContentLength], length, contentLengthConflict_, contentLengthInvalid_);
  }
  SetContentLength(length);

  contentRangeStart_ = 0;
  contentRangeEnd_ = 0;
  contentRangeInstanceLength_ = 0;
  // Taken apart from the left: "bytes 0-499/1234" loses its unit, then splits into "0-499" and
  // "1234", giving start 0, end 499 and instance length 1234. A part that is no number, such as
  // "*", reads as 0.
  std::string range = headers.ValueAt(at[kContentRange]);
  if (!range.empty()) {
    SplitHead(range, " ");  // the unit, whatever it says
    std::string rangePart = SplitHead(range, "/");
    const std::string lengthPart = SplitHead(range, " ");
    const std::string startPart = SplitHead(rangePart, "-");
    contentRangeStart_ = TextToInt64Default(startPart, 0);
    contentRangeEnd_ = TextToInt64Default(rangePart, 0);
    contentRangeInstanceLength_ = TextToInt64Default(lengthPart, 0);
  }

  date_.SetText(headers.ValueAt(at[kDate]));
  lastModified_.SetText(headers.ValueAt(at[kLastModified]));

  // Some servers send a number of seconds from now instead of a date: that one is counted from
  // now, when the head is read, not when the field is.
  std::string expires = headers.ValueAt(at[kExpires]);
  // -1 marks text that is no number, so a header that really says "-1" also takes the date path
  // below.
  const int32_t seconds = TextToIntDefault(expires, -1);
  if (seconds != -1) {
    // A value of 3600 adds 3600 / 86400, about 0.0417 of a day, which is one hour. A value of 0
    // means now.
    expires_.Set(Now() + seconds / kSecondsPerDay);
  } else {
    expires_.SetText(std::move(expires));
  }

  pragma_ = headers.ValueAt(at[kPragma]);
}

void TIdEntityHeaderInfo::AssignTo(TPersistent& dest) const {
  auto* target = dynamic_cast<TIdEntityHeaderInfo*>(&dest);
  if (target == nullptr) {
    // For a target of another kind the base class decides what happens.
    TPersistent::AssignTo(dest);
    return;
  }
  if (target == this) return;
  target->allHeaders_->Assign(*allHeaders_);
  target->contentEncoding_ = contentEncoding_;
  target->contentLanguage_ = contentLanguage_;
  target->contentType_ = contentType_;
  target->contentVersion_ = contentVersion_;
  target->SetContentLength(contentLength_);
  target->contentLengthConflict_ = contentLengthConflict_;
  target->contentLengthInvalid_ = contentLengthInvalid_;
  target->contentRangeEnd_ = contentRangeEnd_;
  target->contentRangeStart_ = contentRangeStart_;
  target->contentRangeInstanceLength_ = contentRangeInstanceLength_;
  target->date_.Set(Date());
  target->expires_.Set(Expires());
  target->lastModified_.Set(LastModified());
}

// ---------------------------------------------------------------------------------------------
// TIdRequestHeaderInfo

TIdRequestHeaderInfo::TIdRequestHeaderInfo() { ResetRequestFields(); }

TIdRequestHeaderInfo::~TIdRequestHeaderInfo() = default;

void TIdRequestHeaderInfo::ResetFields() {
  // Runs first, so that the request's own defaults are laid over an entity part already cleared.
  TIdEntityHeaderInfo::ResetFields();
  ResetRequestFields();
}

// Kept apart from ResetFields so the constructor can run just this part: the base constructor has
// reset the entity fields by then.
void TIdRequestHeaderInfo::ResetRequestFields() {
  accept_ = kDefaultAccept;
  acceptCharSet_.clear();
  userAgent_ = kDefaultUserAgent;
  range_.clear();
  basicAuthentication_ = false;
  // A new stamp says the credentials were set anew; the authentication rounds compare it to decide
  // which origin they belong to.
  ++credentialsStamp_;
}

void TIdRequestHeaderInfo::ApplyHeaders() {
  TIdEntityHeaderInfo::ApplyHeaders();
  TIdHeaderList& headers = AllHeaders();
  SetIfNotEmpty(headers, "Proxy-Connection", proxyConnection_);
  SetIfNotEmpty(headers, "Host", host_);
  SetIfNotEmpty(headers, "Accept", accept_);
  SetIfNotEmpty(headers, "Accept-Charset", acceptCharSet_);
  SetIfNotEmpty(headers, "Accept-Encoding", acceptEncoding_);
  SetIfNotEmpty(headers, "Accept-Language", acceptLanguage_);
  SetIfNotEmpty(headers, "From", from_);
  SetIfNotEmpty(headers, "Referer", referer_);
  SetIfNotEmpty(headers, "User-Agent", userAgent_);
  // The field holds the range without its unit: "0-499" goes out as "bytes=0-499", and
  // ParseHeaders takes the part up to the "=" off again.
  if (!range_.empty()) headers.SetValueOf("Range", "bytes=" + range_);
  // In a request the last-modified date serves as the condition, not as a description of the body
  // sent.
  if (LastModified() > 0) headers.SetValueOf("If-Modified-Since", HttpDateText(LastModified()));

  // An authenticator that is already there takes precedence, whatever the basic flag says.
  if (authenticator_ == nullptr && basicAuthentication_) {
    // Created once: later requests go out with the credentials it was given now.
    auto basic = std::make_unique<TIdBasicAuthentication>();
    basic->SetUsername(username_);
    basic->SetPassword(password_);
    authenticator_ = std::move(basic);
  }
  if (authenticator_ != nullptr) {
    // An authenticator that gives an empty value adds no line.
    SetIfNotEmpty(headers, "Authorization", authenticator_->AuthorizationValue());
  }
}

void TIdRequestHeaderInfo::ParseHeaders() {
  TIdEntityHeaderInfo::ParseHeaders();
  const TIdHeaderList& headers = AllHeaders();
  enum : std::size_t {
    kAccept, kAcceptCharset, kAcceptEncoding, kAcceptLanguage, kHost, kFrom, kReferer, kUserAgent, kRange, kFieldCount
  };
  static constexpr std::array<std::string_view, kFieldCount> kNames = {
      "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Host", "From", "Referer", "User-Agent", "Range"};
  std::array<int32_t, kFieldCount> at{};
  headers.IndexOfHeaders(kNames, at);
  accept_ = headers.ValueAt(at[kAccept]);
  acceptCharSet_ = headers.ValueAt(at[kAcceptCharset]);
  acceptEncoding_ = headers.ValueAt(at[kAcceptEncoding]);
  acceptLanguage_ = headers.ValueAt(at[kAcceptLanguage]);
  host_ = headers.ValueAt(at[kHost]);
  from_ = headers.ValueAt(at[kFrom]);
  referer_ = headers.ValueAt(at[kReferer]);
  userAgent_ = headers.ValueAt(at[kUserAgent]);
  const std::string range = headers.ValueAt(at[kRange]);
  // A value without "=" has no unit to cut off and leaves the range empty.
  const size_t equals = range.find('=');
  range_ = equals == std::string::npos ? std::string() : range.substr(equals + 1);
}

void TIdRequestHeaderInfo::AssignTo(TPersistent& dest) const {
  auto* target = dynamic_cast<TIdRequestHeaderInfo*>(&dest);
  if (target == nullptr) {
    // A target that is no request can still take the entity fields; the entity version makes its
    // own check of the type.
    TIdEntityHeaderInfo::AssignTo(dest);
    return;
  }
  if (target == this) return;
  target->accept_ = accept_;
  target->acceptCharSet_ = acceptCharSet_;
  target->acceptEncoding_ = acceptEncoding_;
  target->acceptLanguage_ = acceptLanguage_;
  target->from_ = from_;
  target->username_ = username_;
  target->password_ = password_;
  target->referer_ = referer_;
  target->userAgent_ = userAgent_;
  target->basicAuthentication_ = basicAuthentication_;
  // The target has just received a user name and password, so its stamp moves on as for
  // credentials set by hand. It is counted up rather than copied, because it numbers the target's
  // own changes.
  ++target->credentialsStamp_;
  target->range_ = range_;
}

// ---------------------------------------------------------------------------------------------
// TIdResponseHeaderInfo

TIdResponseHeaderInfo::TIdResponseHeaderInfo()
    : proxyAuthenticate_(std::make_unique<TIdHeaderList>()),
      wwwAuthenticate_(std::make_unique<TIdHeaderList>()) {
  ResetResponseFields();
}

TIdResponseHeaderInfo::~TIdResponseHeaderInfo() = default;

void TIdResponseHeaderInfo::ResetFields() {
  TIdEntityHeaderInfo::ResetFields();
  ResetResponseFields();
}

void TIdResponseHeaderInfo::ResetResponseFields() {
  // The entity reset empties the content type, so this default must be set after it; in the
  // reverse order it would be lost.
  SetContentType(std::string(kDefaultContentType));
  acceptRanges_.clear();
  location_.clear();
  server_.clear();
  proxyAuthenticate_->Clear();
  wwwAuthenticate_->Clear();
}

void TIdResponseHeaderInfo::ApplyHeaders() {
  TIdEntityHeaderInfo::ApplyHeaders();
  TIdHeaderList& headers = AllHeaders();
  if (ContentRangeKnown() || InstanceLengthKnown()) {
    const std::string range = ContentRangeKnown() ? IntToStr(ContentRangeStart()) + "-" +
                                                        IntToStr(ContentRangeEnd())
                                                  : std::string("*");
    const std::string length =
        InstanceLengthKnown() ? IntToStr(ContentRangeInstanceLength()) : std::string("*");
    headers.SetValueOf("Content-Range", "bytes " + range + "/" + length);
  }
  SetIfNotEmpty(headers, "Accept-Ranges", acceptRanges_);
}

bool TIdResponseHeaderInfo::IsStatusLine(std::string_view line) {
  // Checks the length itself, so a short line gives false instead of a read past its end.
  auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  if (!line.starts_with("HTTP/") || !digit(5) || line.size() < 7 || line[6] != '.' || !digit(7)) {
    return false;
  }
  // The code is exactly three digits: "HTTP/1.1 200" and "HTTP/1.1 200 OK" pass, "HTTP/1.1 2000"
  // does not, since its thirteenth character is no blank.
  if (line.size() < 12 || line[8] != ' ' || !digit(9) || !digit(10) || !digit(11)) return false;
  return line.size() == 12 || line[12] == ' ';
}

bool TIdResponseHeaderInfo::IsAcceptableHeaderLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return false;
  // A line that starts with a blank continues the one before it, so a colon in it does not end a
  // name.
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return true;
  const std::size_t colon = line.find(':');
  // Lines without a name before a colon are let through; the test also keeps the index colon - 1
  // below from wrapping around at 0.
  if (colon == std::string_view::npos || colon == 0) return true;
  // A blank between name and colon is refused: "Content-Length : 5" fails, while "Content-Length:
  // 5" passes.
  return line[colon - 1] != ' ' && line[colon - 1] != '\t';
}

void TIdResponseHeaderInfo::ParseHeaders() {
  TIdEntityHeaderInfo::ParseHeaders();
  const TIdHeaderList& headers = AllHeaders();
  enum : std::size_t { kLocation, kServer, kProxyConnection, kWWWAuthenticate, kProxyAuthenticate, kAcceptRanges, kFieldCount };
  static constexpr std::array<std::string_view, kFieldCount> kNames = {
      "Location", "Server", "Proxy-Connection", "WWW-Authenticate", "Proxy-Authenticate", "Accept-Ranges"};
  std::array<int32_t, kFieldCount> at{};
  headers.IndexOfHeaders(kNames, at);
  location_ = headers.ValueAt(at[kLocation]);
  server_ = headers.ValueAt(at[kServer]);
  proxyConnection_ = headers.ValueAt(at[kProxyConnection]);
  // The challenges are collected only from a head that has one.
  wwwAuthenticate_->Clear();
  // A server may offer several schemes on separate lines, so all of them are collected, not just
  // the first one found. The list was cleared before, so a head without a challenge leaves none
  // from an earlier response.
  if (at[kWWWAuthenticate] >= 0) headers.CollectValues("WWW-Authenticate", wwwAuthenticate_.get());
  proxyAuthenticate_->Clear();
  if (at[kProxyAuthenticate] >= 0) headers.CollectValues("Proxy-Authenticate", proxyAuthenticate_.get());
  acceptRanges_ = headers.ValueAt(at[kAcceptRanges]);
}

// ---------------------------------------------------------------------------------------------
// TIdProxyConnectionInfo

TIdProxyConnectionInfo::TIdProxyConnectionInfo() { ResetFields(); }

TIdProxyConnectionInfo::~TIdProxyConnectionInfo() = default;

void TIdProxyConnectionInfo::ResetFields() {
  proxyPassword_.clear();
  proxyPort_ = 0;
  proxyServer_.clear();
  proxyUsername_.clear();
}

void TIdProxyConnectionInfo::SetProxyPort(int32_t value) {
  // The authenticator belongs to the proxy it was made for, so a different port drops it; setting
  // the same port again keeps it and its progress.
  if (value != proxyPort_) authenticator_.reset();
  proxyPort_ = value;
}

void TIdProxyConnectionInfo::SetProxyServer(std::string value) {
  // Host names ignore case, so a change of case alone keeps the authenticator. The comparison must
  // come before the new name is stored.
  if (!SameText(value, proxyServer_)) authenticator_.reset();
  proxyServer_ = std::move(value);
}

void TIdProxyConnectionInfo::ApplyHeaders(TIdHeaderList& target) {
  // The authenticator is kept between calls. After SetProxyServer or SetProxyPort has dropped it,
  // the next call builds a new one from the user name and password held then.
  if (authenticator_ == nullptr && basicAuthentication_) {
    auto basic = std::make_unique<TIdBasicAuthentication>();
    basic->SetUsername(proxyUsername_);
    basic->SetPassword(proxyPassword_);
    authenticator_ = std::move(basic);
  }
  if (authenticator_ != nullptr) {
    // The list belongs to the caller and is not cleared here; the line joins what is already in
    // it.
    SetIfNotEmpty(target, "Proxy-Authorization", authenticator_->AuthorizationValue());
  }
}

void TIdProxyConnectionInfo::AssignTo(TPersistent& dest) const {
  auto* target = dynamic_cast<TIdProxyConnectionInfo*>(&dest);
  if (target == nullptr) {
    TPersistent::AssignTo(dest);
    return;
  }
  target->proxyPassword_ = proxyPassword_;
  target->proxyPort_ = proxyPort_;
  target->proxyServer_ = proxyServer_;
  target->proxyUsername_ = proxyUsername_;
  target->basicAuthentication_ = basicAuthentication_;
}

}  // namespace quill
