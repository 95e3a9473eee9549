#pragma once

// Thin wrappers over the runtime: formatting with fixed English settings, integer conversion of
// trimmed text, dates (TDateTime), the HTTP date text, the local offset from UTC, stream helpers
// for byte arrays, the exclusive-read file stream and the re-entrant lock.
//
// Every function here is stateless and may run on any thread at once.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "System/IdExport.h"
#include "System/IdGlobal.h"
#include "System/IdStreams.h"

namespace quill {

// ---------------------------------------------------------------------------------------------
// Formatting

// The fixed English settings every message of the library is formatted with.
struct QUILL_EXPORT TIdFormatSettings {
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 0;
  std::string CurrencyString;
  uint8_t CurrencyDecimals = 0;
  char ThousandSeparator = '\0';
  char DecimalSeparator = '\0';
  char DateSeparator = '\0';
  std::string ShortDateFormat;
  std::string LongDateFormat;
  char TimeSeparator = '\0';
  std::string TimeAMString;
  std::string TimePMString;
  std::string LongTimeFormat;
  std::string ShortTimeFormat;
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;  // Sunday first
  std::array<std::string, 7> LongDayNames;   // Sunday first
  char ListSeparator = '\0';
};

// Fills a record (which starts out empty) with the English values: "$", 2 decimals, "," and ".",
// "/" and ":", "M/d/yyyy", "dddd, MMMM dd, yyyy", "AM"/"PM", "h:mm:ss AMPM", "h:mm AMPM", the
// English month and day names and "," as list separator.
QUILL_EXPORT void FillEnglishFormatSettings(TIdFormatSettings& settings);

// One argument of a formatted message: a copy-free view of text, an integer of any width, a
// character or a floating-point value. Built implicitly from the argument types FormatEnglish
// accepts; other types (bool, pointers other than const char*) do not convert. A text argument is
// a view of the caller's string: build the list and format it within one statement, or keep the
// strings alive while the list is in use.
class QUILL_EXPORT TIdFormatArg {
 public:
  enum class TKind : uint8_t { Text, Signed, Unsigned, Char, Float };

  TIdFormatArg(std::string_view text) : kind_(TKind::Text), text_(text) {}
  TIdFormatArg(const std::string& text) : kind_(TKind::Text), text_(text) {}
  TIdFormatArg(const char* text) : kind_(TKind::Text), text_(text != nullptr ? text : "") {}
  TIdFormatArg(char c) : kind_(TKind::Char), unsigned_(static_cast<unsigned char>(c)), size_(1) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  TIdFormatArg(T value) : size_(sizeof(T)) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = TKind::Signed;
      signed_ = value;
    } else {
      kind_ = TKind::Unsigned;
      unsigned_ = value;
    }
  }
  template <class T>
    requires std::is_enum_v<T>
  TIdFormatArg(T value) : TIdFormatArg(static_cast<std::underlying_type_t<T>>(value)) {}
  TIdFormatArg(double value) : kind_(TKind::Float), float_(value) {}
  TIdFormatArg(bool) = delete;
  TIdFormatArg(std::nullptr_t) = delete;

  TKind Kind() const { return kind_; }
  std::string_view Text() const { return text_; }
  int64_t Signed() const { return signed_; }
  uint64_t Unsigned() const { return unsigned_; }
  double Float() const { return float_; }
  // The width in bytes of an integer argument (for the two's complement of %x).
  uint8_t Size() const { return size_; }

 private:
  TKind kind_ = TKind::Text;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  uint8_t size_ = 8;
};

// What FormatEnglishArgs does with arguments that no placeholder consumes.
enum class TIdUnusedFormatArgs : uint8_t { Reject, Ignore };

// printf-style formatting with the English settings, whatever the process locale. `format` is
// the program's own text; arguments are copied in verbatim and never interpreted.
//
// Placeholders: %[flags][width][.precision]type with flags '-' (left-justify), '0' (zero-pad),
// '+' and ' ' (sign of positive numbers), width and precision as decimal numbers or '*' (taken
// from an integer argument), and the types
//   s  text (also a character); precision = maximum number of characters
//   d  signed or unsigned integer (also i); precision = minimum number of digits ("%.4d" of 999
//      is "0999")
//   u  integer, as unsigned (a negative value is shown as its 64-bit two's complement)
//   x  X  integer in lower / upper case hexadecimal (a negative value as its two's complement in
//      the argument's own width); precision = minimum number of digits
//   c  character (also an integer 0..255)
//   f  e  g  floating-point value (also an integer); precision = digits (default 6)
//   %% a literal percent sign.
// Throws EIdException when a placeholder lacks its argument, an argument's type does not fit its
// placeholder, the format has an unknown or incomplete placeholder, or (with Reject) arguments
// are left over: these are programming errors, never hidden.
QUILL_EXPORT std::string FormatEnglishArgs(std::string_view format, std::span<const TIdFormatArg> args,
                                           TIdUnusedFormatArgs unused = TIdUnusedFormatArgs::Reject);

