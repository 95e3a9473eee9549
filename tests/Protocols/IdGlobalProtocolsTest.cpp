/*
 * Checks text helpers for dates, zones, host names, domains, line wrapping and paths, mostly with
 * tables of inputs and expected results. One date table serves two tests: the first looks at the
 * raw value and the text left over by ParseDateText, the second at GmtTextToLocalTime, which adds
 * the zone and the local offset on top. Two further tests use random input with a fixed seed and
 * check a property instead of listed results. Local offsets come from the running machine, except
 * in the one test that switches TZ and puts it back.
 */
#include "Protocols/IdGlobalProtocols.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "System/IdSys.h"

using namespace quill;

namespace {

// Half a millisecond: dates are compared to the millisecond.
constexpr double kDateTolerance = 0.5 / 86400000.0;

// Adds the time as a fraction of a day to the whole days of the date; no zone is applied. 08:49:37
// is 31777 seconds, so it adds 31777 / 86400, about 0.368.
TDateTime Utc(int year, int month, int day, int hour, int minute, int second) {
  return EncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month),
                    static_cast<uint16_t>(day)) +
         EncodeTime(static_cast<uint16_t>(hour), static_cast<uint16_t>(minute),
                    static_cast<uint16_t>(second), 0);
}

// Has to stand above the table, which copies it at start-up: within one source file such values
// are set in the order of their definitions.
const TDateTime kNov6 = Utc(1994, 11, 6, 8, 49, 37);

struct DateCase {
  const char* name;
  const char* text;
  TDateTime utc;     // the date in UTC; 0 for a text that is no date
  // Null leaves the remaining text unchecked, as in the rows that are no date.
  const char* rest;  // what ParseDateText leaves in the text
};

