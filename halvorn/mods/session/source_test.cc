/*
 * Checks how sessions are tagged and filtered with and without a published scheduler, and the
 * exact JSON text of a tagged session. A stub scheduler with a set of known ids is published
 * through the shared default, which the first test clears before and after use. The second test
 * publishes none and expects "manual", so it relies on that default being empty.
 */
#include "halvorn/mods/session/source.h"

#include <gtest/gtest.h>

#include <set>

#include "halvorn/clients/rererora/model/wire.h"
#include "halvorn/scheduler/stub_scheduler.h"

namespace halvorn::mods::session {
namespace {

namespace model = clients::rererora::model;

struct KnownRuns : scheduler::StubScheduler {
  // std::less<> lets contains take the string_view directly, without building a std::string for
  // each lookup.
  std::set<std::string, std::less<>> ids;
  base::Result<std::vector<scheduler::Job>> ListJobs(
      std::string_view) override {
    return std::vector<scheduler::Job>{};
  }
  bool IsScheduledSession(std::string_view id) const override {
    return ids.contains(id);
  }
};

std::vector<model::Session> Sessions() {
  return model::Decode<model::List<model::Session>>(R"([
    {"id":"ses_a","projectID":"p","directory":"/w","title":"A","version":"1",
     "time":{"created":1,"updated":2}},
    {"id":"ses_b","projectID":"p","directory":"/w","title":"B","version":"1",
     "time":{"created":3,"updated":4}}])")
      .value();
}

std::vector<std::string> Ids(const std::vector<Session>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Info.id + ":" + s.Source);
  return out;
}

TEST(SessionSourceTest, FilterBySourceWithAndWithoutScheduler) {
  scheduler::SetDefault(nullptr);
  EXPECT_EQ(Ids(EnrichAndFilterSessionList(Sessions(), "")),
            (std::vector<std::string>{"ses_a:manual", "ses_b:manual"}));
  EXPECT_TRUE(EnrichAndFilterSessionList(Sessions(), "scheduled").empty());

  auto runs = std::make_shared<KnownRuns>();
  runs->ids.insert("ses_b");
  scheduler::SetDefault(runs);
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"ses_a:manual", "ses_b:scheduled"}},
      {"scheduled", {"ses_b:scheduled"}},
      {"manual", {"ses_a:manual"}},
      {"Manual", {}},
  };
  // The "Manual" case expects nothing because the filter is compared case-sensitively.
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(EnrichAndFilterSessionList(Sessions(), c.filter)), c.want)
        << c.filter;
  }
  // Leaves no scheduler behind for tests that run later in the same process.
  scheduler::SetDefault(nullptr);
}

TEST(SessionSourceTest, EncodedAsAgentFieldsThenSource) {
  auto s = EnrichSession(Sessions()[0]);
  EXPECT_EQ(Encode(s).value(),
            R"({"id":"ses_a","projectID":"p","directory":"/w","title":"A",)"
            R"("version":"1","time":{"created":1,"updated":2},)"
            R"("source":"manual"})");
  // An empty list has to give [] and not null.
  auto list = ToJson(std::vector<Session>{});
  EXPECT_EQ(list->dump(), "[]");
}

}  // namespace
}  // namespace halvorn::mods::session
