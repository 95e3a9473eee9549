/*
 * Provides free functions for byte arrays, text, IPv6 addresses, threads and time, which keep no
 * state of their own between calls. Conversions between numbers and bytes go through a few
 * templates that check the range with InBounds and then copy memory in the host's byte order. Text
 * positions count from 1 with 0 for not found, while byte indexes and the array search count from
 * 0. IPv6 text is first checked and expanded by CanonicalIPv6Text, and ParseIPv6Words then splits
 * the result into numbers.
 */
#include "System/IdGlobal.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "System/IdException.h"
#include "System/IdRuntime.h"
#include "System/IdSys.h"

namespace quill {

namespace {

constexpr const char* kUnit = "IdGlobal";

// Whether [index, index + width) lies inside an array of `size` bytes, computed without overflow.
bool InBounds(size_t size, int64_t index, int64_t width) {
  // Both signs are checked first, so the unsigned sum of two non-negative values cannot wrap. For
  // 8 bytes, index 6 with width 2 gives 8 <= 8 and passes, index 7 gives 9 and fails; width 0 at
  // index 8 passes.
  return index >= 0 && width >= 0 && static_cast<uint64_t>(index) + static_cast<uint64_t>(width) <=
                                         static_cast<uint64_t>(size);
}

// Bytes come out in the host's order: on a little-endian machine the 16-bit value 0x0102 gives 02
// 01.
template <class T>
TBytes ValueToBytes(T value) {
  TBytes result(sizeof(T));
  std::memcpy(result.data(), &value, sizeof(T));
  return result;
}

// memcpy rather than a pointer cast lets the value start at an unaligned index.
template <class T>
T BytesToValue(const TBytes& bytes, int32_t index) {
  Assert(InBounds(bytes.size(), index, sizeof(T)), kUnit);
  T value;
  std::memcpy(&value, bytes.data() + index, sizeof(T));
  return value;
}

template <class T>
void PutValueAt(T value, TBytes& bytes, int32_t offset) {
  Assert(InBounds(bytes.size(), offset, sizeof(T)), kUnit);
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiUpperText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

// The common part of SplitHead and SplitHeadIgnoreCase once the delimiter's position is known
// (1-based, 0 = not found).
std::string CutHead(std::string& input, int32_t position, size_t delimiterLength, bool remove) {
  // Without a delimiter the whole input is the head. When it is not to be removed, the moved-out
  // text is copied back.
  if (position == 0) {
    std::string result = std::move(input);
    if (remove) {
      input.clear();
    } else {
      input = result;
    }
    return result;
  }
  // With input "a=b" and delimiter "=", position is 2: the head is substr(0, 1) = "a", and erasing
  // 1 + 1 characters leaves "b".
  std::string result = input.substr(0, static_cast<size_t>(position - 1));
  if (remove) input.erase(0, static_cast<size_t>(position - 1) + delimiterLength);
  return result;
}

// A group of hexadecimal digits (at least one) whose value fits 16 bits; -1 otherwise.
int32_t HexGroupValue(std::string_view text) {
  if (text.empty()) return -1;
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return -1;
    }
    // "1F" goes to 1, then 1 * 16 + 15 = 31. Leading zeros add nothing, so a group may have more
    // than four digits.
    value = value * 16 + digit;
    if (value > 0xFFFF) return -1;  // also stops any overflow on long runs of digits
  }
  return static_cast<int32_t>(value);
}

// One to three decimal digits whose value is 0..255; -1 otherwise.
int32_t DottedPartValue(std::string_view text) {
  // Three digits at most keep the value under 1000; "256" is refused by the last check and "007"
  // reads as 7.
  if (text.empty() || text.size() > 3) return -1;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 255 ? value : -1;
}

void AppendHexGroup(std::string& out, int32_t value) {
  out += IntToHex(value, 1);
  out += ':';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte arrays

TBytes TextToBytes(std::string_view text, int32_t count, TIdTextEncoding encoding) {
  // The encoding is only checked for being set; the text's bytes are copied unchanged under any
  // other value.
  EIdException::RaiseIf(encoding == TIdTextEncoding::enNone, "No encoding specified.");
  const int32_t n = CharCountFrom(text, count, 1);
  if (n <= 0) return {};
  return TBytes(text.begin(), text.begin() + n);
}

void BytesToText(const TBytes& bytes, int32_t index, int32_t count, std::string& text) {
  text.clear();
  // Index 0 is let through for an empty array, which then gives empty text; any other index must
  // name an existing byte. This is checked before count, so a bad index raises even when count is
  // 0.
  if (!bytes.empty() || index != 0) {
    EIdRangeException::RaiseIf(index < 0 || static_cast<size_t>(index) >= bytes.size(),
                               EIdRangeException::kDefaultMessage);
  }
  if (count <= 0 || bytes.empty()) return;
  const size_t n = std::min(static_cast<size_t>(count), bytes.size() - static_cast<size_t>(index));
  text.assign(reinterpret_cast<const char*>(bytes.data()) + index, n);
}

std::string BytesToText(const TBytes& bytes, int32_t index, int32_t count) {
  std::string text;
  BytesToText(bytes, index, count, text);
  return text;
}

TBytes ByteToBytes(uint8_t value) { return TBytes{value}; }
TBytes CharToBytes(char value) { return TBytes{static_cast<uint8_t>(value)}; }
TBytes UInt16ToBytes(uint16_t value) { return ValueToBytes(value); }
TBytes Int32ToBytes(int32_t value) { return ValueToBytes(value); }
TBytes UInt32ToBytes(uint32_t value) { return ValueToBytes(value); }
TBytes Int64ToBytes(int64_t value) { return ValueToBytes(value); }

TBytes SliceBytes(const TBytes& source, int32_t count, int32_t index) {
  // Checked before the array is sized: a negative count turned into size_t would ask for a huge
  // one.
  Assert(InBounds(source.size(), index, count), kUnit);
  TBytes result(static_cast<size_t>(count));
  CopyBytes(source, index, result, 0, count);
  return result;
}

void CopyBytes(const TBytes& source, int32_t sourceIndex, TBytes& dest, int32_t destIndex,
               int32_t count) {
  Assert(InBounds(source.size(), sourceIndex, count), kUnit);
  // The destination must have been sized by the caller: writing past its end would corrupt
  // memory, so it is checked like the source.
  Assert(InBounds(dest.size(), destIndex, count), kUnit);
  // Empty vectors may have a null data(), which memmove must not be given even for 0 bytes.
  if (count == 0) return;
  std::memmove(dest.data() + destIndex, source.data() + sourceIndex, static_cast<size_t>(count));
}

void PutUInt16At(uint16_t value, TBytes& bytes, int32_t offset) { PutValueAt(value, bytes, offset); }
void PutUInt32At(uint32_t value, TBytes& bytes, int32_t offset) { PutValueAt(value, bytes, offset); }
void PutUInt32First(TBytes& bytes, uint32_t value) { PutValueAt(value, bytes, 0); }

char BytesToChar(const TBytes& bytes, int32_t index) { return BytesToValue<char>(bytes, index); }
uint16_t BytesToUInt16(const TBytes& bytes, int32_t index) {
  return BytesToValue<uint16_t>(bytes, index);
}
int32_t BytesToInt32(const TBytes& bytes, int32_t index) {
  return BytesToValue<int32_t>(bytes, index);
}
int64_t BytesToInt64(const TBytes& bytes, int32_t index) {
  return BytesToValue<int64_t>(bytes, index);
}

void BytesToIPv6Words(const TBytes& bytes, int32_t index, TIdIPv6Address& words) {
  static_assert(sizeof(TIdIPv6Address) == 16);
  Assert(InBounds(bytes.size(), index, 16), kUnit);
  // The 16 bytes are copied as they lie, without swapping, so a word's numeric value depends on
  // the host's byte order, unlike the words ParseIPv6Words fills.
  std::memcpy(words.data(), bytes.data() + index, 16);
}

// A negative count means all the rest. For 5 bytes and index 3, count -1 gives 2 and count 1 gives
// 1. An index past the end gives a negative result, so callers must test for more than 0.
int32_t ByteCountFrom(const TBytes& bytes, int32_t count, int32_t index) {
  Assert(index >= 0, kUnit);
  const int64_t rest = static_cast<int64_t>(bytes.size()) - index;
  const int64_t n = count < 0 ? rest : std::min<int64_t>(count, rest);
  return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

// Works as ByteCountFrom, but index counts from 1: for 5 characters and index 3 the rest is 5 - 3
// + 1 = 3.
int32_t CharCountFrom(std::string_view text, int32_t count, int32_t index) {
  Assert(index >= 1, kUnit);
  const int64_t rest = static_cast<int64_t>(text.size()) - index + 1;
  const int64_t n = count < 0 ? rest : std::min<int64_t>(count, rest);
  return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

int64_t LargerInt64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t SmallerInt64(int64_t a, int64_t b) { return a < b ? a : b; }

void WriteTextToStream(TStream* stream, std::string_view text) {
  Assert(stream != nullptr, kUnit);
  if (text.empty()) return;
  WriteStreamBytes(stream, TextToBytes(text, -1));
}

void WriteTextToStream(TStream& stream, std::string_view text) { WriteTextToStream(&stream, text); }

// ---------------------------------------------------------------------------------------------
// Text

int32_t TextPosition(std::string_view substring, std::string_view text) {
  // An empty substring counts as not found, so splitting at an empty delimiter yields the whole
  // input.
  if (substring.empty()) return 0;
  const size_t p = text.find(substring);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
}

std::string SplitHead(std::string& input, std::string_view delimiter, bool remove,
                      bool caseSensitive) {
  if (!caseSensitive) return SplitHeadIgnoreCase(input, delimiter, remove);
  return CutHead(input, TextPosition(delimiter, input), delimiter.size(), remove);
}

std::string SplitHeadIgnoreCase(std::string& input, std::string_view delimiter, bool remove) {
  int32_t position;
  if (delimiter.size() == 1 && delimiter[0] == '\0') {
    position = TextPosition(delimiter, input);
  } else {
    // Upper-casing ASCII letters keeps the length, so a position found in the copies fits input
    // too, and the head is cut from input with its own case.
    position = TextPosition(AsciiUpperText(delimiter), AsciiUpperText(input));
  }
  return CutHead(input, position, delimiter.size(), remove);
}

bool TextEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

bool TextStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && TextEquals(text.substr(0, prefix.size()), prefix);
}

namespace {
// Gives the 0-based index of the first match, or -1, so a later duplicate is not reached. Being a
// template, it serves all three overloads without converting their arrays.
template <class TRange>
int32_t IndexIn(std::string_view text, const TRange& values, bool caseSensitive) {
  int32_t i = 0;
  for (const auto& value : values) {
    if (caseSensitive ? std::string_view(value) == text : TextEquals(value, text)) return i;
    ++i;
  }
  return -1;
}
}  // namespace

int32_t IndexInTextArray(std::string_view text, std::span<const std::string_view> values,
                         bool caseSensitive) {
  return IndexIn(text, values, caseSensitive);
}
int32_t IndexInTextArray(std::string_view text, std::span<const std::string> values,
                         bool caseSensitive) {
  return IndexIn(text, values, caseSensitive);
}
int32_t IndexInTextArray(std::string_view text, std::initializer_list<std::string_view> values,
                         bool caseSensitive) {
  return IndexIn(text, values, caseSensitive);
}

// The result is the 1-based place in charSet, not in text: for "a,b" at position 2 and the set
// ";," it is 2. A position past the end gives 0, one below 1 raises.
int32_t CharPosInSet(std::string_view text, int32_t position, std::string_view charSet) {
  EIdException::RaiseIf(position < 1, "Invalid ACharPos");
  if (static_cast<size_t>(position) > text.size()) return 0;
  return TextPosition(text.substr(static_cast<size_t>(position - 1), 1), charSet);
}

bool CharIsOneOf(std::string_view text, int32_t position, std::string_view charSet) {
  return CharPosInSet(text, position, charSet) > 0;
}

std::string ChooseText(bool condition, std::string_view ifTrue, std::string_view ifFalse) {
  return std::string(condition ? ifTrue : ifFalse);
}

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsOctalText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsOctalDigit);
}

bool IsHexText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsHexDigit);
}

