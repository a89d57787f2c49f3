// Stand-ins until the security-scan pipeline and categorisation land.
#include <fmt/format.h>

#include "halvorn/apis/service/skill/categorize.h"
#include "halvorn/apis/service/skill/security.h"

namespace halvorn::apis::service::skill {

base::Status startSkillSecurityScans(
    const base::Context&, const std::vector<mods::skill::types::Item>&,
    const std::string&) {
  // Reports success although no scan is started, so a caller goes on as if the request had been
  // accepted.
  return base::Ok();
}
base::Status BatchCheckConversationSkillSecurity(
    const base::Context&, const std::vector<std::string>&) {
  return base::Ok();
}
base::Status CheckConversationSkillSecurity(const base::Context&,
                                            const std::string&) {
  return base::Ok();
}
base::Status RetrySkillSecurityCheck(const base::Context&, const std::string&) {
  // Fails, unlike the checks above, so whoever asks for a retry learns that none was started.
  return base::Fail("security scans are not available");
}
// Builds "local-", the clock in nanoseconds and eight hex digits of a 32-bit FNV-1a hash of the
// name. The bytes are taken as unsigned, so those above 0x7f are not sign-extended before the xor.
std::string buildLocalTaskID(const std::string& name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("local-{}-{:08x}", ns, h);
}
void resetStalledSecurityTasks(const base::Context&) {}
// The sender is dropped, so the getter returns null whatever was set.
void setSkillNotifySender(std::shared_ptr<notify::Sender>) {}
std::shared_ptr<notify::Sender> getSkillNotifySender() { return nullptr; }
void InitSecurityScanManager(const base::Context&) {}
// True means stopped in time, which holds at once as there are no workers here.
bool StopSecurityScanManager(std::chrono::milliseconds) { return true; }
void SubmitCategoryRequestsAsync(const base::Context&,
                                 std::vector<mods::skill::types::Item>) {}
void ReconcileMissingSkillCategories(const base::Context&) {}

}  // namespace halvorn::apis::service::skill
