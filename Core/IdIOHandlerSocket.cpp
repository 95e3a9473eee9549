#include "Core/IdIOHandlerSocket.h"

#include <typeinfo>

#include "Core/IdSocks.h"
#include "System/IdException.h"
#include "System/IdStack.h"
#include "System/IdSys.h"

namespace quill {

namespace {

// The longest port text Destination looks at.
constexpr std::size_t kMaxPortTextLength = 255;

}  // namespace

TIdIOHandlerSocket::TIdIOHandlerSocket() { Initialize(); }

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* AOwner) : TIdIOHandler(AOwner) { Initialize(); }

void TIdIOHandlerSocket::Initialize() {
  // Off, as curl and browsers have it: with Nagle's algorithm a request whose body follows its
  // head in a second send waits for the delayed acknowledgement of the first (some 40 ms) on
  // every kept-alive connection.
  useNagle_ = false;
  ipVersion_ = Id_IPv4;
}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  DropOwnedProxy();
  transparentProxy_ = nullptr;
  // Closes the socket; the base destructor then runs the base part of CloseHandler.
  socketHandle_.reset();
}

std::string TIdIOHandlerSocket::Destination() const {
  std::string result = Host();
  if (Port() > 0 && Port() != defaultPort_) result += ":" + IntToStr(Port());
  return result;
}

void TIdIOHandlerSocket::SetDestination(const std::string& AValue) {
  const std::size_t colon = AValue.rfind(':');
  if (colon == std::string::npos) return;
  SetHost(AValue.substr(0, colon));
  const std::string portText = Trim(AValue.substr(colon + 1, kMaxPortTextLength));
  SetPort(TextToIntDefault(portText, defaultPort_));
}

bool TIdIOHandlerSocket::IsConnected() {
  return (HasSocket() && TIdIOHandler::IsConnected()) || !InputIsEmpty();
}

void TIdIOHandlerSocket::SetOperationControl(TIdOperationControl* AValue) {
  TIdIOHandler::SetOperationControl(AValue);
  if (socketHandle_ != nullptr) socketHandle_->SetOperationControl(AValue);
}

void TIdIOHandlerSocket::CloseHandler() {
  if (socketHandle_ != nullptr) socketHandle_->ReleaseSocket();
  TIdIOHandler::CloseHandler();
}

void TIdIOHandlerSocket::OpenHandler() {
  TIdIOHandler::OpenHandler();
  if (socketHandle_ == nullptr) {
    socketHandle_ = std::make_unique<TIdSocketHandle>();
    socketHandle_->SetOperationControl(OperationControl());
  } else {
    // Opened again without a close: the old socket is closed, not just forgotten, or its
    // descriptor would leak and its connection stay open at the peer.
    socketHandle_->ReleaseSocket();
    socketHandle_->ResetBinding(true);
  }
  socketHandle_->SetClientPortMin(boundPortLow_);
  socketHandle_->SetClientPortMax(boundPortHigh_);
  if (!Host().empty() && Port() > 0) EstablishConnection();
}

int64_t TIdIOHandlerSocket::SendFile(const std::string& AFileName) {
  return TIdIOHandler::SendFile(AFileName);
}

void TIdIOHandlerSocket::EstablishConnection() { OpenBoundSocket(ipVersion_); }

void TIdIOHandlerSocket::OpenBoundSocket(TIdIPVersion AIPVersion) {
  NotifyBeforeBind();
  // The family cannot change while a socket is open.
  socketHandle_->ReleaseSocket();
  socketHandle_->SetIPVersion(AIPVersion);
  socketHandle_->OpenSocket(Id_SOCK_STREAM, 0);
  NotifySocketCreated();
  // Empty binds any local address; a socket made before may have left its bound address here.
  socketHandle_->SetIP(boundIP_);
  socketHandle_->SetPort(boundPort_);
  socketHandle_->SetClientPortMin(boundPortLow_);
  socketHandle_->SetClientPortMax(boundPortHigh_);
  socketHandle_->BindLocal();
  ApplyNagle();
  NotifyAfterBind();
}

void TIdIOHandlerSocket::NotifyBeforeBind() {
  if (OnBeforeBind) OnBeforeBind(this);
}

void TIdIOHandlerSocket::NotifyAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdIOHandlerSocket::NotifySocketCreated() {
  if (OnSocketCreated) OnSocketCreated(this);
}

void TIdIOHandlerSocket::ApplyNagle() {
  if (!HasSocket()) return;
  SharedStack()->WriteSocketOption(socketHandle_->SocketNumber(), Id_SOL_TCP, Id_TCP_NODELAY,
                                   useNagle_ ? 0 : 1);
}

void TIdIOHandlerSocket::SetUseNagle(bool AValue) {
  if (useNagle_ == AValue) return;
  useNagle_ = AValue;
  ApplyNagle();
}

bool TIdIOHandlerSocket::UsesTransparentProxy() const {
  return transparentProxy_ != nullptr && transparentProxy_->Enabled();
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::TransparentProxy() {
  if (transparentProxy_ == nullptr) {
    ownedProxy_ = std::make_unique<TIdSocksInfo>();
    transparentProxy_ = ownedProxy_.get();
  }
  return transparentProxy_;
}

void TIdIOHandlerSocket::DropOwnedProxy() {
  if (ownedProxy_ == nullptr) return;
  if (transparentProxy_ == ownedProxy_.get()) transparentProxy_ = nullptr;
  ownedProxy_.reset();
}

void TIdIOHandlerSocket::SetTransparentProxy(TIdCustomTransparentProxy* AValue) {
  if (AValue == nullptr) {
    DropOwnedProxy();
    transparentProxy_ = nullptr;
    return;
  }
  if (AValue == transparentProxy_) return;
  if (AValue->Owner() != nullptr) {
    DropOwnedProxy();
    transparentProxy_ = AValue;
    AValue->FreeNotification(this);
    return;
  }
  // Without an owner nobody guarantees the value's life: keep a private copy of its settings.
  transparentProxy_ = ownedProxy_.get();
  if (ownedProxy_ != nullptr) {
    const TIdCustomTransparentProxy& owned = *ownedProxy_;
    if (typeid(owned) != typeid(*AValue)) DropOwnedProxy();
  }
  if (ownedProxy_ == nullptr) ownedProxy_ = AValue->NewInstance();
  transparentProxy_ = ownedProxy_.get();
  ownedProxy_->Assign(*AValue);
}

void TIdIOHandlerSocket::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdIOHandler::Notification(AComponent, AOperation);
  if (AOperation == opRemove && AComponent != nullptr && AComponent == transparentProxy_ &&
      AComponent != ownedProxy_.get()) {
    transparentProxy_ = nullptr;
  }
}

}  // namespace quill
