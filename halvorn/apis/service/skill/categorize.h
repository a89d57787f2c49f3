// Placeholder of the categorisation's interface (replaced when it lands).
#pragma once

#include <vector>

#include "base/context.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::apis::service::skill {

void SubmitCategoryRequestsAsync(const base::Context& ctx,
                                 std::vector<mods::skill::types::Item> items);
void ReconcileMissingSkillCategories(const base::Context& ctx);

}  // namespace halvorn::apis::service::skill
