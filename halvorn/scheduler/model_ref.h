// Model references of scheduled jobs: provider id and model id, written
// "provider/model"; "provider:model" is accepted on input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvorn/clients/rererora/model/message.h"

namespace halvorn::scheduler {

using ModelRef = clients::rererora::model::ModelRef;

// The trimmed text split at its first "/" when both trimmed halves are
// non-empty, else likewise at its first ":"; nullopt when neither works.
// "a/b/c" gives a and b/c; "gpt-4o", "a/" and ":b" are no references.
std::optional<ModelRef> SplitModelRef(std::string_view text);

// "provider/model".
std::string CanonicalModelRef(const ModelRef& ref);

}  // namespace halvorn::scheduler
