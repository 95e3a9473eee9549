#pragma once

// Byte arrays, 8-bit text helpers, tick counts and IPv6 address text: the free functions that
// every layer of the library shares.
//
// Conventions of this unit:
// - Strings are 8-bit: one byte is one character. Functions that take a character position count
//   from 1; functions that take a byte index into a TBytes count from 0. A count of -1 means
//   "everything that remains".
// - Integer <-> TBytes conversions keep host byte order. Network order is the caller's business.
// - Operations that produce an array replace the caller's array; operations that read an array
//   never change it.
// - Bounds that the caller must respect ("requires ...") are programming errors: they throw
//   EAssertionFailed, never read or write short.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "System/IdExport.h"

namespace quill {

class TStream;

using TBytes = std::vector<uint8_t>;

// Days since 1899-12-30 00:00 as a double; the fraction is the time of day. 0 means "not set".
using TDateTime = double;

// Eight 16-bit words, first word first, in host order.
using TIdIPv6Address = std::array<uint16_t, 8>;

// Selects how text becomes bytes. Every caller passes en8Bit (one byte per character); enNone is a
// caller's mistake and raises EIdException("No encoding specified.").
enum class TIdTextEncoding : uint8_t { enNone, en8Bit };

inline constexpr int32_t kIdMaxInt = 2147483647;

// ---------------------------------------------------------------------------------------------
// Byte arrays

// The bytes of the first CharCountFrom(text, count, 1) characters; empty when that is 0 or less.
// Throws EIdException("No encoding specified.") for TIdTextEncoding::enNone.
QUILL_EXPORT TBytes TextToBytes(std::string_view text, int32_t count = -1,
                                TIdTextEncoding encoding = TIdTextEncoding::en8Bit);

// The string of min(count, length - index) bytes from `index`. When the array is not empty or the
// index is not 0, an index outside 0..length-1 throws EIdRangeException("Index out of bounds.").
// A count of 0 or less gives the empty string. Pass kIdMaxInt (the default) to take the rest.
QUILL_EXPORT void BytesToText(const TBytes& bytes, int32_t index, int32_t count, std::string& text);
QUILL_EXPORT std::string BytesToText(const TBytes& bytes, int32_t index = 0, int32_t count = kIdMaxInt);

QUILL_EXPORT TBytes ByteToBytes(uint8_t value);
QUILL_EXPORT TBytes CharToBytes(char value);
QUILL_EXPORT TBytes UInt16ToBytes(uint16_t value);
QUILL_EXPORT TBytes Int32ToBytes(int32_t value);
QUILL_EXPORT TBytes UInt32ToBytes(uint32_t value);
QUILL_EXPORT TBytes Int64ToBytes(int64_t value);

// A new array of `count` bytes copied from source[index] (the CopyBytes rules apply).
QUILL_EXPORT TBytes SliceBytes(const TBytes& source, int32_t count, int32_t index = 0);

// Copies `count` bytes from source[sourceIndex] to dest[destIndex] as one memory move (source and
// dest may be the same array, the ranges may overlap). Requires sourceIndex >= 0, count >= 0,
// sourceIndex + count <= source.size(), destIndex >= 0 and destIndex + count <= dest.size(): the
// caller sizes dest first. A violation throws EAssertionFailed and changes nothing.
QUILL_EXPORT void CopyBytes(const TBytes& source, int32_t sourceIndex, TBytes& dest, int32_t destIndex,
                            int32_t count);

// Store a value at `offset` in host order. Requires the array to hold offset + sizeof(value)
// bytes already (EAssertionFailed otherwise).
QUILL_EXPORT void PutUInt16At(uint16_t value, TBytes& bytes, int32_t offset);
QUILL_EXPORT void PutUInt32At(uint32_t value, TBytes& bytes, int32_t offset);
// Stores at offset 0; requires at least 4 bytes.
QUILL_EXPORT void PutUInt32First(TBytes& bytes, uint32_t value);

// Readers in host order; each requires index >= 0 and size >= index + width (EAssertionFailed).
QUILL_EXPORT char BytesToChar(const TBytes& bytes, int32_t index = 0);
QUILL_EXPORT uint16_t BytesToUInt16(const TBytes& bytes, int32_t index = 0);
QUILL_EXPORT int32_t BytesToInt32(const TBytes& bytes, int32_t index = 0);
QUILL_EXPORT int64_t BytesToInt64(const TBytes& bytes, int32_t index = 0);
// The 16 bytes at `index` copied unchanged (no byte-order conversion) into the record.
QUILL_EXPORT void BytesToIPv6Words(const TBytes& bytes, int32_t index, TIdIPv6Address& words);

// How many bytes an operation takes: size - index for a negative count, else
// min(count, size - index). Requires index >= 0 (EAssertionFailed). The result may be 0 or
// negative when index lies at or past the end; callers act only on a positive count.
QUILL_EXPORT int32_t ByteCountFrom(const TBytes& bytes, int32_t count = -1, int32_t index = 0);
// The same for text with a 1-based index: length - index + 1 for a negative count, else
// min(count, length - index + 1). Requires index >= 1.
QUILL_EXPORT int32_t CharCountFrom(std::string_view text, int32_t count = -1, int32_t index = 1);

QUILL_EXPORT int64_t LargerInt64(int64_t a, int64_t b);
QUILL_EXPORT int64_t SmallerInt64(int64_t a, int64_t b);

// Writes the bytes of `text` to the stream (nothing for the empty string). The stream must be set
// (EAssertionFailed otherwise); stream errors pass through.
QUILL_EXPORT void WriteTextToStream(TStream* stream, std::string_view text);
QUILL_EXPORT void WriteTextToStream(TStream& stream, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Text

// 1-based position of the first occurrence of `substring` in `text`, 0 when there is none (or the
// substring is empty). A plain byte search: the system's 8-bit text is single-byte or UTF-8, where
// a byte search never matches inside a character.
QUILL_EXPORT int32_t TextPosition(std::string_view substring, std::string_view text);

// The text before the first occurrence of `delimiter` in `input`; the whole input when the
// delimiter does not occur. With `remove`, input becomes the text after the delimiter (or empty
// when it does not occur). With caseSensitive false the delimiter is found ignoring ASCII case; the
// result and the rest keep their letters. Never throws.
QUILL_EXPORT std::string SplitHead(std::string& input, std::string_view delimiter, bool remove = true,
                                   bool caseSensitive = true);
QUILL_EXPORT std::string SplitHeadIgnoreCase(std::string& input, std::string_view delimiter,
                                             bool remove = true);

// Equality and prefix test ignoring ASCII letter case.
QUILL_EXPORT bool TextEquals(std::string_view a, std::string_view b);
QUILL_EXPORT bool TextStartsWith(std::string_view text, std::string_view prefix);

// 0-based index of the first entry equal to `text` (exactly, or by TextEquals when caseSensitive
// is false); -1 when none.
QUILL_EXPORT int32_t IndexInTextArray(std::string_view text, std::span<const std::string_view> values,
                                      bool caseSensitive = true);
QUILL_EXPORT int32_t IndexInTextArray(std::string_view text, std::span<const std::string> values,
                                      bool caseSensitive = true);
QUILL_EXPORT int32_t IndexInTextArray(std::string_view text, std::initializer_list<std::string_view> values,
                                      bool caseSensitive = true);

// The 1-based position, within `charSet`, of the character at `position` of `text`; 0 when that
// position is past the end or the character is not in the set. Throws
// EIdException("Invalid ACharPos") when position < 1.
QUILL_EXPORT int32_t CharPosInSet(std::string_view text, int32_t position, std::string_view charSet);
QUILL_EXPORT bool CharIsOneOf(std::string_view text, int32_t position, std::string_view charSet);

QUILL_EXPORT std::string ChooseText(bool condition, std::string_view ifTrue, std::string_view ifFalse);

QUILL_EXPORT bool IsOctalDigit(char c);
QUILL_EXPORT bool IsHexDigit(char c);
// False for the empty text; else whether every character passes the digit test.
QUILL_EXPORT bool IsOctalText(std::string_view text);
QUILL_EXPORT bool IsHexText(std::string_view text);
// Whether TextToInt64Default accepts the whole text (blanks trimmed, optional sign, decimal or
// hexadecimal after "$", "x" or "0x"); false for the empty text.
QUILL_EXPORT bool IsNumericText(std::string_view text);

// For each word ":" followed by four upper-case hexadecimal digits (so the text starts with ":").
QUILL_EXPORT std::string IPv6WordsToText(const TIdIPv6Address& words);

// Normalises any accepted form of an IPv6 address to upper-case hexadecimal groups without leading
// zeros, "::" expanded to zero groups and a dotted IPv4 tail turned into two groups. Empty when the
// text is not an address; never partly filled, never throws. Without "::" the number of groups is
// not checked: "1:2:3" stays three groups.
QUILL_EXPORT std::string CanonicalIPv6Text(std::string_view text);

// Fills `words` from the canonical text; a missing group reads as 0. Throws
// EIdInvalidIPv6Address("<text> is not a valid IPv6 address") for a text that is not an address.
QUILL_EXPORT void ParseIPv6Words(std::string_view text, TIdIPv6Address& words);

// ---------------------------------------------------------------------------------------------
// Threads and time

// Milliseconds of the monotonic clock, kept to the low 32 bits: the count wraps about every 49.7
// days. Compare two counts only with ElapsedTicks.
QUILL_EXPORT uint32_t CurrentTickCount();

// newTicks - oldTicks when newTicks >= oldTicks; across a wrap (0xFFFFFFFF - oldTicks) + newTicks,
// which is one less than the modular difference (so ElapsedTicks(0xFFFFFFFF, 0) is 0).
QUILL_EXPORT uint32_t ElapsedTicks(uint32_t oldTicks, uint32_t newTicks);

// Whether the calling thread is the process's main thread (the one that runs main()).
QUILL_EXPORT bool IsMainThread();

// Suspends the calling thread for at least `milliseconds` (signals do not cut it short).
QUILL_EXPORT void SleepMs(uint32_t milliseconds);

// Names the calling thread for debuggers and /proc (the kernel keeps at most 15 bytes: longer
// names are cut). Failures are ignored. On Linux the main thread's name is the process name that
// ps, top and pgrep show, so the library never renames the main thread by itself; a program that
// wants it called "Main" says NameThread("Main") in main().
QUILL_EXPORT void NameThread(std::string_view name);

}  // namespace quill
