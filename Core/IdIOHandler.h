#pragma once

// TIdIOHandler: the channel through which a connection reads and writes bytes.
//
// The handler owns InputBuffer, the bytes received and not yet read, and offers the read
// primitives every protocol uses (a line up to a terminator with a time-out and a maximum length,
// an exact number of bytes, a byte count or everything until the peer closes into a stream, lines
// up to a delimiter line, fixed-width integers in network order) and the write primitives (text,
// lines, string lists, streams, files, integers), with an optional write buffer that collects
// writes into larger sends. An attached intercept sees every block received and sent.
//
// The class is abstract. A transport supplies FillInputBuffer (receive one block, pass it to the
// intercept, append it to InputBuffer, notice the peer's close), CheckForPeerClose, PollInput and
// the sending half of SendRaw; everything else here is written against those operations, so a
// memory-backed descendant exercises all of it.
//
// Calling order: OpenHandler, then reads and writes in any order from one thread, then
// CloseHandler. After CloseHandler the bytes still in InputBuffer stay readable; a new OpenHandler
// discards them.
//
// Time-outs are milliseconds. -1 passed to ReadLine or FillInputBuffer stands for ReadTimeout; a
// ReadTimeout of -1 or 0 means that a read waits without limit. A line length of -1 stands for
// MaxLineLength and 0 means no limit.
//
// Work: every byte taken out of InputBuffer is reported as wmRead work (through InputConsumed) and
// every send as wmWrite work by the transport (ReportSent); ReadToStream, CaptureLines and
// ReadAllRemaining bracket their reads with StartWork/FinishWork(wmRead), WriteFromStream its
// writes with StartWork/FinishWork(wmWrite), counting the stream's bytes itself. Counts and stream sizes are 64-bit, so a transfer above 2 GiB is
// counted truthfully.
//
// Handler classes: a class reference (TIdIOHandlerClass) points at a static descriptor with the
// class's name and a factory. The registry (DefaultHandlerClass and HandlerClassList) is a
// function-local static: on its first use it registers TIdIOHandlerStack, the system's transport,
// as the default class, through IdIOHandlerStackClass(), which Core/IdIOHandlerStack.cpp defines.
// Because this unit refers to that function, linking the library's I/O handler always links the
// stack handler too; no start-up registration in an otherwise unreferenced object file is needed.
//
// Not thread-safe: a handler is used by one thread at a time; its intercept, its removal
// notification and its work reports run synchronously inside the read or write that caused them.
// The process-wide registry is guarded by a lock of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Forward.h"
#include "Core/IdBuffer.h"
#include "Core/IdComponent.h"
#include "System/IdClasses.h"
#include "System/IdExport.h"
#include "System/IdGlobal.h"
#include "System/IdStreams.h"

namespace quill {

class TIdOperationControl;


class TIdIOHandler;

// What ReadLine does with a line longer than its maximum.
enum TIdMaxLineAction : uint8_t {
  maException = 0,  // raise EIdReadLnMaxLineLengthExceeded; the bytes stay unread
  maSplit = 1,      // return the first MaxLength bytes as the line; the rest stays for the next read
};

// The descriptor a handler class reference points at.
struct QUILL_EXPORT TIdIOHandlerClassInfo {
  const char* Name;
  // A new instance without an owner.
  std::unique_ptr<TIdIOHandler> (*Create)();
};
// A class reference; nullptr is "no class".
using TIdIOHandlerClass = const TIdIOHandlerClassInfo*;

// The factory of a descriptor for class T (T must be default-constructible):
//   static const TIdIOHandlerClassInfo kInfo{"TIdIOHandlerStack",
//                                            &CreateIOHandlerOf<TIdIOHandlerStack>};
template <class T>
std::unique_ptr<TIdIOHandler> CreateIOHandlerOf() {
  return std::make_unique<T>();
}

// Defined by Core/IdIOHandlerStack.cpp: the class reference of TIdIOHandlerStack, the class the
// registry makes its default on first use.
QUILL_EXPORT TIdIOHandlerClass IdIOHandlerStackClass();

class QUILL_EXPORT TIdIOHandler : public TIdComponent {
 public:
  // Defaults of the settings; one place for every limit of the handler.
  static constexpr int32_t kDefaultMaxLineLength = 16384;
  static constexpr int32_t kDefaultRecvBufferSize = 32768;
  static constexpr int32_t kDefaultSendBufferSize = 32768;
  // Waits without limit (see ReadTimeout).
  static constexpr int32_t kDefaultReadTimeout = -1;
  // The remaining count of an until-close read.
  static constexpr int64_t kUntilCloseCount = 9223372036854775807LL;

