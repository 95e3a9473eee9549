#include "cli/DisplayText.h"

#include "Protocols/IdURI.h"
#include "System/IdException.h"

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

std::string ShownUrl(const std::string& url) {
  TIdURI uri(url);
  if (uri.Password().empty()) return url;
  uri.SetPassword("***");
  try {
    return uri.Compose({upUserInfo, upFragment});
  } catch (const EIdException&) {
    return "(URL)";
  }
}

}  // namespace quill::cli
