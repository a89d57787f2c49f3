/*
 * Reads a written model reference into its two ids and writes them back in slash form.
 */
#include "halvorn/scheduler/model_ref.h"

#include "base/strings.h"

namespace halvorn::scheduler {

std::optional<ModelRef> SplitModelRef(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  // Slash goes first, so "a/b:c" gives a and b:c. "a:b/" has no model after its slash and falls
  // through to the colon.
  for (char sep : {'/', ':'}) {
    size_t at = t.find(sep);
    if (at == std::string_view::npos) continue;
    std::string_view provider = base::TrimUnicodeSpace(t.substr(0, at));
    std::string_view model = base::TrimUnicodeSpace(t.substr(at + 1));
    if (!provider.empty() && !model.empty()) {
      return ModelRef{std::string(provider), std::string(model)};
    }
  }
  return std::nullopt;
}

std::string CanonicalModelRef(const ModelRef& ref) {
  return ref.provider_id + "/" + ref.model_id;
}

}  // namespace halvorn::scheduler
