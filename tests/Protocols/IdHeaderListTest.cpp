/*
 * Checks how a header list stores, finds, folds and unfolds header lines. One header may take
 * several entries: its own line, then continuation lines that start with a blank or a tab. Reading
 * joins these into one value, while writing cuts a long value into such lines and drops those of
 * the value it replaces. Most tests load raw lines or set a value, then compare the stored lines
 * or the value read back. Where many separators, names or widths are tried, the expected result is
 * built from simpler calls on the same list.
 */
#include "Protocols/IdHeaderList.h"

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

using namespace quill;

namespace {

// The lines go in as they are, without folding, so a test can set up continuation lines and
// malformed lines itself.
void Fill(TIdHeaderList& list, std::initializer_list<const char*> lines) {
  list.Clear();
  for (const char* line : lines) list.Add(line);
}

std::vector<std::string> Lines(const TIdHeaderList& list) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  return lines;
}

// Words are numbered, so a lost or reordered one shows. The length follows from the count:
// Words(30) has ten words of 5 characters, twenty of 6 and 29 blanks, 199 in all.
std::string Words(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += "word" + std::to_string(i);
  }
  return text;
}

}  // namespace

// Tests that set no option rely on these values: they fold at 78, unfold on reading and get names
// from NameAt in upper case.
TEST(TIdHeaderListTest, Defaults) {
  TIdHeaderList list;
  EXPECT_EQ(list.Separator(), ": ");
  EXPECT_FALSE(list.MatchCase());
  EXPECT_TRUE(list.UnfoldOnRead());
  EXPECT_TRUE(list.FoldOnWrite());
  EXPECT_EQ(list.FoldWidth(), 78);
  EXPECT_EQ(list.Count(), 0);
}