bool IsNumericText(std::string_view text) {
  int64_t value;
  return TryTextToInt64(text, value);
}

std::string IPv6WordsToText(const TIdIPv6Address& words) {
  std::string result;
  result.reserve(40);
  for (uint16_t word : words) {
    result += ':';
    result += IntToHex(word, 4);
  }
  return result;
}

// Works in three steps: complete an outer colon with 0, check the number and order of separators,
// then write the groups while widening the gap. A malformed part gives an empty result. "::1"
// becomes "0::1" and ends as "0:0:0:0:0:0:0:1".
std::string CanonicalIPv6Text(std::string_view text) {
  if (text.empty()) return {};
  std::string l(text);
  if (l.front() == ':') l.insert(l.begin(), '0');
  if (l.back() == ':') l.push_back('0');

  // Positions (0-based) of the dots and colons; the shape is checked on them before any group is
  // read.
  size_t dots[3];
  size_t colons[7];
  int dotCount = 0;
  int colonCount = 0;
  for (size_t i = 0; i < l.size(); ++i) {
    const char c = l[i];
    if (c == '.') {
      // This limit and the one for colons are tested before storing, so the fixed arrays cannot
      // overrun.
      if (dotCount == 3) return {};
      dots[dotCount++] = i;
    } else if (c == ':') {
      if (colonCount == 7) return {};
      colons[colonCount++] = i;
    } else if (c >= '0' && c <= '9') {
      // digits are fine anywhere
    } else if (dotCount == 0 && ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      // hexadecimal letters only before the dotted tail
    } else {
      return {};
    }
  }
  if (dotCount == 0) {
    // Two colons are the fewest, as in "::"; past these checks colons[0] and a last colon exist.
    if (colonCount < 2) return {};
  } else if (dotCount == 3) {
    // A dotted tail stands for two groups, so at most six colons fit before it, and no colon may
    // follow its first dot.
    if (colonCount < 2 || colonCount > 6 || colons[colonCount - 1] > dots[0]) return {};
  } else {
    return {};
  }

  const std::string_view view(l);
  const auto between = [&view](size_t from, size_t to) { return view.substr(from, to - from); };

  std::string out;
  out.reserve(40);
  const int32_t first = HexGroupValue(between(0, colons[0]));
  if (first < 0) return {};
  AppendHexGroup(out, first);

  bool haveGap = false;
  for (int i = 0; i + 1 < colonCount; ++i) {
    if (colons[i + 1] == colons[i] + 1) {
      // A second gap is refused, since how the zeros divide between the two could not be told.
      if (haveGap) return {};
      haveGap = true;
      // The text's own groups: one per colon without a tail (the gap takes one field); with a
      // dotted tail one less, plus the tail's two.
      const int textGroups = dotCount == 0 ? colonCount : colonCount + 1;
      for (int z = textGroups; z < 8; ++z) out += "0:";
    } else {
      const int32_t group = HexGroupValue(between(colons[i] + 1, colons[i + 1]));
      if (group < 0) return {};
      AppendHexGroup(out, group);
    }
  }

  const size_t lastColon = colons[colonCount - 1];
  if (dotCount == 0) {
    const int32_t last = HexGroupValue(view.substr(lastColon + 1));
    if (last < 0) return {};
    AppendHexGroup(out, last);
  } else {
    // The dotted tail: four decimal numbers of up to three digits each, written as two
    // upper-case hexadecimal digits per number and two numbers per group.
    const int32_t parts[4] = {DottedPartValue(between(lastColon + 1, dots[0])),
                              DottedPartValue(between(dots[0] + 1, dots[1])),
                              DottedPartValue(between(dots[1] + 1, dots[2])),
                              DottedPartValue(view.substr(dots[2] + 1))};
    for (int32_t part : parts) {
      if (part < 0) return {};
    }
    out += IntToHex(parts[0], 2) + IntToHex(parts[1], 2) + ":";
    out += IntToHex(parts[2], 2) + IntToHex(parts[3], 2) + ":";
  }
  out.pop_back();
  return out;
}