  TIdIOHandler();
  explicit TIdIOHandler(TComponent* AOwner);
  // Runs the base part of CloseHandler (the intercept is told of the close), then drops
  // InputBuffer and the write buffer (pending writes are not sent). C++ does not dispatch to a
  // descendant from a base destructor, so a descendant releases its own transport (its socket) in
  // its own destructor; it does not call CloseHandler there, or the intercept would hear twice.
  ~TIdIOHandler() override;

  std::string ClassName() const override { return "TIdIOHandler"; }

  // ---------------------------------------------------------------------------------------------
  // Handler classes (process-wide)

  // Makes AClass the default class and registers it.
  static void SetDefaultHandlerClass(TIdIOHandlerClass AClass);
  // Adds AClass to HandlerClassList unless it is listed already; nullptr is ignored.
  static void RegisterHandlerClass(TIdIOHandlerClass AClass);
  static TIdIOHandlerClass DefaultHandlerClass();
  // A copy of the registered classes, in registration order.
  static std::vector<TIdIOHandlerClass> HandlerClassList();
  // A new instance of DefaultHandlerClass owned by AOwner (the owner frees it with itself);
  // AOwner must be set (EAssertionFailed otherwise). Returns a non-owning pointer.
  static TIdIOHandler* MakeDefaultHandler(TComponent* AOwner);
  // A new instance of DefaultHandlerClass without an owner.
  static std::unique_ptr<TIdIOHandler> MakeDefaultHandler();

  // ---------------------------------------------------------------------------------------------
  // Settings

  // Host and port as one text (host, colon, port). A stored text here; the socket handler
  // composes and parses it from Host and Port.
  virtual std::string Destination() const { return destination_; }
  virtual void SetDestination(const std::string& AValue) { destination_ = AValue; }
  const std::string& Host() const { return host_; }
  virtual void SetHost(const std::string& AValue) { host_ = AValue; }
  int32_t Port() const { return port_; }
  virtual void SetPort(int32_t AValue) { port_ = AValue; }

  // Referenced, not owned. Assigning the same intercept again does nothing; assigning another
  // stores it and asks it for a removal notice (the old one is not told anything). When the
  // intercept is destroyed, the handler forgets it.
  TIdConnectionIntercept* Intercept() const { return intercept_; }
  virtual void SetIntercept(TIdConnectionIntercept* AValue);

  // Default maximum line length of ReadLine and ReadTypedLine (0: no limit).
  int32_t MaxLineLength() const { return maxLineLength_; }
  void SetMaxLineLength(int32_t AValue) { maxLineLength_ = AValue; }
  TIdMaxLineAction MaxLineAction() const { return maxLineAction_; }
  void SetMaxLineAction(TIdMaxLineAction AValue) { maxLineAction_ = AValue; }
  // Size of each receive from the transport and of each block of ReadToStream.
  int32_t RecvBufferSize() const { return recvBufferSize_; }
  void SetRecvBufferSize(int32_t AValue) { recvBufferSize_ = AValue; }
  // Size of each chunk WriteFromStream reads from its stream.
  int32_t SendBufferSize() const { return sendBufferSize_; }
  void SetSendBufferSize(int32_t AValue) { sendBufferSize_ = AValue; }
  // Longest wait for data in milliseconds; -1 and 0 wait without limit.
  int32_t ReadTimeout() const { return readTimeout_; }
  void SetReadTimeout(int32_t AValue) { readTimeout_ = AValue; }
  // The cancel and the deadline that the waits of the handler obey (System/IdOperationControl.h);
  // not owned, null for none. The connection that uses the handler attaches its own
  // (TIdTCPConnection::SetIOHandler) and takes it back when it gives the handler up.
  TIdOperationControl* OperationControl() const { return operationControl_; }
  virtual void SetOperationControl(TIdOperationControl* AValue) { operationControl_ = AValue; }
  // Raises the control's pending cancel (EIdOperationCancelled) or passed deadline
  // (EIdOperationTimeout); nothing without a control. For the loops that move data without a
  // wait while it flows, which would otherwise see neither until the data stops.
  void CheckOperationControl();
  // Size prefixes and stream sizes are 64-bit (8-byte prefix, streams over 2147483647 bytes)
  // instead of 32-bit.
  bool Use64BitSizes() const { return use64BitSizes_; }
  void SetUse64BitSizes(bool AValue) { use64BitSizes_ = AValue; }
  // Used by the socket handler when it connects.
  int32_t ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int32_t AValue) { connectTimeout_ = AValue; }
  // Most lines CaptureLines stores; only a value above 0 limits.
  int32_t CaptureLineLimit() const { return captureLineLimit_; }
  void SetCaptureLineLimit(int32_t AValue) { captureLineLimit_ = AValue; }

