/*
 * Keeps a reply's code as text and number in step: SetNumericCode goes through SetCode, which
 * checks the text and derives the number.
 */
#include "Core/IdReply.h"

#include "System/IdException.h"
#include "System/IdSys.h"

namespace quill {

void TIdReply::SetCode(const std::string& AValue) {
  if (!AValue.empty() && !CheckIfCodeIsValid(AValue)) {
    EIdException::RaiseWith(FormatEnglish("Reply Code is not valid: %s", AValue));
  }
  code_ = AValue;
  int32_t value = 0;
  // Text that is no number or exceeds 16 bits gives 0, yet stays as the code: "40000" yields
  // NumericCode 0.
  numericCode_ = (TryTextToInt(AValue, value) && value >= INT16_MIN && value <= INT16_MAX)
                     ? static_cast<int16_t>(value)
                     : 0;
}

void TIdReply::SetNumericCode(int16_t AValue) {
  // Nothing is zero-padded: 7 becomes "7".
  SetCode(AValue == 0 ? std::string() : IntToStr(AValue));
}

void TIdReply::Clear() {
  code_.clear();
  numericCode_ = 0;
  text_.Clear();
}

void TIdReply::Assign(const TPersistent& ASource) {
  const auto* source = dynamic_cast<const TIdReply*>(&ASource);
  if (source == nullptr) {
    TPersistent::Assign(ASource);
    return;
  }
  code_ = source->code_;
  numericCode_ = source->numericCode_;
  text_.Assign(source->text_);
}

}  // namespace quill
