/*
 * Exercises the skill square client against a fake console, starting with version comparison and
 * install status as plain functions, then the listing, detail, file, label and artifact calls. The
 * fixture scripts a six-entry listing and local skill maps chosen so that entries land on
 * different statuses. Listing tests check both the returned response and the process-wide cache
 * that a full listing fills. That cache and the internal-user probe outlive a test, so setup and
 * teardown each reset them.
 */
#include "halvorn/clients/cloudconsole/skill_square.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "halvorn/clients/cloudconsole/test_fixture.h"

namespace halvorn::clients::cloudconsole {
namespace {

namespace fc = testing_support::console;
using nlohmann::json;

mods::skill::types::Item Local(std::string name, std::string source,
                               std::string version, bool enabled = true) {
  mods::skill::types::Item i;
  i.Name = std::move(name);
  i.Source = std::move(source);
  i.Version = std::move(version);
  i.Enabled = enabled;
  return i;
}

TEST(SkillSquareVersionTest, Comparison) {
  struct Case {
    const char* square;
    const char* local;
    bool greater;
  };
  const Case cases[] = {
      {"v1.2.10", "1.2.9", true},
      {"1.2.9", "1.2.9", false},
      {"1.2.9.0", "1.2.9", false},
      {"1.2.9.1", "1.2.9", true},
      {"V2", "1.99", true},
      {" 01.3 ", "1.2", true},
      {"1.3", "1.2-beta", false},
      {"", "1.0", false},
      {"1..2", "1.0", false},
      {"vv1", "0", false},
      {"99999999999999999999", "1", false},
      {"1.0", "1.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsVersionGreater(c.square, c.local), c.greater)
        << c.square << " vs " << c.local;
  }

  std::map<std::string, mods::skill::types::Item> local = {
      {"pdf", Local("pdf", "official", "1.2.9")},
      {"beta", Local("beta", "official", "1.2-beta")},
      {"mine", Local("mine", "github", "1.0")},
      {"nover", Local("nover", "official", "")}};
  EXPECT_EQ(GetInstallStatus("pdf", "v1.2.10", local), kUpdatable);
  EXPECT_EQ(GetInstallStatus("pdf", "1.2.9.0", local), kInstalled);
  // The local 1.2-beta cannot be read, so 9.9 does not count as greater and the skill stays
  // installed rather than updatable.
  EXPECT_EQ(GetInstallStatus("beta", "9.9", local), kInstalled);
  // The name matches, but the local copy's source is github, so it does not count as the square's
  // skill and 2.0 against 1.0 does not matter.
  EXPECT_EQ(GetInstallStatus("mine", "2.0", local), kNotInstalled);
  EXPECT_EQ(GetInstallStatus("nover", "2.0", local), kInstalled);
  EXPECT_EQ(GetInstallStatus("absent", "2.0", local), kNotInstalled);
  EXPECT_EQ(GetInstallStatus("pdf", "2.0", {}), kNotInstalled);
}

class SkillSquareTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    ResetSkillSquareCacheForTest();
    // The probe reads internal_ at each call, so a test can switch the user's role halfway
    // through. It holds this fixture's address, which is why TearDown has to clear it.
    SetInternalUserProbeForTest(
        [this](const base::Context&) { return internal_; });
    setenv("KESTOV_APP_VER", "3.1.0", 1);
    console().SetSkills(json::array({
        {{"skillName", "pdf"},
         {"code", "c-pdf"},
         {"version", "v1.2.10"},
         {"name", "  PDF tools "},
         {"enabled", false}},
        {{"skillName", "staff"}, {"code", "c-staff"}, {"internalOnly", true}},
        {{"skillName", "mine"}, {"code", "c-mine"}, {"version", "2.0"}},
        {{"skillName", "suite"},
         {"code", "c-suite"},
         {"isCombinationSkill", true},
         {"version", "1.0"},
         {"embeddedSkills",
          json::array({{{"skillName", "suite-a"}, {"code", "e1"}}})}},
        {{"skillName", " padded "}, {"code", "c-pad"}},
        {{"code", "no-name"}},
    }));
    maps_.SkillMap = {{"pdf", Local("pdf", "official", "1.2.9", true)},
                      {"mine", Local("mine", "github", "1.0", true)},
                      {"suite", Local("suite", "official", "1.0")}};
    // Differs from the SkillMap entry of the same name (1.0, enabled), so the results show which
    // map a combination skill is checked against.
    maps_.SkillGroupMap = {{"suite", Local("suite", "official", "0.9", false)}};
  }
  void TearDown() override {
    SetInternalUserProbeForTest(nullptr);
    ResetSkillSquareCacheForTest();
    unsetenv("KESTOV_APP_VER");
    ConsoleTest::TearDown();
  }

