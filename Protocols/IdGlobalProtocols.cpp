/*
 * Turns the date texts of HTTP servers into local time and supplies the small host, number,
 * header-list, folding and path routines used beside it. GmtTextToLocalTime first tries
 * TryFixedDate, which reads one exact layout by character position; other texts go to
 * ParseDateText, which eats the date and time from the front of a copy and leaves the rest for
 * ParseZoneOffset. The zone is then subtracted and the local offset added. The remaining routines
 * work on their arguments alone, and the only data shared between calls is the two constant name
 * tables. Bad input is reported through the return value: 0, false or the unchanged text.
 */
#include "Protocols/IdGlobalProtocols.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "System/IdSys.h"

namespace quill {

namespace {

// The order is part of the result: IndexOfName returns the place in the table plus one, so "SUN"
// gives 1 and "SAT" gives 7.
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED",
                                                       "THU", "FRI", "SAT"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Control characters count as blanks too. The cast matters where char is signed: bytes from 0x80
// up would otherwise be negative and pass as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

void TrimLeftInPlace(std::string& text) {
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  text.erase(0, first);
}

// 1-based position of `what` in `text`, 0 when absent (case-sensitive).
size_t PosOf(std::string_view what, std::string_view text) {
  size_t at = text.find(what);
  return at == std::string_view::npos ? 0 : at + 1;
}

// One-based, so that 0 is free to mean "no such name" and callers can test the result directly.
int32_t IndexOfName(std::string_view text, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (TextEquals(text, names[i])) return static_cast<int32_t>(i) + 1;
  }
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int32_t DayNameIndex(std::string_view text) { return IndexOfName(text, kDayNames); }

int32_t MonthNameIndex(std::string_view text) { return IndexOfName(text, kMonthNames); }

TDateTime ParseDateText(std::string& text) {
  text = Trim(text);
  if (text.empty()) return 0;

  // Every calendar check below goes through TryEncode...: a date or time that is not on the
  // calendar discards the whole value, and `text` keeps the state reached so far.
  if (text.size() >= 3 && DayNameIndex(std::string_view(text).substr(0, 3)) != 0) {
    // "Sun,06 Nov 1994" has no blank to split at after the day name. Inserting one gives "Sun, 06
    // Nov 1994", and the split below then removes just "Sun,".
    if (text.size() >= 5 && text[3] == ',' && text[4] != ' ') text.insert(4, " ");
    SplitHead(text, " ");
    TrimLeftInPlace(text);
  }

  std::string_view delimiter = " ";
  const size_t dash = PosOf("-", text);
  // A dash separates the date parts only when it comes before the first blank, as in "06-Nov-94
  // 08:49:37". The dash of a trailing "-0500" comes later and leaves the blank as delimiter.
  // Position 1 is excluded, so a leading dash is not taken for a separator.
  if (dash > 1) {
    const size_t space = PosOf(" ", text);
    if (space != 0 && dash < space) delimiter = "-";
  }

  int32_t day = 1;
  int32_t month = 0;
  auto readDay = [&] {
    day = TextToIntDefault(SplitHead(text, delimiter), 1);
    TrimLeftInPlace(text);
  };
  // An unknown name gives month 0, which the range check further down turns into a refusal of the
  // whole value.
  auto readMonth = [&] {
    month = MonthNameIndex(SplitHead(text, delimiter));
    TrimLeftInPlace(text);
  };
  // The false argument only peeks: the token stays in the text, because readMonth or readDay has
  // to split it off again. "Nov 6" takes the first branch, "06 Nov" the second.
  if (MonthNameIndex(SplitHead(text, delimiter, false)) != 0) {
    readMonth();
    readDay();
  } else {
    readDay();
    readMonth();
  }

  // For "1994 08:49:37 GMT" the token is the year and the time stays in the text. For the asctime
  // rest "08:49:37 1994" the token is the time, which is no number and so yields the 1900 that
  // triggers the swap below.
  std::string yearToken = SplitHead(text, " ");
  int32_t year = TextToIntDefault(yearToken, 1900);
  if (year == 1900) {
    // The asctime form has the year after the time: take the year from what remains and give
    // the time back to the text.
    year = TextToIntDefault(text, 1900);
    text = std::move(yearToken);
  }
  // Two-digit years; the comparisons look at the year as an unsigned 16-bit number.
  const auto year16 = static_cast<uint16_t>(year);
  // 94 becomes 1994 and 7 becomes 2007. A negative year wraps to a large unsigned value, is left
  // as it is here, and fails the range check that follows.
  if (year16 < 80) {
    year += 2000;
  } else if (year16 <= 99) {
    year += 1900;
  }

  TDateTime result = 0;
  // The ranges are tested on the 32-bit values first, since the casts to 16 bits would wrap: a
  // year of 65537 would otherwise arrive as 1.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 ||
      !TryEncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month),
                     static_cast<uint16_t>(day), result)) {
    return 0;
  }

  bool morning = false;
  bool afternoon = false;
  if (size_t am = PosOf("AM", text); am != 0) {
    text.resize(am - 1);
    morning = true;
  }
  if (size_t pm = PosOf("PM", text); pm != 0) {
    afternoon = true;
    text.resize(pm - 1);
  }

  // Without a colon there is no time of day: the value is midnight of the date, and the text is
  // left for the caller to read as a zone.
  if (PosOf(":", text) != 0) {
    std::string timeToken = SplitHead(text, " ");
    int32_t hours = TextToIntDefault(SplitHead(timeToken, ":"), 0);
    int32_t minutes = TextToIntDefault(SplitHead(timeToken, ":"), 0);
    int32_t seconds = TextToIntDefault(SplitHead(timeToken, " "), 0);
    TrimLeftInPlace(text);
    // On a twelve-hour clock 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13. Hours
    // already above 12 are not shifted again.
    if (morning) {
      if (hours == 12) hours = 0;
    } else if (afternoon && hours < 12) {
      hours += 12;
    }
    TDateTime timeOfDay = 0;
    // Checked before the narrowing casts, as for the date. A seconds value of 60 is refused too,
    // and the date read so far is dropped with it.
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59 ||
        !TryEncodeTime(static_cast<uint16_t>(hours), static_cast<uint16_t>(minutes),
                       static_cast<uint16_t>(seconds), 0, timeOfDay)) {
      return 0;
    }
    // TDateTime before 1899-12-30 keeps the time of day in the fraction's magnitude.
    result = result < 0 ? result - timeOfDay : result + timeOfDay;
  }

  TrimLeftInPlace(text);
  return result;
}

