/*
 * Turns outside text into text fit for a message line. EscapeControls walks the bytes, copies
 * printable ASCII and asks PrintableSequence, which relies on Utf8SequenceLength, whether a higher
 * byte starts a character to keep; what is left goes to AppendOctal. OneLine folds line breaks but
 * escapes nothing, so it has to run before EscapeControls, which would turn CR and LF into octal.
 */
#include "cli/DisplayText.h"

#include <cstdint>

#include "cli/UrlInput.h"

namespace quill::cli {

std::string OneLine(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      out += ": ";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i, uint32_t& point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  // Tested before the continuation bytes are read, so a sequence cut off by the end of the text is
  // not read past it.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are no characters.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must reach, so it gives 0.
  if (point < kSmallest[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return 0;
  return length;
}

namespace {

// ESC, 0x1B, splits into the bit groups 00 011 011 and comes out as 033.
void AppendOctal(std::string& out, unsigned char byte) {
  out.push_back('\\');
  out.push_back(static_cast<char>('0' + ((byte >> 6) & 7)));
  out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
  out.push_back(static_cast<char>('0' + (byte & 7)));
}

// The length of the valid UTF-8 sequence at `text[i]` that encodes a printable code point at or
// above U+00A0 (not a C1 control), or 0.
std::size_t PrintableSequence(std::string_view text, std::size_t i) {
  uint32_t point = 0;
  const std::size_t length = Utf8SequenceLength(text, i, point);
  return length > 0 && point >= 0xA0 ? length : 0;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(text[i++]);
      continue;
    }
    if (byte >= 0x80) {
      if (const std::size_t length = PrintableSequence(text, i); length > 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    // One byte at a time: C2 9B, a C1 control, becomes \302\233, since 9B is then examined alone
    // and starts no sequence.
    AppendOctal(out, byte);
    ++i;
  }
  return out;
}

std::string ShownUrl(const std::string& url) { return TakeUrlCredentials(url).shown; }

}  // namespace quill::cli
