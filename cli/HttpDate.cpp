#include "cli/HttpDate.h"

#include <cmath>

#include "Protocols/IdGlobalProtocols.h"
#include "System/IdSys.h"

namespace quill::cli {

namespace {

// TDateTime counts days from 1899-12-30; the Unix epoch is day 25569.
constexpr double kUnixEpochDay = 25569.0;
constexpr double kSecondsPerDay = 86400.0;

}  // namespace

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::string rest = Trim(text);
  if (rest.empty()) return std::nullopt;
  const TDateTime value = ParseDateText(rest);
  if (value == 0) return std::nullopt;
  // Only a date in UTC is taken: "GMT", "UTC" or nothing after it.
  const std::string zone = Trim(rest);
  if (!zone.empty() && !SameText(zone, "GMT") && !SameText(zone, "UTC")) return std::nullopt;
  return static_cast<std::time_t>(std::llround((value - kUnixEpochDay) * kSecondsPerDay));
}

std::string FormatHttpDate(std::time_t seconds) {
  return HttpDateText(kUnixEpochDay + static_cast<double>(seconds) / kSecondsPerDay);
}

}  // namespace quill::cli
