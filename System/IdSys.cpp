/*
 * Formats text from percent patterns and typed arguments, parses integers, converts day-count
 * date-times to and from calendar fields, and copies bytes between streams and buffers.
 * FormatEnglishArgs parses each conversion into a TSpec and passes it with its argument to a
 * formatter, which finishes in Pad or PadNumber. Decoding and date formatting both start at
 * SplitDateTime, whose TDateParts AppendDateTime turns into text, in part through the same
 * formatter. The Try functions report bad input by returning false, while their plain counterparts
 * throw EConvertError. The one object shared between calls is the constant settings table inside
 * FormatDateTime.
 */
#include "System/IdSys.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "System/IdException.h"
#include "System/IdRuntime.h"

namespace quill {

namespace {

constexpr const char* kUnit = "IdSys";

// ---------------------------------------------------------------------------------------------
// Formatting

[[noreturn]] void FormatError(std::string_view format) {
  // The message quotes the whole pattern, not the argument. Since this does not return, callers
  // may leave a local unset on the branch that ends here.
  throw EIdException("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

// One parsed conversion. Some flags cancel others: left beats zero, plus beats space, and for
// integers an explicit precision switches zero off.
struct TSpec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  int64_t width = 0;
  int64_t precision = -1;  // -1: none given
};

// Width and precision are the program's own; anything this large is a mistake, not a layout.
constexpr int64_t kMaxFieldWidth = 1 << 20;

// Width is a minimum counted in bytes: a body that already fills the field is appended whole,
// never cut.
void Pad(std::string& out, std::string_view body, const TSpec& conversion) {
  const auto len = static_cast<int64_t>(body.size());
  if (conversion.width <= len) {
    out += body;
  } else if (conversion.left) {
    out += body;
    out.append(static_cast<size_t>(conversion.width - len), ' ');
  } else {
    out.append(static_cast<size_t>(conversion.width - len), ' ');
    out += body;
  }
}

// A number's sign (or nothing) and its digits, padded to the field: zeros go between the sign and
// the digits.
void PadNumber(std::string& out, std::string_view sign, std::string digits, const TSpec& conversion,
               bool zeroAllowed) {
  const auto len = static_cast<int64_t>(sign.size() + digits.size());
  // Zeros are added to the digits before the sign is joined on, so -42 in width 6 becomes
  // "-00042". The text then fills the field and Pad adds nothing. With left set, Pad supplies
  // trailing blanks instead.
  if (conversion.zero && zeroAllowed && !conversion.left && conversion.width > len) {
    digits.insert(0, static_cast<size_t>(conversion.width - len), '0');
  }
  Pad(out, std::string(sign) + digits, conversion);
}

// Callers pass base 10 or 16. A 64-bit value has at most 20 decimal digits, so 32 bytes are
// enough; a smaller base would need a larger buffer.
std::string UnsignedDigits(uint64_t value, int base, bool upper) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  std::string digits(buffer, end);
  if (upper) {
    for (char& c : digits) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return digits;
}

// Fetches the argument behind a '*' and moves next past it, so the value to print is the argument
// after it. A signed count comes back as it is, negatives included, because the caller gives those
// a meaning.
int64_t TakeCount(std::string_view format, std::span<const TIdFormatArg> args, size_t& next) {
  if (next >= args.size()) FormatError(format);
  const TIdFormatArg& arg = args[next++];
  if (arg.Kind() == TIdFormatArg::TKind::Signed) return arg.Signed();
  // The limit is tested before the cast, so a huge unsigned count cannot turn into a negative one.
  if (arg.Kind() == TIdFormatArg::TKind::Unsigned &&
      arg.Unsigned() <= static_cast<uint64_t>(kMaxFieldWidth)) {
    return static_cast<int64_t>(arg.Unsigned());
  }
  FormatError(format);
}

void FormatInteger(std::string& out, std::string_view format, const TIdFormatArg& arg, char type,
                   const TSpec& conversion) {
  using K = TIdFormatArg::TKind;
  if (arg.Kind() != K::Signed && arg.Kind() != K::Unsigned) FormatError(format);
  bool negative = false;
  uint64_t magnitude = 0;
  if (type == 'd' || type == 'i') {
    if (arg.Kind() == K::Signed && arg.Signed() < 0) {
      negative = true;
      // Subtracting in unsigned arithmetic also works for the lowest 64-bit value, whose
      // magnitude, 2^63, has no signed counterpart.
      magnitude = 0 - static_cast<uint64_t>(arg.Signed());
    } else {
      magnitude = arg.Kind() == K::Signed ? static_cast<uint64_t>(arg.Signed()) : arg.Unsigned();
    }
  } else if (arg.Kind() == K::Unsigned) {
    magnitude = arg.Unsigned();
  } else if (type == 'u') {
    magnitude = static_cast<uint64_t>(arg.Signed());
  } else {
    // Hexadecimal shows the bits in the argument's own width.
    magnitude = static_cast<uint64_t>(arg.Signed());
    // A 4-byte -1 is widened to sixteen F digits and masked back to FFFFFFFF. Eight-byte arguments
    // skip this step, as shifting a 64-bit value by 64 is undefined.
    if (arg.Size() < 8) magnitude &= (uint64_t{1} << (arg.Size() * 8)) - 1;
  }
  const bool hex = type == 'x' || type == 'X';
  std::string digits = UnsignedDigits(magnitude, hex ? 16 : 10, type == 'X');
  // For integers precision is a minimum digit count: 7 with "%.4d" gives "0007". It never shortens
  // a number, and zero with precision 0 still prints "0".
  if (conversion.precision >= 0 && static_cast<int64_t>(digits.size()) < conversion.precision) {
    digits.insert(0, static_cast<size_t>(conversion.precision - static_cast<int64_t>(digits.size())),
                  '0');
  }
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (!hex && type != 'u' && conversion.plus) {
    sign = "+";
  } else if (!hex && type != 'u' && conversion.space) {
    sign = " ";
  }
  // The prefix travels as the sign, so zero padding lands behind it: 255 with "%#06x" gives
  // "0x00ff". Zero gets no prefix.
  if (hex && conversion.alternate && magnitude != 0) sign = type == 'X' ? "0X" : "0x";
  // As in printf, a given precision disables the zero flag, and the rest of the field is filled
  // with blanks.
  PadNumber(out, sign, std::move(digits), conversion, conversion.precision < 0);
}

void FormatFloat(std::string& out, std::string_view format, const TIdFormatArg& arg, char type,
                 const TSpec& conversion) {
  using K = TIdFormatArg::TKind;
  // Integer arguments are accepted too and converted to double; text and character arguments are
  // refused.
  double value;
  if (arg.Kind() == K::Float) {
    value = arg.Float();
  } else if (arg.Kind() == K::Signed) {
    value = static_cast<double>(arg.Signed());
  } else if (arg.Kind() == K::Unsigned) {
    value = static_cast<double>(arg.Unsigned());
  } else {
    FormatError(format);
  }
  // The sign is taken from the sign bit rather than by comparing with zero, so negative zero keeps
  // its minus. The digits are made from the magnitude so that PadNumber can put zeros between the
  // two.
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  const int precision = static_cast<int>(conversion.precision < 0 ? 6 : conversion.precision);
  const std::chars_format style = type == 'f'   ? std::chars_format::fixed
                                  : type == 'e' ? std::chars_format::scientific
                                                : std::chars_format::general;
  // to_chars is locale-independent: the decimal separator is always '.'.
  std::string digits(static_cast<size_t>(precision) + 400, '\0');
  // In fixed style the largest double has 309 digits before the point, so the 400 characters
  // beyond the precision leave room for them and the point.
  auto [end, ec] =
      std::to_chars(digits.data(), digits.data() + digits.size(), magnitude, style, precision);
  if (ec != std::errc()) FormatError(format);
  digits.resize(static_cast<size_t>(end - digits.data()));
  const std::string sign = negative ? "-" : conversion.plus ? "+" : conversion.space ? " " : "";
  // Infinity and NaN are padded with blanks even under the zero flag: infinity with "%08f" gives
  // five blanks and "inf".
  PadNumber(out, sign, std::move(digits), conversion, std::isfinite(value));
}

void FormatText(std::string& out, std::string_view format, const TIdFormatArg& arg,
                const TSpec& conversion) {
  using K = TIdFormatArg::TKind;
  std::string_view text;
  // Declared outside the branch because text may point at it until Pad has copied the byte.
  char c;
  if (arg.Kind() == K::Text) {
    text = arg.Text();
  } else if (arg.Kind() == K::Char) {
    c = static_cast<char>(arg.Unsigned());
    text = std::string_view(&c, 1);
  } else {
    FormatError(format);
  }
  // For text, precision is a maximum in bytes: "January" with "%.3s" gives "Jan". The cut comes
  // before padding, so width applies to the shortened text.
  if (conversion.precision >= 0 && static_cast<int64_t>(text.size()) > conversion.precision) {
    text = text.substr(0, static_cast<size_t>(conversion.precision));
  }
  Pad(out, text, conversion);
}

void FormatChar(std::string& out, std::string_view format, const TIdFormatArg& arg,
                const TSpec& conversion) {
  using K = TIdFormatArg::TKind;
  uint64_t code;
  // Takes a character or a non-negative integer up to 255 and writes it as a single byte. Width
  // applies here, precision does not.
  if (arg.Kind() == K::Char || arg.Kind() == K::Unsigned) {
    code = arg.Unsigned();
  } else if (arg.Kind() == K::Signed && arg.Signed() >= 0) {
    code = static_cast<uint64_t>(arg.Signed());
  } else {
    FormatError(format);
  }
  if (code > 255) FormatError(format);
  const char c = static_cast<char>(code);
  Pad(out, std::string_view(&c, 1), conversion);
}

// ---------------------------------------------------------------------------------------------
// Integer conversion

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Blank means any byte up to and including the space, so tabs, line ends and NUL go as well, while
// bytes from 128 up stay. The result is a view into the caller's text, and is empty if everything
// was blank.
std::string_view TrimView(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Parses a trimmed text as a signed integer within [-negativeLimit, positiveLimit].
bool ParseInteger(std::string_view text, uint64_t positiveLimit, uint64_t negativeLimit,
                  int64_t& value) {
  // Reads an optional sign, then an optional hexadecimal prefix, then digits to the very end:
  // "$FF", "xFF" and "0xFF" all give 255, and "-$10" gives -16. On failure value is left as it
  // was.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Rejects empty text and a sign or prefix with no digits after it.
  if (i >= text.size()) return false;
  // The limits differ because the negative range reaches one further than the positive.
  // Hexadecimal gets no exception: "$FFFFFFFF" does not fit a 32-bit result.
  const uint64_t limit = negative ? negativeLimit : positiveLimit;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    // Tests before multiplying, so magnitude cannot overflow. With limit 2147483647 and 214748364
    // read so far, a 7 passes since (limit - 7) / 10 is 214748364, but an 8 lowers the quotient to
    // 214748363 and fails.
    if (magnitude > (limit - digit) / static_cast<uint64_t>(base)) return false;
    magnitude = magnitude * static_cast<uint64_t>(base) + digit;
  }
  // The negation is done unsigned, so a magnitude of 2^63 becomes the lowest 64-bit value without
  // signed overflow.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

[[noreturn]] void NotAnInteger(std::string_view text) {
  throw EConvertError(FormatEnglish("'%s' is not a valid integer value", text));
}

// ---------------------------------------------------------------------------------------------
// Dates

// Days from 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, with January and February belonging to the year before. The leap
  // day is then the last day of the year and does not shift any month.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are lowered first to get a floor: year -1
  // belongs to era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Numbers months from March = 0; the -3 relies on unsigned wraparound. (153 * n + 2) / 5 gives
  // the days before month n: 0, 31, 61 and so on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves the origin from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 itself, era 4 gives 584388 and doe is 135080, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, using the same eras and March-based years; a change to one must be
// matched in the other.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing by 365. Day 135080 of an era becomes
  // 134991, which gives year 369 of that era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2 ? 1 : 0;
}

// 1899-12-30, day 0 of TDateTime, counted from 1970-01-01.
constexpr int64_t kDateDelta = DaysFromCivil(1899, 12, 30);
// Equal to -kDateDelta; the two must agree, or clock readings and encoded dates would drift apart.
constexpr double kUnixDateDelta = 25569.0;  // 1970-01-01 as a TDateTime
constexpr double kMinDateTime = -693593.0;  // 0001-01-01
constexpr double kMaxDateTime = 2958466.0;  // 10000-01-01, exclusive

// The day serial is kept beside the calendar fields because the weekday is worked out from it.
struct TDateParts {
  int64_t daySerial = 0;  // days since 1899-12-30
  uint16_t year = 0, month = 0, day = 0;
  uint16_t hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Splits a date-time, the time rounded to the millisecond. For values before day 0 the date is
// the truncated value and the time the fraction's magnitude.
TDateParts SplitDateTime(TDateTime value) {
  // The lower bound lies a whole day below the minimum because fractions of negative values run
  // downwards: -693593.75 is still 0001-01-01, at 18:00. The finite test comes first since NaN
  // would pass both comparisons.
  if (!std::isfinite(value) || value <= kMinDateTime - 1 || value >= kMaxDateTime) {
    throw EConvertError(FormatEnglish("Invalid date-time value %s", std::to_string(value)));
  }
  TDateParts parts;
  // Rounds the whole value to milliseconds before splitting it, so a time just short of midnight
  // carries into the date: 0.999999999999 becomes day 1 at 00:00, not hour 24 of day 0.
  const auto total = static_cast<int64_t>(std::llround(std::fabs(value) * kMSecsPerDay));
  const int64_t days = total / kMSecsPerDay;
  int64_t ms = total % kMSecsPerDay;
  // The sign goes back on the days alone. -1.25 is 108000000 ms, which splits into day -1
  // (1899-12-29) and 06:00.
  parts.daySerial = value < 0 ? -days : days;
  int64_t y;
  unsigned m;
  unsigned d;
  CivilFromDays(parts.daySerial + kDateDelta, y, m, d);
  parts.year = static_cast<uint16_t>(y);
  parts.month = static_cast<uint16_t>(m);
  parts.day = static_cast<uint16_t>(d);
  parts.hour = static_cast<uint16_t>(ms / 3600000);
  ms %= 3600000;
  parts.minute = static_cast<uint16_t>(ms / 60000);
  ms %= 60000;
  parts.second = static_cast<uint16_t>(ms / 1000);
  parts.millisecond = static_cast<uint16_t>(ms % 1000);
  return parts;
}

// Month must be 1 to 12, as it indexes the table; TryEncodeDate checks that before it calls this.
uint16_t DaysInMonth(uint16_t year, uint16_t month) {
  static constexpr uint16_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

struct TClock {
  int64_t seconds = 0;  // since 1970-01-01 UTC
  int64_t milliseconds = 0;
};

// Seconds and milliseconds come from one clock reading, so they belong together. The nanoseconds
// are truncated, not rounded.
TClock ReadClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TClock{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000000)};
}

// Adds everything up in milliseconds and divides once: 43200 seconds give 25569.5, noon on
// 1970-01-01.
TDateTime UnixToDateTime(int64_t seconds, int64_t milliseconds) {
  return kUnixDateDelta + (static_cast<double>(seconds) * 1000.0 +
                           static_cast<double>(milliseconds)) /
                              kMSecsPerDay;
}

std::string TwoDigits(int value) { return FormatEnglish("%.2d", value); }

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return TextStartsWith(text, prefix);
}

// Changes ASCII letters regardless of locale, leaving bytes of multi-byte characters untouched.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the pattern (outside its quoted literals) names a half-day marker, which makes every
// hour of it a 12-hour clock hour.
bool HasHalfDayMarker(std::string_view pattern) {
  // The whole pattern is searched up front because the marker usually follows the hour it affects,
  // as in "h:mm AMPM".
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '"' || c == '\'') {
      const size_t close = pattern.find(c, i + 1);
      // An unclosed quote makes the rest of the pattern literal, so no marker can follow.
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == 'a' || c == 'A') {
      const std::string_view rest = pattern.substr(i);
      if (StartsWithIgnoreCase(rest, "am/pm") || StartsWithIgnoreCase(rest, "a/p") ||
          StartsWithIgnoreCase(rest, "ampm")) {
        return true;
      }
    }
  }
  return false;
}

