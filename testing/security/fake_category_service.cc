#include "testing/security/fake_category_service.h"

#include <algorithm>

namespace testing_support::security {

using rererora::Reply;
using rererora::Request;
using Clock = std::chrono::steady_clock;

// Its handlers read its members: none may run once they go.
FakeCategoryService::~FakeCategoryService() { StopServing(); }

FakeCategoryService::FakeCategoryService() {
  On("POST", kPath, [this](const Request& r) {
    const nlohmann::json body = r.Json();
    const std::string query =
        body.is_object() ? body.value("query", std::string()) : std::string();
    std::lock_guard l(mu_);
    // A request counts as open from its arrival until its answer is due;
    // the client asks again only after the answer came, so the intervals
    // of one slot never overlap.
    const auto now = Clock::now();
    opens_.erase(
        std::remove_if(opens_.begin(), opens_.end(),
                       [&](Clock::time_point end) { return end <= now; }),
        opens_.end());
    opens_.push_back(now + delay_);
    max_in_flight_ = std::max(max_in_flight_, static_cast<int>(opens_.size()));
    nlohmann::json cats = nlohmann::json::array();
    if (auto it = categories_.find(NameOfQuery(query)); it != categories_.end())
      cats = it->second;
    nlohmann::json inner = {{"category", cats}};
    return Reply::Json({{"answer", inner.dump()}}).After(delay_);
  });
}

void FakeCategoryService::SetCategories(const std::string& name,
                                        std::vector<std::string> cats) {
  std::lock_guard l(mu_);
  categories_[name] = std::move(cats);
}

void FakeCategoryService::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard l(mu_);
  delay_ = delay;
}

int FakeCategoryService::MaxInFlight() const {
  std::lock_guard l(mu_);
  return max_in_flight_;
}

std::string FakeCategoryService::NameOfQuery(const std::string& query) {
  constexpr std::string_view kPrefix = "name: ";
  if (!query.starts_with(kPrefix)) return "";
  const auto end = query.find('\n');
  return query.substr(kPrefix.size(), end == std::string::npos
                                          ? std::string::npos
                                          : end - kPrefix.size());
}

}  // namespace testing_support::security
