// Placeholder of the security-scan pipeline's interface (replaced when the
// pipeline lands).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/mods/skill/types/types.h"
#include "halvorn/notify/notify.h"

namespace halvorn::apis::service::skill {

inline constexpr char kSecurityCacheByHash[] = "by_hash";
inline constexpr char kSecurityCacheBySlug[] = "by_slug";
inline constexpr char kSecurityCacheNone[] = "none";

base::Status startSkillSecurityScans(
    const base::Context& ctx,
    const std::vector<mods::skill::types::Item>& items,
    const std::string& cache_mode);
base::Status BatchCheckConversationSkillSecurity(
    const base::Context& ctx, const std::vector<std::string>& names);
base::Status CheckConversationSkillSecurity(const base::Context& ctx,
                                            const std::string& name);
base::Status RetrySkillSecurityCheck(const base::Context& ctx,
                                     const std::string& name);
std::string buildLocalTaskID(const std::string& skill_name);
void resetStalledSecurityTasks(const base::Context& ctx);
void setSkillNotifySender(std::shared_ptr<notify::Sender> sender);
std::shared_ptr<notify::Sender> getSkillNotifySender();
void InitSecurityScanManager(const base::Context& ctx);
bool StopSecurityScanManager(std::chrono::milliseconds wait);

}  // namespace halvorn::apis::service::skill
