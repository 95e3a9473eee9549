#pragma once

// TIdConnectionIntercept: sees every block of bytes an I/O handler receives or is about to send,
// and the opening and closing of its connection.
//
// Intercepts form a chain through Intercept: for A whose Intercept is B, B is nearer the wire.
// Received blocks pass B before A; blocks to send pass A before B. Each step hands on the same
// block by reference, so what one intercept leaves in it is what the next one (and finally the
// handler) gets.
//
// The events run synchronously on the thread that reads or writes; exceptions they raise pass
// through the chain and out of the read or write that caused them. The chain and the events are
// not guarded against changes from another thread while a connection is in use.

#include <functional>
#include <string>

#include "Core/IdBaseComponent.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"

namespace quill {

using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept* ASender)>;
// ABuffer may be changed, replaced, lengthened or shortened; what is left in it goes on.
using TIdInterceptStreamEvent =
    std::function<void(TIdConnectionIntercept* ASender, TBytes& ABuffer)>;

class QUILL_EXPORT TIdConnectionIntercept : public TIdBaseComponent {
 public:
  TIdConnectionIntercept();
  explicit TIdConnectionIntercept(TComponent* AOwner);

  std::string ClassName() const override { return "TIdConnectionIntercept"; }

  // A connection has opened: records it, fires OnConnect, then attaches the chained intercept.
  virtual void AttachConnection(TComponent* AConnection);
  // The connection is closing: detaches the chained intercept first, then fires OnDisconnect
  // (also when nothing was attached) and forgets the connection.
  virtual void DetachConnection();
  // A block has been received: the chained intercept sees it first, then OnReceive.
  virtual void ProcessReceived(TBytes& ABlock);
  // A block is about to be sent: OnSend sees it first, then the chained intercept.
  virtual void ProcessSending(TBytes& ABlock);

  // The connection attached now, or nullptr; not owned. Cleared when that component is destroyed.
  TComponent* AttachedConnection() const { return attachedConnection_; }

  // The next intercept of the chain, or nullptr; not owned. Cleared when it is destroyed.
  TIdConnectionIntercept* Intercept() const { return intercept_; }
  // Throws EIdInterceptCircularLink ("<ClassName>: Circular links are not allowed") when the
  // chain that starts at AValue contains this intercept (AValue == this included); the old link
  // then stays.
  void SetIntercept(TIdConnectionIntercept* AValue);

  TIdInterceptNotifyEvent OnConnect;
  TIdInterceptNotifyEvent OnDisconnect;
  TIdInterceptStreamEvent OnReceive;
  TIdInterceptStreamEvent OnSend;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  void Initialize() {}

  TComponent* attachedConnection_ = nullptr;
  TIdConnectionIntercept* intercept_ = nullptr;
};

}  // namespace quill
