/*
 * Serializes a JSON value, then escapes the HTML-sensitive characters in the finished text; an
 * exception while serializing becomes a failed Result.
 */
#include "cloudsdk/nimbra/json.h"

namespace cloudsdk::nimbra {

base::Result<std::string> Marshal(const base::OrderedJson& value) {
  std::string text;
  try {
    text =
        value.dump(-1, ' ', false, base::OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(std::string("json marshal failed: ") + e.what());
  }
  return base::EscapeHTMLInJson(std::move(text));
}

}  // namespace cloudsdk::nimbra