template <class... TArgs>
std::string FormatEnglish(std::string_view format, const TArgs&... args) {
  if constexpr (sizeof...(TArgs) == 0) {
    return FormatEnglishArgs(format, {});
  } else {
    const TIdFormatArg list[] = {TIdFormatArg(args)...};
    return FormatEnglishArgs(format, list);
  }
}

// ---------------------------------------------------------------------------------------------
// Integer conversion

// Blanks and control characters (code 32 and below) removed at both ends.
QUILL_EXPORT std::string Trim(std::string_view text);
QUILL_EXPORT std::string TrimLeft(std::string_view text);
QUILL_EXPORT std::string TrimRight(std::string_view text);

// The text, trimmed, as an integer: an optional sign followed either by decimal digits or by
// hexadecimal digits after "$", "x", "X", "0x" or "0X". A value outside the type's range is not an
// integer. TextToInt throws EConvertError("'<text>' is not a valid integer value"); the Default
// forms return `defaultValue`.
QUILL_EXPORT int32_t TextToInt(std::string_view text);
QUILL_EXPORT int64_t TextToInt64(std::string_view text);
QUILL_EXPORT int32_t TextToIntDefault(std::string_view text, int32_t defaultValue);
QUILL_EXPORT int64_t TextToInt64Default(std::string_view text, int64_t defaultValue);
// Conversion without exceptions: true and `value` set when the text converts.
QUILL_EXPORT bool TryTextToInt(std::string_view text, int32_t& value);
QUILL_EXPORT bool TryTextToInt64(std::string_view text, int64_t& value);

// Decimal text of an integer of any width.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string IntToStr(T value) {
  return std::to_string(value);
}

// Upper-case hexadecimal of the value's bits with at least `digits` digits (zero-padded); a
// negative value is shown as its two's complement in its own width (IntToHex(-1, 1) of an int32_t
// is "FFFFFFFF").
QUILL_EXPORT std::string IntToHexBits(uint64_t bits, int32_t digits);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string IntToHex(T value, int32_t digits) {
  return IntToHexBits(static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value)), digits);
}

// ---------------------------------------------------------------------------------------------
// Text wrappers

QUILL_EXPORT std::string UpperCase(std::string_view text);           // ASCII letters only
QUILL_EXPORT std::string LowerCase(std::string_view text);           // ASCII letters only
QUILL_EXPORT bool SameText(std::string_view a, std::string_view b);  // equal ignoring ASCII case
// 1-based position of the last character of `text` that is one of `delimiters`; 0 when none.
QUILL_EXPORT int32_t LastDelimiter(std::string_view delimiters, std::string_view text);
// `text` with its first occurrence of `pattern` (case-sensitive) replaced; unchanged when the
// pattern does not occur or is empty.
QUILL_EXPORT std::string ReplaceOnce(std::string_view text, std::string_view pattern,
                                     std::string_view replacement);
// Whether a byte leads a multi-byte character in the system's code page: never, the 8-bit text of
// this system is single-byte or UTF-8.
QUILL_EXPORT bool IsLeadByte(char c);

// ---------------------------------------------------------------------------------------------
// Files

// Whether a regular file (or a link to one) exists at `fileName`; false for directories.
QUILL_EXPORT bool FileExists(const std::string& fileName);
// The path with a '/' at its end (added only when missing; "" stays "").
QUILL_EXPORT std::string IncludeTrailingPathDelimiter(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Dates and times (TDateTime: days since 1899-12-30, fraction = time of day; years 1..9999)

inline constexpr int32_t kMSecsPerDay = 86400000;

// Throw EConvertError for a value outside the calendar (month 13, day 31 of April, hour 24 ...).
QUILL_EXPORT TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
QUILL_EXPORT TDateTime EncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond);
QUILL_EXPORT bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& value);
QUILL_EXPORT bool TryEncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond,
                                TDateTime& value);
