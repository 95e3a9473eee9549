#include "Protocols/IdHeaderList.h"

#include <algorithm>

#include "Protocols/IdGlobalProtocols.h"
#include "System/IdGlobal.h"
#include "System/IdSys.h"

namespace quill {

namespace {

bool IsFoldChar(char c) { return c == ' ' || c == '\t'; }

char UpperLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view TrimRightView(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

std::string_view TrimView(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  return TrimRightView(text);
}

// Folding breaks after a tab, a space or a comma, and a new line goes on after CR LF and a space.
constexpr std::string_view kFoldBreakText = "\r\n ";
constexpr std::string_view kFoldBreakChars = "\t ,";

}  // namespace

TIdHeaderList::TIdHeaderList() = default;

bool TIdHeaderList::IsContinuationAt(int32_t index) const {
  if (index < 0 || index >= Count()) return false;
  const std::string& line = TextAt(index);
  return !line.empty() && IsFoldChar(line.front());
}

std::string_view TIdHeaderList::NameViewAt(int32_t index) const {
  if (index < 0 || index >= Count()) return {};
  const std::string_view line = TextAt(index);
  const std::string_view separator = TrimRightView(separator_);
  const size_t end = separator.empty() ? std::string_view::npos : line.find(separator);
  if (end == std::string_view::npos) return {};
  return line.substr(0, end);
}

bool TIdHeaderList::NameMatches(int32_t index, std::string_view name) const {
  const std::string_view separator = TrimRightView(separator_);
  // A line without the separator has the empty name as well.
  if (separator.empty() || name.empty()) return TextEquals(NameViewAt(index), name);
  // The name is the text before the first separator: the line must hold the separator right
  // after `name.size()` characters, and none earlier. Lines of other names mostly fail on the
  // first test, without a search through the line.
  const std::string_view line = TextAt(index);
  if (line.size() < name.size() + separator.size()) return false;
  if (line[name.size()] != separator.front() || UpperLetter(line.front()) != UpperLetter(name.front())) return false;
  if (line.compare(name.size(), separator.size(), separator) != 0) return false;
  const std::string_view candidate = line.substr(0, name.size());
  return TextEquals(candidate, name) && candidate.find(separator) == std::string_view::npos;
}

std::string TIdHeaderList::NameAt(int32_t index) const {
  const std::string_view name = NameViewAt(index);
  return matchCase_ ? std::string(name) : UpperCase(name);
}

std::string TIdHeaderList::ValueAt(int32_t index) const {
  if (index < 0 || index >= Count()) return {};
  const std::string& line = TextAt(index);
  // The value starts after the name and the one character (the colon) that follows it.
  const size_t start = NameViewAt(index).size() + 1;
  const std::string_view first = TrimView(start < line.size() ? std::string_view(line).substr(start) : "");
  // A value on one line (nearly all of them) is copied once, trimmed as it stands.
  if (!unfoldOnRead_ || !IsContinuationAt(index + 1)) return std::string(first);
  // Each continuation line joins the trimmed value with one blank. Appending in place keeps a
  // head of many continuation lines linear in its length.
  std::string value(first);
  for (int32_t next = index + 1; IsContinuationAt(next); ++next) {
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 32) value.pop_back();
    value += ' ';
    value += Trim(TextAt(next));
  }
  return Trim(value);
}

int32_t TIdHeaderList::IndexOfHeader(std::string_view name, int32_t from) const {
  for (int32_t i = std::max(from, 0); i < Count(); ++i) {
    if (NameMatches(i, name)) return i;
  }
  return -1;
}

void TIdHeaderList::IndexOfHeaders(std::span<const std::string_view> names, std::span<int32_t> indexes) const {
  const std::size_t count = std::min(names.size(), indexes.size());
  for (std::size_t j = 0; j < count; ++j) indexes[j] = -1;
  const std::string_view separator = TrimRightView(separator_);
  std::size_t left = 0;
  for (std::size_t j = 0; j < count; ++j) {
    // An empty name or separator follows NameMatches's own rule.
    if (separator.empty() || names[j].empty()) {
      indexes[j] = IndexOfHeader(names[j]);
    } else {
      ++left;
    }
  }
  // A line's name is the text before its first separator (NameViewAt), taken once per line and
  // compared with the names still missing.
  for (int32_t i = 0; i < Count() && left > 0; ++i) {
    const std::string_view line = TextAt(i);
    const std::size_t end = line.find(separator);
    if (end == std::string_view::npos || end == 0) continue;
    const std::string_view name = line.substr(0, end);
    for (std::size_t j = 0; j < count; ++j) {
      if (indexes[j] < 0 && names[j].size() == name.size() && TextEquals(name, names[j])) {
        indexes[j] = i;
        --left;
      }
    }
  }
}

std::string TIdHeaderList::ValueOf(std::string_view name) const {
  return ValueAt(IndexOfHeader(name));
}

void TIdHeaderList::SetValueOf(std::string_view name, std::string_view value) {
  int32_t index = IndexOfHeader(name);
  if (!value.empty()) {
    if (index < 0) index = Add(std::string());
    std::string text;
    text.reserve(name.size() + separator_.size() + value.size());
    text.append(name).append(separator_).append(value);
    if (foldOnWrite_) {
      DeleteContinuationLines(index);
      ReplaceWithFolded(index, text);
    } else {
      SetStrings(index, std::move(text));
    }
  } else if (index >= 0) {
    if (foldOnWrite_) DeleteContinuationLines(index);
    Delete(index);
  }
}

void TIdHeaderList::CollectValues(std::string_view name, TStrings* target) const {
  if (target == nullptr) return;
  for (int32_t i = 0; i < Count(); ++i) {
    if (NameMatches(i, name)) target->Add(ValueAt(i));
  }
}

void TIdHeaderList::DeleteContinuationLines(int32_t index) {
  if (index < 0) return;
  while (IsContinuationAt(index + 1)) Delete(index + 1);
}

std::vector<std::string> TIdHeaderList::FoldText(std::string_view text) const {
  const std::string wrapped = WrapLine(text, kFoldBreakText, kFoldBreakChars, foldWidth_);
  const std::string_view rest(wrapped);
  std::vector<std::string> lines;
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find("\r\n", at);
    if (end == std::string_view::npos) end = rest.size();
    std::string line = TrimRight(rest.substr(at, end - at));
    at = end == rest.size() ? end : end + 2;
    if (!lines.empty()) {
      // A line break that the value brought along must not start a header line of its own (or
      // end the head with an empty line): it continues the value like a fold does.
      if (Trim(line).empty()) continue;
      if (!IsFoldChar(line.front())) line.insert(line.begin(), ' ');
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void TIdHeaderList::ReplaceWithFolded(int32_t index, std::string_view text) {
  // A line shorter than the width, without a CR and without blanks at its end is its own fold
  // (FoldText gives it back as its one line): most header lines are, and go in without a wrap.
  if (static_cast<int64_t>(text.size()) < foldWidth_ && text.find('\r') == std::string_view::npos &&
      (text.empty() || static_cast<unsigned char>(text.back()) > ' ')) {
    SetStrings(index, std::string(text));
    return;
  }
  std::vector<std::string> lines = FoldText(text);
  if (lines.empty()) {
    SetStrings(index, std::string());
    return;
  }
  SetStrings(index, std::move(lines.back()));
  for (size_t k = lines.size() - 1; k-- > 0;) Insert(index, std::move(lines[k]));
}

}  // namespace quill
