#pragma once

// A memory-backed I/O handler for tests: scripted input in, every written byte recorded, so that
// the read and write primitives (and the protocols above them) are tested against exact bytes
// without a socket.
//
// It plays the transport the way the stack handler does: each receive takes one block of the
// script (at most RecvBufferSize bytes of the current chunk), passes it to the intercept and
// appends it to InputBuffer; a receive of 0 bytes marks the peer's close, and the next
// CheckForPeerClose closes the handler and reports hsDisconnected. IsConnected polls first, as the
// stack handler does, so blocks are received (and intercepted) inside connection tests too.
//
// The script is a list of chunks, one per receive: give the input whole (each receive then takes
// up to RecvBufferSize bytes), split into blocks of a chosen size, or as explicit chunks. When the
// script is used up the handler never waits: by default every further receive reports a time-out
// (a silent peer; raising EIdReadTimeout where the caller asks for that), or, with
// SetCloseAfterScript(true), the peer closes.
//
// Faults: FailReceiveAt(n) makes the n-th receive (counting every receive that reaches the
// transport, from 1) raise EIdSocketError 10054 instead of receiving; the chunk it would have taken
// stays in the script, so the operation can be run again. FailSendAt(n) does the same for sends.
//
// Not thread-safe, like every handler.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "Core/IdIOHandler.h"

namespace quill::test {

class TMemoryIOHandler : public TIdIOHandler {
 public:
  // The error number and text of a scripted fault (a reset connection).
  static constexpr int32_t kFaultErrorCode = 10054;
  static constexpr std::string_view kFaultErrorText = "Connection reset by peer.";

  TMemoryIOHandler();
  explicit TMemoryIOHandler(TComponent* AOwner);
  ~TMemoryIOHandler() override;

  std::string ClassName() const override { return "TMemoryIOHandler"; }

  // ---------------------------------------------------------------------------------------------
  // The script (it survives OpenHandler; set it before or after opening)

  // Replaces the script with `bytes`: with blockSize 0 as one chunk (each receive takes up to
  // RecvBufferSize bytes of it), else split into chunks of blockSize bytes.
  void SetInput(std::string_view bytes, std::size_t blockSize = 0);
  // Replaces the script with these chunks, one per receive (an empty chunk is a receive of 0
  // bytes: the peer's close).
  void SetInputChunks(std::vector<std::string> chunks);
  // Adds one chunk at the end of the script.
  void AddInput(std::string chunk);
  // Bytes of the script not received yet.
  std::size_t PendingInput() const;

  // Once the script is used up: true, the peer closes (the next receive returns 0); false (the
  // default), every receive reports a time-out.
  void SetCloseAfterScript(bool AValue) { closeAfterScript_ = AValue; }
  // Every receive that delivers a chunk first sleeps this long (for tests of elapsed time limits).
  void SetReceiveDelay(uint32_t milliseconds) { receiveDelayMs_ = milliseconds; }

  // The n-th receive / send from now (1 = the next one) fails with EIdSocketError 10054; 0 turns
  // the fault off. Counting restarts with each call.
  void FailReceiveAt(int32_t n);
  void FailSendAt(int32_t n);

  // ---------------------------------------------------------------------------------------------
  // What happened

  // Every byte sent, as the intercept left it, in order.
  const std::string& Written() const { return written_; }
  // Each send (one SendRaw) as one entry.
  const std::vector<std::string>& Sends() const { return sends_; }
  void ClearWritten();
  // Receives that reached the transport (including failed ones and time-outs), and those among
  // them that delivered bytes.
  int32_t ReceiveCalls() const { return receiveCalls_; }
  int32_t BlocksReceived() const { return blocksReceived_; }
  // Whether the transport is open (a socket, for the stack handler).
  bool Linked() const { return linked_; }

  // ---------------------------------------------------------------------------------------------
  // The transport

  void OpenHandler() override;
  void CloseHandler() override;
  bool IsConnected() override;
  int32_t FillInputBuffer(bool ARaiseIfClosed, int32_t ATimeout, bool ARaiseOnTimeout) override;
  void CheckForPeerClose(bool ARaiseIfClosed, bool AIgnoreBuffer) override;
  void PollInput(int32_t ATimeout) override;
  bool AwaitReadable(int32_t ATimeout) override;
  void SendRaw(TBytes& ABuffer) override;

 private:
  void Initialize() {}
  [[noreturn]] static void RaiseFault();

  std::deque<std::string> chunks_;
  bool closeAfterScript_ = false;
  uint32_t receiveDelayMs_ = 0;
  int32_t failReceiveIn_ = 0;  // receives left until the fault; 0: none
  int32_t failSendIn_ = 0;
  bool linked_ = false;
  int32_t receiveCalls_ = 0;
  int32_t blocksReceived_ = 0;
  std::string written_;
  std::vector<std::string> sends_;
};

}  // namespace quill::test