TDateTime ParseZoneOffset(std::string_view text) {
  std::string zone = Trim(text);
  // Only the first five characters count, so text after the zone does not matter. The length test
  // on the next line must precede the indexing.
  if (zone.size() > 5) zone.resize(5);
  if (zone.size() < 5 || (zone[0] != '+' && zone[0] != '-')) return 0;
  for (size_t i = 1; i < 5; ++i) {
    if (!IsDigit(zone[i])) return 0;
  }
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  if (hours > 23 || minutes > 59) return 0;
  // "+0200" is 120 of 1440 minutes, about 0.0833 of a day; "-0500" gives about -0.2083.
  const TDateTime offset = (hours * 60.0 + minutes) / (24.0 * 60.0);
  return zone[0] == '-' ? -offset : offset;
}

namespace {

// The form servers send in Date, Last-Modified and Expires ("Sun, 06 Nov 1994 08:49:37 GMT"), read
// in place; the value ParseDateText gives it, which leaves "GMT" (no offset). False for any other
// text, and for one whose value ParseDateText would reach another way (a year below 100, the year
// 1900, which it takes for a missing year, a date or time not on the calendar): the general parser
// decides those.
bool TryFixedDate(std::string_view text, TDateTime& value) {
  // The length is tested first, which makes every fixed index below valid: day at 5, month at 8,
  // year at 12, time from 17 to 24, and " GMT" from 25.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return false;
  }
  if (DayNameIndex(text.substr(0, 3)) == 0) return false;
  const int32_t month = MonthNameIndex(text.substr(8, 3));
  if (month == 0) return false;
  // Accepts digits only, so a sign or a padding blank inside a field sends the text to the general
  // parser.
  auto number = [&](size_t at, size_t length, int32_t& out) {
    out = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (!IsDigit(text[i])) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int32_t day = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
  if (!number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hours) || !number(20, 2, minutes) ||
      !number(23, 2, seconds) || year < 100 || year == 1900 || day < 1 || hours > 23 || minutes > 59 || seconds > 59) {
    return false;
  }
  TDateTime date = 0;
  TDateTime timeOfDay = 0;
  if (!TryEncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day), date) ||
      !TryEncodeTime(static_cast<uint16_t>(hours), static_cast<uint16_t>(minutes), static_cast<uint16_t>(seconds), 0,
                     timeOfDay)) {
    return false;
  }
  // Before the epoch the time is subtracted: day -1 at 06:00 is -1.25, because the fraction's
  // magnitude holds the time.
  value = date < 0 ? date - timeOfDay : date + timeOfDay;
  return true;
}

}  // namespace

