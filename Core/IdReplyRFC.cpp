/*
 * Parses and builds replies by fixed columns: three digits, a separator, then text from column 4.
 * CodeOf decides whether a line carries a code, and the end test, the validity check and the
 * parsing all rest on it. IsEndLine must have found the last line before SetReply gets the
 * collected lines, since SetReply itself looks for no end.
 */
#include "Core/IdReplyRFC.h"

#include "System/IdException.h"

namespace quill {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsContinuation(const std::string& ALine) {
  return !TIdReplyRFC::CodeOf(ALine).empty() && ALine.size() > 3 && ALine[3] == '-';
}

}  // namespace

TIdReplyClass TIdReplyRFC::ReplyClass() {
  static const TIdReplyClassInfo kInfo{
      "TIdReplyRFC", []() -> std::unique_ptr<TIdReply> { return std::make_unique<TIdReplyRFC>(); }};
  return &kInfo;
}

std::string TIdReplyRFC::CodeOf(const std::string& ALine) {
  if (ALine.size() < 3 || !IsDigit(ALine[0]) || !IsDigit(ALine[1]) || !IsDigit(ALine[2])) {
    return std::string();
  }
  // "2500 text" is not a code followed by text.
  if (ALine.size() > 3 && IsDigit(ALine[3])) return std::string();
  return ALine.substr(0, 3);
}

bool TIdReplyRFC::CheckIfCodeIsValid(const std::string& ACode) const {
  return ACode.size() == 3 && CodeOf(ACode) == ACode;
}

bool TIdReplyRFC::IsEndLine(const std::string& AFirstLine, const std::string& ALine) const {
  if (!IsContinuation(AFirstLine)) return true;
  const std::string code = AFirstLine.substr(0, 3);
  // After "250-a", the lines "250-b" and "220 x" continue the reply, and "250" or "250 c" ends it.
  // The code match guarantees three characters, so index 3 is read only when it exists.
  return CodeOf(ALine) == code && (ALine.size() == 3 || ALine[3] != '-');
}

void TIdReplyRFC::SetReply(const TStrings& ALines) {
  Clear();
  if (ALines.Count() == 0) return;
  const std::string code = CodeOf(ALines.Strings(0));
  SetCode(code);
  for (int32_t i = 0; i < ALines.Count(); ++i) {
    const std::string line = ALines.Strings(i);
    // Without the empty test, a reply with no code would match its own codeless lines, and "Hello"
    // would be cut to "o".
    if (!code.empty() && CodeOf(line) == code) {
      // "ddd", "ddd text" or "ddd-text".
      Text().Add(line.size() > 4 ? line.substr(4) : std::string());
    } else {
      Text().Add(line);
    }
  }
}

void TIdReplyRFC::FormattedReply(TStrings& ALines) const {
  ALines.Clear();
  const int32_t count = Text().Count();
  if (count == 0) {
    ALines.Add(Code());
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    ALines.Add(Code() + (i + 1 < count ? "-" : " ") + Text().Strings(i));
  }
}

void TIdReplyRFC::RaiseReplyError() const {
  std::string message;
  for (int32_t i = 0; i < Text().Count(); ++i) {
    if (i > 0) message += "\r\n";
    message += Text().Strings(i);
  }
  throw EIdReplyRFCError(NumericCode(), std::move(message));
}

}  // namespace quill