TEST(TIdHeaderListTest, ReadsValuesByName) {
  struct {
    const char* name;
    std::initializer_list<const char*> lines;
    const char* header;
    const char* expected;
  } const cases[] = {
      {"case ignored", {"Content-Length: 42"}, "content-length", "42"},
      {"absent", {"Content-Length: 42"}, "X", ""},
      {"empty list", {}, "Host", ""},
      {"first of several", {"Set-Cookie: a=1", "Set-Cookie: b=2"}, "set-cookie", "a=1"},
      {"unfolded", {"X-A: one", "  two", "\tthree"}, "X-A", "one two three"},
      {"empty line ends joining", {"X-A: one", "", " two"}, "X-A", "one"},
      {"header line ends joining", {"X-A: one", "X-B: two", " three"}, "X-A", "one"},
      {"value trimmed", {"X-A:   spaced out  \t"}, "X-A", "spaced out"},
      {"no blank after colon", {"X-A:tight"}, "x-a", "tight"},
      {"colon in value", {"Location: http://h:8080/x"}, "Location", "http://h:8080/x"},
      {"empty value", {"X-Empty:"}, "X-Empty", ""},
      {"name is not trimmed", {"Host : x"}, "Host", ""},
      {"name with its blank", {"Host : x"}, "Host ", "x"},
      {"continuation is no header", {"X-A: one", " X-B: two"}, "X-B", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdHeaderList list;
    Fill(list, c.lines);
    // The separator here is the default ": ", yet "X-A:tight" is still found, so the blank after
    // the colon is optional. A blank before the colon belongs to the name, which is why "Host"
    // misses "Host : x" and "Host " finds it. The blanks that open a continuation line shrink to
    // one, giving "one two three".
    EXPECT_EQ(list.ValueOf(c.header), c.expected);
  }
}

TEST(TIdHeaderListTest, UnfoldOnReadOff) {
  TIdHeaderList list;
  Fill(list, {"X-A: one", "  two", "\tthree"});
  list.SetUnfoldOnRead(false);
  EXPECT_EQ(list.ValueOf("X-A"), "one");
}

// A line without a separator has an empty name, and an index outside the list gives an empty
// string instead of failing.
TEST(TIdHeaderListTest, NameAtAndValueAt) {
  TIdHeaderList list;
  Fill(list, {"content-type: x", "no colon here", " folded: y"});
  EXPECT_EQ(list.NameAt(0), "CONTENT-TYPE");
  EXPECT_EQ(list.NameAt(1), "");
  EXPECT_EQ(list.NameAt(-1), "");
  EXPECT_EQ(list.NameAt(3), "");
  // MatchCase changes only how NameAt spells the name: as stored instead of in upper case.
  list.SetMatchCase(true);
  EXPECT_EQ(list.NameAt(0), "content-type");
  // Lookups ignore case in either setting.
  EXPECT_EQ(list.IndexOfHeader("CONTENT-TYPE"), 0);
  EXPECT_EQ(list.ValueAt(-1), "");
  EXPECT_EQ(list.ValueAt(list.Count()), "");
  EXPECT_EQ(list.ValueAt(0), "x");
}

// A lookup from a later line finds the next line of that name: how a reader tells one line of a
// name from several (a second "Content-Length").
TEST(TIdHeaderListTest, IndexOfHeaderFromALaterLine) {
  TIdHeaderList list;
  Fill(list, {"Content-Length: 1", "Date: x", "content-length: 2"});
  EXPECT_EQ(list.IndexOfHeader("Content-Length", 1), 2);
  EXPECT_EQ(list.IndexOfHeader("Content-Length", 2), 2);
  EXPECT_EQ(list.IndexOfHeader("Content-Length", 3), -1);
  EXPECT_EQ(list.IndexOfHeader("Content-Length", -5), 0);
  EXPECT_EQ(list.IndexOfHeader("Date", 2), -1);
}

// A lookup finds the first line whose NameAt equals the name ignoring case, whatever the
// separator: names that are a prefix of another, names holding the separator, an empty name,
// names longer than the line.
TEST(TIdHeaderListTest, LookupsAgreeWithNameAt) {
  const std::initializer_list<const char*> lines = {
      "Hostname: a", "Host:b", "host : c", "a:b: d", ":e", "x=y: f", "Ho", "x = g", "", " Host: h"};
  const char* const names[] = {"Host", "HOST", "Hostname", "host ", "a", "a:b", "", "x", "x ", "Ho", "x=y",
                               "Hostnames", "HostnameX"};
  for (const char* separator : {": ", ":", "=", " = ", ""}) {
    TIdHeaderList list;
    Fill(list, lines);
    list.SetSeparator(separator);
    for (const char* name : names) {
      SCOPED_TRACE(std::string("separator '") + separator + "', name '" + name + "'");
      int32_t expected = -1;
      std::vector<std::string> values;
      // The expected results come from a plain scan with NameAt and ValueAt, so the faster lookups
      // are held to the same idea of a name under each separator. The name is put in upper case
      // because NameAt returns it so while MatchCase is off.
      for (int32_t i = 0; i < list.Count(); ++i) {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (list.NameAt(i) != upper) continue;
        // Only the first match sets the index, while the values of all matches are kept for
        // CollectValues.
        if (expected < 0) expected = i;
        values.push_back(list.ValueAt(i));
      }
      EXPECT_EQ(list.IndexOfHeader(name), expected);
      EXPECT_EQ(list.ValueOf(name), expected < 0 ? "" : values.front());
      TStringList collected;
      list.CollectValues(name, &collected);
      // A fatal check, since the loop below indexes the collected strings by the size of the
      // expected ones.
      ASSERT_EQ(collected.Count(), static_cast<int32_t>(values.size()));
      for (size_t k = 0; k < values.size(); ++k) EXPECT_EQ(collected.Strings(static_cast<int32_t>(k)), values[k]);
    }
  }
}

// The one-pass index of many names finds for each name the line IndexOfHeader finds, over the
// lines and separators above, with names repeated and in any order.
TEST(TIdHeaderListTest, IndexOfHeadersAgreesWithIndexOfHeader) {
  const std::initializer_list<const char*> lines = {
      "Hostname: a", "Host:b", "host : c", "a:b: d", ":e", "x=y: f", "Ho", "x = g", "", " Host: h", "HOST: i"};
  const std::vector<std::string_view> names = {"Host", "HOST", "Hostname", "host ", "a", "a:b", "", "x", "x ",
                                               "Ho", "x=y", "Hostnames", "HostnameX", "Host", "Absent"};
  for (const char* separator : {": ", ":", "=", " = ", ""}) {
    SCOPED_TRACE(std::string("separator '") + separator + "'");
    TIdHeaderList list;
    Fill(list, lines);
    list.SetSeparator(separator);
    // The slots start at 7 and not -1, so a name that is absent passes only if the call really
    // writes -1 for it.
    std::vector<int32_t> indexes(names.size(), 7);
    list.IndexOfHeaders(names, indexes);
    for (size_t j = 0; j < names.size(); ++j) {
      SCOPED_TRACE(std::string("name '") + std::string(names[j]) + "'");
      EXPECT_EQ(indexes[j], list.IndexOfHeader(names[j]));
    }
  }
}

TEST(TIdHeaderListTest, CollectValuesAppendsInOrder) {
  TIdHeaderList list;
  Fill(list, {"Set-Cookie: a=1", "Other: z", "set-cookie: b=2", " c=3"});
  TStringList target;
  target.Add("kept");
  // The target is not cleared first: "kept" stays in front. The continuation line " c=3" is joined
  // to the second cookie and does not become a value of its own.
  list.CollectValues("Set-Cookie", &target);
  ASSERT_EQ(target.Count(), 3);
  EXPECT_EQ(target.Strings(0), "kept");
  EXPECT_EQ(target.Strings(1), "a=1");
  EXPECT_EQ(target.Strings(2), "b=2 c=3");
  list.CollectValues("Set-Cookie", nullptr);  // nothing to fill: nothing happens
}

TEST(TIdHeaderListTest, SetValueOfReplacesAddsAndDeletes) {
  using Lines_ = std::vector<std::string>;
  struct {
    const char* name;
    std::initializer_list<const char*> before;
    const char* header;
    const char* value;
    Lines_ after;
  } const cases[] = {
      {"append", {"A: 1"}, "Host", "h", {"A: 1", "Host: h"}},
      {"replace in place",
       {"A: 1", "B: 2", "host: old", " folded", "C: 3", "Host: second"},
       "Host",
       "h",
       {"A: 1", "B: 2", "Host: h", "C: 3", "Host: second"}},
      {"delete with continuation", {"A: 1", "Host: h", " more", "C: 3"}, "HOST", "", {"A: 1", "C: 3"}},
      {"delete absent", {"A: 1"}, "Host", "", {"A: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdHeaderList list;
    Fill(list, c.before);
    // Only the first line of that name is touched, and it takes the caller's spelling: "host: old"
    // and its " folded" line become "Host: h", while "Host: second" stays. An empty value deletes
    // the header with its continuation lines, or does nothing if there is none.
    list.SetValueOf(c.header, c.value);
    EXPECT_EQ(Lines(list), c.after);
  }
}

// A line that needs no fold is stored without one, and every other line as FoldText has it:
// around the width, with blanks at the end, with line breaks and quotes in the value.
TEST(TIdHeaderListTest, SetValueOfStoresTheLinesOfFoldText) {
  const std::string values[] = {"short",      "trailing blank ", "tab\t",     "a\r\nb",         "cr\ronly",
                                "lf\nonly",   "\"quoted, value\"", Words(3),    Words(12),         Words(30),
                                std::string(60, 'x'), "", " leading"};
  // The widths sit around real line lengths: "Name: trailing blank " has 21 characters, so 20, 21
  // and 22 are one below, equal and one above. "Name: tab\t" has exactly 10.
  for (int32_t width : {10, 20, 21, 22, 78}) {
    for (const std::string& value : values) {
      SCOPED_TRACE("width " + std::to_string(width) + ", value '" + value + "'");
      TIdHeaderList list;
      list.SetFoldWidth(width);
      list.Add("Before: 1");
      list.SetValueOf("Name", value);
      list.Add("After: 2");
      std::vector<std::string> expected = {"Before: 1"};
      // An empty value means delete, so no line is expected between the two neighbours.
      if (!value.empty()) {
        for (std::string& line : list.FoldText("Name: " + value)) expected.push_back(line);
      }
      expected.push_back("After: 2");
      EXPECT_EQ(Lines(list), expected);
    }
  }
}

TEST(TIdHeaderListTest, SetValueOfWithoutFoldingKeepsContinuationLines) {
  TIdHeaderList list;
  Fill(list, {"Host: old", " folded"});
  list.SetFoldOnWrite(false);
  list.SetValueOf("Host", Words(40));
  // With folding off just the header line is replaced. The old continuation line stays and would
  // be read as the end of the new value.
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"Host: " + Words(40), " folded"}));
}