void AppendDateTime(std::string& out, std::string_view pattern, const TDateParts& parts,
                    const TIdFormatSettings& settings, int depth) {
  // Decided for each pattern separately: in "hh t" the hh stays on the 24-hour clock, while the
  // nested short time format, which has a marker, uses 12 hours.
  const bool twelveHour = HasHalfDayMarker(pattern);
  // Lets an M run tell minutes from months by the field before it. Separators, literals and
  // half-day markers leave it alone, so the mm in "h:mm" still sees the H.
  char lastSpecifier = '\0';
  size_t i = 0;
  // Length of the run of one letter, in either case, starting at the current i. Each caller must
  // then advance i by that length.
  const auto runOf = [&pattern, &i](char upper) {
    size_t n = 0;
    while (i + n < pattern.size() && UpperAscii(pattern[i + n]) == upper) ++n;
    return n;
  };
  while (i < pattern.size()) {
    const char c = pattern[i];
    const char u = UpperAscii(c);
    if (c == '"' || c == '\'') {
      // Quoted text is copied without its quotes and ends at the same kind of quote that opened
      // it. If none follows, everything up to the end of the pattern is literal.
      const size_t close = pattern.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? pattern.size() : close;
      out.append(pattern.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? pattern.size() : close + 1;
      continue;
    }
    switch (u) {
      case 'Y': {
        const size_t n = runOf('Y');
        i += n;
        // One or two letters give two digits, three or more give four: 2024 prints as "24" or
        // "2024".
        out += n <= 2 ? TwoDigits(parts.year % 100) : FormatEnglish("%.4d", parts.year);
        lastSpecifier = 'Y';
        break;
      }
      case 'M': {
        const size_t n = runOf('M');
        i += n;
        // Right after an hour, one or two letters mean minutes; longer runs are month names even
        // there. Recording 'N' makes the next M run a month again.
        if (lastSpecifier == 'H' && n <= 2) {
          out += n == 1 ? IntToStr(parts.minute) : TwoDigits(parts.minute);
          lastSpecifier = 'N';
        } else {
          if (n == 1) {
            out += IntToStr(parts.month);
          } else if (n == 2) {
            out += TwoDigits(parts.month);
          } else if (n == 3) {
            out += settings.ShortMonthNames[parts.month - 1];
          } else {
            out += settings.LongMonthNames[parts.month - 1];
          }
          lastSpecifier = 'M';
        }
        break;
      }
      case 'D': {
        const size_t n = runOf('D');
        i += n;
        // Serial 0 gives 13 % 7 = 6, Saturday. The added 7 keeps dates before day 0 non-negative:
        // serial -1 gives 12 % 7 = 5, Friday.
        const int dow = static_cast<int>(((parts.daySerial % 7) + 7 + 6) % 7);  // 0 = Sunday
        if (n == 1) {
          out += IntToStr(parts.day);
        } else if (n == 2) {
          out += TwoDigits(parts.day);
        } else if (n == 3) {
          out += settings.ShortDayNames[static_cast<size_t>(dow)];
        } else if (n == 4) {
          out += settings.LongDayNames[static_cast<size_t>(dow)];
        } else if (depth == 0) {
          AppendDateTime(out, n == 5 ? settings.ShortDateFormat : settings.LongDateFormat, parts,
                         settings, depth + 1);
        }
        lastSpecifier = 'D';
        break;
      }
      case 'H': {
        const size_t n = runOf('H');
        i += n;
        int hour = parts.hour;
        if (twelveHour) {
          // Maps 0 and 12 to 12, and 13 to 1.
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        out += n == 1 ? IntToStr(hour) : TwoDigits(hour);
        lastSpecifier = 'H';
        break;
      }
      case 'N': {
        const size_t n = runOf('N');
        i += n;
        out += n == 1 ? IntToStr(parts.minute) : TwoDigits(parts.minute);
        lastSpecifier = 'N';
        break;
      }
      case 'S': {
        const size_t n = runOf('S');
        i += n;
        out += n == 1 ? IntToStr(parts.second) : TwoDigits(parts.second);
        lastSpecifier = 'S';
        break;
      }
      case 'Z': {
        const size_t n = runOf('Z');
        i += n;
        // Fewer than three letters print the bare number, so 7 ms is "7"; three or more pad it to
        // "007".
        out += n < 3 ? IntToStr(parts.millisecond) : FormatEnglish("%.3d", parts.millisecond);
        lastSpecifier = 'Z';
        break;
      }
      case 'T': {
        const size_t n = runOf('T');
        i += n;
        if (depth == 0) {
          AppendDateTime(out, n == 1 ? settings.ShortTimeFormat : settings.LongTimeFormat, parts,
                         settings, depth + 1);
        }
        lastSpecifier = 'T';
        break;
      }
      case 'C': {
        // Consumes a single letter, not a run. The time is added just when it is not exactly
        // midnight, so a pure date prints without one.
        ++i;
        if (depth == 0) {
          AppendDateTime(out, settings.ShortDateFormat, parts, settings, depth + 1);
          if (parts.hour != 0 || parts.minute != 0 || parts.second != 0 ||
              parts.millisecond != 0) {
            out += ' ';
            AppendDateTime(out, settings.LongTimeFormat, parts, settings, depth + 1);
          }
        }
        lastSpecifier = 'C';
        break;
      }
      case 'A': {
        const std::string_view rest = pattern.substr(i);
        const bool pm = parts.hour >= 12;
        if (StartsWithIgnoreCase(rest, "am/pm")) {
          // The letters keep the case the pattern writes them in.
          const std::string_view word = pm ? rest.substr(3, 2) : rest.substr(0, 2);
          out += word;
          i += 5;
        } else if (StartsWithIgnoreCase(rest, "a/p")) {
          out += pm ? rest[2] : rest[0];
          i += 3;
        } else if (StartsWithIgnoreCase(rest, "ampm")) {
          // This form takes its words from the settings, whatever case the pattern uses.
          out += pm ? settings.TimePMString : settings.TimeAMString;
          i += 4;
        } else {
          // An A that starts no marker is ordinary text.
          out += c;
          ++i;
        }
        break;
      }
      // Slash and colon stand for the configured separators. A pattern that needs the literal
      // character must quote it, as HttpDateText does with its colons.
      case '/':
        out += settings.DateSeparator;
        ++i;
        break;
      case ':':
        out += settings.TimeSeparator;
        ++i;
        break;
      default:
        out += c;
        ++i;
        break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Formatting

void FillEnglishFormatSettings(TIdFormatSettings& settings) {
  settings.CurrencyFormat = 0;
  settings.NegCurrFormat = 0;
  settings.CurrencyString = "$";
  settings.CurrencyDecimals = 2;
  settings.ThousandSeparator = ',';
  settings.DecimalSeparator = '.';
  settings.DateSeparator = '/';
  settings.ShortDateFormat = "M/d/yyyy";
  settings.LongDateFormat = "dddd, MMMM dd, yyyy";
  settings.TimeSeparator = ':';
  settings.TimeAMString = "AM";
  settings.TimePMString = "PM";
  // The mm follows an h, so it prints minutes, and AMPM puts h on the 12-hour clock: 15:04:05
  // gives "3:04:05 PM".
  settings.LongTimeFormat = "h:mm:ss AMPM";
  settings.ShortTimeFormat = "h:mm AMPM";
  settings.ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  settings.LongMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                             "July",    "August",   "September", "October", "November", "December"};
  // Both day lists must start with Sunday, since AppendDateTime indexes them with 0 for Sunday.
  settings.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  settings.LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                           "Thursday", "Friday", "Saturday"};
  settings.ListSeparator = ',';
}

std::string FormatEnglishArgs(std::string_view format, std::span<const TIdFormatArg> args,
                              TIdUnusedFormatArgs unused) {
  // Arguments are used strictly from left to right: a '*' width first, then a '*' precision, then
  // the value. An error throws, so no partial text is returned.
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    if (i >= format.size()) FormatError(format);
    // "%%" takes no argument, and the signs must be adjacent: with anything between them the
    // second is read as an unknown type and rejected.
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    TSpec conversion;
    // Flags may come in any order and repeat. A zero here is a flag, so "%08d" means zero fill in
    // width 8, whereas the zero in "%10d" belongs to the width.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        conversion.left = true;
      } else if (f == '0') {
        conversion.zero = true;
      } else if (f == '+') {
        conversion.plus = true;
      } else if (f == ' ') {
        conversion.space = true;
      } else if (f == '#') {
        conversion.alternate = true;
      } else {
        break;
      }
    }
    if (i < format.size() && format[i] == '*') {
      conversion.width = TakeCount(format, args, next);
      // A negative '*' width asks for left alignment: -6 means width 6, filled on the right.
      if (conversion.width < 0) {
        conversion.left = true;
        conversion.width = -conversion.width;
      }
      ++i;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        conversion.width = conversion.width * 10 + (format[i] - '0');
        // Tested after each digit, so a long run of digits is refused well before the sum could
        // overflow.
        if (conversion.width > kMaxFieldWidth) FormatError(format);
        ++i;
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, not the default.
      conversion.precision = 0;
      if (i < format.size() && format[i] == '*') {
        conversion.precision = TakeCount(format, args, next);
        // A negative '*' precision counts as none given.
        if (conversion.precision < 0) conversion.precision = -1;
        ++i;
      } else {
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          conversion.precision = conversion.precision * 10 + (format[i] - '0');
          if (conversion.precision > kMaxFieldWidth) FormatError(format);
          ++i;
        }
      }
    }
    // Widths and precisions written as digits were checked while being read; this catches signed
    // values that came through '*'.
    if (conversion.width > kMaxFieldWidth || conversion.precision > kMaxFieldWidth) FormatError(format);
    if (i >= format.size()) FormatError(format);
    // There are no length modifiers, because the argument carries its own kind and size; "%ld"
    // fails on the 'l'.
    const char type = format[i++];
    if (next >= args.size()) FormatError(format);
    const TIdFormatArg& arg = args[next++];
    switch (type) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        FormatInteger(out, format, arg, type, conversion);
        break;
      case 'f':
      case 'e':
      case 'g':
        FormatFloat(out, format, arg, type, conversion);
        break;
      case 's':
        FormatText(out, format, arg, conversion);
        break;
      case 'c':
        FormatChar(out, format, arg, conversion);
        break;
      default:
        FormatError(format);
    }
  }
  // Too few arguments is an error in either mode, while surplus ones are refused just under
  // Reject.
  if (unused == TIdUnusedFormatArgs::Reject && next < args.size()) FormatError(format);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Integer conversion

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

