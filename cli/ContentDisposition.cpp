/*
 * Picks a local file name out of a Content-Disposition value. Parameters splits the header into
 * name and value pairs, DecodeExtended decodes the value of "filename*", and
 * FileNameFromContentDisposition chooses between that and plain "filename" before LastSegment cuts
 * off the folders. Faults in the header are not raised as errors: they lead to fewer parameters,
 * to the plain name, or to no name at all.
 */
#include "cli/ContentDisposition.h"

#include <cstdint>
#include <vector>

#include "System/IdSys.h"

namespace quill::cli {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
}

// Gives -1 for a character that is no hex digit, which DecodeExtended tests before it combines two
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct TParameter {
  std::string name;  // lower case
  std::string value;
};

// The parameters after the disposition type. A quoted string may hold ";" and escaped quotes;
// a malformed header gives what could be read before the fault.
std::vector<TParameter> Parameters(std::string_view text) {
  std::vector<TParameter> result;
  const auto first = text.find(';');
  // Everything before the first ";" is the disposition type, so a bare "attachment" has no
  // parameters.
  if (first == std::string_view::npos) return result;
  text.remove_prefix(first + 1);
  while (!text.empty()) {
    SkipBlanks(text);
    std::string name;
    while (!text.empty() && text.front() != '=' && text.front() != ';') {
      // Blanks are dropped wherever they stand in the name, so "filename =" is still read as
      // "filename".
      if (!IsBlank(text.front())) {
        const char c = text.front();
        name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      text.remove_prefix(1);
    }
    if (text.empty() || text.front() == ';') {
      if (!text.empty()) text.remove_prefix(1);
      continue;  // a parameter without a value says nothing
    }
    text.remove_prefix(1);  // "="
    SkipBlanks(text);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      bool closed = false;
      while (!text.empty()) {
        char c = text.front();
        text.remove_prefix(1);
        // A backslash makes the next character literal, so an escaped quote joins the value
        // instead of closing the string.
        if (c == '\\' && !text.empty()) {
          value.push_back(text.front());
          text.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return result;  // an unterminated string: nothing after it can be trusted
      while (!text.empty() && text.front() != ';') text.remove_prefix(1);
    } else {
      while (!text.empty() && text.front() != ';') {
        value.push_back(text.front());
        text.remove_prefix(1);
      }
      while (!value.empty() && IsBlank(value.back())) value.pop_back();
    }
    // Steps over the ";" that ended the value; the next round starts at the following parameter.
    if (!text.empty()) text.remove_prefix(1);
    result.push_back({std::move(name), std::move(value)});
  }
  return result;
}

// CHARSET'LANGUAGE'VALUE with VALUE percent-encoded; UTF-8 kept as it is, ISO-8859-1 turned into
// UTF-8. Nothing for another charset or a broken escape.
std::optional<std::string> DecodeExtended(std::string_view text) {
  const auto quote1 = text.find('\'');
  if (quote1 == std::string_view::npos) return std::nullopt;
  const auto quote2 = text.find('\'', quote1 + 1);
  if (quote2 == std::string_view::npos) return std::nullopt;
  const std::string_view charset = text.substr(0, quote1);
  const bool latin1 = SameText(charset, "iso-8859-1");
  if (!latin1 && !SameText(charset, "utf-8")) return std::nullopt;
  std::string_view encoded = text.substr(quote2 + 1);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto byte = static_cast<unsigned char>(encoded[i]);
    if (encoded[i] == '%') {
      // Both digits must lie inside the text: in "%41" the index i + 2 is 2 of 3 bytes and passes,
      // while "%4" is refused.
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = HexDigit(encoded[i + 1]);
      const int low = HexDigit(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      byte = static_cast<unsigned char>(high * 16 + low);
      i += 2;
    }
    // Latin-1 bytes from 0x80 up are the code points of the same number, which take two bytes in
    // UTF-8: 0xE9 becomes 0xC3 0xA9. Raw bytes are converted just like escaped ones.
    if (latin1 && byte >= 0x80) {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

// The last segment after "/" or "\": a name offered as "../../etc/passwd" or "C:\x\y.exe"
// keeps only its file part.
std::string LastSegment(std::string name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace

std::optional<std::string> FileNameFromContentDisposition(std::string_view value) {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  for (const TParameter& parameter : Parameters(value)) {
    // The first "filename*" that decodes wins; one that fails leaves `extended` empty, so a later
    // one still gets its turn.
    if (parameter.name == "filename*" && !extended) {
      extended = DecodeExtended(parameter.value);
    } else if (parameter.name == "filename" && !plain) {
      plain = parameter.value;
    }
  }
  // The extended form wins wherever it stands in the header, and the plain one serves when no
  // extended form could be decoded.
  std::optional<std::string> chosen = extended ? extended : plain;
  if (!chosen) return std::nullopt;
  // The folders are cut after decoding, so a separator written as "%2F" counts as one too.
  std::string name = LastSegment(*chosen);
  // A name that ends in a separator, such as "dir/", has nothing left and counts as no name.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace quill::cli