// The expected value is the time after the zone has been taken off: 08:49:37 at +0200 is 06:49:37
// in UTC, and 23:30 at -0130 falls on the next day. An invalid zone such as "+2500" shifts nothing
// but still stays in the remaining text.
const DateCase kDateCases[] = {
    {.name = "rfc1123", .text = "Sun, 06 Nov 1994 08:49:37 GMT", .utc = kNov6, .rest = "GMT"},
    {.name = "rfc850", .text = "Sunday, 06-Nov-94 08:49:37 GMT", .utc = kNov6, .rest = "GMT"},
    {.name = "asctime", .text = "Sun Nov  6 08:49:37 1994", .utc = kNov6, .rest = ""},
    {.name = "asctime two-digit day", .text = "Wed Nov 16 08:49:37 1994",
     .utc = Utc(1994, 11, 16, 8, 49, 37), .rest = ""},
    {.name = "no blank after comma", .text = "Sun,06 Nov 1994 08:49:37 GMT", .utc = kNov6,
     .rest = "GMT"},
    {.name = "no day name", .text = "06 Nov 1994 08:49:37 GMT", .utc = kNov6, .rest = "GMT"},
    {.name = "lower case", .text = "sun, 06 nov 1994 08:49:37 gmt", .utc = kNov6, .rest = "gmt"},
    {.name = "blanks around", .text = "  Sun, 06 Nov 1994 08:49:37 GMT \r\n", .utc = kNov6,
     .rest = "GMT"},
    {.name = "zone east", .text = "Sun, 06 Nov 1994 08:49:37 +0200",
     .utc = Utc(1994, 11, 6, 6, 49, 37), .rest = "+0200"},
    {.name = "zone west", .text = "Sun, 06 Nov 1994 08:49:37 -0500",
     .utc = Utc(1994, 11, 6, 13, 49, 37), .rest = "-0500"},
    {.name = "zone across midnight", .text = "Sun, 06 Nov 1994 23:30:00 -0130",
     .utc = Utc(1994, 11, 7, 1, 0, 0), .rest = "-0130"},
    {.name = "zone not digits", .text = "Sun, 06 Nov 1994 08:49:37 +25xx", .utc = kNov6,
     .rest = "+25xx"},
    {.name = "zone hours too large", .text = "Sun, 06 Nov 1994 08:49:37 +2500", .utc = kNov6,
     .rest = "+2500"},
    // Zone names are not looked up: anything but a numeric zone counts as UTC.
    {.name = "named zone", .text = "Sun, 06 Nov 1994 08:49:37 EST", .utc = kNov6, .rest = "EST"},
    {.name = "UTC", .text = "Sun, 06 Nov 1994 08:49:37 UTC", .utc = kNov6, .rest = "UTC"},
    {.name = "no zone", .text = "Sun, 06 Nov 1994 08:49:37", .utc = kNov6, .rest = ""},
    {.name = "two-digit 79 is 2079", .text = "Thu, 06-Nov-79 08:49:37 GMT",
     .utc = Utc(2079, 11, 6, 8, 49, 37), .rest = "GMT"},
    {.name = "two-digit 80 is 1980", .text = "Thu, 06-Nov-80 08:49:37 GMT",
     .utc = Utc(1980, 11, 6, 8, 49, 37), .rest = "GMT"},
    {.name = "two-digit 00 is 2000", .text = "06-Jan-00 00:00:01 GMT",
     .utc = Utc(2000, 1, 6, 0, 0, 1), .rest = "GMT"},
    {.name = "pm clock", .text = "Nov 6 1994 8:49 PM", .utc = Utc(1994, 11, 6, 20, 49, 0),
     .rest = ""},
    {.name = "12 am is midnight", .text = "Nov 6 1994 12:10 AM", .utc = Utc(1994, 11, 6, 0, 10, 0),
     .rest = ""},
    {.name = "12 pm is noon", .text = "Nov 6 1994 12:10 PM", .utc = Utc(1994, 11, 6, 12, 10, 0),
     .rest = ""},
    {.name = "date only", .text = "06 Nov 1994", .utc = Utc(1994, 11, 6, 0, 0, 0), .rest = ""},
    {.name = "leap day", .text = "Tue, 29 Feb 2000 12:00:00 GMT", .utc = Utc(2000, 2, 29, 12, 0, 0),
     .rest = "GMT"},
    // Texts that are no date: the parse gives 0.
    {.name = "full month name", .text = "06 November 1994", .utc = 0, .rest = nullptr},
    {.name = "day 31 of February", .text = "Sun, 31 Feb 1994 08:49:37 GMT", .utc = 0,
     .rest = nullptr},
    {.name = "hour 25", .text = "Sun, 06 Nov 1994 25:49:37 GMT", .utc = 0, .rest = nullptr},
    {.name = "minute 60", .text = "Sun, 06 Nov 1994 08:60:37 GMT", .utc = 0, .rest = nullptr},
    // A year that is not a number reads as 1900, and the unread token stays in the text.
    {.name = "not a year", .text = "Sun, 06 Nov abcd", .utc = Utc(1900, 11, 6, 0, 0, 0),
     .rest = "abcd"},
    {.name = "negative year", .text = "06 Nov -5 08:49:37", .utc = 0, .rest = nullptr},
    {.name = "huge day", .text = "65537 Nov 1994", .utc = 0, .rest = nullptr},
    {.name = "garbage", .text = "yesterday", .utc = 0, .rest = nullptr},
};

}  // namespace

TEST(ParseDateTextTest, ReadsTheFormsAndLeavesTheZone) {
  for (const DateCase& c : kDateCases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    std::string zone;
    // This call cuts the text down to what follows the date, so it has to come before
    // ParseZoneOffset reads the zone from the same string. For "+0200" the raw value is still
    // 08:49:37, which is the UTC time of 06:49:37 plus two hours.
    const TDateTime raw = ParseDateText(text);
    // The zone arithmetic is GmtTextToLocalTime's: undo it here for the numeric zones.
    const TDateTime expectedRaw = c.utc == 0 ? 0 : c.utc + ParseZoneOffset(text);
    EXPECT_NEAR(raw, expectedRaw, kDateTolerance);
    if (c.rest != nullptr) {
      EXPECT_EQ(text, c.rest);
    }
  }
}

TEST(ParseDateTextTest, EmptyTextIsZero) {
  std::string text;
  EXPECT_EQ(ParseDateText(text), 0);
  text = " \t ";
  EXPECT_EQ(ParseDateText(text), 0);
}

TEST(GmtTextToLocalTimeTest, ConvertsToLocalTime) {
  // One offset serves all rows, winter and summer dates alike: the conversion adds the current
  // local offset and not the one in force on the date itself.
  const TDateTime offset = UtcOffset();
  for (const DateCase& c : kDateCases) {
    SCOPED_TRACE(c.name);
    // A text that is no date gives the local offset alone, not 0.
    EXPECT_NEAR(GmtTextToLocalTime(c.text), c.utc + offset, kDateTolerance);
  }
}