// A date (EncodeDate) and a time of day (EncodeTime) as one value. Before day 0 the time is
// subtracted, since there the fraction's magnitude is the time of day.
QUILL_EXPORT TDateTime ComposeDateTime(TDateTime date, TDateTime time);
// Split a date-time; the time is rounded to the nearest millisecond. Values before 1899-12-30
// keep the time of day in the fraction's magnitude (-1.25 is 1899-12-29 06:00).
QUILL_EXPORT void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day);
QUILL_EXPORT void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& minute, uint16_t& second,
                             uint16_t& millisecond);
// 1 = Sunday ... 7 = Saturday.
QUILL_EXPORT int32_t DayOfWeek(TDateTime value);
QUILL_EXPORT bool IsLeapYear(uint16_t year);
// The current local date-time and the current UTC date-time, to the millisecond.
QUILL_EXPORT TDateTime Now();
QUILL_EXPORT TDateTime NowUTC();

// Formats a date-time by pattern with the English settings. Specifiers (letters in either case):
//   yy yyyy   year (2 or 4 digits)       m mm mmm mmmm   month (number, "Nov", "November")
//   d dd      day                        ddd dddd        day name ("Sun", "Sunday")
//   h hh      hour (12-hour with am/pm)   n nn            minute; m and mm right after an
//   s ss      second                     z zzz           hour are minutes too
//   am/pm a/p ampm   half-day marker (and a 12-hour clock); ampm uses "AM"/"PM"
//   /  the date separator ("/")          :  the time separator (":")
//   "..." '...'  literal text            any other character is copied.
QUILL_EXPORT std::string FormatDateTime(std::string_view pattern, TDateTime value);

// `DateTime` (already in GMT) as an RFC 1123 date: "Sun, 06 Nov 1994 08:49:37 GMT". Names and
// separators are fixed, never taken from a locale; the year always has four digits.
QUILL_EXPORT std::string HttpDateText(TDateTime dateTime);

// The local time's current offset from UTC as a fraction of a day, positive east of Greenwich
// (local = UTC + offset), to the minute, from the system's time-zone data (TZ, /etc/localtime).
// Throws EIdFailedToRetreiveTimeZoneInfo when the system cannot tell.
QUILL_EXPORT TDateTime UtcOffset();

// ---------------------------------------------------------------------------------------------
// Streams

// Reads up to `count` bytes (a negative count: the rest of the stream) into bytes[offset...],
// growing `bytes` to offset + count when it is shorter (existing bytes stay); returns the number
// read. A count of 0 returns 0 and leaves `bytes` alone. The stream must be set and the offset
// not negative (EAssertionFailed otherwise); stream errors pass through.
QUILL_EXPORT int64_t ReadStreamBytes(TStream* stream, TBytes& bytes, int64_t count = -1, int32_t offset = 0);
QUILL_EXPORT int64_t ReadStreamBytes(TStream& stream, TBytes& bytes, int64_t count = -1, int32_t offset = 0);

// Writes ByteCountFrom(bytes, count, index) bytes starting at bytes[index], when that is above 0;
// nothing for an empty array. The stream must be set (EAssertionFailed otherwise).
QUILL_EXPORT void WriteStreamBytes(TStream* stream, const TBytes& bytes, int32_t count = -1,
                                   int32_t index = 0);
QUILL_EXPORT void WriteStreamBytes(TStream& stream, const TBytes& bytes, int32_t count = -1,
                                   int32_t index = 0);

// A file opened read-only while others may read it but not write it (a shared lock: a writer that
// holds the exclusive lock makes the open fail at once). Open failures throw as TFileStream does.
class QUILL_EXPORT TReadFileExclusiveStream : public TFileStream {
 public:
  explicit TReadFileExclusiveStream(const std::string& fileName);
};

// ---------------------------------------------------------------------------------------------
// Locks

// A re-entrant mutex: the thread that holds it may enter again and must leave as often. Meets
// the standard Lockable requirements, so std::lock_guard and std::unique_lock work with it too.
class QUILL_EXPORT TIdCriticalSection {
 public:
  TIdCriticalSection() = default;
  TIdCriticalSection(const TIdCriticalSection&) = delete;
  TIdCriticalSection& operator=(const TIdCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  void Acquire() { mutex_.lock(); }
  void Release() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a critical section for its scope.
class QUILL_EXPORT TIdCriticalSectionGuard {
 public:
  explicit TIdCriticalSectionGuard(TIdCriticalSection& section) : section_(section) {
    section_.Enter();
  }
  ~TIdCriticalSectionGuard() { section_.Leave(); }
  TIdCriticalSectionGuard(const TIdCriticalSectionGuard&) = delete;
  TIdCriticalSectionGuard& operator=(const TIdCriticalSectionGuard&) = delete;

 private:
  TIdCriticalSection& section_;
};

}  // namespace quill
