#pragma once

// TIdIOHandlerStack: the socket handler over the shared socket stack, the library's default
// transport (the TCP client creates one when it has no handler).
//
// Connecting: the target is Host:Port, or the transparent proxy's server when one is set and
// enabled. A name is resolved first (status hsResolving, "Resolving hostname <host>.") to every
// address it has: of the family of IPVersion, or with DualStack of both families in the order of
// RFC 8305 (see TIdStack::ResolveHostAddresses); a literal is used as written. The addresses are
// tried in turn, each reported (hsConnecting, "Connecting to <address>.") and connected with a
// socket of its own family: directly on the calling thread when ConnectTimeout is 0 (and no
// anti-freeze is in use), else on a TIdConnectThread while the caller waits, at most
// ConnectTimeout ms in all (-1: no limit). A refused or failed connect, or one that ran out of
// its share of the time (half of what is left while more addresses follow, all of it for the
// last one), moves on to the next address, as curl does. A connect that does not finish within
// the limit is cut off at the limit: the socket is released, which wakes the blocked connect at
// once, and EIdConnectTimeout ("Connect timed out.") is raised. When the last address is refused
// or fails, its socket error is raised (EIdSocketError with its number, 10061 for a refusal).
//
// Receiving: FillInputBuffer waits up to its time-out, receives one block of up to
// RecvBufferSize bytes, hands it to the intercept, and appends what the intercept left to
// InputBuffer. Every block received passes the intercept exactly once, in arrival order, before
// it is buffered; this holds for the receives made inside IsConnected and PollInput as well. A
// receive of 0 bytes (or a block the intercept empties) is the peer's close: the handler then
// closes its socket and reports hsDisconnected ("Disconnected.") once; unread input stays
// readable.
//
// A body of known length (ReadToStream with a count) that nothing needs to see on its way, with
// no intercept attached, is received straight into the stream: after the bytes already buffered,
// each receive lands in one page-aligned block of at least kDirectBlockSize bytes and is written
// from there, never more than the count, so the next response's bytes stay on the socket; a
// receive that finds nothing asks again for kBodySpinMicros before it sleeps until more comes. Into a
// plain TFileStream a body of at least kSpliceMinimum bytes does not enter the process at all: it
// goes socket -> pipe -> file with splice(2), the stream's offset advancing as its writes would.
// What a caller sees is the base read's: the stream's bytes, sizing and position, the wmRead work,
// EIdReadTimeout per wait, EIdConnClosedGracefully after every byte that came, and a failing
// stream write (a full disk) raised by the stream itself with the bytes it did not take left in
// InputBuffer. Only this class reads so: a descendant that changes what arrives (FillInputBuffer)
// gets the base read, as does every read with an intercept.
//
// Sending: SendRaw passes the block to the intercept and sends all of what it left, reporting
// each send as wmWrite work. WriteFromStream from a plain TFileStream of at least
// kSendFileMinimum bytes, with no intercept attached, no size prefix and no write buffer open,
// sends the file with sendfile(2): the file's bytes go from the stream's position straight to the
// socket, one step at a time, each step counted as wmWrite work; the stream's position ends after the bytes sent (also when a send fails). A peer that has
// gone raises EIdSocketError as any send does, never SIGPIPE. What a caller sees is otherwise the
// base write's. Only this class sends so, as it receives: a descendant and every write with an
// intercept take the base write.
//
// Not thread-safe: a handler is used by one thread at a time. The connect thread touches only the
// socket handle, whose own lock separates its connect from the release on time-out.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/IdIOHandlerSocket.h"
#include "System/IdException.h"
#include "System/IdExport.h"
#include "System/IdStreams.h"
#include "System/IdThreads.h"

namespace quill {

// Runs the connect of one socket handle, so that the caller can give up waiting for it.
//
// Created suspended by the waiting thread, which sets TargetSocket and starts it. When the body
// ends, the thread marks itself finished (its stop request flag, and Done()). The waiting thread
// reads FailureCode and FailureMessage only after WaitFor.
class QUILL_EXPORT TIdConnectThread : public TThread {
 public:
  TIdConnectThread() = default;
  // Waits for a started thread to end (its body uses this object's members).
  ~TIdConnectThread() override;