TDateTime GmtTextToLocalTime(std::string_view text) {
  if (text.empty()) return 0;
  TDateTime raw = 0;
  TDateTime zone = 0;
  if (!TryFixedDate(text, raw)) {
    // ParseDateText consumes its argument, so it works on a copy, and what remains there is the
    // zone candidate.
    std::string rest(text);
    raw = ParseDateText(rest);
    zone = rest.size() >= 5 ? ParseZoneOffset(rest) : 0;
  }
  TDateTime local = 0;
  try {
    local = UtcOffset();
  } catch (const std::exception&) {
    // Without time-zone data the value stays in UTC; a date helper never throws.
    local = 0;
  }
  // "08:00 +0200" is 06:00 in UTC, hence the zone is subtracted before the local offset is added.
  return raw - zone + local;
}

bool IsDottedQuad(std::string_view text) {
  std::string rest = Trim(text);
  for (int part = 0; part < 4; ++part) {
    // The default of -1 makes a missing or non-numeric part fail the range test: "10.0.0" fails at
    // its fourth part.
    const int32_t value = TextToIntDefault(SplitHead(rest, "."), -1);
    if (value < 0 || value > 255) return false;
  }
  return true;
}

bool IsHostName(std::string_view text) {
  if (!text.empty() && text.front() == '.') return false;
  return !IsDottedQuad(text);
}

std::string FromFirstDot(std::string_view text) {
  const size_t dot = text.find('.');
  return std::string(dot == std::string_view::npos ? text : text.substr(dot));
}

std::string RightPart(std::string_view text, int32_t count) {
  if (count < 0 || static_cast<size_t>(count) > text.size()) return std::string(text);
  return std::string(text.substr(text.size() - static_cast<size_t>(count)));
}

int32_t LastPosOf(std::string_view pattern, std::string_view text, int32_t start) {
  // The last position where the pattern still fits: 4 for "ab" in "abcab". A pattern longer than
  // the text gives a value below 1, so the loop does not run and the result is 0.
  const int64_t latest =
      static_cast<int64_t>(text.size()) - static_cast<int64_t>(pattern.size()) + 1;
  int64_t pos = start == -1 ? static_cast<int64_t>(text.size()) : start;
  pos = std::min(pos, latest);
  for (; pos >= 1; --pos) {
    if (TextEquals(text.substr(static_cast<size_t>(pos - 1), pattern.size()), pattern)) {
      return static_cast<int32_t>(pos);
    }
  }
  return 0;
}