  // ---------------------------------------------------------------------------------------------
  // State

  // Received bytes not yet read; nullptr until the first OpenHandler. Each OpenHandler replaces it.
  TIdBuffer* InputBuffer() const { return inputBuffer_.get(); }
  // Set by OpenHandler, cleared by CloseHandler.
  bool IsOpen() const { return isOpen_; }
  // A receive or a send transferred 0 bytes; cleared by OpenHandler.
  bool PeerClosed() const { return peerClosed_; }
  // The last ReadLine returned a line cut at the maximum length (maSplit).
  bool LastLineSplit() const { return lastLineSplit_; }
  // The last ReadLine ended by time-out and returned the empty string.
  bool LastLineTimedOut() const { return lastLineTimedOut_; }
  // The write buffer; exists only while write buffering is on.
  TIdBuffer* WriteBuffer() const { return writeBuffer_.get(); }
  // While buffering: above 0, the buffer is sent in blocks of this size as soon as it holds at
  // least this many bytes; -1 or 0, it is sent only by a flush or close.
  int32_t FlushThreshold() const { return flushThreshold_; }

  bool InputIsEmpty() const;
  bool IsWriteBuffering() const { return writeBuffer_ != nullptr; }

  // ---------------------------------------------------------------------------------------------
  // Open and close

  // Clears IsOpen and PeerClosed, replaces InputBuffer with an empty one (unread bytes are lost),
  // then sets IsOpen. The socket handlers also connect here.
  virtual void OpenHandler();
  // Tells the intercept (DetachConnection) and clears IsOpen. InputBuffer and its bytes stay.
  virtual void CloseHandler();
  // A hook for server-side handlers; does nothing here.
  virtual void AfterServerAccept() {}
  // CheckForPeerClose(false, false) first; then false when the peer has closed (or nothing was
  // opened) and no input is left, else IsOpen. Never raises EIdConnClosedGracefully.
  virtual bool IsConnected();
  // IsConnected as the handler's state stands, without receiving anything: for a handler whose
  // IsConnected polls its transport, the answer that follows from what its last poll found. For a
  // caller that decides again right after an IsConnected, with no read or write in between, where
  // a second poll would only cost a system call. Here, IsConnected itself.
  virtual bool IsConnectedWithoutPoll() { return IsConnected(); }
  virtual void MarkPeerClosed() { peerClosed_ = true; }

  // ---------------------------------------------------------------------------------------------
  // The transport

  // Receives one block into InputBuffer: returns the number of bytes added, 0 when the peer has
  // closed (or nothing could be read) and -1 on time-out. ATimeout -1 stands for ReadTimeout.
  // With ARaiseIfClosed a closed connection raises (EIdConnClosedGracefully, or "Not Connected"
  // without a socket); with ARaiseOnTimeout a time-out raises EIdReadTimeout ("Read timed out.").
  virtual int32_t FillInputBuffer(bool ARaiseIfClosed, int32_t ATimeout, bool ARaiseOnTimeout) = 0;
  // Notices a close by the peer. With ARaiseIfClosed a closed connection raises
  // EIdConnClosedGracefully when AIgnoreBuffer is set or no unread input remains.
  virtual void CheckForPeerClose(bool ARaiseIfClosed, bool AIgnoreBuffer) = 0;
  // Receives what arrives within ATimeout when connected; never raises on a close.
  virtual void PollInput(int32_t ATimeout) = 0;
  // Waits until data or a close is pending; false here.
  virtual bool AwaitReadable(int32_t /*ATimeout*/) { return false; }
  // The handler's part of every send: CheckForPeerClose(true, true), then the intercept's
  // ProcessSending, which may change or replace ABuffer. A transport calls this first and then
  // sends ABuffer as it was left.
  virtual void SendRaw(TBytes& ABuffer);

