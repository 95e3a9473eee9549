/*
 * Keeps the settings of a client connection, passes them to the I/O handler and opens it. Each
 * setter here stores its value first and, when a suitable handler is present, writes it through at
 * once; CopySettingsToHandler writes the whole set when a handler is attached and again just
 * before the open. OpenConnection validates, makes an owned default handler if there is none,
 * copies, opens and reports. FetchAll wraps that in a read to the end and a close.
 */
#include "Core/IdTCPClient.h"

#include "System/IdException.h"

namespace quill {

TIdTCPClientCustom::TIdTCPClientCustom() { Initialize(); }

TIdTCPClientCustom::TIdTCPClientCustom(TComponent* AOwner) : TIdTCPConnection(AOwner) {
  Initialize();
}

void TIdTCPClientCustom::Initialize() {
  readTimeout_ = -1;
  ipVersion_ = Id_IPv4;
}

// The base call goes first: it may raise on an intercept conflict, and it sets the socket pointer
// that CopySettingsToHandler tests. Setting nullptr copies nothing.
void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* AValue) {
  TIdTCPConnection::SetIOHandler(AValue);
  if (AValue != nullptr && IOHandler() == AValue) CopySettingsToHandler();
}

void TIdTCPClientCustom::CopySettingsToHandler() {
  TIdIOHandler* handler = IOHandler();
  if (handler == nullptr) return;
  handler->SetPort(port_);
  handler->SetHost(host_);
  handler->SetConnectTimeout(connectTimeout_);
  handler->SetReadTimeout(readTimeout_);
  if (TIdIOHandlerSocket* socket = SocketHandler()) {
    socket->SetBoundIP(boundIP_);
    socket->SetBoundPort(boundPort_);
    socket->SetBoundPortLow(boundPortLow_);
    socket->SetBoundPortHigh(boundPortHigh_);
    socket->SetIPVersion(ipVersion_);
    socket->OnBeforeBind = onBeforeBind_;
    socket->OnAfterBind = onAfterBind_;
  }
}

void TIdTCPClientCustom::NotifyConnected() {
  if (OnConnected) OnConnected(this);
}

TIdIOHandler* TIdTCPClientCustom::CreateDefaultHandler() {
  return TIdIOHandler::MakeDefaultHandler(this);
}

void TIdTCPClientCustom::OpenConnection() {
  if (IsConnected()) {
    TIdIOHandler* handler = IOHandler();
    // Unread input alone keeps a handler "connected" once the peer has closed and the handler has
    // closed itself (or was closed). Such a connection is gone: its input goes with it, and the
    // new connection takes its place.
    if (handler->IsOpen()) {
      EIdAlreadyConnected::RaiseWith(std::string(EIdAlreadyConnected::kDefaultMessage));
    }
    if (handler->InputBuffer() != nullptr) handler->InputBuffer()->DiscardAll();
  }
  if (host_.empty()) throw EIdHostRequired();
  // A negative port would leave the handler open without a socket, and the open would pass for a
  // success.
  if (port_ <= 0) throw EIdPortRequired();

  if (IOHandler() == nullptr) {
    TIdIOHandler* handler = CreateDefaultHandler();
    SetIOHandler(handler);
    handler->OnStatus = OnStatus;
    // SetIOHandler resets the ownership flag, so it can be set only afterwards; without it a
    // failed open would keep the handler instead of destroying it.
    SetOwnsHandler(true);
  }
  try {
    // Repeats the copy made on attaching, because SetBoundPortLow and SetBoundPortHigh only store:
    // a low bound of 5000 set after the handler reaches the socket here.
    CopySettingsToHandler();
    IOHandler()->OpenHandler();
    if (IOHandler()->Intercept() != nullptr) IOHandler()->Intercept()->AttachConnection(this);
    ReportStatus(hsConnected, host_);
    // Still inside the try, so an exception from OnConnected counts as a failed open and closes
    // the handler again.
    NotifyConnected();
  } catch (...) {
    if (TIdIOHandler* handler = IOHandler()) {
      try {
        handler->CloseHandler();
      } catch (...) {
        // The failure of the open is the one to report.
      }
      if (OwnsHandler()) SetIOHandler(nullptr);
    }
    throw;
  }
}

// OpenConnection stays outside the try because it cleans up after its own failure; from there on,
// both paths close the connection.
std::string TIdTCPClientCustom::FetchAll() {
  OpenConnection();
  std::string result;
  try {
    result = IOHandler()->ReadAllRemaining();
  } catch (...) {
    CloseConnection(true);
    throw;
  }
  CloseConnection(true);
  return result;
}

void TIdTCPClientCustom::SetHost(const std::string& AValue) {
  host_ = AValue;
  if (IOHandler() != nullptr) IOHandler()->SetHost(AValue);
}

void TIdTCPClientCustom::SetPort(int32_t AValue) {
  port_ = AValue;
  if (IOHandler() != nullptr) IOHandler()->SetPort(AValue);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion AValue) {
  ipVersion_ = AValue;
  if (SocketHandler() != nullptr) SocketHandler()->SetIPVersion(AValue);
}

void TIdTCPClientCustom::SetBoundIP(const std::string& AValue) {
  boundIP_ = AValue;
  if (SocketHandler() != nullptr) SocketHandler()->SetBoundIP(AValue);
}

void TIdTCPClientCustom::SetBoundPort(int32_t AValue) {
  boundPort_ = AValue;
  if (SocketHandler() != nullptr) SocketHandler()->SetBoundPort(AValue);
}

void TIdTCPClientCustom::SetConnectTimeout(int32_t AValue) {
  connectTimeout_ = AValue;
  if (IOHandler() != nullptr) IOHandler()->SetConnectTimeout(AValue);
}

// A value changed on the handler itself shows here but not in readTimeout_, which the next
// CopySettingsToHandler writes back.
int32_t TIdTCPClientCustom::ReadTimeout() const {
  return IOHandler() != nullptr ? IOHandler()->ReadTimeout() : readTimeout_;
}

void TIdTCPClientCustom::SetReadTimeout(int32_t AValue) {
  readTimeout_ = AValue;
  if (IOHandler() != nullptr) IOHandler()->SetReadTimeout(AValue);
}

// AValue is moved from, so the handler must be given the stored field.
void TIdTCPClientCustom::SetOnBeforeBind(TNotifyEvent AValue) {
  onBeforeBind_ = std::move(AValue);
  if (SocketHandler() != nullptr) SocketHandler()->OnBeforeBind = onBeforeBind_;
}

void TIdTCPClientCustom::SetOnAfterBind(TNotifyEvent AValue) {
  onAfterBind_ = std::move(AValue);
  if (SocketHandler() != nullptr) SocketHandler()->OnAfterBind = onAfterBind_;
}

}  // namespace quill
