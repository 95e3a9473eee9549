/*
 * Passes blocks and open/close notices along a singly linked chain of intercepts. Opening and
 * sending start at this link and move on, while closing and receiving start at the far end, so the
 * second pair unwinds the first. Both stored pointers are non-owning and depend on
 * FreeNotification and Notification to be nulled in time.
 */
#include "Core/IdIntercept.h"

#include "System/IdException.h"

namespace quill {

TIdConnectionIntercept::TIdConnectionIntercept() { Initialize(); }

TIdConnectionIntercept::TIdConnectionIntercept(TComponent* AOwner) : TIdBaseComponent(AOwner) {
  Initialize();
}

void TIdConnectionIntercept::AttachConnection(TComponent* AConnection) {
  attachedConnection_ = AConnection;
  if (attachedConnection_ != nullptr) attachedConnection_->FreeNotification(this);
  if (OnConnect) OnConnect(this);
  if (intercept_ != nullptr) intercept_->AttachConnection(AConnection);
}

void TIdConnectionIntercept::DetachConnection() {
  if (intercept_ != nullptr) intercept_->DetachConnection();
  // The event still sees AttachedConnection(), as the pointer is cleared only afterwards.
  if (OnDisconnect) OnDisconnect(this);
  attachedConnection_ = nullptr;
}

void TIdConnectionIntercept::ProcessReceived(TBytes& ABlock) {
  if (intercept_ != nullptr) intercept_->ProcessReceived(ABlock);
  if (OnReceive) OnReceive(this, ABlock);
}

void TIdConnectionIntercept::ProcessSending(TBytes& ABlock) {
  if (OnSend) OnSend(this, ABlock);
  if (intercept_ != nullptr) intercept_->ProcessSending(ABlock);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* AValue) {
  // The walk ends because every link is set through this check, so no existing chain has a loop.
  // With A linked to B, B.SetIntercept(A) visits A, then B, and raises before intercept_ changes.
  for (TIdConnectionIntercept* link = AValue; link != nullptr; link = link->Intercept()) {
    if (link == this) {
      EIdInterceptCircularLink::RaiseWith(ClassName() +
                                          std::string(EIdInterceptCircularLink::kMessageSuffix));
    }
  }
  // The notice asked of an earlier link is left in place (notices are mutual and may serve
  // another link between the two); a late notice from it no longer matches intercept_.
  intercept_ = AValue;
  if (intercept_ != nullptr) intercept_->FreeNotification(this);
}

void TIdConnectionIntercept::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdBaseComponent::Notification(AComponent, AOperation);
  if (AOperation != opRemove) return;
  if (AComponent == intercept_) intercept_ = nullptr;
  if (AComponent == attachedConnection_) attachedConnection_ = nullptr;
}

}  // namespace quill
