// Arbitrary bytes as header lines and as a value to set: reading and writing never fail, folding
// never loses text, and a value set by name reads back as one header line of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHeaderList.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t width = 1 + data[0] % 100;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // The input is "<head text>\0<name>\0<value>"; missing parts are empty.
  const size_t cut1 = rest.find('\0');
  const std::string_view head = rest.substr(0, cut1);
  std::string_view name;
  std::string_view value;
  if (cut1 != std::string_view::npos) {
    std::string_view tail = rest.substr(cut1 + 1);
    const size_t cut2 = tail.find('\0');
    name = tail.substr(0, cut2);
    if (cut2 != std::string_view::npos) value = tail.substr(cut2 + 1);
  }

  TIdHeaderList list;
  list.SetFoldWidth(width);
  list.SetText(head);
  for (int32_t i = -1; i <= list.Count(); ++i) {
    (void)list.NameAt(i);
    (void)list.ValueAt(i);
  }
  TStringList values;
  list.CollectValues(name, &values);
  (void)list.ValueOf(name);

  // WrapLine only inserts break texts: without CR in the input, taking them out gives it back.
  if (value.find('\r') == std::string_view::npos) {
    std::string wrapped = WrapLine(value, "\r\n ", "\t ,", width);
    for (size_t at; (at = wrapped.find("\r\n ")) != std::string::npos;) wrapped.erase(at, 3);
    if (wrapped != value) std::abort();
  }

  list.SetValueOf(name, value);
  // Whatever the value holds, a name that is a token (no colon, no fold point, no line break)
  // stays whole on the first line, and only continuation lines follow it.
  const bool token = !name.empty() && name.find_first_of(":\r\n\t ,") == std::string_view::npos;
  if (token && !value.empty()) {
    const int32_t at = list.IndexOfHeader(name);
    if (at < 0) std::abort();
    const auto written = list.FoldText(std::string(name) + list.Separator() + std::string(value));
    if (written.empty() || list.Strings(at) != written.front()) std::abort();
    for (size_t k = 1; k < written.size(); ++k) {
      const std::string line = list.Strings(at + static_cast<int32_t>(k));
      if (line != written[k] || (line[0] != ' ' && line[0] != '\t')) std::abort();
    }
  }
  list.SetValueOf(name, "");
  return 0;
}
