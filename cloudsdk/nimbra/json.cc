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
  // Outside strings compact JSON never holds these characters, so a plain
  // substitution only touches string contents.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace cloudsdk::nimbra
