#pragma once

// The ordered header lines of one message or one parameter set.
//
// Lines are stored exactly as they travel: "Name: value", or a continuation line that begins with
// a space or a tab and extends the nearest header line above it. Several lines may share a name;
// lines keep their insertion order and their positions. Reading a value by name joins the
// continuation lines that follow it (unfolding); setting a value writes a line longer than
// FoldWidth as a first line and continuation lines (folding).
//
// Everything that is plain list work (Count, Strings, Add of a raw line, Insert, Delete, Clear,
// Assign, Text with CR LF) is the base string list's. No operation of this class throws on
// ordinary input: an index out of range or an absent name reads as an empty value.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "System/IdClasses.h"
#include "System/IdExport.h"

namespace quill {

class QUILL_EXPORT TIdHeaderList : public TStringList {
 public:
  // Header sets use this width on their list of all lines; every other list keeps the default.
  static constexpr int32_t kDefaultFoldWidth = 78;

  TIdHeaderList();

  // Placed between name and value when SetValueOf builds a line. To find a name, only its
  // right-trimmed form (":") is searched for.
  const std::string& Separator() const { return separator_; }
  void SetSeparator(std::string value) { separator_ = std::move(value); }
  // When false (the default), NameAt reports names in upper case. Lookups by name ignore letter
  // case in either setting.
  bool MatchCase() const { return matchCase_; }
  void SetMatchCase(bool value) { matchCase_ = value; }
  // ValueAt (and so ValueOf and CollectValues) joins the continuation lines below a line.
  bool UnfoldOnRead() const { return unfoldOnRead_; }
  void SetUnfoldOnRead(bool value) { unfoldOnRead_ = value; }
  // SetValueOf removes the old continuation lines and folds the new line at FoldWidth.
  bool FoldOnWrite() const { return foldOnWrite_; }
  void SetFoldOnWrite(bool value) { foldOnWrite_ = value; }
  // The longest line SetValueOf writes before it folds a value onto continuation lines (with
  // FoldOnWrite).
  int32_t FoldWidth() const { return foldWidth_; }
  void SetFoldWidth(int32_t value) { foldWidth_ = value; }

  // The name of the line at `index` (0-based): the text before the first colon, not trimmed,
  // upper-cased (ASCII) unless MatchCase. Empty for a line without a colon or an index out of
  // range.
  std::string NameAt(int32_t index) const;

  // The trimmed value of the line at `index`: the text after the name and the one character
  // after it, with the following continuation lines joined by single spaces when UnfoldOnRead.
  // An empty line or any line that does not begin with a space or a tab ends the joining.
  // Empty when the index is out of range.
  std::string ValueAt(int32_t index) const;

  // The index of the first line at or after `from` whose name equals `name` ignoring case; -1
  // when none. Names are not trimmed: "Host : x" has the name "Host " and is not found as "Host".
  int32_t IndexOfHeader(std::string_view name, int32_t from = 0) const;

  // IndexOfHeader of each of `names` into `indexes` (of the same length, -1 for a name no line
  // has), found in one pass over the lines: the index a reader of many fields of one head builds
  // once, instead of a search of every line for each field.
  void IndexOfHeaders(std::span<const std::string_view> names, std::span<int32_t> indexes) const;
  // ValueAt(IndexOfHeader(name)): empty when no line has that name.
  std::string ValueOf(std::string_view name) const;

  // Sets the first line of `name` to `name` + Separator + `value` in place (later lines of the
  // same name stay), appends it when the name is absent, and deletes it (with its continuation
  // lines) when `value` is empty. The name is written as the caller passes it.
  //
  // With FoldOnWrite every line after the first is a continuation line, also when `value` holds
  // line breaks of its own: a value can never add a header line of its own or end a head early.
  // With FoldOnWrite false the line is stored as one string as given; the code that writes lines
  // to the wire refuses CR, LF and NUL in them.
  void SetValueOf(std::string_view name, std::string_view value);

  // Appends to `target`, in list order, ValueAt(i) of every line whose name equals `name`
  // ignoring case. Does not clear `target`; nothing happens when it is null.
  void CollectValues(std::string_view name, TStrings* target) const;

  // Deletes the continuation lines right below `index`.
  void DeleteContinuationLines(int32_t index);
  // The lines `text` is written as: WrapLine at FoldWidth with the break text CR LF SP and the
  // break characters TAB, space and comma, cut at CR LF, each piece right-trimmed. The first line
  // holds the name; every further line begins with a space or a tab. Empty for an empty text.
  std::vector<std::string> FoldText(std::string_view text) const;
  // Replaces the line at `index` by the lines of FoldText(text), which then occupy
  // index .. index + k - 1 in their own order.
  void ReplaceWithFolded(int32_t index, std::string_view text);

 private:
  bool IsContinuationAt(int32_t index) const;
  // NameAt as it stands in the line (letter case kept), without a copy; lookups compare it
  // ignoring case, so they need neither the copy nor the upper-casing.
  std::string_view NameViewAt(int32_t index) const;
  // TextEquals(NameAt(index), name), for an index in range.
  bool NameMatches(int32_t index, std::string_view name) const;

  std::string separator_ = ": ";
  bool matchCase_ = false;
  bool unfoldOnRead_ = true;
  bool foldOnWrite_ = true;
  int32_t foldWidth_ = kDefaultFoldWidth;
};

}  // namespace quill
