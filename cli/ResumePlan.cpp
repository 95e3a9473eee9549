/*
 * Decides where the body of an answer goes in a partly downloaded file. PlanBody trusts a 206 only
 * after ParseContentRange has read its range and the range agrees with both the offset and the
 * announced length; other statuses write from position 0. ChooseValidator picks the text that a
 * later resume can send to detect a changed resource.
 */
#include "cli/ResumePlan.h"

#include "System/IdSys.h"
#include "cli/DecimalText.h"

namespace quill::cli {

std::optional<TContentRange> ParseContentRange(std::string_view value) {
  std::string text = Trim(value);
  std::string_view rest = text;
  // The unit, case-insensitive, then one or more blanks.
  if (rest.size() < 6 || !SameText(rest.substr(0, 5), "bytes") || (rest[5] != ' ' && rest[5] != '\t')) {
    return std::nullopt;
  }
  // Drops the unit and the one blank that the size check above guaranteed.
  rest.remove_prefix(6);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = rest.substr(0, slash);
  std::string_view total = rest.substr(slash + 1);

  TContentRange result;
  if (total != "*" && !ParseDecimal(total, result.total)) return std::nullopt;
  if (range == "*") {
    // With the range unknown, a total is the only information left; start and end stay -1, which
    // PlanBody refuses for a 206.
    if (result.total < 0) return std::nullopt;  // "bytes */*" says nothing
    return result;
  }
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!ParseDecimal(range.substr(0, dash), result.start) ||
      !ParseDecimal(range.substr(dash + 1), result.end)) {
    return std::nullopt;
  }
  if (result.start > result.end) return std::nullopt;
  // END is the last byte's index, so "bytes 100-199/200" passes and "bytes 100-200/200" fails. An
  // unknown total of -1 skips the check.
  if (result.total >= 0 && result.end >= result.total) return std::nullopt;
  return result;
}

TBodyPlan PlanBody(int64_t offset, int32_t status, std::string_view contentRange, int64_t contentLength) {
  TBodyPlan plan;
  if (status == 206) {
    const auto range = ParseContentRange(contentRange);
    if (!range || range->start < 0) {
      plan.action = TBodyPlan::kRefuse;
      plan.error =
          contentRange.empty()
              ? std::string("a partial answer (206) without Content-Range")
              : FormatEnglish("a partial answer (206) with an unusable Content-Range '%s'", contentRange);
      return plan;
    }
    if (range->start != offset) {
      plan.action = TBodyPlan::kRefuse;
      plan.error =
          FormatEnglish("the server sent bytes from %d, but the file continues at %d", range->start, offset);
      return plan;
    }
    // Both ends are inclusive: 100-199 is 100 bytes. An unknown Content-Length of -1 is not
    // compared.
    const int64_t pieceLength = range->end - range->start + 1;
    if (contentLength >= 0 && contentLength != pieceLength) {
      plan.action = TBodyPlan::kRefuse;
      plan.error =
          FormatEnglish("Content-Length %d does not match Content-Range '%s'", contentLength, contentRange);
      return plan;
    }
    plan.position = offset;
    // The file is whole at the resource's length; a range that stops short of it leaves the
    // file incomplete, which the length check after the transfer reports.
    plan.expectedSize = range->total >= 0 ? range->total : range->end + 1;
    return plan;
  }
  plan.action = offset > 0 ? TBodyPlan::kRestart : TBodyPlan::kWrite;
  plan.position = 0;
  // A 204 has no body, so the whole file is 0 bytes whatever length was announced.
  plan.expectedSize = status == 204 ? 0 : contentLength;
  return plan;
}

// The size test keeps a lone quote from passing as both the opening and the closing one. W/"x"
// fails because it starts with W, and the date is used instead.
std::string ChooseValidator(std::string_view etag, std::string_view lastModified) {
  const std::string tag = Trim(etag);
  // A strong entity tag is a quoted string; "W/" marks a weak one.
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag;
  return Trim(lastModified);
}

}  // namespace quill::cli
