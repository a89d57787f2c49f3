// The start-up steps of the skills module (skill.h holds the entry's view).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::apis::service::skill {

// Fixes the tree roots from the environment, creates the enabled trees and
// keeps them in the "skills" paths of the agent's rererora.json.
base::Status InitInternalSkill(const base::Context& ctx);

// `existing` trimmed, without blanks and repeats, then `add`'s new entries;
// and whether the list changed (trimming alone is no change).
std::pair<std::vector<std::string>, bool> appendUniquePaths(
    const std::vector<std::string>& existing,
    const std::vector<std::string>& add);

}  // namespace halvorn::apis::service::skill