  // ---------------------------------------------------------------------------------------------
  // Reads. On any failure the unread bytes stay in InputBuffer (ReadToStream has written to its
  // stream every byte it took out before the exception left it).

  // One line up to ATerminator (empty: LF), without the terminator; with the LF terminator one CR
  // before it is dropped too. Searches only the bytes added since the previous pass. A line longer
  // than AMaxLineLength follows MaxLineAction: maException raises EIdReadLnMaxLineLengthExceeded
  // ("Max line length exceeded.") and leaves the bytes unread; maSplit returns the first
  // AMaxLineLength bytes and sets LastLineSplit. A line of exactly AMaxLineLength bytes (a CR
  // dropped before the LF not counted) is returned whole. On time-out returns "" with
  // LastLineTimedOut set and the bytes received so far left in InputBuffer; never raises on
  // time-out. Raises EIdConnClosedGracefully when the peer has closed before a whole line came,
  // even if unread bytes remain (they stay in InputBuffer).
  // With ATimeout 0 or more, the line also times out once that many milliseconds have passed at
  // the end of a wait; with -1 only a wait that ends without data times it out.
  virtual std::string ReadLine(const std::string& ATerminator, int32_t ATimeout = -1,
                               int32_t AMaxLineLength = -1);
  // ReadLine(LF, -1, -1).
  std::string ReadLine();
  // Up to AFailCount lines, each trimmed of blanks and control characters at both ends; the first
  // non-empty one, or "" after AFailCount tries.
  virtual std::string ReadNonEmptyLine(int32_t AFailCount = 1);
  // Interactive line entry: one byte at a time up to LF. Backspace removes the last character
  // (echoed as backspace, blank, backspace); a tab is kept as a tab when ATabWidth is below 1,
  // else becomes blanks up to the next multiple of ATabWidth; CR, LF and ESC are not stored. At
  // most AMaxLineLength characters are kept (-1: MaxLineLength, 0: no limit); bytes that would add
  // more are ignored. With AEcho every stored character is echoed (as AMask when it is not empty)
  // and CR LF is written at the end.
  virtual std::string ReadTypedLine(const std::string& AMask = "", bool AEcho = true,
                                    int32_t ATabWidth = 8, int32_t AMaxLineLength = -1);

  // ACount above 0: waits until InputBuffer holds ACount bytes (each wait up to ReadTimeout,
  // raising EIdReadTimeout; a close by the peer raises EIdConnClosedGracefully whatever is
  // buffered), then moves them into VBuffer (after its end with AAppend, else over its start).
  // ACount -1: one receive within ReadTimeout (0 polls, -1 waits without limit), then everything
  // buffered, possibly nothing. Any other count does nothing. EAssertionFailed before the first
  // OpenHandler.
  virtual void ReadBlock(TBytes& VBuffer, int32_t ACount, bool AAppend = true);
  // ReadBlock into a fresh array.
  TBytes ReadBytes(int32_t ACount);
  char ReadByteChar();
  // 4 or 8 bytes read in host order; with AConvert taken as network order (big-endian).
  int32_t ReadInteger32(bool AConvert = true);
  int64_t ReadInteger64(bool AConvert = true);

  // Reads into AStream at its position.
  // - AByteCount 0 or more, AUntilClose false: exactly that many bytes. The stream is first sized
  //   to position + count (the position kept) and cut at its position at the end, so a shorter
  //   read never leaves stale bytes. A close by the peer before the count is complete raises
  //   EIdConnClosedGracefully after every byte received has been written; a time-out raises
  //   EIdReadTimeout likewise.
  // - AByteCount -1, AUntilClose false: a size prefix is read first (ReadInteger64 with
  //   Use64BitSizes, else ReadInteger32 widened with its sign), then as above. A negative prefix is
  //   malformed input and raises EIdException ("Invalid size prefix.") before anything is written.
  // - AUntilClose true: every byte until the peer closes; the close ends the read without an
  //   exception. A count of 0 or more is taken only as a size hint: the stream is presized to
  //   position + count, then cut at its position at the end.
  // The bytes are written as they arrive: each write takes everything buffered (up to the count),
  // and a wait for more (ReadTimeout per wait, as ReadBlock) comes only when nothing is buffered.
  // Work: StartWork(wmRead, count), or a maximum of 0 until close; FinishWork also on failure.
  // Requires a stream and an opened handler, and a count of -1 or more (EAssertionFailed).
  virtual void ReadToStream(TStream* AStream, int64_t AByteCount = -1, bool AUntilClose = false);

