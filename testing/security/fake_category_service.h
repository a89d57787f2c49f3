// A test double of the desk gateway's LLM tool endpoint that categorises
// skills, on loopback. It answers each request with the categories set for
// the skill name found in the query ("name: <name>\ndescription: ..."), in
// the reply shape {"answer": "{\"category\": [...]}"}. While a test holds
// its answers they are delayed until it lets them go, so it sees how many
// requests a client has open at once:
//
//   FakeCategoryService cat;
//   setenv("KESTOV_SKILL_CATEGORY_URL", cat.Endpoint().c_str(), 1);
//   cat.SetCategories("pdf", {"文档"});
//   cat.HoldAnswers(true);
//   ... cat.WaitForDelayed(4) ... cat.HoldAnswers(false); cat.EndDelays();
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
  // Answers from now on wait (far longer than a test waits) until
  // EndDelays, or go at once.
  void HoldAnswers(bool hold);

  // The skill name of a query text.
  static std::string NameOfQuery(const std::string& query);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> categories_;
  bool hold_ = false;
};

}  // namespace testing_support::security