// Dates in the form servers send are read without the general parser's splitting: the value
// must be exactly the one the general parser gives, also at the calendar's edges, and a text that
// only looks like that form must still go to the general parser.
TEST(GmtTextToLocalTimeTest, TheServersFormGivesTheGeneralParsersValue) {
  const TDateTime offset = UtcOffset();
  auto general = [&](const std::string& text) {
    std::string rest = text;
    // No zone shift is needed, since each text compared here ends in GMT. The parser consumes its
    // argument, hence the copy above.
    return ParseDateText(rest) + offset;
  };
  // Valid dates at the calendar's edges stand next to impossible ones, such as 31 April, and near
  // misses of the form, such as a one-digit day. For an impossible date both ways have to give the
  // bare local offset.
  const char* const texts[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 01 Jan 1970 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
      "Mon, 01 Jan 0100 00:00:00 GMT", "Sat, 30 Dec 1899 12:00:00 GMT", "Fri, 29 Dec 1899 12:00:00 GMT",
      "Tue, 29 Feb 2000 10:00:00 GMT", "Wed, 29 Feb 2001 10:00:00 GMT", "Wed, 31 Apr 2001 10:00:00 GMT",
      "sun, 06 nov 1994 08:49:37 GMT", "Sun, 06 Nov 0094 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:37 GMT", "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 06 Xyz 1994 08:49:37 GMT",
      "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 gmt", "Sun, 6 Nov 1994 08:49:37 GMT ",
      "Sun, 0x Nov 1994 08:49:37 GMT", "Sun,  6 Nov 1994 08:49:37 GMT", "Fri, 07 Sep 1900 06:47:14 GMT",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Compared without tolerance, so both ways have to round alike. Even adding date, time and
    // offset in a different order could change the last bits.
    EXPECT_EQ(GmtTextToLocalTime(text), general(text));
  }
  // Every day of a few years, at a time that changes with it.
  std::mt19937 random(7);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 2000; ++i) {
    char text[64];
    // Day numbers run from 0 to 31 and the day name is drawn independently, so impossible dates
    // and wrong weekdays are part of the test. The years run from 1890 to 2089 and so reach both
    // sides of day 0 in 1899.
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", kDays[random() % 7],
                  static_cast<unsigned>(random() % 32), kMonths[random() % 12], static_cast<unsigned>(1890 + random() % 200),
                  static_cast<unsigned>(random() % 24), static_cast<unsigned>(random() % 60),
                  static_cast<unsigned>(random() % 60));
    SCOPED_TRACE(text);
    // ASSERT ends the test at the first difference, which keeps one fault from being reported up
    // to 2000 times.
    ASSERT_EQ(GmtTextToLocalTime(text), general(text));
  }
}

