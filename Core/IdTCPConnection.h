#pragma once

// TIdTCPConnection: a connection that does its input and output through an I/O handler.
//
// Ownership: a handler assigned by the application (SetIOHandler) is referenced only; the
// connection forgets it when it is destroyed. A handler the client made itself (OpenConnection)
// is owned (OwnsHandler) and destroyed when it is replaced, when a failed open gives it up, or
// with the connection. The intercept is always referenced only.
//
// Intercepts: the connection passes its own intercept on to its handler and refuses to combine a
// handler and an intercept that disagree ("The IOHandler already has a different Intercept
// assigned"). Intercept() reads the handler's intercept when a handler is set.
//
// Work: the connection is the WorkOwner of its handler, so everything the handler reports as work
// is counted by the connection and fires the connection's OnWorkBegin, OnWork and OnWorkEnd.
//
// Replies: the command-and-reply layer of line-oriented protocols (SendCommand, ReadReply,
// CheckReply) with reply objects of ReplyObjectClass (TIdReplyRFC). HTTP uses none of it.
//
// Cancel and deadline: the connection owns a TIdOperationControl for its whole life and attaches
// it to its handler, so that every wait of the handler (connect, TLS handshake, receive, send)
// obeys it. Cancel() is the one member that any thread may call, at any time.
//
// Not thread-safe otherwise: a connection and its handler are used by one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Core/IdComponent.h"
#include "Core/IdIOHandler.h"
#include "Core/IdIOHandlerSocket.h"
#include "Core/IdIntercept.h"
#include "Core/IdReply.h"
#include "System/IdExport.h"
#include "System/IdOperationControl.h"

namespace quill {

// A class of the exception family given to RaiseForReply: its raise helper, called with the
// reply's text (for example &EIdReplyRFCError::RaiseWith).
using TIdExceptionRaiser = void (*)(std::string AMessage);

class QUILL_EXPORT TIdTCPConnection : public TIdComponent {
 public:
  TIdTCPConnection();
  explicit TIdTCPConnection(TComponent* AOwner);
  // Closes the handler (no status reports) and gives it up (destroying an owned one).
  ~TIdTCPConnection() override;

  std::string ClassName() const override { return "TIdTCPConnection"; }

  // Fires OnDisconnected(this).
  virtual void NotifyDisconnected();

  // The handler's intercept when a handler is set, else the stored one.
  virtual TIdConnectionIntercept* Intercept() const;
  // Referenced. Raises EIdException("The IOHandler already has a different Intercept assigned")
  // when the handler has another intercept; nothing changes then. Otherwise stores it and gives it
  // to the handler (nullptr detaches the handler's intercept).
  virtual void SetIntercept(TIdConnectionIntercept* AValue);

  // The class of WelcomeReply and LastReply: TIdReplyRFC.
  virtual TIdReplyClass ReplyObjectClass() const;

  TIdIOHandler* IOHandler() const { return ioHandler_; }
  // Referenced (see Ownership). Raises EIdException("The IOHandler already has a different
  // Intercept assigned") when AValue's intercept differs from the stored one; nothing changes
  // then. An owned previous handler is destroyed; a referenced one stays alive without WorkOwner.
  virtual void SetIOHandler(TIdIOHandler* AValue);
  // IOHandler when it is a TIdIOHandlerSocket, else nullptr.
  TIdIOHandlerSocket* SocketHandler() const { return socketHandler_; }
  // Whether the connection made, and so owns, its handler.
  bool OwnsHandler() const { return ownsHandler_; }

  // Lets a protocol adjust a command before it is written. Nothing here.
  virtual void PrepareCommand(std::string& /*VText*/) {}
  // The handler's CheckForPeerClose(ARaiseIfClosed, false); without a handler, EIdException("Not
  // Connected") with ARaiseIfClosed. With false it never raises.
  virtual void CheckForPeerClose(bool ARaiseIfClosed);

