// A test double of the desk gateway's LLM tool endpoint that categorises
// skills, on loopback. It answers each request with the categories set for
// the skill name found in the query ("name: <name>\ndescription: ..."), in
// the reply shape {"answer": "{\"category\": [...]}"}, and counts how many
// requests it holds at once (each answer waits `delay`):
//
//   FakeCategoryService cat;
//   setenv("KESTOV_SKILL_CATEGORY_URL", cat.Endpoint().c_str(), 1);
//   cat.SetCategories("pdf", {"文档"});
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/rererora/fake_server.h"

namespace testing_support::security {

class FakeCategoryService : public rererora::FakeServer {
 public:
  static constexpr char kPath[] =
      "/gateway/v2/tools/wrenfield/chat/completions";

  FakeCategoryService();
  ~FakeCategoryService() override;

  std::string Endpoint() const { return URL() + kPath; }
  void SetCategories(const std::string& name, std::vector<std::string> cats);
  // Every answer waits this long before it is sent.
  void SetDelay(std::chrono::milliseconds delay);
  // The most requests that were open at one time.
  int MaxInFlight() const;

  // The skill name of a query text.
  static std::string NameOfQuery(const std::string& query);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> categories_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::chrono::steady_clock::time_point> opens_;  // due answers
  int max_in_flight_ = 0;
};

}  // namespace testing_support::security
