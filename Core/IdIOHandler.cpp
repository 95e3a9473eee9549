#include "Core/IdIOHandler.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "Core/IdIntercept.h"
#include "System/IdException.h"
#include "System/IdOperationControl.h"
#include "System/IdStack.h"
#include "System/IdSys.h"

namespace quill {

namespace {

constexpr const char* kUnit = "IdIOHandler";
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kInvalidSizePrefix = "Invalid size prefix.";

// The process-wide handler classes. Filled on first use with the stack handler, the system's
// transport, so the default class never depends on the order in which units start.
struct THandlerRegistry {
  explicit THandlerRegistry(TIdIOHandlerClass stackClass) : defaultClass(stackClass) {
    if (stackClass != nullptr) classes.push_back(stackClass);
  }
  std::mutex lock;
  TIdIOHandlerClass defaultClass;
  std::vector<TIdIOHandlerClass> classes;
};

THandlerRegistry& Registry() {
  static THandlerRegistry registry(IdIOHandlerStackClass());
  return registry;
}

void RegisterLocked(THandlerRegistry& registry, TIdIOHandlerClass AClass) {
  if (AClass == nullptr) return;
  if (std::find(registry.classes.begin(), registry.classes.end(), AClass) == registry.classes.end()) {
    registry.classes.push_back(AClass);
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Handler classes

void TIdIOHandler::SetDefaultHandlerClass(TIdIOHandlerClass AClass) {
  THandlerRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.defaultClass = AClass;
  RegisterLocked(registry, AClass);
}

void TIdIOHandler::RegisterHandlerClass(TIdIOHandlerClass AClass) {
  THandlerRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  RegisterLocked(registry, AClass);
}

TIdIOHandlerClass TIdIOHandler::DefaultHandlerClass() {
  THandlerRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.defaultClass;
}

std::vector<TIdIOHandlerClass> TIdIOHandler::HandlerClassList() {
  THandlerRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.classes;
}

std::unique_ptr<TIdIOHandler> TIdIOHandler::MakeDefaultHandler() {
  const TIdIOHandlerClass handlerClass = DefaultHandlerClass();
  Assert(handlerClass != nullptr && handlerClass->Create != nullptr, kUnit);
  return handlerClass->Create();
}

TIdIOHandler* TIdIOHandler::MakeDefaultHandler(TComponent* AOwner) {
  Assert(AOwner != nullptr, kUnit);
  std::unique_ptr<TIdIOHandler> handler = MakeDefaultHandler();
  AOwner->InsertComponent(handler.get());
  // The owner frees it from now on.
  return handler.release();
}

// -----------------------------------------------------------------------------------------------
// Life

TIdIOHandler::TIdIOHandler() { Initialize(); }

TIdIOHandler::TIdIOHandler(TComponent* AOwner) : TIdComponent(AOwner) { Initialize(); }

TIdIOHandler::~TIdIOHandler() {
  try {
    TIdIOHandler::CloseHandler();
  } catch (...) {
    // An intercept's OnDisconnect that fails cannot stop the handler from going away.
  }
  writeBuffer_.reset();
  inputBuffer_.reset();
}

void TIdIOHandler::Initialize() {
  recvBufferSize_ = kDefaultRecvBufferSize;
  sendBufferSize_ = kDefaultSendBufferSize;
  maxLineLength_ = kDefaultMaxLineLength;
  maxLineAction_ = maException;
  captureLineLimit_ = -1;
  use64BitSizes_ = false;
  readTimeout_ = kDefaultReadTimeout;
}

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == intercept_) return;
  intercept_ = AValue;
  if (intercept_ != nullptr) intercept_->FreeNotification(this);
}

void TIdIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdComponent::Notification(AComponent, AOperation);
  if (AOperation == opRemove && AComponent != nullptr &&
      AComponent == static_cast<TComponent*>(intercept_)) {
    intercept_ = nullptr;
  }
}

// -----------------------------------------------------------------------------------------------
// Open, close, state

void TIdIOHandler::OpenHandler() {
  isOpen_ = false;
  peerClosed_ = false;
  inputBuffer_.reset();
  inputBuffer_ = std::make_unique<TIdBuffer>(
      [this](TIdBuffer* ASender, int32_t AByteCount) { InputConsumed(ASender, AByteCount); });
  isOpen_ = true;
}

void TIdIOHandler::CheckOperationControl() {
  if (operationControl_ == nullptr) return;
  operationControl_->RaiseIfCancelled();
  operationControl_->RaiseIfExpired();
}

void TIdIOHandler::CloseHandler() {
  if (intercept_ != nullptr) {
    try {
      intercept_->DetachConnection();
    } catch (...) {
      isOpen_ = false;
      throw;
    }
  }
  isOpen_ = false;
}

bool TIdIOHandler::IsConnected() {
  CheckForPeerClose(false, false);
  if ((peerClosed_ || inputBuffer_ == nullptr) && InputIsEmpty()) return false;
  return isOpen_;
}

bool TIdIOHandler::InputIsEmpty() const {
  return inputBuffer_ == nullptr || inputBuffer_->ByteCount() == 0;
}

std::string TIdIOHandler::DrainInputAsText() {
  return inputBuffer_ != nullptr ? inputBuffer_->TakeText(-1) : std::string();
}

void TIdIOHandler::RaisePeerClosed() const {
  EIdConnClosedGracefully::RaiseWith(std::string(EIdConnClosedGracefully::kDefaultMessage));
}

void TIdIOHandler::InputConsumed(TIdBuffer* ASender, int32_t AByteCount) {
  AddWork(wmRead, AByteCount);
}

TIdBuffer& TIdIOHandler::RequireInputBuffer() const {
  Assert(inputBuffer_ != nullptr, kUnit);
  return *inputBuffer_;
}

void TIdIOHandler::SendRaw(TBytes& ABuffer) {
  CheckForPeerClose(true, true);
  if (intercept_ != nullptr) intercept_->ProcessSending(ABuffer);
}

// -----------------------------------------------------------------------------------------------
// Lines

std::string TIdIOHandler::ReadLine() { return ReadLine("\n", -1, -1); }

std::string TIdIOHandler::ApplyMaxLineRule(int32_t AMaxLineLength) {
  if (maxLineAction_ == maException) {
    EIdReadLnMaxLineLengthExceeded::RaiseWith(
        std::string(EIdReadLnMaxLineLengthExceeded::kDefaultMessage));
  }
  lastLineSplit_ = true;
  return RequireInputBuffer().TakeText(AMaxLineLength);
}

std::string TIdIOHandler::ReadLine(const std::string& ATerminator, int32_t ATimeout,
                                   int32_t AMaxLineLength) {
  RequireInputBuffer();
  const int32_t maxLength = AMaxLineLength < 0 ? maxLineLength_ : AMaxLineLength;
  const std::string terminator = ATerminator.empty() ? std::string("\n") : ATerminator;
  const int32_t terminatorLength = static_cast<int32_t>(terminator.size());
  const bool lfTerminator = terminator == "\n";
  lastLineSplit_ = false;
  lastLineTimedOut_ = false;
  const uint32_t startTicks = CurrentTickCount();
  int32_t found = -1;
  int32_t searched = 0;

  // With the LF terminator the CR before it is not part of the line, so a line of exactly the
  // maximum length followed by CR LF must not count as one byte too long. Asked only at that one
  // boundary, so the extra look is rare and short.
  auto crAt = [&](int32_t position) {
    return inputBuffer_->FindText("\r", position) == position;
  };

  for (;;) {
    TIdBuffer& input = RequireInputBuffer();
    const int32_t size = input.ByteCount();
    if (size < searched) searched = 0;  // something consumed input under us: search it all again
    if (size > 0) {
      if (size > searched) {
        // Only the bytes added since the last pass are new. A terminator of several bytes may have
        // begun in the old bytes, so the search steps back by its length less one.
        const int32_t from = std::max(0, searched - (terminatorLength - 1));
        found = input.FindText(terminator, from);
      } else {
        found = -1;
      }
      searched = size;
    }

    if (maxLength > 0 && found > maxLength &&
        !(lfTerminator && found == maxLength + 1 && crAt(maxLength))) {
      return ApplyMaxLineRule(maxLength);
    }

    if (found < 0) {
      if (maxLength > 0 && searched > maxLength &&
          !(lfTerminator && searched == maxLength + 1 && crAt(maxLength))) {
        return ApplyMaxLineRule(maxLength);
      }
      CheckForPeerClose(true, true);
      bool timedOut = FillInputBuffer(true, ATimeout, false) == -1;
      if (!timedOut && ATimeout >= 0 &&
          ElapsedTicks(startTicks, CurrentTickCount()) >= static_cast<uint32_t>(ATimeout)) {
        timedOut = true;
      }
      if (timedOut) {
        lastLineTimedOut_ = true;
        return std::string();
      }
      continue;
    }

    std::string line = input.TakeText(found + terminatorLength);
    std::size_t lineLength = static_cast<std::size_t>(found);
    if (lfTerminator && found > 0 && line[lineLength - 1] == '\r') --lineLength;
    line.resize(lineLength);
    return line;
  }
}

std::string TIdIOHandler::ReadNonEmptyLine(int32_t AFailCount) {
  for (int32_t i = 0; i < AFailCount; ++i) {
    std::string line = Trim(ReadLine());
    if (!line.empty()) return line;
  }
  return std::string();
}

std::string TIdIOHandler::ReadTypedLine(const std::string& AMask, bool AEcho, int32_t ATabWidth,
                                        int32_t AMaxLineLength) {
  const int32_t maxLength = AMaxLineLength < 0 ? maxLineLength_ : AMaxLineLength;
  // How many more characters the line may take.
  auto room = [&](const std::string& line) -> std::size_t {
    if (maxLength <= 0) return std::numeric_limits<std::size_t>::max();
    const auto limit = static_cast<std::size_t>(maxLength);
    return line.size() < limit ? limit - line.size() : 0;
  };
  std::string line;
  for (;;) {
    const char c = ReadByteChar();
    switch (c) {
      case '\n':
        if (AEcho) WriteText(std::string(kCRLF));
        return line;
      case '\r':
      case 27:  // ESC
        break;
      case 8:  // backspace
        if (!line.empty()) {
          line.pop_back();
          if (AEcho) WriteText("\b \b");
        }
        break;
      case '\t':
        if (ATabWidth < 1) {
          if (room(line) > 0) {
            line += '\t';
            if (AEcho) WriteChar('\t');
          }
        } else {
          const auto width = static_cast<std::size_t>(ATabWidth);
          const std::size_t blanks = std::min(width - line.size() % width, room(line));
          if (blanks > 0) {
            line.append(blanks, ' ');
            if (AEcho) WriteText(std::string(blanks, ' '));
          }
        }
        break;
      default:
        if (room(line) > 0) {
          line += c;
          if (AEcho) {
            if (!AMask.empty()) {
              WriteText(AMask);
            } else {
              WriteChar(c);
            }
          }
        }
        break;
    }
  }
}

void TIdIOHandler::CaptureLines(TObject* ADest, int32_t& VLineCount, const std::string& ADelimiter,
                                bool AUsesDotTransparency) {
  VLineCount = 0;
  auto* lines = dynamic_cast<TStrings*>(ADest);
  if (lines == nullptr) {
    EIdObjectTypeNotSupported::RaiseWith(std::string(EIdObjectTypeNotSupported::kDefaultMessage));
  }
  DoCaptureLines(lines, nullptr, VLineCount, ADelimiter, AUsesDotTransparency);
}

void TIdIOHandler::CaptureLines(TStream* ADest, int32_t& VLineCount, const std::string& ADelimiter,
                                bool AUsesDotTransparency) {
  VLineCount = 0;
  if (ADest == nullptr) {
    EIdObjectTypeNotSupported::RaiseWith(std::string(EIdObjectTypeNotSupported::kDefaultMessage));
  }
  DoCaptureLines(nullptr, ADest, VLineCount, ADelimiter, AUsesDotTransparency);
}

void TIdIOHandler::CaptureLines(TStrings* ADest, int32_t& VLineCount, const std::string& ADelimiter,
                                bool AUsesDotTransparency) {
  CaptureLines(static_cast<TObject*>(ADest), VLineCount, ADelimiter, AUsesDotTransparency);
}

void TIdIOHandler::DoCaptureLines(TStrings* ALines, TStream* AStream, int32_t& VLineCount,
                                  const std::string& ADelimiter, bool AUsesDotTransparency) {
  StartWork(wmRead, 0);
  try {
    for (;;) {
      std::string line = ReadLine();
      // A silent peer is a failure, not an empty line: otherwise a capture with a read time-out
      // would fill the list with empty lines for ever (or take the time-out for an empty
      // delimiter).
      if (lastLineTimedOut_) EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
      if (line == ADelimiter) break;
      if (captureLineLimit_ > 0 && VLineCount >= captureLineLimit_) {
        EIdMaxCaptureLineExceeded::RaiseWith(
            std::string(EIdMaxCaptureLineExceeded::kDefaultMessage));
      }
      if (AUsesDotTransparency && line.starts_with("..")) line.erase(0, 1);
      ++VLineCount;
      if (ALines != nullptr) {
        ALines->Add(line);
      } else {
        line += kCRLF;
        WriteTextToStream(*AStream, line);
      }
    }
  } catch (...) {
    FinishWork(wmRead);
    throw;
  }
  FinishWork(wmRead);
}

// -----------------------------------------------------------------------------------------------
// Blocks and streams

void TIdIOHandler::WaitForInput(int32_t ACount) {
  while (RequireInputBuffer().ByteCount() < ACount) {
    FillInputBuffer(false, -1, true);
    CheckForPeerClose(true, true);
  }
}

void TIdIOHandler::ReadBlock(TBytes& VBuffer, int32_t ACount, bool AAppend) {
  RequireInputBuffer();
  if (ACount > 0) {
    WaitForInput(ACount);
    inputBuffer_->TakeBytes(VBuffer, ACount, AAppend);
  } else if (ACount == -1) {
    FillInputBuffer(false, readTimeout_, false);
    CheckForPeerClose(true, true);
    RequireInputBuffer().TakeBytes(VBuffer, -1, AAppend);
  }
}

TBytes TIdIOHandler::ReadBytes(int32_t ACount) {
  TBytes bytes;
  ReadBlock(bytes, ACount, true);
  return bytes;
}

char TIdIOHandler::ReadByteChar() {
  TBytes bytes;
  ReadBlock(bytes, 1, false);
  return static_cast<char>(bytes[0]);
}

int32_t TIdIOHandler::ReadInteger32(bool AConvert) {
  TBytes bytes;
  ReadBlock(bytes, 4, false);
  auto value = static_cast<uint32_t>(BytesToInt32(bytes));
  if (AConvert) value = SharedStack()->ToHostOrder32(value);
  return static_cast<int32_t>(value);
}

int64_t TIdIOHandler::ReadInteger64(bool AConvert) {
  TBytes bytes;
  ReadBlock(bytes, 8, false);
  auto value = static_cast<uint64_t>(BytesToInt64(bytes));
  if (AConvert) value = SharedStack()->ToHostOrder64(value);
  return static_cast<int64_t>(value);
}

void TIdIOHandler::PresizeStream(TStream& AStream, int64_t ACount) {
  const int64_t position = AStream.Position();
  // A size past the largest position cannot be set; such a count is left to the reads to refute.
  if (ACount > std::numeric_limits<int64_t>::max() - position) return;
  try {
    AStream.SetSize(position + ACount);
  } catch (const EStreamError&) {
    // The size is a hint only: a stream that cannot take it (an append-only sink, a pipe) gets
    // the bytes all the same, and a device fault still shows when they are written.
    return;
  }
  if (AStream.Position() != position) AStream.SetPosition(position);
}

void TIdIOHandler::ReadToStream(TStream* AStream, int64_t AByteCount, bool AUntilClose) {
  Assert(AStream != nullptr, kUnit);
  Assert(AUntilClose || AByteCount >= -1, kUnit);
  RequireInputBuffer();

  int64_t count = AByteCount;
  if (!AUntilClose && count == -1) {
    count = use64BitSizes_ ? ReadInteger64(true) : static_cast<int64_t>(ReadInteger32(true));
    // A sender never announces a negative size; taking one as a count would read nonsense.
    if (count < 0) EIdException::RaiseWith(std::string(kInvalidSizePrefix));
  }
  // A count given with the until-close mode is a hint of the final size: the stream is sized for
  // it all the same, and cut back to what came at the end.
  if (count >= 0) PresizeStream(*AStream, count);

  int64_t remaining = AUntilClose ? kUntilCloseCount : count;
  StartWork(wmRead, AUntilClose ? 0 : count);

  auto finish = [&] {
    FinishWork(wmRead);
    const int64_t position = AStream->Position();
    if (AStream->Size() > position) AStream->SetSize(position);
  };

  // Writes everything buffered, up to the count, straight from the buffer's storage.
  auto drain = [&] {
    TIdBuffer& input = RequireInputBuffer();
    const auto n = static_cast<int32_t>(std::min<int64_t>(remaining, input.ByteCount()));
    if (n > 0) {
      input.TakeToStream(*AStream, n);
      remaining -= n;
    }
  };

  try {
    // Each pass writes what has arrived and waits for more only when nothing is buffered. A block
    // received into the empty buffer becomes its storage and leaves it whole, so body bytes are
    // never copied in memory between the socket and the stream. (Waiting for RecvBufferSize bytes
    // before each write instead would append every later block behind a remainder, which is a
    // copy, and move the remainder to the front after each write, which is another.)
    drain();
    while (remaining > 0 && IsConnected()) {
      // IsConnected receives what has come; a body that keeps coming never waits below.
      CheckOperationControl();
      try {
        if (RequireInputBuffer().ByteCount() == 0) WaitForInput(1);
      } catch (const EIdConnClosedGracefully&) {
        // What did arrive before the close is written before anything else happens.
        drain();
        if (!AUntilClose) throw;
        break;
      } catch (...) {
        drain();
        throw;
      }
      drain();
    }

    // A count that was not reached is a close by the peer, whether the close was noticed by a
    // read or by the connection test between reads: a short body must never pass for a whole one.
    if (!AUntilClose && remaining > 0) RaisePeerClosed();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

std::string TIdIOHandler::ReadAllRemaining() {
  std::string result;
  StartWork(wmRead, 0);
  try {
    if (IsConnected()) {
      // A time-out (-1) means the peer is still there: go on until it closes (0).
      while (FillInputBuffer(false, 250, false) != 0) {
      }
    }
  } catch (...) {
    // The close (or any failure) ends the read; what arrived is the result.
  }
  try {
    result = DrainInputAsText();
  } catch (...) {
  }
  FinishWork(wmRead);
  return result;
}

// -----------------------------------------------------------------------------------------------
// Writes

void TIdIOHandler::WriteBytes(const TBytes& ABuffer) {
  if (ABuffer.empty()) return;
  if (writeBuffer_ != nullptr) {
    writeBuffer_->Append(ABuffer);
    if (flushThreshold_ > 0) {
      while (writeBuffer_ != nullptr && writeBuffer_->ByteCount() >= flushThreshold_) {
        FlushWriteBuffer(flushThreshold_);
      }
    }
  } else {
    TBytes block = ABuffer;
    SendRaw(block);
  }
}

void TIdIOHandler::WriteText(const std::string& AText) {
  if (AText.empty()) return;
  WriteBytes(TextToBytes(AText));
}

void TIdIOHandler::WriteLine(const std::string& AText) {
  std::string line;
  line.reserve(AText.size() + kCRLF.size());
  line += AText;
  line += kCRLF;
  WriteText(line);
}

void TIdIOHandler::WriteChar(char AValue) { WriteBytes(CharToBytes(AValue)); }

void TIdIOHandler::WriteInteger32(int32_t AValue, bool AConvert) {
  auto value = static_cast<uint32_t>(AValue);
  if (AConvert) value = SharedStack()->ToNetworkOrder32(value);
  WriteBytes(Int32ToBytes(static_cast<int32_t>(value)));
}

void TIdIOHandler::WriteInteger64(int64_t AValue, bool AConvert) {
  auto value = static_cast<uint64_t>(AValue);
  if (AConvert) value = SharedStack()->ToNetworkOrder64(value);
  WriteBytes(Int64ToBytes(static_cast<int64_t>(value)));
}

void TIdIOHandler::WriteStrings(TStrings* ALines, bool AWriteCount) {
  Assert(ALines != nullptr, kUnit);
  OpenWriteBuffer(-1);
  try {
    if (AWriteCount) WriteInteger32(ALines->Count(), true);
    for (int32_t i = 0; i < ALines->Count(); ++i) WriteLine(ALines->Strings(i));
  } catch (...) {
    CloseWriteBuffer();
    throw;
  }
  CloseWriteBuffer();
}

void TIdIOHandler::WriteFromStream(TStream* AStream, int64_t ACount, bool AWriteCount) {
  Assert(AStream != nullptr, kUnit);
  int64_t count = ACount;
  if (ACount < 0) {
    const int64_t position = AStream->Position();
    const int64_t size = AStream->Size();
    AStream->SetPosition(position);
    count = std::max<int64_t>(0, size - position);
  } else if (ACount == 0) {
    count = AStream->Size();
    AStream->SetPosition(0);
  }
  // Only a 4-byte size prefix limits the count; the counts themselves are 64-bit.
  if (AWriteCount && count > kIdMaxInt && !use64BitSizes_) {
    EIdIOHandlerRequiresLargeStream::RaiseWith(
        std::string(EIdIOHandlerRequiresLargeStream::kDefaultMessage));
  }

  const bool openedHere = !IsWriteBuffering();
  if (openedHere) OpenWriteBuffer(-1);
  try {
    if (AWriteCount) {
      if (use64BitSizes_) {
        WriteInteger64(count, true);
      } else {
        WriteInteger32(static_cast<int32_t>(static_cast<uint32_t>(count)), true);
      }
    }
    StartWork(wmWrite, count);
    // The stream's bytes are the work of this bracket, counted here as they are written, so the
    // total never passes the count announced (a size prefix is not part of it) and a transport
    // that reports no sends of its own is counted all the same. The transport's own reports of
    // the same bytes are held back meanwhile.
    const bool wasCounting = std::exchange(countingStreamWrite_, true);
    try {
      // A count beyond the end of the stream fails before anything leaves.
      if (ACount > 0 && count > StreamBytesLeft(*AStream)) {
        EIdNoDataToRead::RaiseWith(std::string(EIdNoDataToRead::kDefaultMessage));
      }
      const int32_t chunk = sendBufferSize_ > 0 ? sendBufferSize_ : kDefaultSendBufferSize;
      TBytes data;
      int64_t left = count;
      while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<int64_t>(chunk, left));
        data.resize(want);
        const int64_t got = AStream->Read(data.data(), static_cast<int64_t>(want));
        if (got <= 0) EIdNoDataToRead::RaiseWith(std::string(EIdNoDataToRead::kDefaultMessage));
        data.resize(static_cast<std::size_t>(got));
        if (openedHere) {
          // Full blocks leave as they are gathered, so a source of any size takes a block of
          // memory.
          GatherForSending(data, chunk);
        } else {
          // The caller's buffer keeps the caller's rules: its bytes leave at its flush (or in
          // blocks of its own threshold), and its cancel drops them all.
          WriteBytes(data);
        }
        left -= got;
        AddWork(wmWrite, got);
      }
      if (openedHere) CloseWriteBuffer();
    } catch (...) {
      countingStreamWrite_ = wasCounting;
      FinishWork(wmWrite);
      throw;
    }
    countingStreamWrite_ = wasCounting;
    FinishWork(wmWrite);
  } catch (...) {
    // What was gathered and has not left is dropped.
    if (openedHere) CancelWriteBuffer();
    throw;
  }
}

void TIdIOHandler::ReportSent(int64_t ACount) {
  if (!countingStreamWrite_) AddWork(wmWrite, ACount);
}

int64_t TIdIOHandler::StreamBytesLeft(TStream& AStream) {
  try {
    const int64_t position = AStream.Position();
    const int64_t size = AStream.Size();
    AStream.SetPosition(position);
    return std::max<int64_t>(0, size - position);
  } catch (const Exception&) {
    // A stream that cannot tell its size: the reads find out.
    return kUntilCloseCount;
  }
}

void TIdIOHandler::GatherForSending(TBytes& AData, int32_t ABlockSize) {
  if (writeBuffer_->ByteCount() == 0 && AData.size() == static_cast<std::size_t>(ABlockSize)) {
    // A whole block with nothing before it leaves straight from the array.
    SendRaw(AData);
    return;
  }
  writeBuffer_->Append(AData);
  while (writeBuffer_ != nullptr && writeBuffer_->ByteCount() >= ABlockSize) {
    FlushWriteBuffer(ABlockSize);
  }
}

int64_t TIdIOHandler::SendFile(const std::string& AFileName) {
  if (!FileExists(AFileName)) {
    EIdFileNotFound::RaiseWith(FormatEnglish(EIdFileNotFound::kMessageFormat, AFileName));
  }
  TReadFileExclusiveStream file(AFileName);
  WriteFromStream(&file, 0, false);
  return file.Size();
}

// -----------------------------------------------------------------------------------------------
// The write buffer

void TIdIOHandler::OpenWriteBuffer(int32_t AThreshold) {
  if (writeBuffer_ != nullptr) {
    writeBuffer_->DiscardAll();
  } else {
    writeBuffer_ = std::make_unique<TIdBuffer>();
  }
  flushThreshold_ = AThreshold;
}

void TIdIOHandler::FlushWriteBuffer(int32_t ACount) {
  if (writeBuffer_ == nullptr || writeBuffer_->ByteCount() == 0) return;
  TBytes block;
  writeBuffer_->TakeBytes(block, ACount, true);
  // A count of 0 takes nothing; an empty send would look like a close by the peer.
  if (block.empty()) return;
  SendRaw(block);
}

void TIdIOHandler::CloseWriteBuffer() {
  try {
    FlushWriteBuffer(-1);
  } catch (...) {
    writeBuffer_.reset();
    throw;
  }
  writeBuffer_.reset();
}

void TIdIOHandler::ClearWriteBuffer() {
  if (writeBuffer_ != nullptr) writeBuffer_->DiscardAll();
}

void TIdIOHandler::CancelWriteBuffer() {
  ClearWriteBuffer();
  CloseWriteBuffer();
}

}  // namespace quill
