// Arbitrary text as an HTTP date: the date helpers never fail and always give a finite value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdGlobalProtocols.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!std::isfinite(GmtTextToLocalTime(text))) std::abort();
  std::string rest(text);
  if (!std::isfinite(ParseDateText(rest))) std::abort();
  if (std::abs(ParseZoneOffset(text)) >= 1) std::abort();
  (void)DayNameIndex(text);
  (void)MonthNameIndex(text);
  (void)IsDottedQuad(text);
  (void)IsHostName(text);
  (void)LastPosOf("/", text, static_cast<int32_t>(size % 7) - 1);
  return 0;
}