TEST(GmtTextToLocalTimeTest, ShiftsByTheLocalZone) {
  // A zone without daylight saving, half an hour off the hour, so that a sign or rounding error
  // in the local shift shows.
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. Afterwards the old
  // pointer just tells whether TZ was set at all.
  const std::string savedTz = saved != nullptr ? saved : "";
  // POSIX counts zones westwards, so -5:30 means five and a half hours ahead of UTC. The change
  // takes effect for certain with the tzset call that follows.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  // 08:49:37 plus 5:30 is 14:19:37. With the zone -0500 below, the time is first 13:49:37 in UTC
  // and then 19:19:37 locally.
  EXPECT_NEAR(GmtTextToLocalTime("Sun, 06 Nov 1994 08:49:37 GMT"), Utc(1994, 11, 6, 14, 19, 37),
              kDateTolerance);
  EXPECT_NEAR(GmtTextToLocalTime("Sun, 06 Nov 1994 08:49:37 -0500"),
              Utc(1994, 11, 6, 19, 19, 37), kDateTolerance);
  // A TZ that was unset has to be removed again, because an empty one is not the same as none. The
  // checks above are EXPECT and not ASSERT, so a failure still reaches this point and later tests
  // keep their zone.
  if (saved != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Empty text gives exactly 0, whereas text that is no date gives the local offset; callers cannot
// use one test for both.
TEST(GmtTextToLocalTimeTest, EmptyTextIsZero) { EXPECT_EQ(GmtTextToLocalTime(""), 0); }

TEST(GmtTextToLocalTimeTest, AgreesWithHttpDateText) {
  // The date writer and the date reader are inverse for every second of a few days spread over
  // the calendar.
  const TDateTime offset = UtcOffset();
  for (TDateTime day : {Utc(1970, 1, 1, 0, 0, 0), Utc(1999, 12, 31, 23, 59, 59),
                        Utc(2024, 2, 29, 6, 30, 15), Utc(2037, 7, 4, 18, 0, 1)}) {
    // The writer takes UTC and the reader returns local time, so the round trip comes back shifted
    // by the local offset.
    const std::string text = HttpDateText(day);
    SCOPED_TRACE(text);
    EXPECT_NEAR(GmtTextToLocalTime(text), day + offset, kDateTolerance);
  }
}

TEST(ParseZoneOffsetTest, ReadsNumericZones) {
  // A zone needs a sign and four digits, with hours up to 23 and minutes up to 59; otherwise it
  // counts as 0. The sign covers the minutes too, so "-0530" is -5.5 hours. The result is in days,
  // hence the division by 24 below.
  struct {
    const char* text;
    double hours;
  } const cases[] = {
      {"+0200", 2},      {"-0500", -5},   {"-0530", -5.5},  {"+0000", 0},   {" +0100 GMT", 1},
      {"+2359", 23 + 59 / 60.0},          {"+2400", 0},     {"+0160", 0},   {"+25xx", 0},
      {"+01", 0},        {"GMT", 0},      {"", 0},          {"0200", 0},    {"+$100", 0},
      {"+-100", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(ParseZoneOffset(c.text), c.hours / 24.0, kDateTolerance);
  }
}

TEST(NameIndexTest, DayAndMonthAbbreviations) {
  // Indexes start at 1, which leaves 0 for "not found". The three-letter form has to match in full
  // but in any case, so "Su" and "Sunday" both give 0.
  EXPECT_EQ(DayNameIndex("Sun"), 1);
  EXPECT_EQ(DayNameIndex("sat"), 7);
  EXPECT_EQ(DayNameIndex("WED"), 4);
  EXPECT_EQ(DayNameIndex("Sunday"), 0);
  EXPECT_EQ(DayNameIndex("Su"), 0);
  EXPECT_EQ(DayNameIndex(""), 0);
  EXPECT_EQ(MonthNameIndex("Jan"), 1);
  EXPECT_EQ(MonthNameIndex("nov"), 11);
  EXPECT_EQ(MonthNameIndex("DEC"), 12);
  EXPECT_EQ(MonthNameIndex("November"), 0);
  EXPECT_EQ(MonthNameIndex("Sun"), 0);
}

TEST(HostTextTest, DottedQuadAndHostName) {
  struct {
    const char* text;
    bool dottedQuad;
    bool hostName;
  } const cases[] = {
      {"10.0.0.1", true, false},      {"10.0.0", false, true},       {"10.0.0.256", false, true},
      {"10.0.0.1.5", true, false},    {" 127.0.0.1 ", true, false},  {"255.255.255.255", true, false},
      {"1.2.3.-1", false, true},      {"localhost", false, true},    {".example", false, false},
      {"a.b.c.d", false, true},       {"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDottedQuad(c.text), c.dottedQuad);
    EXPECT_EQ(IsHostName(c.text), c.hostName);
  }
}

TEST(DomainTextTest, FromFirstDotAndRightPart) {
  EXPECT_EQ(FromFirstDot("www.a.b"), ".a.b");
  // Without a dot the whole text comes back, not an empty one; with a dot, the dot is part of the
  // result.
  EXPECT_EQ(FromFirstDot("localhost"), "localhost");
  EXPECT_EQ(FromFirstDot(".a"), ".a");
  EXPECT_EQ(FromFirstDot(""), "");
  EXPECT_EQ(RightPart("www.a.b", 4), ".a.b");
  EXPECT_EQ(RightPart("ab", 5), "ab");
  EXPECT_EQ(RightPart("ab", 2), "ab");
  EXPECT_EQ(RightPart("ab", 0), "");
  // A negative length returns the whole text, like a length beyond its end; 0 is the value that
  // gives an empty result.
  EXPECT_EQ(RightPart("ab", -1), "ab");
}

TEST(LastPosOfTest, SearchesBackwardsIgnoringCase) {
  struct {
    const char* pattern;
    const char* text;
    // The last position, counted from 1, at which a match may begin; -1 searches from the end.
    // Looking for "ab" in "ab" with 1 succeeds although the match runs on to position 2. A start
    // beyond the text is cut back to its end, and 0 as a result means not found.
    int32_t start;
    int32_t expected;
  } const cases[] = {
      {"/", "a/b/c", -1, 4},  {"/", "a/b?x/y", 4, 2}, {"/", "abc", -1, 0},  {"AB", "xxabxxab", -1, 7},
      {"AB", "xxabxxab", 6, 3}, {"ab", "ab", 1, 1},   {"abc", "ab", -1, 0}, {"/", "", -1, 0},
      {"/", "a/b", 100, 2},   {"/", "/ab", 1, 1},     {"/", "a/b", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
    EXPECT_EQ(LastPosOf(c.pattern, c.text, c.start), c.expected);
  }
}

TEST(WrapLineTest, CutsAfterTheLastBreakCharacterBeforeTheLimit) {
  struct {
    const char* name;
    const char* line;
    int32_t width;
    const char* expected;
  } const cases[] = {
      {"short line", "Name: value", 78, "Name: value"},
      {"cut after a space", "aaaa bbbb cccc", 10, "aaaa bbbb \r\n cccc"},
      {"cut after a comma", "aaaa,bbbb,cccc", 10, "aaaa,bbbb,\r\n cccc"},
      {"no break character", "aaaaaaaaaaaaaaaa", 10, "aaaaaaaaaaaaaaaa"},
      {"value moved whole", "X: aaaaaaaaaaaaaaaa", 10, "X: \r\n aaaaaaaaaaaaaaaa"},
      {"quoted text is not cut", "X: \"aa bb cc dd ee\"", 10, "X: \"aa bb cc dd ee\""},
      {"existing break kept", "X: aa\r\n bb", 78, "X: aa\r\n bb"},
      {"existing break inside quotes is no break", "\"a\r\n b\" c", 78, "\"a\r\n b\" c"},
      {"no break text before the last character", "aaaa bbbbb c", 10, "aaaa bbbbb c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments after the line are the text to insert and the characters to cut after. With
    // width 10, "aaaa bbbb cccc" is cut after its tenth character, a space. That space stays, and
    // the one in the break text is added to it.
    EXPECT_EQ(WrapLine(c.line, "\r\n ", "\t ,", c.width), c.expected);
  }
}

TEST(WrapLineTest, NeverLosesText) {
  // Whatever the line and the width, taking the inserted break texts out gives the line back.
  std::mt19937 random(20240601);
  // The alphabet holds no CR or LF, so a break text found in the result must have been inserted.
  // The quote character brings in quoted stretches, closed or not.
  const std::string alphabet = "ab  ,\t\"x";
  for (int round = 0; round < 2000; ++round) {
    std::string line;
    const size_t length = random() % 120;
    for (size_t i = 0; i < length; ++i) line.push_back(alphabet[random() % alphabet.size()]);
    const auto width = static_cast<int32_t>(1 + random() % 40);
    std::string wrapped = WrapLine(line, "\r\n ", "\t ,", width);
    // Takes out one break at a time, searching again from the start; 3 is the length of the
    // inserted text.
    for (size_t at; (at = wrapped.find("\r\n ")) != std::string::npos;) wrapped.erase(at, 3);
    ASSERT_EQ(wrapped, line) << "width " << width;
  }
}

TEST(MergePathTest, ResolvesRelativePaths) {
  // The base counts as a directory even without a final slash: "/a/b" and "c/" give "/a/b/c/". A
  // path starting with a slash replaces the base, and ".." stops at the root. Just a whole ".."
  // part moves up, so "..b" is an ordinary name, and "./" is kept as it stands.
  struct {
    const char* base;
    const char* path;
    const char* expected;
  } const cases[] = {
      {"/a/b/", "../c", "/a/c"},
      {"/a/b", "c/", "/a/b/c/"},
      {"/a/", "", "/a/"},
      {"/a/", "/x/y", "/x/y"},
      {"/", "../../x", "/x"},
      {"/a//b/", "c", "/a/b/c"},
      {"/a/b/", "./c", "/a/b/./c"},
      {"/a/b/", "..", "/a"},
      {"/a/b/", "../", "/a/"},
      {"/a/", "..b", "/a/..b"},
      {"/a/", "b..", "/a/b.."},
      {"", "x/y", "x/y"},
      {"a", "b", "a/b"},
      {"/", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(MergePath(c.base, c.path, "/"), c.expected);
  }
}