std::string TrimLeft(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && IsBlank(text[b])) ++b;
  return std::string(text.substr(b));
}

std::string TrimRight(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && IsBlank(text[e - 1])) --e;
  return std::string(text.substr(0, e));
}

// Surrounding blanks are ignored, and value is written on success alone. The limits accept
// -2147483648 to 2147483647.
bool TryTextToInt(std::string_view text, int32_t& value) {
  int64_t v;
  if (!ParseInteger(TrimView(text), 0x7FFFFFFFu, 0x80000000u, v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool TryTextToInt64(std::string_view text, int64_t& value) {
  return ParseInteger(TrimView(text), 0x7FFFFFFFFFFFFFFFu, 0x8000000000000000u, value);
}

int32_t TextToInt(std::string_view text) {
  int32_t value;
  if (!TryTextToInt(text, value)) NotAnInteger(TrimView(text));
  return value;
}

int64_t TextToInt64(std::string_view text) {
  int64_t value;
  if (!TryTextToInt64(text, value)) NotAnInteger(TrimView(text));
  return value;
}

// The default also stands in for numbers out of range, so "99999999999" returns it just as "abc"
// does.
int32_t TextToIntDefault(std::string_view text, int32_t defaultValue) {
  int32_t value;
  return TryTextToInt(text, value) ? value : defaultValue;
}

int64_t TextToInt64Default(std::string_view text, int64_t defaultValue) {
  int64_t value;
  return TryTextToInt64(text, value) ? value : defaultValue;
}

// Digits is a minimum: 255 with 4 gives "00FF", while 0x12345 with 2 stays "12345". Values above
// 64 are cut to 64, and zero or negative ones add nothing.
std::string IntToHexBits(uint64_t bits, int32_t digits) {
  std::string text = UnsignedDigits(bits, 16, true);
  if (digits > 64) digits = 64;
  if (static_cast<int32_t>(text.size()) < digits) {
    text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Text wrappers

std::string UpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpperAscii(c);
  return result;
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool SameText(std::string_view a, std::string_view b) { return TextEquals(a, b); }

// The result is 1-based, with 0 for not found: the last '.' in "a.b.c" is at 4. Each character in
// delimiters counts on its own, not as a sequence.
int32_t LastDelimiter(std::string_view delimiters, std::string_view text) {
  const size_t p = text.find_last_of(delimiters);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
}

std::string ReplaceOnce(std::string_view text, std::string_view pattern,
                        std::string_view replacement) {
  std::string result(text);
  // An empty pattern would match at position 0 and put the replacement in front, so it is turned
  // away here.
  if (pattern.empty()) return result;
  const size_t p = result.find(pattern);
  if (p != std::string::npos) result.replace(p, pattern.size(), replacement);
  return result;
}

// No byte counts as the first half of a two-byte character.
bool IsLeadByte(char) { return false; }

// ---------------------------------------------------------------------------------------------
// Files

bool FileExists(const std::string& fileName) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file counts. Directories, devices and
  // paths that stat cannot reach give false.
  return !fileName.empty() && stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  // An empty path stays empty; adding the delimiter would turn it into the root directory.
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

// ---------------------------------------------------------------------------------------------
// Dates and times

bool IsLeapYear(uint16_t year) {
  // 2000 is a leap year, 1900 is not.
  return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& value) {
  // The month range must be tested before DaysInMonth, which uses the month as an index;
  // evaluation stops at the first failing test.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  value = static_cast<TDateTime>(DaysFromCivil(year, month, day) - kDateDelta);
  return true;
}

bool TryEncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond,
                   TDateTime& value) {
  // Both 24:00 and a leap second of 60 are refused.
  if (hour >= 24 || minute >= 60 || second >= 60 || millisecond >= 1000) return false;
  // The sum stays in int, at most 86399999, and is cast before dividing so that the fraction
  // survives: 06:00 gives 0.25.
  value = static_cast<TDateTime>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) /
          kMSecsPerDay;
  return true;
}

TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day) {
  TDateTime value;
  if (!TryEncodeDate(year, month, day, value)) throw EConvertError("Invalid argument to date encode");
  return value;
}

TDateTime EncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond) {
  TDateTime value;
  if (!TryEncodeTime(hour, minute, second, millisecond, value)) {
    throw EConvertError("Invalid argument to time encode");
  }
  return value;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  // Before day 0 the fraction counts away from zero, so the time is subtracted: day -1 at 06:00 is
  // -1.25, which SplitDateTime reads back the same way.
  return date < 0 ? date - time : date + time;
}

// Splits the full value just as DecodeTime does, so both see the same rounding and agree close to
// midnight.
void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day) {
  const TDateParts parts = SplitDateTime(value);
  year = parts.year;
  month = parts.month;
  day = parts.day;
}

