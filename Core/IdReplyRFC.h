#pragma once

// TIdReplyRFC: the numbered reply of the text protocols of the RFCs (SMTP, FTP, NNTP):
//
//   250 single line                     250-first line
//                                       250-or any text
//                                       250 last line
//
// A reply whose first line is a three-digit code followed by '-' goes on to the line that starts
// with the same code followed by a blank (or that is the code alone); any other first line is the
// whole reply. A first line without a code gives a reply with code "" (NumericCode 0) and that
// line as its text.

#include <memory>
#include <string>

#include "Core/IdReply.h"
#include "System/IdExport.h"

namespace quill {

class QUILL_EXPORT TIdReplyRFC : public TIdReply {
 public:
  TIdReplyRFC() = default;

  std::string ClassName() const override { return "TIdReplyRFC"; }
  static TIdReplyClass ReplyClass();

  bool IsEndLine(const std::string& AFirstLine, const std::string& ALine) const override;
  // Code from the first line; Text holds every line without its "ddd-"/"ddd " prefix (lines
  // inside a multi-line reply that carry no prefix are kept whole).
  void SetReply(const TStrings& ALines) override;
  // "ddd-line" for every text line but the last, "ddd line" for the last; "ddd" alone without
  // text.
  void FormattedReply(TStrings& ALines) const override;
  // EIdReplyRFCError with NumericCode and the text lines joined by CR LF.
  [[noreturn]] void RaiseReplyError() const override;

  // Three decimal digits, as the RFCs' replies carry them.
  bool CheckIfCodeIsValid(const std::string& ACode) const override;

  // The three-digit code that starts ALine, or "" when it does not start with one.
  static std::string CodeOf(const std::string& ALine);
};

}  // namespace quill