TEST(TIdHeaderListTest, FoldsLongValuesAtWordBoundaries) {
  for (int32_t width : {78, 40, 1024}) {
    SCOPED_TRACE(width);
    TIdHeaderList list;
    list.SetFoldWidth(width);
    std::string value = Words(30);  // about 200 characters
    ASSERT_GT(value.size(), 190u);
    list.SetValueOf("X-Long", value);
    // The 8 is the length of "X-Long: ". The whole line has 207 characters, so it fits in 1024 but
    // must be folded at 78 and 40.
    if (width >= static_cast<int32_t>(value.size()) + 8) {
      EXPECT_EQ(list.Count(), 1);
    } else {
      EXPECT_GT(list.Count(), 1);
    }
    for (int32_t i = 0; i < list.Count(); ++i) {
      const std::string line = list.Strings(i);
      // The width covers the whole line, including the name on the first line and the leading
      // blank on the others.
      EXPECT_LE(line.size(), static_cast<size_t>(width)) << line;
      EXPECT_NE(line.back(), ' ') << line;
      if (i > 0) {
        EXPECT_EQ(line[0], ' ');
        EXPECT_NE(line[1], ' ');
      }
    }
    // Every line ends with a whole word: a cut inside a word would read back with a blank in it.
    EXPECT_EQ(list.ValueOf("x-long"), value);
  }
}