void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& minute, uint16_t& second,
                uint16_t& millisecond) {
  const TDateParts parts = SplitDateTime(value);
  hour = parts.hour;
  minute = parts.minute;
  second = parts.second;
  millisecond = parts.millisecond;
}

int32_t DayOfWeek(TDateTime value) {
  // Day 0 (1899-12-30) was a Saturday.
  const int64_t serial = SplitDateTime(value).daySerial;
  // Returns 1 for Sunday up to 7 for Saturday, one more than the index AppendDateTime uses.
  return static_cast<int32_t>(((serial % 7) + 7 + 6) % 7) + 1;
}

TDateTime NowUTC() {
  const TClock clock = ReadClock();
  return UnixToDateTime(clock.seconds, clock.milliseconds);
}

TDateTime Now() {
  const TClock clock = ReadClock();
  const time_t seconds = static_cast<time_t>(clock.seconds);
  tm local{};
  // tm_gmtoff is in seconds, positive east of UTC. If the local time cannot be determined the
  // result is UTC, whereas UtcOffset treats that as an error.
  const long offset = localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
  return UnixToDateTime(clock.seconds + offset, clock.milliseconds);
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
  // Built once and never changed afterwards, so every thread may read it at once.
  static const TIdFormatSettings settings = [] {
    TIdFormatSettings english;
    FillEnglishFormatSettings(english);
    return english;
  }();
  std::string out;
  // The value is split once, so nested formats print the same fields. Values outside the supported
  // range make SplitDateTime throw.
  AppendDateTime(out, pattern, SplitDateTime(value), settings, 0);
  return out;
}