bool TryDecimalToInt(std::string_view text, int32_t& value) {
  if (text.empty()) return false;
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  int64_t result = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
    // The bound allows 2147483648, one above the maximum, because "-2147483648" needs that
    // magnitude before its sign is applied. Stopping here also keeps the 64-bit sum from
    // overflowing on long digit runs.
    if (result > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (negative) result = -result;
  if (result > std::numeric_limits<int32_t>::max() || result < std::numeric_limits<int32_t>::min()) {
    return false;
  }
  value = static_cast<int32_t>(result);
  return true;
}

bool ListHasToken(std::string_view value, std::string_view token) {
  while (true) {
    const size_t comma = value.find(',');
    if (SameText(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string WrapLine(std::string_view line, std::string_view breakText,
                     std::string_view breakChars, int32_t maxColumn) {
  // Positions are 1-based as in the folding rules; `at(p)` is the character at position p.
  const int64_t length = static_cast<int64_t>(line.size());
  auto at = [&](int64_t p) { return line[static_cast<size_t>(p - 1)]; };
  auto isBreakChar = [&](char c) { return breakChars.find(c) != std::string_view::npos; };
  auto piece = [&](int64_t from, int64_t to) {
    return line.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
  };

  std::string result;
  result.reserve(line.size() + line.size() / 16 + breakText.size());
  // `column` is the column of the next character, `pieceStart` the first position not yet copied,
  // and `breakPos` the last position after which a cut is allowed.
  int64_t column = 1;
  int64_t pos = 1;
  int64_t pieceStart = 1;
  int64_t breakPos = 0;
  bool inQuote = false;
  bool existingBreak = false;

  while (pos <= length) {
    const char c = at(pos);
    if (!breakText.empty() && c == breakText.front()) {
      if (!inQuote) {
        existingBreak = TextEquals(line.substr(static_cast<size_t>(pos - 1), breakText.size()),
                                   breakText);
        if (existingBreak) {
          // Jumps to the last character of the break text already there, so that the cut falls
          // right behind it.
          pos += static_cast<int64_t>(breakText.size()) - 1;
          breakPos = pos;
        }
      }
    } else if (isBreakChar(c)) {
      if (!inQuote) breakPos = pos;
    } else if (c == '"') {
      inQuote = !inQuote;
    }
    ++pos;
    ++column;

    if (inQuote) continue;
    // An over-long piece with no usable break character keeps growing until one turns up. One at
    // the very start of a piece does not count.
    if (!existingBreak && (column <= maxColumn || breakPos <= pieceStart)) continue;

    // With "aaa bbb ccc" and a limit of 6, the sixth character raises `column` to 7. The cut after
    // position 4 copies "aaa ", `column` restarts at 7 - 4 = 3 for the two characters already
    // read, and the next piece starts at 5.
    column = pos - breakPos;
    if (breakPos >= pieceStart) result.append(piece(pieceStart, breakPos));
    if (c != '"') {
      // Skip the blanks after the cut only to decide whether a break text is due; the next piece
      // still starts right after the break character, so nothing is lost.
      while (pos <= length && (isBreakChar(at(pos)) || at(pos) == '\r' || at(pos) == '\n')) ++pos;
      if (!existingBreak && pos < length) result.append(breakText);
    }
    ++breakPos;
    pieceStart = breakPos;
    existingBreak = false;
  }
  if (pieceStart <= length) result.append(line.substr(static_cast<size_t>(pieceStart - 1)));
  return result;
}

std::string MergePath(std::string_view basePath, std::string_view path,
                      std::string_view delimiter) {
  // An empty delimiter would match at every index without advancing it, and the loop below would
  // not end.
  if (delimiter.empty()) return std::string(basePath) + std::string(path);
  if (path.starts_with(delimiter)) return std::string(path);

  const bool openEnd = path.empty() || path.ends_with(delimiter);
  std::string work(basePath);
  // The last segment of the base counts as a directory, so "/a/b" with "c" gives "/a/b/c".
  if (!work.empty() && !work.ends_with(delimiter)) work.append(delimiter);
  work.append(path);

  const size_t d = delimiter.size();
  std::string result;
  size_t i = 0;
  while (i < work.size()) {
    if (work.compare(i, d, delimiter) == 0) {
      if (i == 0) {
        result.assign(delimiter);
      } else if (!result.ends_with(delimiter)) {
        result.append(delimiter);
      }
      i += d;
      continue;
    }
    const char c = work[i];
    // Only a whole ".." segment goes one segment up: "..b" is a name like any other.
    const bool dotDotSegment = c == '.' && result.ends_with(delimiter) &&
                               work.compare(i, 2, "..") == 0 &&
                               (i + 2 == work.size() || work.compare(i + 2, d, delimiter) == 0);
    if (dotDotSegment) {
      // Drops the delimiter, then the segment before it: "/a/b/" shrinks to "/a/". At the root the
      // result becomes empty, and the delimiter after the ".." restores it, so the path cannot
      // climb higher.
      result.pop_back();
      while (!result.empty() && !result.ends_with(delimiter)) result.pop_back();
      i += 2;
      continue;
    }
    result.push_back(c);
    ++i;
  }

  // "/a/" with "b/.." leaves "/a/", which is trimmed to "/a" because the given path did not end in
  // a delimiter. A bare root stays.
  if (result != delimiter && result.ends_with(delimiter) && !openEnd) {
    result.resize(result.size() - d);
  }
  return result;
}

}  // namespace quill