  // Lines (ReadLine()) up to a line equal to ADelimiter (case-sensitive, consumed, not stored),
  // added to a string list or written with CR LF to a stream; VLineCount counts them. With
  // AUsesDotTransparency a line beginning with ".." loses its first dot. With CaptureLineLimit above
  // 0, a line past that many raises EIdMaxCaptureLineExceeded ("Maximum number of line allowed
  // exceeded"). A line read that times out raises EIdReadTimeout ("Read timed out."): a silent peer
  // never turns into empty lines. ADest must be a TStrings (or, in the other overload, a stream);
  // anything else, nullptr included, raises EIdObjectTypeNotSupported ("Object type not
  // supported."). Work: a wmRead bracket with a maximum of 0.
  virtual void CaptureLines(TObject* ADest, int32_t& VLineCount, const std::string& ADelimiter = ".",
                            bool AUsesDotTransparency = true);
  void CaptureLines(TStream* ADest, int32_t& VLineCount, const std::string& ADelimiter = ".",
                    bool AUsesDotTransparency = true);
  void CaptureLines(TStrings* ADest, int32_t& VLineCount, const std::string& ADelimiter = ".",
                    bool AUsesDotTransparency = true);

  // Everything until the peer closes (waits of 250 ms each), then whatever is buffered, as text.
  // Swallows every exception; a wmRead bracket with a maximum of 0.
  virtual std::string ReadAllRemaining();
  // Takes everything in InputBuffer as text ("" without one).
  std::string DrainInputAsText();

  // ---------------------------------------------------------------------------------------------
  // Writes

  // Into the write buffer while one is open (flushing in FlushThreshold blocks when it is above
  // 0), else straight to SendRaw. An empty array does nothing.
  virtual void WriteBytes(const TBytes& ABuffer);
  // Nothing for the empty text.
  virtual void WriteText(const std::string& AText);
  // The text and CR LF (so an empty text writes CR LF).
  virtual void WriteLine(const std::string& AText = "");
  void WriteChar(char AValue);
  // 4 or 8 bytes; with AConvert in network order (big-endian), else in host order.
  void WriteInteger32(int32_t AValue, bool AConvert = true);
  void WriteInteger64(int64_t AValue, bool AConvert = true);
  // Every line with CR LF, after the line count (WriteInteger32, network order) with AWriteCount;
  // all of it collected in a fresh write buffer (OpenWriteBuffer(), which drops pending bytes of an
  // open one) that is closed, and so sent, at the end, also on failure. Requires ALines
  // (EAssertionFailed).
  virtual void WriteStrings(TStrings* ALines, bool AWriteCount = false);
  // Sends bytes of AStream: ACount above 0, that many from its position; 0, the whole stream from
  // its start (the position is set to 0); below 0, from its position to its end. With AWriteCount
  // the count goes first (8 bytes with Use64BitSizes, else 4, network order); a count above
  // 2147483647 that would go into 4 bytes raises EIdIOHandlerRequiresLargeStream (without a
  // prefix any count is sent).
  // The stream is read in SendBufferSize chunks. Without an open write buffer, they are gathered
  // in one of this call's own, which sends each full block of SendBufferSize bytes as soon as it
  // holds one and the rest before the call returns: a source of any size is sent at the memory of
  // one block, and a source smaller than a block leaves in one piece (with its size prefix). In a
  // buffer the caller opened, everything goes into that buffer under the caller's rules: nothing
  // leaves before the caller's flush or close (or, with a FlushThreshold above 0, in blocks of
  // that size), and the caller's cancel drops it all.
  // A stream that ends early raises EIdNoDataToRead ("No data to read."). When ACount asks for
  // more than the stream holds, that is found out before anything is sent, and nothing leaves.
  // A stream that delivers less than its size promised fails at the read that comes up short:
  // in a buffer of its own, the blocks sent before it have left and the bytes gathered after them
  // are dropped, so the peer has received a part and the connection is out of step (the HTTP
  // client closes it).
  // Work: a wmWrite bracket announcing the count, in which the stream's bytes are counted as they
  // are written (the transport's own reports of them are held back, see ReportSent): the total
  // reaches the count and never passes it, a size prefix and a caller's earlier bytes not counted.
  // Requires AStream (EAssertionFailed).
  virtual void WriteFromStream(TStream* AStream, int64_t ACount = 0, bool AWriteCount = false);
  // Sends a whole file opened for reading while others may not write it; returns its size. Raises
  // EIdFileNotFound ("File "<name>" not found") when there is no such file.
  virtual int64_t SendFile(const std::string& AFileName);