void ParseIPv6Words(std::string_view text, TIdIPv6Address& words) {
  std::string l = CanonicalIPv6Text(text);
  if (l.empty()) {
    EIdInvalidIPv6Address::RaiseWith(FormatEnglish(EIdInvalidIPv6Address::kMessageFormat, text));
  }
  for (uint16_t& word : words) {
    const std::string group = SplitHead(l, ":");
    // The "$" marks the group as hexadecimal for the conversion: "FFFF" gives 65535. For "::1" the
    // first seven words become 0 and words[7] becomes 1.
    word = static_cast<uint16_t>(TextToIntDefault("$" + group, 0));
  }
}

// ---------------------------------------------------------------------------------------------
// Threads and time

uint32_t CurrentTickCount() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count starts again at 0 after 2^32 ms, about 49.7 days; the
  // values serve for differences, not as a time of day.
  return static_cast<uint32_t>(ms);
}

uint32_t ElapsedTicks(uint32_t oldTicks, uint32_t newTicks) {
  if (newTicks >= oldTicks) return newTicks - oldTicks;
  return (0xFFFFFFFFu - oldTicks) + newTicks;
}

bool IsMainThread() {
  // On Linux the main thread's id is the process id, whoever asks and whenever.
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The text is copied because a string_view need not end in a NUL, which the call needs. The call's
// result is dropped, so a thread that cannot be named simply runs on.
void NameThread(std::string_view name) {
  // The kernel keeps 15 bytes and a terminator; a longer name would make the call fail.
  const std::string shortName(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace quill