TEST(TIdHeaderListTest, FoldReadsBackWithOneBlankAtEachFold) {
  TIdHeaderList list;
  list.SetFoldWidth(20);
  list.SetValueOf("X", "aaaa,bbbb,cccc,dddd,eeee,ffff");
  EXPECT_GT(list.Count(), 1);
  // A fold after a comma does not read back unchanged. "X: aaaa,bbbb,cccc," has 18 characters and
  // the next item would make 23, over the width of 20, so the line is cut there and unfolding puts
  // a blank where none was.
  EXPECT_EQ(list.ValueOf("X"), "aaaa,bbbb,cccc, dddd,eeee,ffff");
}

TEST(TIdHeaderListTest, ValueWithoutBreaksMovesWholeToAContinuationLine) {
  TIdHeaderList list;
  const std::string value(100, 'v');
  list.SetValueOf("X-Token", value);
  // The only place to fold is the blank after the colon. The second line is 101 characters long,
  // over the width of 78, because a word is not cut to make it fit.
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"X-Token:", " " + value}));
  EXPECT_EQ(list.ValueOf("X-Token"), value);
}

// Blanks inside quotes are no place to fold: the line has 141 characters, well over 78, and is
// still stored whole.
TEST(TIdHeaderListTest, QuotedValueStaysOnOneLine) {
  TIdHeaderList list;
  const std::string value = "\"" + Words(20) + "\"";
  list.SetValueOf("X-Quoted", value);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Strings(0), "X-Quoted: " + value);
}

TEST(TIdHeaderListTest, ReplacingAFoldedLineRemovesItsOldContinuationLines) {
  TIdHeaderList list;
  list.Add("A: 1");
  list.SetValueOf("X", Words(30));
  list.Add("B: 2");
  ASSERT_GT(list.Count(), 3);
  list.SetValueOf("X", "short");
  // A continuation line left over from the long value would be read back as part of "short".
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"A: 1", "X: short", "B: 2"}));
}

TEST(TIdHeaderListTest, LineBreaksInAValueNeverMakeHeaderLines) {
  struct {
    const char* name;
    const char* value;
    const char* readBack;
  } const cases[] = {
      {"injected header", "x\r\nEvil: 1", "x Evil: 1"},
      {"injected empty line", "x\r\n\r\nbody", "x body"},
      {"folded already", "x\r\n y", "x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdHeaderList list;
    list.SetValueOf("X", c.value);
    EXPECT_EQ(list.IndexOfHeader("Evil"), -1);
    // Each line after the first must open with a blank or a tab, or it would count as a header of
    // its own. An empty line would end the joining, so it is ruled out before line[0] is looked
    // at.
    for (int32_t i = 1; i < list.Count(); ++i) {
      const std::string line = list.Strings(i);
      ASSERT_FALSE(line.empty());
      EXPECT_TRUE(line[0] == ' ' || line[0] == '\t') << line;
    }
    // A run of line breaks reads back as one blank, as in "x body" from two CRLF pairs, and so
    // does a break followed by a blank.
    EXPECT_EQ(list.ValueOf("X"), c.readBack);
  }
}

TEST(TIdHeaderListTest, TextJoinsLinesWithCrLf) {
  TIdHeaderList list;
  // CRLF, a lone LF and a lone CR each end a line. The final CR adds no empty fourth line, and
  // Text writes CRLF after the last line as well.
  list.SetText("A: 1\r\nB: 2\nC: 3\r");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.ValueOf("c"), "3");
  EXPECT_EQ(list.Text(), "A: 1\r\nB: 2\r\nC: 3\r\n");
}

TEST(TIdHeaderListTest, FoldTextAndReplaceWithFolded) {
  TIdHeaderList list;
  list.SetFoldWidth(12);
  EXPECT_EQ(list.FoldText(""), std::vector<std::string>{});
  // "X: aaa bbb" has 10 characters and " ccc" would make 14, over the width of 12, so the cut
  // falls before ccc.
  EXPECT_EQ(list.FoldText("X: aaa bbb ccc"), (std::vector<std::string>{"X: aaa bbb", " ccc"}));
  Fill(list, {"A: 1", "X: old", "B: 2"});
  list.ReplaceWithFolded(1, "X: aaa bbb ccc ddd");
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"A: 1", "X: aaa bbb", " ccc ddd", "B: 2"}));
  // The index names the header line, which stays; the continuation lines right after it go, up to
  // "B: 2".
  list.DeleteContinuationLines(1);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"A: 1", "X: aaa bbb", "B: 2"}));
  // An index outside the list is ignored, so the count below is still 3.
  list.DeleteContinuationLines(-1);
  list.DeleteContinuationLines(99);
  EXPECT_EQ(list.Count(), 3);
}