std::string HttpDateText(TDateTime dateTime) {
  static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  uint16_t year;
  uint16_t month;
  uint16_t day;
  DecodeDate(dateTime, year, month, day);
  const int32_t dayOfWeek = DayOfWeek(dateTime);
  // The date-time is labelled GMT without conversion, so the caller must pass UTC: 25569.5 gives
  // "Thu, 01 Jan 1970 12:00:00 GMT". The quoted colons bypass the configured time separator, and
  // the mm still means minutes because literals do not reset the preceding hour.
  return FormatEnglish("%s, %.2d %s %.4d %s %s", kDays[dayOfWeek - 1], day, kMonths[month - 1],
                       year, FormatDateTime("HH\":\"mm\":\"ss", dateTime), "GMT");
}

TDateTime UtcOffset() {
  const time_t now = time(nullptr);
  tm local{};
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    EIdFailedToRetreiveTimeZoneInfo::RaiseWith(
        std::string(EIdFailedToRetreiveTimeZoneInfo::kDefaultMessage));
  }
  // The bias is whole minutes with UTC = local + bias; zones with a seconds part (historic local
  // mean times) are cut to the minute.
  const long bias = -(local.tm_gmtoff / 60);
  const long magnitude = bias < 0 ? -bias : bias;
  // EncodeTime takes no negative parts, so the magnitude is encoded first and the sign applied
  // afterwards. Five and a half hours east gives bias -330 and a result of about +0.229; west of
  // UTC the result is negative.
  const TDateTime offset = EncodeTime(static_cast<uint16_t>(magnitude / 60),
                                      static_cast<uint16_t>(magnitude % 60), 0, 0);
  return bias > 0 ? -offset : offset;
}