  // Whether the body has ended.
  bool Done();
  // Waits up to AMilliseconds (0: not at all) for the body to end; returns Done().
  bool WaitForDone(int32_t AMilliseconds);

  // The handle whose ConnectToPeer the thread runs; not owned.
  TIdSocketHandle* TargetSocket = nullptr;
  // Socket error number of a failed connect; 0 when none, or when the failure was not a socket
  // error.
  int32_t FailureCode = 0;
  // The Linux errno of that failure (0 when none).
  int32_t FailureErrno = 0;
  // Message of the failure; empty when the connect succeeded or was cut off by the waiting thread.
  std::string FailureMessage;

 protected:
  // ConnectToPeer. A failure for a closed or invalid socket (10009, 10038) after the waiting
  // thread asked the thread to stop is the expected end of a cut-off connect and is not recorded;
  // every other failure is.
  void Execute() override;

 private:
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
};

class QUILL_EXPORT TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  // Blocks from this size up whose size is a multiple of 1 KiB are received 32 bytes short (see
  // ReceiveLength).
  static constexpr int32_t kShortenedBlockMinimum = 8192;
  // The smallest block of a body received straight into its stream (RecvBufferSize when larger).
  // Against 128 KiB, a quarter of the receives, and on loopback a quarter less processor time.
  static constexpr int32_t kDirectBlockSize = 512 * 1024;
  // How long a receive of such a body asks again without waiting before it sleeps.
  static constexpr int kBodySpinMicros = 20;
  // The smallest remainder of a body that is spliced into its file.
  static constexpr int64_t kSpliceMinimum = 256 * 1024;
  // The smallest file part WriteFromStream sends with sendfile(2); a smaller one is copied, so that
  // it may leave in one send with what precedes it.
  static constexpr int64_t kSendFileMinimum = 64 * 1024;
  // The wait step of ConnectWithTimeout in milliseconds (smaller while an anti-freeze is in use).
  static constexpr int32_t kConnectPollStep = 125;
  // The limit of a connect that would otherwise wait without one while an anti-freeze is in use.
  static constexpr int32_t kAntiFreezeConnectTimeout = 120000;
  // How many times one address is connected again after a late wake of an operation's cancel
  // descriptor (a cancel already delivered) cut the connect.
  static constexpr int32_t kMaxConnectRepeats = 3;

  TIdIOHandlerStack();
  explicit TIdIOHandlerStack(TComponent* AOwner);

  std::string ClassName() const override { return "TIdIOHandlerStack"; }

  // ATimeout -1 stands for ReadTimeout, and a ReadTimeout of -1 or 0 waits without limit. Raises
  // EIdException("Not Connected") without a socket and EIdConnClosedGracefully after the peer's
  // close (both only with ARaiseIfClosed, the latter only when no unread input remains),
  // EIdReadTimeout("Read timed out.") with ARaiseOnTimeout, EIdClosedSocket("Disconnected.") when
  // the socket was closed during the wait, and the socket errors of the receive.
  int32_t FillInputBuffer(bool ARaiseIfClosed, int32_t ATimeout, bool ARaiseOnTimeout) override;
  // Polls the socket first (FillInputBuffer(false, 0, false)), then answers as the socket handler.
  // Socket errors of the poll (a reset) propagate.
  bool IsConnected() override;
  // The socket handler's answer, without the poll.
  bool IsConnectedWithoutPoll() override { return TIdIOHandlerSocket::IsConnected(); }
  // After the peer's close (PeerClosed), closes the socket once and reports hsDisconnected. With
  // ARaiseIfClosed a closed connection raises EIdConnClosedGracefully when AIgnoreBuffer is set or
  // no unread input remains.
  void CheckForPeerClose(bool ARaiseIfClosed, bool AIgnoreBuffer) override;
  // FillInputBuffer(false, ATimeout, false) while connected.
  void PollInput(int32_t ATimeout) override;
  // The check and the intercept, then sends every byte the intercept left (nothing for an empty
  // block); each send is wmWrite work. A send of 0 bytes is the peer's close.
  void SendRaw(TBytes& ABuffer) override;
  // The socket handle's wait: -2 without limit, 0 a poll. EIdConnClosedGracefully without a socket.
  bool AwaitReadable(int32_t ATimeout) override;
  // A known length without an intercept straight into the stream (see the top of this file);
  // everything else is the base read.
  void ReadToStream(TStream* AStream, int64_t AByteCount = -1, bool AUntilClose = false) override;
  // A plain file without an intercept, a size prefix or an open write buffer goes out with
  // sendfile(2) (see the top of this file); everything else is the base write.
  void WriteFromStream(TStream* AStream, int64_t ACount = 0, bool AWriteCount = false) override;
  // The socket part, then resolution, the status reports, the connects and the proxy's part.
  void EstablishConnection() override;