  // Entries sharing a name would collapse into the last one, and the nameless entry lands under
  // the empty key, so the size of Result is checked separately.
  std::map<std::string, SkillItem> ByName(const ListSkillsResponse& r) {
    std::map<std::string, SkillItem> m;
    for (const auto& s : r.Result) m[s.SkillName] = s;
    return m;
  }

  bool internal_ = false;
  mods::skill::types::LocalSkillMaps maps_;
};

TEST_F(SkillSquareTest, FullListingSetsStatusesFiltersAndFillsCache) {
  ListSkillsRequest req;
  req.AppVersion = "caller-value";
  auto got = ListSkills(ctx_, req, maps_);
  ASSERT_TRUE(got) << got.error().message();
  // The environment's version replaces the caller's, and the empty keyword and label fields send
  // no keys.
  EXPECT_EQ(console().RequestsFor(fc::kSkillListPath)[0].body,
            R"({"appVersion":"3.1.0"})");

  auto m = ByName(*got);
  EXPECT_FALSE(m.contains("staff"));  // internal-only hidden
  // Six entries less the internal-only one; the nameless entry is still returned, though it never
  // reaches the cache.
  EXPECT_EQ(got->Result.size(), 5u);
  EXPECT_EQ(m["pdf"].InstallStatus, kUpdatable);
  EXPECT_TRUE(m["pdf"].Enabled);  // from the local skill
  EXPECT_EQ(m["mine"].InstallStatus, kNotInstalled);
  EXPECT_TRUE(m["mine"].Enabled);  // copied even though not "installed"
  EXPECT_EQ(m["suite"].InstallStatus, kUpdatable);  // group map: 0.9 < 1.0
  EXPECT_FALSE(m["suite"].Enabled);

  // The cache holds the whole listing, internal-only entries included.
  auto cache = GetCachedSkillSquareInfo();
  EXPECT_EQ(cache.size(), 5u);  // the nameless entry is not cached
  EXPECT_TRUE(cache.contains("staff"));
  // The lookup trims the name it is given, and the display name checked below was trimmed when it
  // was cached.
  auto [pdf, found] = GetCachedSkillSquareInfoBySkillName("  pdf\t");
  ASSERT_TRUE(found);
  EXPECT_EQ(pdf.Name, "PDF tools");
  EXPECT_EQ(pdf.LatestVersion, "v1.2.10");
  EXPECT_EQ(pdf.InstallStatus, kUpdatable);
  // Only a combination skill gets a map, so an absent map differs from an empty one; the members
  // are keyed by their skillName.
  EXPECT_FALSE(pdf.EmbeddedSkillMap.has_value());
  auto [suite, suite_found] = GetCachedSkillSquareInfoBySkillName("suite");
  ASSERT_TRUE(suite_found);
  ASSERT_TRUE(suite.EmbeddedSkillMap.has_value());
  EXPECT_EQ(suite.EmbeddedSkillMap->at("suite-a").Code, "e1");
  // The cache keys this entry by its name as listed, spaces included, while the lookup trims its
  // argument, so both spellings search for "padded" and miss.
  EXPECT_FALSE(GetCachedSkillSquareInfoBySkillName("padded").second);
  EXPECT_FALSE(GetCachedSkillSquareInfoBySkillName(" padded ").second);
  EXPECT_FALSE(GetCachedSkillSquareInfoBySkillName("   ").second);

  // Internal users see everything.
  internal_ = true;
  got = ListSkills(ctx_, {}, maps_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(ByName(*got).contains("staff"));

  // A filtered listing leaves the cache alone.
  console().SetSkills(json::array({{{"skillName", "other"}}}));
  ListSkillsRequest filtered;
  filtered.LabelCodes = {"l1", "l2"};
  got = ListSkills(ctx_, filtered, maps_);
  ASSERT_TRUE(got);
  EXPECT_EQ(console().RequestsFor(fc::kSkillListPath).back().body,
            R"({"labelCodes":["l1","l2"],"appVersion":"3.1.0"})");
  // Had the filtered listing been stored, its single entry would have replaced these five.
  EXPECT_EQ(GetCachedSkillSquareInfo().size(), 5u);
}

TEST_F(SkillSquareTest, FailuresLeaveTheCache) {
  ASSERT_TRUE(ListSkills(ctx_, {}, maps_));
  // Longer than the 200 characters an error message quotes, so the cut and the trailing dots both
  // show.
  std::string garbage(300, 'z');
  console().Reply(fc::kSkillListPath, 502, garbage);
  auto got = ListSkills(ctx_, {}, maps_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("parse response failed: "));
  EXPECT_TRUE(got.error().message().ends_with(
      ", raw response: " + std::string(200, 'z') + "..."))
      << got.error().message();
  // Valid JSON whose skillName is a number: a field of the wrong type fails the call just as
  // unparsable text does, and the cache keeps its five entries.
  console().Reply(fc::kSkillListPath, 200,
                  R"({"code":0,"result":[{"skillName":5}]})");
  EXPECT_FALSE(ListSkills(ctx_, {}, maps_));
  EXPECT_EQ(GetCachedSkillSquareInfo().size(), 5u);

  // A refusal is the caller's to read, and a listing without entries
  // empties the cache like any full listing.
  console().Reply(fc::kSkillListPath, 200, R"({"code":401,"message":"login"})");
  got = ListSkills(ctx_, {}, maps_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code, 401);
  EXPECT_TRUE(GetCachedSkillSquareInfo().empty());
}

TEST_F(SkillSquareTest, DetailFilesLabelsArtifacts) {
  console().Reply(
      fc::kSkillDetailPath, 200,
      R"({"code":0,"result":{"skillName":"suite","isCombinationSkill":true,)"
      R"("version":"1.0","fileTree":{"z":1,"a":2}}})");
  auto d = GetSkillDetail(ctx_, {"a b/c"}, maps_);
  ASSERT_TRUE(d) << d.error().message();
  // The group map's 0.9 is older than 1.0, so the detail call agrees with the listing.
  EXPECT_EQ(d->Result.InstallStatus, kUpdatable);
  // Keys keep the order in which they arrived, z before a; a sorting JSON type would swap them.
  EXPECT_EQ(base::DumpJson(d->Result.FileTree), R"({"z":1,"a":2})");
  // The code is query-escaped: the space becomes a plus sign and the slash %2F.
  EXPECT_EQ(console().RequestsFor(fc::kSkillDetailPath)[0].target,
            console().Origin() + fc::kSkillDetailPath + "?skillCode=a+b%2Fc");

  // An empty scene adds no query string at all.
  auto labels = GetLabelList(ctx_, {});
  ASSERT_TRUE(labels);
  EXPECT_EQ(console().RequestsFor(fc::kLabelListPath)[0].target,
            console().Origin() + fc::kLabelListPath);
  EXPECT_EQ((*labels)["code"], 0);

  auto files = GetSkillFile(ctx_, {"c1", {"SKILL.md"}});
  ASSERT_TRUE(files);
  EXPECT_EQ(console().RequestsFor(fc::kSkillFilePath)[0].body,
            R"({"skillCode":"c1","fileNameList":["SKILL.md"]})");

  console().Reply(fc::kSkillArtifactPath, 200, "not json");
  auto art = GetSkillArtifact(ctx_, {"c1"});
  ASSERT_FALSE(art);
  // Below the 200-character limit, the body is quoted whole, without dots.
  EXPECT_TRUE(art.error().message().ends_with("raw response: not json"));
}

}  // namespace
}  // namespace halvorn::clients::cloudconsole