  // ACode when AAllowed is empty or holds it; otherwise RaiseForReply.
  virtual int16_t CheckReply(int16_t ACode, std::span<const int16_t> AAllowed);
  // The text form: AAllowed is a comma-separated list of codes; empty allows every code.
  virtual std::string CheckReply(const std::string& ACode, const std::string& AAllowed);

  // A handler is set and its IsConnected is true (which polls the socket).
  virtual bool IsConnected();
  // With ANotifyPeer and while connected, NotifyPeerOfClose; then, also when that raised, when a
  // handler is set and open: reports hsDisconnecting ("Disconnecting."), closes the handler, fires
  // OnDisconnected and reports hsDisconnected ("Disconnected."). Nothing when the handler is not
  // open (so a second call reports nothing).
  virtual void CloseConnection(bool ANotifyPeer);
  void CloseConnection() { CloseConnection(true); }
  // Lets a protocol say goodbye before closing. Nothing here.
  virtual void NotifyPeerOfClose() {}

  // Reads one reply into LastReply: the first non-empty line, then lines up to the end line the
  // reply object recognises. Raises EIdNotConnected("Not Connected") without a handler and
  // EIdReadTimeout("Read timed out.") when a line does not come within ReadTimeout.
  virtual void ReadReply();
  // ReadReply, then CheckReply of its code.
  virtual int16_t AwaitReply(std::span<const int16_t> AAllowed);
  virtual std::string AwaitReply(const std::string& AAllowed);
  // Raises the error of LastReply (EIdReplyRFCError with its code and text).
  [[noreturn]] virtual void RaiseForReply();
  // Raises AExceptionClass with the text of LastReply.
  [[noreturn]] virtual void RaiseForReply(TIdExceptionRaiser AExceptionClass);
  // Writes AText (after PrepareCommand) as a line and awaits the reply. EIdNotConnected("Not
  // Connected") without a handler.
  virtual int16_t SendCommand(const std::string& AText, std::span<const int16_t> AAllowed);
  int16_t SendCommand(const std::string& AText, std::initializer_list<int16_t> AAllowed) {
    return SendCommand(AText, std::span<const int16_t>(AAllowed.begin(), AAllowed.size()));
  }

  // Raises EIdNotConnected("Not Connected") when no handler is set.
  void CheckHandlerAssigned() const;

  // The greeting and the last reply, objects of ReplyObjectClass owned by the connection (made
  // on first use, so that a descendant's ReplyObjectClass is the one used).
  TIdReply* WelcomeReply();
  TIdReply* LastReply();

  // Ends the operation in progress on this connection, from any thread: its wait (the connect,
  // the TLS handshake, a receive or a send) ends at once with EIdOperationCancelled, raised on
  // the thread that runs the operation. Without an operation in progress, the next wait meets
  // the cancel and raises it (a protocol operation meets it as it starts). A cancel is delivered
  // once. The connection is left as the failing operation leaves it (a protocol closes it).
  void Cancel() noexcept;
  // The control behind Cancel, and the deadline of the operation that runs; the thread that runs
  // operations uses it (Cancel alone is for any thread).
  TIdOperationControl& OperationControl() const { return *control_; }

  TNotifyEvent OnDisconnected;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  void SetOwnsHandler(bool AValue) { ownsHandler_ = AValue; }

 private:
  void Initialize();
  std::unique_ptr<TIdReply> NewReply() const;

  // Made with the connection and never replaced, so that Cancel may reach it from any thread.
  const std::unique_ptr<TIdOperationControl> control_;
  std::unique_ptr<TIdReply> welcomeReply_;
  TIdConnectionIntercept* intercept_ = nullptr;  // not owned; cleared by its removal notice
  TIdIOHandler* ioHandler_ = nullptr;  // owned only with ownsHandler_ (then through ownership)
  std::unique_ptr<TIdReply> lastReply_;
  bool ownsHandler_ = false;
  TIdIOHandlerSocket* socketHandler_ = nullptr;  // the same object as ioHandler_, or nullptr
};

}  // namespace quill