  // Connects on a TIdConnectThread and waits at most ATimeout ms (-1, or any negative value: no
  // limit) in steps of kConnectPollStep, running the anti-freeze between steps. A connect that
  // finishes is noticed at once. On time-out the handler is closed and EIdConnectTimeout raised;
  // a failed connect raises EIdSocketError with its number (EIdConnectException for a failure
  // that is not a socket error).
  void ConnectWithTimeout(int32_t ATimeout);

 protected:
  // Splices up to ARemaining bytes of the body socket -> pipe -> AFileHandle, one step (at most a
  // pipe-full) at a time, counting each as work and telling AOnSpliced of the bytes each step put
  // into the file past AStream's own write; returns the bytes written. Stops early when nothing
  // can be spliced (the caller receives the rest), or when the file refuses a splice: then the
  // bytes in the pipe go through AStream's write (which raises its own error), and what it does
  // not take stays in InputBuffer. For a descendant whose stream writes into AFileHandle.
  int64_t SpliceBody(int AFileHandle, TStream& AStream, int64_t ARemaining,
                     const std::function<void(int64_t)>& AOnSpliced = {});

 private:
  // The addresses to try for AHost: a literal as written, else (after hsResolving) what the stack
  // resolves it to.
  std::vector<TIdHostAddress> PeerAddresses(const std::string& AHost, TIdIPVersion AIPVersion);
  // Connects to the first of AAddresses that takes the connection, within ConnectTimeout in all.
  void ConnectToAny(const std::vector<TIdHostAddress>& AAddresses, int32_t APort);
  // ConnectWithTimeout's wait: true when connected; false when the time ran out (the socket is
  // released then, the handler stays open). A failed connect raises.
  bool TryConnectWithin(int32_t ATimeout);

  void Initialize() {}
  // Names the peer in a socket error on its way out of a connect (AConnecting), a receive or a
  // send: the transparent proxy while connecting through one, else Host and Port.
  void NamePeer(EIdSocketError& AError, bool AConnecting);
  // How many bytes one receive asks for with a block of ABlockSize bytes: the block itself, or 32
  // bytes fewer for a block of kShortenedBlockMinimum bytes or more whose size is a multiple of
  // 1 KiB, so that a run of full receives does not keep the kernel's copy at one page offset.
  static int32_t ReceiveLength(int32_t ABlockSize);
  // The wait before a receive of the body, as FillInputBuffer waits (EIdReadTimeout when it ends
  // without data); nothing when the receive itself may block without limit.
  void AwaitBody();
  // One receive of at most ALimit bytes into AInto; 0 when the peer has closed.
  int32_t ReceiveBody(uint8_t* AInto, int32_t ALimit);
  // Sends ACount bytes of AFile from its position with sendfile(2) (copied through SendRaw when
  // this file and socket cannot be used so), counting each step as work; the position advances
  // by what was sent, also when a send raises.
  void SendFileBody(TFileStream& AFile, int64_t ACount);

  // The array of the next receive (see FillInputBuffer); at most RecvBufferSize bytes long.
  TBytes receiveBlock_;
};

}  // namespace quill
