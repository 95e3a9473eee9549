/*
 * Ties a connection to its I/O handler and builds command-and-reply exchanges on top. SetIOHandler
 * is the point where a handler is wired up or released: work owner, operation control, intercept
 * and the socket view of the same object change together there, while Notification clears the
 * pointers when a component is destroyed elsewhere. SendCommand writes a line, AwaitReply has
 * ReadReply fill LastReply, and CheckReply either returns the code or raises from that same
 * LastReply. CloseConnection reports its steps; the destructor closes without them.
 */
#include "Core/IdTCPConnection.h"

#include <algorithm>

#include "Core/IdReplyRFC.h"
#include "System/IdException.h"
#include "System/IdSys.h"

namespace quill {

namespace {

constexpr const char* kDifferentIntercept =
    "The IOHandler already has a different Intercept assigned";
constexpr const char* kNotConnected = "Not Connected";

}  // namespace

TIdTCPConnection::TIdTCPConnection() : control_(std::make_unique<TIdOperationControl>()) {
  Initialize();
}

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner)
    : TIdComponent(AOwner), control_(std::make_unique<TIdOperationControl>()) {
  Initialize();
}

void TIdTCPConnection::Cancel() noexcept { control_->Cancel(); }

void TIdTCPConnection::Initialize() {
  // The reply objects are made on first use (WelcomeReply, LastReply): a constructor cannot ask a
  // descendant for its ReplyObjectClass.
}

// Calls CloseHandler directly instead of CloseConnection, so OnDisconnected does not fire on an
// object being destroyed. Each step has its own try because a destructor must not let an exception
// out, and a failed close must not keep an owned handler from being deleted.
TIdTCPConnection::~TIdTCPConnection() {
  if (ioHandler_ != nullptr) {
    try {
      ioHandler_->CloseHandler();
    } catch (...) {
      // An intercept's disconnect event failed; the connection goes all the same.
    }
    try {
      TIdTCPConnection::SetIOHandler(nullptr);
    } catch (...) {
      // Giving a handler up raises nothing; destroying an owned one runs its destructor only.
    }
  }
}

void TIdTCPConnection::NotifyDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

TIdConnectionIntercept* TIdTCPConnection::Intercept() const {
  return ioHandler_ != nullptr ? ioHandler_->Intercept() : intercept_;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == intercept_) return;
  // Tested before anything is changed, so a refused intercept leaves both the connection and the
  // handler as they were. A nullptr passes the test and detaches.
  if (ioHandler_ != nullptr && ioHandler_->Intercept() != nullptr && AValue != nullptr &&
      AValue != ioHandler_->Intercept()) {
    EIdException::RaiseWith(kDifferentIntercept);
  }
  // Asks for a removal notice; Notification then clears intercept_, which would otherwise dangle
  // once the intercept is destroyed.
  if (AValue != nullptr) AValue->FreeNotification(this);
  if (ioHandler_ != nullptr) ioHandler_->SetIntercept(AValue);
  intercept_ = AValue;
}

TIdReplyClass TIdTCPConnection::ReplyObjectClass() const { return TIdReplyRFC::ReplyClass(); }

// Runs on first use, when the virtual ReplyObjectClass already resolves to the descendant's
// override. A null class falls back to TIdReplyRFC.
std::unique_ptr<TIdReply> TIdTCPConnection::NewReply() const {
  const TIdReplyClass replyClass = ReplyObjectClass();
  return replyClass != nullptr ? replyClass->Create() : std::make_unique<TIdReplyRFC>();
}

TIdReply* TIdTCPConnection::WelcomeReply() {
  if (welcomeReply_ == nullptr) welcomeReply_ = NewReply();
  return welcomeReply_.get();
}

TIdReply* TIdTCPConnection::LastReply() {
  if (lastReply_ == nullptr) lastReply_ = NewReply();
  return lastReply_.get();
}

// Setting the current handler again returns early and keeps its ownership flag. The intercept
// conflict is checked before the old handler is touched, so a refusal loses nothing.
void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
  if (AValue == ioHandler_) return;
  if (AValue != nullptr && AValue->Intercept() != nullptr && intercept_ != nullptr &&
      AValue->Intercept() != intercept_) {
    EIdException::RaiseWith(kDifferentIntercept);
  }
  TIdIOHandler* old = ioHandler_;
  const bool ownedOld = ownsHandler_;
  // The fields are cleared before the old handler is deleted, so a removal notice sent during the
  // delete finds no match and nothing can reach the dying object through them.
  ioHandler_ = nullptr;
  socketHandler_ = nullptr;
  ownsHandler_ = false;
  if (old != nullptr) {
    if (ownedOld) {
      delete old;  // an owned handler belongs to this component; it leaves its owner first
    } else {
      old->SetWorkOwner(nullptr);
      // Detaches the control only if it is still this connection's; one set by someone else since
      // then stays in place.
      if (old->OperationControl() == control_.get()) old->SetOperationControl(nullptr);
    }
  }
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
    AValue->SetWorkOwner(this);
    AValue->SetOperationControl(control_.get());
    // Passed on only when the connection has one, so a handler that brings its own intercept keeps
    // it, and Intercept() reads it from there.
    if (intercept_ != nullptr) AValue->SetIntercept(intercept_);
    socketHandler_ = dynamic_cast<TIdIOHandlerSocket*>(AValue);
  }
  ioHandler_ = AValue;
}

