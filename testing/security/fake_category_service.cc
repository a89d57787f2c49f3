/*
 * Answers a POST by taking the skill name from the query text and looking up the categories a test
 * stored for it. The test thread writes the table and the hold flag while handlers read them, so
 * both are guarded by mu_.
 */
#include "testing/security/fake_category_service.h"

namespace testing_support::security {

using rererora::Reply;
using rererora::Request;

// Its handlers read its members: none may run once they go.
FakeCategoryService::~FakeCategoryService() { StopServing(); }

FakeCategoryService::FakeCategoryService() {
  On("POST", kPath, [this](const Request& r) {
    const nlohmann::json body = r.Json();
    const std::string query =
        body.is_object() ? body.value("query", std::string()) : std::string();
    std::lock_guard l(mu_);
    // Starts as an array so that an unknown name gives [] and not null.
    nlohmann::json cats = nlohmann::json::array();
    if (auto it = categories_.find(NameOfQuery(query)); it != categories_.end())
      cats = it->second;
    nlohmann::json inner = {{"category", cats}};
    // The flag is read once per request: clearing it later does not release answers already
    // waiting. The wait starts after the handler returns, so mu_ is free meanwhile.
    return Reply::Json({{"answer", inner.dump()}})
        .After(hold_ ? std::chrono::minutes(5) : std::chrono::milliseconds(0));
  });
}

void FakeCategoryService::SetCategories(const std::string& name,
                                        std::vector<std::string> cats) {
  std::lock_guard l(mu_);
  categories_[name] = std::move(cats);
}

void FakeCategoryService::HoldAnswers(bool hold) {
  std::lock_guard l(mu_);
  hold_ = hold;
}

std::string FakeCategoryService::NameOfQuery(const std::string& query) {
  constexpr std::string_view kPrefix = "name: ";
  if (!query.starts_with(kPrefix)) return "";
  const auto end = query.find('\n');
  // For "name: pdf\ndescription: x" the line break is at 9 and the prefix is 6 long, giving the 3
  // characters "pdf".
  return query.substr(kPrefix.size(), end == std::string::npos
                                          ? std::string::npos
                                          : end - kPrefix.size());
}

}  // namespace testing_support::security
