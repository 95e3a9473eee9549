#pragma once

// TIdReply: a numbered reply of a line-oriented command protocol (a code and its text lines).
//
// The connection reads a reply line by line: the first non-empty line, then further lines until
// the reply object recognises the end line (IsEndLine); SetReply then takes the lines apart. A
// descendant fixes the protocol's form (TIdReplyRFC: "250-..." continuation lines ending with
// "250 ...").

#include <cstdint>
#include <memory>
#include <string>

#include "System/IdClasses.h"
#include "System/IdExport.h"

namespace quill {

class TIdReply;

// The descriptor a reply class reference points at.
struct QUILL_EXPORT TIdReplyClassInfo {
  const char* Name;
  std::unique_ptr<TIdReply> (*Create)();
};
// A class reference; nullptr is "no class".
using TIdReplyClass = const TIdReplyClassInfo*;

class QUILL_EXPORT TIdReply : public TPersistent {
 public:
  TIdReply() = default;
  TIdReply(const TIdReply&) = delete;
  TIdReply& operator=(const TIdReply&) = delete;
  ~TIdReply() override = default;

  std::string ClassName() const override { return "TIdReply"; }

  // The reply code as text ("" when the reply has none) and as a number (0 when the text is not
  // one). Setting either sets both. A code that the reply class does not accept
  // (CheckIfCodeIsValid) raises EIdException("Reply Code is not valid: <code>") and changes
  // nothing; setting the number 0 clears the code.
  const std::string& Code() const { return code_; }
  void SetCode(const std::string& AValue);
  int16_t NumericCode() const { return numericCode_; }
  void SetNumericCode(int16_t AValue);
  // Whether ACode may be the code of a reply of this class; the empty code always may.
  virtual bool CheckIfCodeIsValid(const std::string& /*ACode*/) const { return true; }

  // The reply's text lines, without the code.
  TStringList& Text() { return text_; }
  const TStringList& Text() const { return text_; }

  // No code, no text.
  virtual void Clear();

  // Whether ALine ends the reply whose first line is AFirstLine (the first line itself included).
  virtual bool IsEndLine(const std::string& AFirstLine, const std::string& ALine) const = 0;
  // Takes the lines of a whole reply, as read from the first to the end line, apart into Code and
  // Text.
  virtual void SetReply(const TStrings& ALines) = 0;
  // The reply as the lines that carry it on the wire.
  virtual void FormattedReply(TStrings& ALines) const = 0;
  // Raises the exception that reports this reply as a failure.
  [[noreturn]] virtual void RaiseReplyError() const = 0;

  // Copies the code and the text of another reply; other sources go to the base.
  void Assign(const TPersistent& ASource) override;

 private:
  std::string code_;
  int16_t numericCode_ = 0;
  TStringList text_;
};

}  // namespace quill
