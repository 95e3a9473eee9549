/*
 * Converts bytes to 64-character text and back, by regrouping 24 bits as three bytes or four 6-bit
 * values. On the encoding side a stream's bytes are read into memory and encoded in one pass,
 * which needs SetCodingTable to have run first. On the decoding side each character goes through a
 * reverse table, and the result is written to the target stream, which StartDecoding must have set
 * before DecodeText.
 */
#include "Protocols/IdCoder3to4.h"

#include <algorithm>

#include "System/IdRuntime.h"
#include "System/IdStreams.h"
#include "System/IdSys.h"

namespace quill {

namespace {
constexpr const char* kUnit = "IdCoder3to4";
constexpr size_t kAlphabetSize = 64;
}  // namespace

TIdDecodeTable BuildDecodeTable(std::string_view alphabet) {
  TIdDecodeTable table;
  table.fill(kIdNotInAlphabet);
  for (size_t i = 0; i < alphabet.size() && i < kAlphabetSize; ++i) {
    const auto code = static_cast<unsigned char>(alphabet[i]);
    // Codes 0 and 128 or above are left out, and a repeated character keeps its last index.
    if (code != 0 && code < table.size()) table[code] = static_cast<uint8_t>(i);
  }
  return table;
}

void TIdEncoder3to4::SetCodingTable(std::string_view table) {
  Assert(table.size() == kAlphabetSize, kUnit);
  codingTable_.assign(table);
}

std::string TIdEncoder3to4::EncodeStream(TStream& stream, int64_t maxBytes) {
  const int64_t count = std::min(maxBytes, stream.Size() - stream.Position());
  // Also catches a negative maxBytes and a position at or past the end.
  if (count < 1) return {};
  TBytes input;
  ReadStreamBytes(stream, input, count);
  TBytes output = EncodeBytes(input);
  return std::string(output.begin(), output.end());
}

TBytes TIdEncoder3to4::EncodeBytes(const TBytes& input) const {
  Assert(codingTable_.size() == kAlphabetSize, kUnit);
  const size_t n = input.size();
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  TBytes output((n + 2) / 3 * 4);
  const auto* table = reinterpret_cast<const uint8_t*>(codingTable_.data());
  const auto fill = static_cast<uint8_t>(fillChar_);
  size_t in = 0;
  size_t out = 0;
  for (; in + 3 <= n; in += 3, out += 4) {
    const uint32_t group = (uint32_t{input[in]} << 16) | (uint32_t{input[in + 1]} << 8) | input[in + 2];
    output[out] = table[(group >> 18) & 63];
    output[out + 1] = table[(group >> 12) & 63];
    output[out + 2] = table[(group >> 6) & 63];
    output[out + 3] = table[group & 63];
  }
  // One byte 0x66 makes the group 0x660000, whose top values 25 and 32 are followed by two fills.
  if (const size_t left = n - in; left > 0) {
    const uint32_t b0 = input[in];
    const uint32_t b1 = left == 2 ? input[in + 1] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8);
    output[out] = table[(group >> 18) & 63];
    output[out + 1] = table[(group >> 12) & 63];
    output[out + 2] = left == 2 ? table[(group >> 6) & 63] : fill;
    output[out + 3] = fill;
    out += 4;
  }
  Assert(out == output.size(), kUnit);
  return output;
}

void TIdDecoder4to3::DecodeText(std::string_view text, int32_t start, int32_t expectedLength) {
  Assert(Stream() != nullptr, "IdCoder3to4");
  WriteStreamBytes(*Stream(), DecodeBytes(text, start, expectedLength));
}

TBytes TIdDecoder4to3::DecodeBytes(std::string_view text, int32_t start,
                                   int32_t expectedLength) const {
  TBytes output;
  if (start < 1 || static_cast<size_t>(start) > text.size() || expectedLength == 0) return output;
  const size_t limit = expectedLength < 0 ? SIZE_MAX : static_cast<size_t>(expectedLength);
  // Skipped characters only lower the real size, so this covers the whole groups without trusting
  // a large expectedLength.
  output.reserve(std::min(limit, (text.size() - static_cast<size_t>(start) + 1) / 4 * 3));

  std::array<uint8_t, 4> group{};
  size_t filled = 0;   // characters of the alphabet in `group`
  size_t fills = 0;    // fill characters seen in the current group
  for (size_t i = static_cast<size_t>(start) - 1; i < text.size() && output.size() < limit; ++i) {
    const char c = text[i];
    // A fill before two values are held carries no full byte, so it goes through the table like
    // other characters.
    if (c == fillChar_ && filled >= 2) {
      // "xx==" or "xxx=": the data ends with this group.
      ++fills;
      if (filled + fills < 4) continue;
    } else {
      const auto code = static_cast<unsigned char>(c);
      const uint8_t value = code < decodeTable_.size() ? decodeTable_[code] : kIdNotInAlphabet;
      // After a fill, further alphabet characters are ignored while the group waits for its
      // remaining fills.
      if (value == kIdNotInAlphabet || fills > 0) continue;
      group[filled++] = value;
      if (filled < 4) continue;
    }
    const uint32_t bits = (uint32_t{group[0]} << 18) | (uint32_t{group[1]} << 12) |
                          (uint32_t{group[2]} << 6) | group[3];
    const uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                              static_cast<uint8_t>(bits)};
    // Values 25 and 32 with two fills give the bits 0x660000, of which only 0x66 is kept.
    const size_t count = filled == 4 ? 3 : filled - 1;  // 2 characters: 1 byte, 3 characters: 2
    output.insert(output.end(), bytes, bytes + count);
    if (fills > 0) break;
    filled = 0;
    group = {};
  }
  // The loop checks the limit between groups, so it can overshoot by two bytes: a limit of 4 stops
  // at 6.
  if (output.size() > limit) output.resize(limit);
  return output;
}

}  // namespace quill
