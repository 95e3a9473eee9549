/*
 * Checks the helper layer for formatting, integer and text conversion, dates, UTC offset,
 * stream-to-byte-array copies and locks. Most tests walk a table of cases and name each one with
 * SCOPED_TRACE, so a failure points to its row. Calls expected to throw are stored as functions
 * and run inside the assertion, while plain results are computed as the table is built. Some tests
 * change process-wide state, namely the locale and the TZ variable, and rely on a destructor or
 * TearDown to put it back for the tests that follow.
 */
#include "System/IdSys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "System/IdException.h"
#include "System/IdRuntime.h"

using namespace quill;

namespace {

// ---------------------------------------------------------------------------------------------
// Formatting

TEST(IdSysFormatTest, Placeholders) {
  // The actual text is produced while the table is being built, before the loop sets a trace. A
  // call that throws therefore ends the test without naming its case.
  struct TCase {
    const char* name;
    std::string actual;
    const char* expected;
  };
  const std::string owned = "owned";
  const TCase cases[] = {
      {"text", FormatEnglish("Resolving hostname %s.", "example.com"),
       "Resolving hostname example.com."},
      {"std::string and string_view", FormatEnglish("%s/%s", owned, std::string_view("view")),
       "owned/view"},
      {"no placeholder", FormatEnglish("Connected."), "Connected."},
      {"percent", FormatEnglish("100%% of %d", 5), "100% of 5"},
      {"socket error", FormatEnglish("Socket Error # %d\r\n%s", 10061, "Connection refused."),
       "Socket Error # 10061\r\nConnection refused."},
      {"two-digit", FormatEnglish("%.2d", 6), "06"},
      {"four-digit year", FormatEnglish("%.4d", 999), "0999"},
      {"precision shorter than value", FormatEnglish("%.2d", 1234), "1234"},
      {"negative with precision", FormatEnglish("%.3d", -7), "-007"},
      {"width", FormatEnglish("[%5d]", 42), "[   42]"},
      {"left", FormatEnglish("[%-5d]", 42), "[42   ]"},
      {"zero pad", FormatEnglish("[%05d]", -42), "[-0042]"},
      {"plus", FormatEnglish("%+d %+d", 3, -3), "+3 -3"},
      {"star width", FormatEnglish("[%*d]", 4, 7), "[   7]"},
      {"64-bit", FormatEnglish("%d", INT64_MIN), "-9223372036854775808"},
      {"unsigned 64-bit", FormatEnglish("%d", UINT64_MAX), "18446744073709551615"},
      {"u of negative", FormatEnglish("%u", -1), "18446744073709551615"},
      {"small integer types", FormatEnglish("%d %d", static_cast<uint8_t>(200), int16_t{-5}),
       "200 -5"},
      {"hex lower", FormatEnglish("%x", 255), "ff"},
      {"hex upper", FormatEnglish("%X", 0xBEEF), "BEEF"},
      {"hex digits", FormatEnglish("%.4X", 0x1F), "001F"},
      {"hex of negative keeps the width", FormatEnglish("%x %X", -1, int64_t{-2}),
       "ffffffff FFFFFFFFFFFFFFFE"},
      {"hex alternate", FormatEnglish("%#x", 26), "0x1a"},
      {"char", FormatEnglish("[%c%c]", 'o', 107), "[ok]"},
      {"char as text", FormatEnglish("%s", 'z'), "z"},
      {"text width", FormatEnglish("[%6s][%-6s]", "ab", "cd"), "[    ab][cd    ]"},
      {"text precision", FormatEnglish("%.3s", "abcdef"), "abc"},
      {"fixed", FormatEnglish("%.2f", 2.345), "2.35"},
      {"fixed default precision", FormatEnglish("%f", 1.5), "1.500000"},
      {"fixed width", FormatEnglish("[%8.3f]", -1.0), "[  -1.000]"},
      {"scientific", FormatEnglish("%e", 12345.678), "1.234568e+04"},
      {"general", FormatEnglish("%g", 0.0001), "0.0001"},
      {"integer as float", FormatEnglish("%.1f", 3), "3.0"},
      {"enum", FormatEnglish("%d", std::byte{7}), "7"},
      {"null text", FormatEnglish("[%s]", static_cast<const char*>(nullptr)), "[]"},
      {"empty text", FormatEnglish("[%s]", ""), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Outside text is an argument, never a format: its '%' signs come out as they are.
TEST(IdSysFormatTest, ArgumentsAreNeverInterpreted) {
  // Some of these sequences would throw if they were parsed as a format, such as the unknown "%n",
  // so an unchanged result shows the argument is not scanned again.
  const std::string hostile = "%s%d%n%x%%%.999999999d";
  EXPECT_EQ(FormatEnglish("Resolving hostname %s.", hostile),
            "Resolving hostname %s%d%n%x%%%.999999999d.");
  // The explicit length 3 keeps the zero byte in both strings; a plain literal would stop at "a".
  EXPECT_EQ(FormatEnglish("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(IdSysFormatTest, MismatchesThrow) {
  struct TCase {
    const char* name;
    // Wrapping the call delays it until EXPECT_THROW runs it. Formatting directly in the table
    // would throw before the loop started.
    std::function<std::string()> call;
  };
  // The rows cover too few and too many arguments, kinds that do not match the placeholder, and
  // malformed placeholders. There is no silent conversion: "5" is not accepted for %d, nor 5 for
  // %s, and 300 is refused by %c because it does not fit in one byte.
  const TCase cases[] = {
      {"missing argument", [] { return FormatEnglish("%s and %s", "one"); }},
      {"no arguments", [] { return FormatEnglish("%d"); }},
      {"extra argument", [] { return FormatEnglish("Connected.", "host"); }},
      {"text for a number", [] { return FormatEnglish("%d", "5"); }},
      {"number for text", [] { return FormatEnglish("%s", 5); }},
      {"float for an integer", [] { return FormatEnglish("%d", 1.5); }},
      {"text for a float", [] { return FormatEnglish("%f", "1.5"); }},
      {"char for a number", [] { return FormatEnglish("%d", 'x'); }},
      {"char code too large", [] { return FormatEnglish("%c", 300); }},
      {"unknown type", [] { return FormatEnglish("%q", 1); }},
      {"pointer type", [] { return FormatEnglish("%p", 1); }},
      {"index specifier", [] { return FormatEnglish("%0:s", "x"); }},
      {"lone percent at the end", [] { return FormatEnglish("50%"); }},
      {"incomplete placeholder", [] { return FormatEnglish("%5", 1); }},
      {"star without an integer", [] { return FormatEnglish("%*d", "x", 1); }},
      {"huge width", [] { return FormatEnglish("%99999999999d", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), EIdException);
  }
}

TEST(IdSysFormatTest, ArgumentListMayLeaveArgumentsUnused) {
  // One argument for all the calls below. With Ignore, a message without a placeholder may leave
  // it unused; the default setting treats that as an error.
  const TIdFormatArg host[] = {TIdFormatArg("example.com")};
  EXPECT_EQ(FormatEnglishArgs("Connected.", host, TIdUnusedFormatArgs::Ignore), "Connected.");
  EXPECT_EQ(FormatEnglishArgs("Connecting to %s.", host, TIdUnusedFormatArgs::Ignore),
            "Connecting to example.com.");
  EXPECT_THROW(FormatEnglishArgs("Connected.", host), EIdException);
  // Missing arguments stay an error either way.
  EXPECT_THROW(FormatEnglishArgs("%s %s", host, TIdUnusedFormatArgs::Ignore), EIdException);
}

// Switches the process to a locale with a decimal comma, as a GUI toolkit does at start-up with
// the user's settings: an installed one, or one compiled into a scratch folder when the locale
// sources are there. Restores the previous locale on destruction.
class TCommaLocale {
 public:
  // Passing nullptr only asks for the current locale. The returned text may be overwritten by the
  // next setlocale call, so it is copied into saved_ before anything changes.
  TCommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
      // An installed locale needs no folder. dir_ stays empty, and the destructor then skips the
      // cleanup.
      if (std::setlocale(LC_ALL, name) != nullptr) return;
    }
    // Returning here leaves the locale as it was. The constructor reports no failure, so users
    // must ask Active().
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return;
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("quill-locale-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() +
                                "' >/dev/null 2>&1";
    // dir_ is already set, so the folder is still removed if compiling the locale fails.
    if (std::system(command.c_str()) != 0) return;
    // LOCPATH has to be set before setlocale, because the C library consults it when it looks the
    // name up.
    setenv("LOCPATH", dir_.c_str(), 1);
    std::setlocale(LC_ALL, "de_DE.UTF-8");
  }
  // The old locale comes back first, and the folder that may hold the active one is deleted after
  // that.
  ~TCommaLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (!dir_.empty()) {
      unsetenv("LOCPATH");
      std::filesystem::remove_all(dir_);
    }
  }
  // Whether the C library now writes numbers with a decimal comma.
  static bool Active() {
    // Formats a number and looks at the result instead of relying on the locale's name. In a
    // locale with a decimal point this gives "1.5".
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.1f", 1.5);
    return std::string(buffer) == "1,5";
  }

 private:
  // Full description of the locale found at construction, in the form setlocale accepts back.
  std::string saved_;
  // Empty unless the constructor made a folder; the destructor uses this to decide whether there
  // is anything to undo.
  std::filesystem::path dir_;
};

// The process locale never changes a message, a number or a date.
TEST(IdSysFormatTest, LocaleDoesNotLeakIn) {
  // The results outlive the block, so they are made under the comma locale but compared after the
  // old one is restored.
  std::string number;
  std::string date;
  std::string pattern;
  {
    TCommaLocale locale;
    // The skip returns from the test, and the destructor of locale still runs.
    if (!TCommaLocale::Active()) GTEST_SKIP() << "no locale with a decimal comma is available";
    // A leak would show as "1,50"; the million would reveal digit grouping.
    number = FormatEnglish("%.2f %d", 1.5, 1000000);
    // Date and time may simply be added here because the date lies after day 0. Earlier dates need
    // ComposeDateTime.
    date = HttpDateText(EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0));
    pattern = FormatDateTime("dddd mmmm c", EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0));
  }
  EXPECT_EQ(number, "1.50 1000000");
  EXPECT_EQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(pattern, "Sunday November 11/6/1994 8:49:37 AM");
}

// ---------------------------------------------------------------------------------------------
// Integer conversion

TEST(IdSysConvertTest, TextToIntRules) {
  struct TCase {
    const char* text;
    std::optional<int64_t> value;  // empty: not an integer
  };
  // Blanks around the number are dropped, one sign may come first, and "$", "x" or "0x" in either
  // case starts a hexadecimal number. What remains must consist of digits and fit 32 bits:
  // "$80000000" is one above the largest value and is refused, not wrapped to a negative number.
  const TCase cases[] = {
      {"123", 123},
      {"  123  ", 123},
      {"\t-5\r\n", -5},
      {"+7", 7},
      {"0", 0},
      {"00012", 12},
      {"$1F", 31},
      {"x1f", 31},
      {"X1F", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-$10", -16},
      {"+0x10", 16},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"0x7FFFFFFF", INT32_MAX},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"--1", std::nullopt},
      {"$G", std::nullopt},
      {"1e3", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$80000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // -999 appears nowhere as a valid result, so getting it back means the text was rejected. The
    // same row then checks that the variant without a default throws for exactly those texts.
    EXPECT_EQ(TextToIntDefault(c.text, -999), c.value.value_or(-999));
    if (c.value) {
      EXPECT_EQ(TextToInt(c.text), *c.value);
    } else {
      EXPECT_THROW((void)TextToInt(c.text), EConvertError);
    }
  }
  try {
    (void)TextToInt(" abc ");
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) {
    // The message quotes the text without the surrounding blanks that were passed in.
    EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
  }
}

TEST(IdSysConvertTest, TextToInt64Rules) {
  struct TCase {
    const char* text;
    int64_t expected;
  };
  // None of the valid rows equals -1, so -1 marks a rejected text. The rows one past either 64-bit
  // limit must be rejected instead of wrapping around.
  const TCase cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -1},
      {"-9223372036854775809", -1},
      {"$7FFFFFFFFFFFFFFF", INT64_MAX},
      {"4294967296", 4294967296},
      {" 1073741824000 ", 1073741824000},
      {"*", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextToInt64Default(c.text, -1), c.expected);
  }
  // 2 to the power of 32 is the first value that needs more than 32 unsigned bits.
  EXPECT_EQ(TextToInt64("0x100000000"), int64_t{1} << 32);
  EXPECT_THROW((void)TextToInt64("x"), EConvertError);
}

TEST(IdSysConvertTest, TextWrappers) {
  // Trimming also removes control characters such as \x01, not just blanks and line ends. Blanks
  // inside the text stay.
  EXPECT_EQ(Trim(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a \r\n"), "  a");
  EXPECT_EQ(Trim(""), "");
  // Only ASCII letters change case; the bytes of "ÿ" pass through unchanged.
  EXPECT_EQ(UpperCase("Content-type: ÿ"), "CONTENT-TYPE: ÿ");
  EXPECT_EQ(LowerCase("KEEP-Alive"), "keep-alive");
  EXPECT_TRUE(SameText("Keep-Alive", "KEEP-ALIVE"));
  EXPECT_FALSE(SameText("Keep-Alive", "Keep-Alive "));
  // Positions count from 1 and any character of the first argument matches. In a/b\c/d the last
  // slash is the 6th character; 0 means none was found.
  EXPECT_EQ(LastDelimiter("/\\", "a/b\\c/d"), 6);
  EXPECT_EQ(LastDelimiter(":", "host"), 0);
  EXPECT_EQ(ReplaceOnce("a-b-c", "-", "+"), "a+b-c");
  // The search is case-sensitive, and an empty search text leaves the input as it is.
  EXPECT_EQ(ReplaceOnce("abc", "B", "x"), "abc");
  EXPECT_EQ(ReplaceOnce("abc", "", "x"), "abc");
  // The second argument is a minimum number of digits: 255 still gives "FF", while 10 with 4 is
  // padded to "000A".
  EXPECT_EQ(IntToHex(255, 1), "FF");
  EXPECT_EQ(IntToHex(10, 4), "000A");
  // A negative number prints in the two's complement width of its own type, so an int gives 8
  // digits and an int64_t gives 16.
  EXPECT_EQ(IntToHex(-1, 2), "FFFFFFFF");
  EXPECT_EQ(IntToHex(int64_t{-1}, 2), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(IntToHex(uint16_t{0xABCD}, 2), "ABCD");
  EXPECT_EQ(IntToStr(-42), "-42");
  EXPECT_EQ(IntToStr(int64_t{1} << 40), "1099511627776");
  EXPECT_EQ(IntToStr(size_t{7}), "7");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp/"), "/tmp/");
  // An empty path stays empty. Adding the delimiter would turn it into "/", the root directory.
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
}

TEST(IdSysConvertTest, FileExists) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quill-idsys-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "present.txt").string();
  // The temporary stream closes at the end of this statement, so the file exists before the checks
  // start.
  std::ofstream(file) << "x";
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists((dir / "absent.txt").string()));
  EXPECT_FALSE(FileExists(dir.string()));  // a directory is not a file
  EXPECT_FALSE(FileExists(""));
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Dates

TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
             uint16_t ms = 0) {
  // Builds test values through ComposeDateTime and not by addition, so a date before day 0 with a
  // time of day comes out right as well.
  return ComposeDateTime(EncodeDate(y, mo, d), EncodeTime(h, mi, s, ms));
}

TEST(IdSysDateTest, EncodeAndDecode) {
  // Day 0 is 1899-12-30 and whole days count from there, which puts 1970-01-01 at 25569. The time
  // of day is the fraction, so noon is 0.5.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDate(1970, 1, 1), 25569.0);
  EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  // Before day 0 the time of day is the fraction's magnitude: 1899-12-29 06:00 is -1.25.
  EXPECT_EQ(ComposeDateTime(EncodeDate(1899, 12, 29), EncodeTime(6, 0, 0, 0)), -1.25);

  struct TCase {
    uint16_t y, mo, d, h, mi, s, ms;
  };
  // Covers both ends of the supported range, years 1 and 9999, a negative value with a time, a
  // leap day, and times one millisecond away from midnight on either side.
  const TCase cases[] = {
      {1, 1, 1, 0, 0, 0, 0},          {999, 3, 1, 1, 2, 3, 4},     {1899, 12, 29, 6, 0, 0, 0},
      {1900, 2, 28, 23, 59, 59, 999}, {2000, 2, 29, 12, 30, 0, 0}, {2024, 12, 31, 0, 0, 0, 1},
      {9999, 12, 31, 23, 59, 59, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d);
    const TDateTime value =
        ComposeDateTime(EncodeDate(c.y, c.mo, c.d), EncodeTime(c.h, c.mi, c.s, c.ms));
    uint16_t y, mo, d, h, mi, s, ms;
    // Date and time are decoded separately from the same value, so both must round alike or a time
    // near midnight would land on the wrong day.
    DecodeDate(value, y, mo, d);
    DecodeTime(value, h, mi, s, ms);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(mo, c.mo);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(mi, c.mi);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(ms, c.ms);
  }

  // A value a hair below midnight rounds to the next day, date and time alike.
  uint16_t y, mo, d, h, mi, s, ms;
  // This is less than a microsecond before the end of day 0. Rounded to milliseconds it becomes
  // midnight of day 1, so the date is 31 December and the hour 0.
  DecodeDate(0.99999999999, y, mo, d);
  DecodeTime(0.99999999999, h, mi, s, ms);
  EXPECT_EQ(d, 31);
  EXPECT_EQ(h, 0);
}

TEST(IdSysDateTest, InvalidValuesAreConversionErrors) {
  struct TCase {
    const char* name;
    std::function<void()> call;
  };
  // Years divisible by 100 are leap years only if 400 divides them too, so 1900 has no 29
  // February. The last two rows pass bad values to decoding functions: 3e6 days lies beyond the
  // year 9999, and NaN has no date at all.
  const TCase cases[] = {
      {"29 February of a common year", [] { (void)EncodeDate(2023, 2, 29); }},
      {"30 February of a leap year", [] { (void)EncodeDate(2024, 2, 30); }},
      {"29 February 1900", [] { (void)EncodeDate(1900, 2, 29); }},
      {"31 April", [] { (void)EncodeDate(2024, 4, 31); }},
      {"month 0", [] { (void)EncodeDate(2024, 0, 1); }},
      {"month 13", [] { (void)EncodeDate(2024, 13, 1); }},
      {"day 0", [] { (void)EncodeDate(2024, 1, 0); }},
      {"year 0", [] { (void)EncodeDate(0, 1, 1); }},
      {"year 10000", [] { (void)EncodeDate(10000, 1, 1); }},
      {"hour 24", [] { (void)EncodeTime(24, 0, 0, 0); }},
      {"hour 25", [] { (void)EncodeTime(25, 0, 0, 0); }},
      {"minute 60", [] { (void)EncodeTime(0, 60, 0, 0); }},
      {"second 60", [] { (void)EncodeTime(0, 0, 60, 0); }},
      {"millisecond 1000", [] { (void)EncodeTime(0, 0, 0, 1000); }},
      {"decode past year 9999", [] { (void)HttpDateText(3e6); }},
      {"decode not a number", [] { (void)DayOfWeek(std::nan("")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), EConvertError);
  }
  // The Try variant returns false instead of throwing and leaves the output alone, which the
  // preset -1 makes visible.
  TDateTime value = -1;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, value));
  EXPECT_EQ(value, -1);
  EXPECT_TRUE(TryEncodeDate(2024, 2, 29, value));
}

