#pragma once

// Text routines of the protocol layer shared by the header lists, the header sets, the URI parser
// and the cookie code: reading the date texts that HTTP servers send, English day and month
// abbreviations, dotted IPv4 text, a backwards search, small domain helpers for cookies, the line
// wrapping behind header folding and the path merging behind relative URLs.
//
// Every routine is a pure function of its arguments (and, for GmtTextToLocalTime, of the local
// time zone) and never throws. Positions are 1-based; 0 means "not found".

#include <cstdint>
#include <string>
#include <string_view>

#include "System/IdExport.h"
#include "System/IdGlobal.h"

namespace quill {

// ---------------------------------------------------------------------------------------------
// Dates

// Reads a date text in one of the three forms HTTP servers send and returns it as local time:
//   RFC 1123  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850   "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime   "Sun Nov  6 08:49:37 1994"
// and their variants (no day name, no blank after the comma, "AM"/"PM" clocks, letter case
// ignored in names). A trailing numeric zone ("+0200", "-0500") is applied; any other trailing
// text ("GMT", "UTC", a zone name, nothing) counts as UTC. The value is then shifted by the local
// zone's current offset (UtcOffset).
// Returns 0 for an empty text. A non-empty text that is no date gives UtcOffset() alone, a value
// close to 0, so callers test for "not a date" by comparing with a real date, not with 0.
QUILL_EXPORT TDateTime GmtTextToLocalTime(std::string_view text);

// Reads the date and the time of day at the start of `text` without any zone arithmetic and
// leaves in `text` what it did not consume (usually "GMT", a numeric zone or nothing), with
// leading blanks removed. Two-digit years below 80 are in the 2000s, 80 to 99 in the 1900s.
// Returns 0 for an empty text and for a text whose date or time is not on the calendar (month 0,
// hour 25, a full month name): then `text` holds whatever state the parse had reached.
QUILL_EXPORT TDateTime ParseDateText(std::string& text);

// The zone "+hhmm" or "-hhmm" at the start of the trimmed text as a signed fraction of a day
// (east of Greenwich positive). 0 for anything else, for hours above 23 or minutes above 59.
QUILL_EXPORT TDateTime ParseZoneOffset(std::string_view text);

// 1..7 for "SUN".."SAT", 1..12 for "JAN".."DEC" (the whole text, ASCII case ignored); 0 otherwise.
// Full names ("Sunday", "November") do not match.
QUILL_EXPORT int32_t DayNameIndex(std::string_view text);
QUILL_EXPORT int32_t MonthNameIndex(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Hosts and domains

// Whether the trimmed text starts with four "."-separated numbers from 0 to 255 (text after the
// fourth is ignored: "10.0.0.1.5" passes).
QUILL_EXPORT bool IsDottedQuad(std::string_view text);
// False for a text that begins with "." or is a dotted quad; true otherwise (also for "").
QUILL_EXPORT bool IsHostName(std::string_view text);
// The text from its first "." (included) to the end; the whole text when it has no ".".
QUILL_EXPORT std::string FromFirstDot(std::string_view text);
// The last `count` characters; the whole text when count is negative or larger than its length.
QUILL_EXPORT std::string RightPart(std::string_view text, int32_t count);

// The last position at or before `start` (-1: the end of the text) where `pattern` occurs in
// `text`, ASCII case ignored; 0 when there is none.
QUILL_EXPORT int32_t LastPosOf(std::string_view pattern, std::string_view text, int32_t start = -1);

// A decimal integer within 32 bits: an optional sign and digits only (no blanks and no
// hexadecimal prefix, unlike TryTextToInt). Returns false, leaving `value` alone, for anything else.
QUILL_EXPORT bool TryDecimalToInt(std::string_view text, int32_t& value);

// Whether a comma-separated header value lists `token` (compared ignoring case, blanks trimmed):
// ListHasToken("keep-alive, Close", "close") is true.
QUILL_EXPORT bool ListHasToken(std::string_view value, std::string_view token);

// ---------------------------------------------------------------------------------------------
// Folding and paths

// Cuts `line` into pieces no longer than `maxColumn` where it can: after the last of
// `breakChars` that lies before the limit and outside double quotes, inserting `breakText` at each
// cut. A line without such a character is never cut; a `breakText` already present outside
// quotes counts as a cut (compared ignoring case) and adds nothing; no break text is added when
// fewer than two characters remain. No character of `line` is lost: the result is `line` with
// break texts inserted.
QUILL_EXPORT std::string WrapLine(std::string_view line, std::string_view breakText,
                                  std::string_view breakChars, int32_t maxColumn);

// Resolves `path` against `basePath` for the next request of a client:
//   MergePath("/a/b/", "../c")   = "/a/c"      MergePath("/a/b", "c/") = "/a/b/c/"
//   MergePath("/a/", "")         = "/a/"       MergePath("/a/", "/x/y") = "/x/y"
//   MergePath("/", "../../x")    = "/x"        MergePath("/a//b/", "c") = "/a/b/c"
// A path that starts with the delimiter is returned unchanged. Runs of delimiters collapse to one;
// a ".." segment removes the segment before it (never above the start); "." segments stay. A
// trailing delimiter is kept only when `path` ends with one or is empty.
QUILL_EXPORT std::string MergePath(std::string_view basePath, std::string_view path,
                                   std::string_view delimiter = "/");

}  // namespace quill