// ---------------------------------------------------------------------------------------------
// Streams

int64_t ReadStreamBytes(TStream* stream, TBytes& bytes, int64_t count, int32_t offset) {
  Assert(stream != nullptr, kUnit);
  Assert(offset >= 0, kUnit);
  // A negative count means the rest of the stream, held at zero if the position is already past
  // the end.
  if (count < 0) count = std::max<int64_t>(stream->Size() - stream->Position(), 0);
  if (count == 0) return 0;
  const auto end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(count);
  // The buffer grows if needed but is never shrunk. This happens before reading, so after a short
  // read it keeps the full length and the return value tells how much of it was filled.
  if (bytes.size() < end) bytes.resize(end);
  int64_t done = 0;
  // Read may deliver less than asked for, so it is repeated until the count is met or nothing more
  // comes. Running out early is not an error here.
  while (done < count) {
    const int64_t n = stream->Read(bytes.data() + offset + done, count - done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t ReadStreamBytes(TStream& stream, TBytes& bytes, int64_t count, int32_t offset) {
  return ReadStreamBytes(&stream, bytes, count, offset);
}

void WriteStreamBytes(TStream* stream, const TBytes& bytes, int32_t count, int32_t index) {
  Assert(stream != nullptr, kUnit);
  // An empty buffer writes nothing, whatever count and index hold, because it returns before they
  // are evaluated.
  if (bytes.empty()) return;
  const int32_t n = ByteCountFrom(bytes, count, index);
  if (n > 0) stream->WriteBuffer(bytes.data() + index, n);
}

void WriteStreamBytes(TStream& stream, const TBytes& bytes, int32_t count, int32_t index) {
  WriteStreamBytes(&stream, bytes, count, index);
}

// The mode asks for read access with writers shut out; it does not ask to exclude other readers.
TReadFileExclusiveStream::TReadFileExclusiveStream(const std::string& fileName)
    : TFileStream(fileName, fmOpenRead | fmShareDenyWrite) {}

}  // namespace quill