void TIdTCPConnection::CheckForPeerClose(bool ARaiseIfClosed) {
  if (ioHandler_ != nullptr) {
    ioHandler_->CheckForPeerClose(ARaiseIfClosed, false);
  } else if (ARaiseIfClosed) {
    EIdException::RaiseWith(kNotConnected);
  }
}

// With 250 and 251 allowed, 250 is returned and 550 raises the error of LastReply, not one built
// from ACode. LastReply must therefore already hold the reply being checked.
int16_t TIdTCPConnection::CheckReply(int16_t ACode, std::span<const int16_t> AAllowed) {
  if (!AAllowed.empty() && std::find(AAllowed.begin(), AAllowed.end(), ACode) == AAllowed.end()) {
    RaiseForReply();
  }
  return ACode;
}

// Walks the list item by item, trimming each: for "250, 251" and code "251" the first pass
// compares "250" and leaves " 251", which the second pass trims and matches. Codes are compared as
// whole text, so "25" does not match "250".
std::string TIdTCPConnection::CheckReply(const std::string& ACode, const std::string& AAllowed) {
  if (Trim(AAllowed).empty()) return ACode;
  std::string rest = AAllowed;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item = Trim(rest.substr(0, comma));
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    if (item == ACode) return ACode;
  }
  RaiseForReply();
  return ACode;
}

bool TIdTCPConnection::IsConnected() { return ioHandler_ != nullptr && ioHandler_->IsConnected(); }

void TIdTCPConnection::CloseConnection(bool ANotifyPeer) {
  auto close = [this] {
    // Tests IsOpen, not IsConnected, so a handler that is still open after the peer has gone is
    // closed and reported too.
    if (ioHandler_ == nullptr || !ioHandler_->IsOpen()) return;
    ReportStatus(hsDisconnecting);
    ioHandler_->CloseHandler();
    // Fired after CloseHandler, so an OnDisconnected listener meets a handler that has already
    // been closed.
    NotifyDisconnected();
    ReportStatus(hsDisconnected);
  };
  try {
    if (ANotifyPeer && IsConnected()) NotifyPeerOfClose();
  } catch (...) {
    close();
    throw;
  }
  close();
}

void TIdTCPConnection::ReadReply() {
  CheckHandlerAssigned();
  TIdIOHandler& handler = *ioHandler_;
  // A line that times out comes back empty; counting it as a (blank) reply line would turn a
  // silent peer into an endless reply.
  auto requireLine = [&handler] {
    if (handler.LastLineTimedOut()) {
      EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
    }
  };
  std::string first;
  do {
    first = handler.ReadNonEmptyLine(1);
    requireLine();
  } while (first.empty());
  TStringList lines;
  lines.Add(first);
  TIdReply& reply = *LastReply();
  std::string line = first;
  // The first line is tested against itself before another is read, so a single-line reply does
  // not wait for a line that never comes.
  while (!reply.IsEndLine(first, line)) {
    line = handler.ReadLine();
    requireLine();
    lines.Add(line);
  }
  // Reached only with a full set of lines; a time-out on the way raises before a partial reply can
  // be stored.
  reply.SetReply(lines);
}

int16_t TIdTCPConnection::AwaitReply(std::span<const int16_t> AAllowed) {
  ReadReply();
  return CheckReply(LastReply()->NumericCode(), AAllowed);
}

std::string TIdTCPConnection::AwaitReply(const std::string& AAllowed) {
  ReadReply();
  return CheckReply(LastReply()->Code(), AAllowed);
}

void TIdTCPConnection::RaiseForReply() {
  LastReply()->RaiseReplyError();
  // Only a reply class that breaks its contract gets here.
  throw EIdReplyError();
}

// Joins the reply's lines with CR LF between them, so "a" and "b" give "a\r\nb" with no trailing
// break.
void TIdTCPConnection::RaiseForReply(TIdExceptionRaiser AExceptionClass) {
  if (AExceptionClass != nullptr) {
    std::string message;
    const TStringList& text = LastReply()->Text();
    for (int32_t i = 0; i < text.Count(); ++i) {
      if (i > 0) message += "\r\n";
      message += text.Strings(i);
    }
    AExceptionClass(std::move(message));
  }
  // A raiser that returned (or none) still must not let the caller go on as if all was well.
  LastReply()->RaiseReplyError();
  throw EIdReplyError();
}

int16_t TIdTCPConnection::SendCommand(const std::string& AText, std::span<const int16_t> AAllowed) {
  CheckHandlerAssigned();
  // PrepareCommand may rewrite the text in place, so it works on a copy and the caller's string
  // stays unchanged.
  std::string text = AText;
  PrepareCommand(text);
  ioHandler_->WriteLine(text);
  return AwaitReply(AAllowed);
}

void TIdTCPConnection::CheckHandlerAssigned() const {
  if (ioHandler_ == nullptr) EIdNotConnected::RaiseWith(kNotConnected);
}

// Only forgets pointers: the component is already on its way out, so it is neither closed nor
// deleted here. Resetting ownsHandler_ keeps a stale flag from outliving the handler it described.
void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdComponent::Notification(AComponent, AOperation);
  if (AOperation != opRemove || AComponent == nullptr) return;
  if (AComponent == intercept_) intercept_ = nullptr;
  if (AComponent == ioHandler_) {
    ioHandler_ = nullptr;
    socketHandler_ = nullptr;
    ownsHandler_ = false;
  }
}

}  // namespace quill