  // ---------------------------------------------------------------------------------------------
  // The write buffer. Buffering does not nest: an inner OpenWriteBuffer empties the outer one's
  // pending bytes, and an inner CloseWriteBuffer ends buffering for the outer code too.

  // Empties an open write buffer (its bytes are dropped unsent) or creates one; sets FlushThreshold.
  virtual void OpenWriteBuffer(int32_t AThreshold);
  void OpenWriteBuffer() { OpenWriteBuffer(-1); }
  // Sends ACount bytes of the write buffer (-1: all) as one block; nothing without a buffer or
  // bytes. More than it holds raises EIdNotEnoughDataInBuffer.
  virtual void FlushWriteBuffer(int32_t ACount);
  void FlushWriteBuffer() { FlushWriteBuffer(-1); }
  // FlushWriteBuffer(-1), then ends buffering (also when the flush raised).
  virtual void CloseWriteBuffer();
  // Empties the write buffer, if there is one, without sending.
  virtual void ClearWriteBuffer();
  // ClearWriteBuffer, then CloseWriteBuffer: nothing is sent and buffering ends.
  virtual void CancelWriteBuffer();

  // Raises EIdConnClosedGracefully ("Connection Closed Gracefully.").
  [[noreturn]] void RaisePeerClosed() const;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  // The removal notification of InputBuffer: every byte taken out is wmRead work.
  void InputConsumed(TIdBuffer* ASender, int32_t AByteCount);
  // A transport's report of ACount bytes sent: wmWrite work, except inside WriteFromStream, which
  // counts the stream's bytes itself.
  void ReportSent(int64_t ACount);

  // Sizes AStream to its position plus ACount, keeping the position; a stream whose size cannot
  // be set is left as it is. ReadToStream's first step, for transports that read bodies their way.
  static void PresizeStream(TStream& AStream, int64_t ACount);

  // The raw flags, for transports.
  void SetPeerClosed(bool AValue) { peerClosed_ = AValue; }
  void SetIsOpen(bool AValue) { isOpen_ = AValue; }

 private:
  void Initialize();

  // EAssertionFailed when no InputBuffer exists yet (the handler was never opened).
  TIdBuffer& RequireInputBuffer() const;
  // Waits until InputBuffer holds ACount bytes, as ReadBlock does.
  void WaitForInput(int32_t ACount);
  // The length rule of ReadLine.
  std::string ApplyMaxLineRule(int32_t AMaxLineLength);
  void DoCaptureLines(TStrings* ALines, TStream* AStream, int32_t& VLineCount,
                      const std::string& ADelimiter, bool AUsesDotTransparency);
  // The bytes from AStream's position to its end (the position kept); kUntilCloseCount when the
  // stream cannot tell its size.
  static int64_t StreamBytesLeft(TStream& AStream);
  // Sends AData as part of WriteFromStream: straight when it is a whole block and nothing is
  // gathered before it, else through the write buffer, which then sends every full block of
  // ABlockSize bytes it holds. AData may be changed by the intercept.
  void GatherForSending(TBytes& AData, int32_t ABlockSize);

  std::string destination_;
  std::string host_;
  TIdConnectionIntercept* intercept_ = nullptr;  // not owned; cleared by its removal notice
  int32_t maxLineLength_ = kDefaultMaxLineLength;
  TIdMaxLineAction maxLineAction_ = maException;
  int32_t port_ = 0;
  int32_t recvBufferSize_ = kDefaultRecvBufferSize;
  int32_t sendBufferSize_ = kDefaultSendBufferSize;
  int32_t readTimeout_ = kDefaultReadTimeout;
  TIdOperationControl* operationControl_ = nullptr;  // not owned (its connection owns it)

  bool use64BitSizes_ = false;
  bool peerClosed_ = false;
  int32_t connectTimeout_ = 0;
  std::unique_ptr<TIdBuffer> inputBuffer_;
  int32_t captureLineLimit_ = -1;
  bool isOpen_ = false;
  bool lastLineSplit_ = false;
  bool lastLineTimedOut_ = false;
  std::unique_ptr<TIdBuffer> writeBuffer_;
  int32_t flushThreshold_ = -1;
  bool countingStreamWrite_ = false;  // inside WriteFromStream's work bracket
};

}  // namespace quill