TEST(IdSysDateTest, DayOfWeekStartsOnSunday) {
  // Results run from 1 for Sunday to 7 for Saturday.
  EXPECT_EQ(DayOfWeek(At(1994, 11, 6, 8, 49, 37)), 1);
  EXPECT_EQ(DayOfWeek(0), 7);                  // 1899-12-30, a Saturday
  // -1.25 belongs to day -1 because its fraction is only the time of day. Rounding down to -2
  // would give Thursday.
  EXPECT_EQ(DayOfWeek(-1.25), 6);              // 1899-12-29, a Friday
  EXPECT_EQ(DayOfWeek(At(2024, 2, 29)), 5);    // a Thursday
  EXPECT_EQ(DayOfWeek(At(1, 1, 1)), 2);        // a Monday (proleptic Gregorian)
}

TEST(IdSysDateTest, FormatDateTimePatterns) {
  // The morning value has single-digit hour and day and 5 milliseconds, which shows where a
  // pattern pads with zeros; the evening value tells 12-hour and 24-hour output apart.
  const TDateTime morning = At(1994, 11, 6, 8, 49, 37, 5);
  const TDateTime evening = At(2024, 2, 29, 20, 5, 9);
  struct TCase {
    const char* pattern;
    TDateTime value;
    const char* expected;
  };
  // "m" means minutes when it follows an hour and months otherwise, even with quoted text in
  // between; "n" is minutes in both places it is used. An am/pm marker switches the hour to
  // 12-hour form, so 20 becomes 8 and 0 becomes 12. "c" leaves out the time when it is exactly
  // midnight.
  const TCase cases[] = {
      {"HH\":\"mm\":\"ss", morning, "08:49:37"},
      {"yyyy-mm-dd hh:nn:ss.zzz", morning, "1994-11-06 08:49:37.005"},
      {"d/m/yy", morning, "6/11/94"},
      {"ddd, dd mmm yyyy", morning, "Sun, 06 Nov 1994"},
      {"dddd mmmm", evening, "Thursday February"},
      {"h:mm AMPM", morning, "8:49 AM"},
      {"h:mm AMPM", evening, "8:05 PM"},
      {"hh:mm am/pm", evening, "08:05 pm"},
      {"h a/p", morning, "8 a"},
      {"hh:mm", evening, "20:05"},
      {"h:n:s", evening, "20:5:9"},
      {"'literal' yy", morning, "literal 94"},
      {"ddddd", morning, "11/6/1994"},
      {"dddddd", morning, "Sunday, November 06, 1994"},
      {"c", morning, "11/6/1994 8:49:37 AM"},
      {"c", At(1994, 11, 6), "11/6/1994"},
      {"t", At(2000, 1, 1, 0, 7), "12:07 AM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(FormatDateTime(c.pattern, c.value), c.expected);
  }
}

TEST(IdSysDateTest, HttpDateText) {
  struct TCase {
    TDateTime value;
    const char* expected;
  };
  // Years are padded to four digits. Milliseconds are dropped, so 23:59:59.999 keeps second 59,
  // but a value within a fraction of a millisecond of midnight rounds into the next day. The 2038
  // row is one second past what a signed 32-bit Unix time can hold.
  const TCase cases[] = {
      {At(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {At(999, 1, 2, 3, 4, 5), "Wed, 02 Jan 0999 03:04:05 GMT"},
      {At(2024, 2, 29, 23, 59, 59, 999), "Thu, 29 Feb 2024 23:59:59 GMT"},
      {At(1899, 12, 30), "Sat, 30 Dec 1899 00:00:00 GMT"},
      {0.99999999999, "Sun, 31 Dec 1899 00:00:00 GMT"},
      {At(2038, 1, 19, 3, 14, 8), "Tue, 19 Jan 2038 03:14:08 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(HttpDateText(c.value), c.expected);
  }
}

TEST(IdSysDateTest, ClocksAgree) {
  // NowUTC is compared with time(), converted by adding day 25569 for 1970-01-01 and dividing the
  // seconds by 86400. The tolerance is five seconds expressed in days.
  const TDateTime utc = NowUTC();
  const time_t unixNow = time(nullptr);
  // Within a few seconds of the system clock, read independently.
  EXPECT_NEAR(utc, 25569.0 + static_cast<double>(unixNow) / 86400.0, 5.0 / 86400.0);
  // The two clocks are read one after the other, so their difference can only come close to the
  // offset, not match it exactly.
  EXPECT_NEAR(Now() - NowUTC(), UtcOffset(), 5.0 / 86400.0);
}

// ---------------------------------------------------------------------------------------------
// Offset from UTC

class UtcOffsetTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    if (tz != nullptr) saved_ = tz;
  }
  // Restores an unset variable by removing it, since an empty TZ is not the same as none. tzset
  // then makes the C library take up the restored zone.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Changing the variable alone is not enough for the C library functions that use the zone; tzset
  // makes them read it again.
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Holds no value if TZ was not set when the test began.
  std::optional<std::string> saved_;
};

TEST_F(UtcOffsetTest, FollowsTheZone) {
  struct TCase {
    const char* zone;
    double hours;
  };
  // POSIX zone texts need no time-zone database; the last one keeps daylight time all year.
  const TCase cases[] = {
      {"UTC0", 0},
      {"<+01>-1", 1},
      {"<-05>5", -5},
      {"<+0530>-5:30", 5.5},
      {"<-0930>9:30", -9.5},
      {"<+1345>-13:45", 13.75},
      {"AAA-1BBB,0/0,365/25", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    UseZone(c.zone);
    // Offsets are fractions of a day: 5.5 hours is 5.5 / 24, about 0.229.
    EXPECT_NEAR(UtcOffset(), c.hours / 24.0, 1e-12);
  }
}

TEST_F(UtcOffsetTest, NamedZonesFromTheDatabase) {
  // Looks for one known zone file first, because an unknown zone name would quietly be treated as
  // UTC and fail the checks for the wrong reason.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Etc/GMT-1")) {
    GTEST_SKIP() << "no time-zone database";
  }
  // The names in the Etc area carry the reversed POSIX sign as well, so GMT-1 is one hour ahead of
  // UTC and GMT+5 is five hours behind.
  UseZone("Etc/GMT-1");
  EXPECT_NEAR(UtcOffset(), 1.0 / 24, 1e-12);
  UseZone("Etc/GMT+5");
  EXPECT_NEAR(UtcOffset(), -5.0 / 24, 1e-12);
  // Berlin's offset depends on the season: compare with the system's own answer for now.
  UseZone("Europe/Berlin");
  const time_t now = time(nullptr);
  tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  // tm_gmtoff is in seconds east of UTC and includes daylight time, so dividing by 86400 gives the
  // same unit as UtcOffset.
  EXPECT_NEAR(UtcOffset(), static_cast<double>(local.tm_gmtoff) / 86400.0, 1e-12);
}

// ---------------------------------------------------------------------------------------------
// Streams

TBytes StreamBytes(TMemoryStream& stream) {
  // Copies the whole content from the first byte, whatever the stream's current position.
  const auto* data = stream.Memory();
  return TBytes(data, data + stream.Size());
}

TEST(IdSysStreamTest, ReadStreamBytes) {
  TMemoryStream stream;
  stream.WriteBuffer("abcdef", 6);

  stream.SetPosition(6);
  TBytes bytes = {1, 2};
  EXPECT_EQ(ReadStreamBytes(stream, bytes, -1), 0);  // at the end: nothing, bytes untouched
  EXPECT_EQ(bytes, (TBytes{1, 2}));

  // A count of 0 reads nothing and does not move the position, whereas -1 asks for whatever is
  // left.
  stream.SetPosition(2);
  EXPECT_EQ(ReadStreamBytes(stream, bytes, 0), 0);
  EXPECT_EQ(bytes, (TBytes{1, 2}));
  EXPECT_EQ(stream.Position(), 2);

  // The rest of the stream, after the bytes already held.
  EXPECT_EQ(ReadStreamBytes(&stream, bytes, -1, 2), 4);
  // The last argument is the place in the array where the data goes. Four bytes written from index
  // 2 make the array grow from 2 to 6.
  EXPECT_EQ(bytes, (TBytes{1, 2, 'c', 'd', 'e', 'f'}));

  // Into the middle of a longer array: the array keeps its length and its other bytes.
  stream.SetPosition(0);
  bytes = TBytes(5, '.');
  // Two bytes go to indexes 1 and 2, so the dots at 0, 3 and 4 remain.
  EXPECT_EQ(ReadStreamBytes(stream, bytes, 2, 1), 2);
  EXPECT_EQ(BytesToText(bytes), ".ab..");

  // More than the stream holds: the array grows to the request, the count tells what was read.
  stream.SetPosition(4);
  bytes.clear();
  // Only "ef" remains at position 4, yet the array is sized for all 10 bytes. Callers must go by
  // the returned count and not by the array's size.
  EXPECT_EQ(ReadStreamBytes(stream, bytes, 10), 2);
  EXPECT_EQ(bytes.size(), 10u);
  EXPECT_EQ(BytesToText(bytes, 0, 2), "ef");

  // A null stream or a negative index is a caller's mistake and is reported as a failed assertion,
  // not as a stream error.
  EXPECT_THROW(ReadStreamBytes(static_cast<TStream*>(nullptr), bytes, 1), EAssertionFailed);
  EXPECT_THROW(ReadStreamBytes(stream, bytes, 1, -1), EAssertionFailed);
}

TEST(IdSysStreamTest, WriteStreamBytes) {
  const TBytes bytes = {'a', 'b', 'c', 'd'};
  struct TCase {
    const char* name;
    int32_t count;
    int32_t index;
    const char* written;
  };
  // -1 writes everything from the index on. A count beyond the end is cut to what is there, so 9
  // from index 3 writes just "d", and an index equal to the length writes nothing.
  const TCase cases[] = {
      {"all", -1, 0, "abcd"},       {"from an index", -1, 2, "cd"}, {"a count", 2, 1, "bc"},
      {"count past the end", 9, 3, "d"}, {"index at the end", -1, 4, ""}, {"count 0", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream for each case, so its content is exactly what this one call wrote.
    TMemoryStream stream;
    WriteStreamBytes(stream, bytes, c.count, c.index);
    EXPECT_EQ(BytesToText(StreamBytes(stream)), c.written);
  }
  TMemoryStream stream;
  WriteStreamBytes(stream, TBytes{}, -1, 5);  // nothing for an empty array, whatever the index
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_THROW(WriteStreamBytes(static_cast<TStream*>(nullptr), bytes), EAssertionFailed);
  EXPECT_THROW(WriteStreamBytes(stream, bytes, -1, -1), EAssertionFailed);
}

class ReadFileExclusiveStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own folder, even when tests run in
    // parallel processes.
    dir_ = std::filesystem::temp_directory_path() /
           ("quill-exclusive-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "data.bin").string();
    // Closed again at the end of this statement, so this writer does not stand in the way of the
    // stream under test.
    std::ofstream(file_, std::ios::binary) << "payload";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(ReadFileExclusiveStreamTest, OthersMayReadButNotWrite) {
  // Stays open until the end of the test; the later openers meet whatever it denies them.
  TReadFileExclusiveStream stream(file_);
  TBytes bytes;
  EXPECT_EQ(ReadStreamBytes(stream, bytes), 7);
  EXPECT_EQ(BytesToText(bytes), "payload");

  // A second reader that also denies writers may open the file.
  EXPECT_NO_THROW(TReadFileExclusiveStream second(file_));
  // Writers that ask for the file are kept out while it is open.
  EXPECT_THROW(TFileStream(file_, fmOpenReadWrite | fmShareExclusive), EFOpenError);
  EXPECT_THROW(TFileStream(file_, fmOpenWrite | fmShareDenyWrite), EFOpenError);
  // The stream itself is read-only.
  EXPECT_THROW(stream.WriteBuffer("x", 1), EWriteError);
}

TEST_F(ReadFileExclusiveStreamTest, MissingFileNamesTheFile) {
  try {
    TReadFileExclusiveStream stream(file_ + ".missing");
    ADD_FAILURE() << "no exception";
  } catch (const EFOpenError& e) {
    // Only the file name is required, and the full message is printed if it is absent.
    EXPECT_NE(e.Message().find("data.bin.missing"), std::string::npos) << e.Message();
  }
}

// ---------------------------------------------------------------------------------------------
// Locks

TEST(IdSysLockTest, CriticalSectionIsReentrantAndExclusive) {
  TIdCriticalSection section;
  // Enter and Acquire each add a level, and the guard in the block below adds a third. Each needs
  // its own release.
  section.Enter();
  section.Acquire();  // the holder may enter again
  {
    TIdCriticalSectionGuard guard(section);
    // Starts as true, so the expected false can only have been stored by the thread.
    std::atomic<bool> otherGotIt{true};
    // The attempt has to come from another thread, because the holder's own TryEnter would
    // succeed. TryEnter returns at once, so the join cannot hang on the section.
    std::thread other([&] { otherGotIt = section.TryEnter(); });
    other.join();
    EXPECT_FALSE(otherGotIt);  // another thread is kept out while any level is held
  }
  // Release and Leave each give back one level, matching the two entries above; the guard has
  // already given back its own.
  section.Release();
  section.Leave();

  std::atomic<bool> otherGotIt{false};
  std::thread other([&] {
    otherGotIt = section.TryEnter();
    // Whoever got in must also leave, on the same thread, or the section would end the test still
    // held.
    if (otherGotIt) section.Leave();
  });
  other.join();
  EXPECT_TRUE(otherGotIt);  // left as often as entered: free again
}

TEST(IdSysLockTest, GuardsSerialiseUpdates) {
  TIdCriticalSection section;
  int64_t counter = 0;  // deliberately not atomic: the lock alone must protect it
  // The nested guard enters the section a second time on the same thread, which would deadlock
  // with a lock that is not reentrant. The inner guard is released first, so the outer one still
  // covers the whole update.
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      TIdCriticalSectionGuard guard(section);
      TIdCriticalSectionGuard nested(section);
      ++counter;
    }
  };
  std::thread a(work);
  std::thread b(work);
  // The main thread takes part as a third worker, so the total is 3 * 20,000 = 60,000. A lost
  // update would leave the counter lower.
  work();
  // Both threads must have finished before the plain counter is read without the lock.
  a.join();
  b.join();
  EXPECT_EQ(counter, 60000);
}

}  // namespace
