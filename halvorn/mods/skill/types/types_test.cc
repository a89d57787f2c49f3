/*
 * Checks the JSON form of the skill records and the choice between the two local maps. The encoder
 * tests compare dumped text, so they fix key order and omission as well as values. The round trip
 * tests parse that text again, and a table of small inputs marks what the item decoder accepts or
 * refuses.
 */
#include "halvorn/mods/skill/types/types.h"

#include <gtest/gtest.h>

#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::mods::skill::types {
namespace {

using base::OrderedJson;

// Pins the whole text, so adding, moving or newly omitting a key in the Item encoder breaks this
// test.
TEST(SkillTypesTest, BareItemKeepsRequiredKeysAndDropsEmptyOnes) {
  Item item;
  item.Name = "pdf";
  item.Path = "/skills/pdf/SKILL.md";
  item.Scope = "global";
  item.Source = "official";
  item.InstallStatus = "installed";
  OrderedJson j = item;
  EXPECT_EQ(
      base::DumpJson(j),
      R"({"name":"pdf","path":"/skills/pdf/SKILL.md","scope":"global",)"
      R"("source":"official","enabled":false,"varnelInternalOnly":false,)"
      R"("version":"","labels":null,"displayName":"","icon":"","remark":"",)"
      R"("installStatus":"installed","isCombinationSkill":false})");
}

TEST(SkillTypesTest, FullItemRoundTrips) {
  Item item;
  item.Name = "office";
  item.IsCombinationSkill = true;
  item.GroupName = "office";
  item.GroupVersion = "1.2";
  // The key z comes before a on purpose: a sorting JSON type would swap them and fail the text
  // search below.
  item.Labels = OrderedJson::parse(R"({"z":1,"a":[2]})");
  item.AuthorInfo = OrderedJson::parse(R"({"name":"me"})");
  EmbeddedSkill member;
  member.Name = "docx";
  member.Files = {"SKILL.md", "run.py"};
  member.SkillPath = "/never/serialised";
  item.EmbeddedSkills = {member};
  SecTask row;
  row.TaskID = "t1";
  row.Status = "passed";
  // RetryCount stays 0, so the expected security text has maxRetry but no retryCount.
  row.MaxRetry = 3;
  row.UpdatedAt = 42;
  item.Security = SecurityInfoFromTask(row);
  item.Security->Detail = OrderedJson::parse(R"({"b":1,"a":2})");

  OrderedJson j = item;
  std::string text = base::DumpJson(j);
  EXPECT_EQ(text.find("/never/serialised"), std::string::npos);
  EXPECT_NE(text.find(R"("labels":{"z":1,"a":[2]})"), std::string::npos);
  EXPECT_NE(text.find(R"("security":{"taskId":"t1","status":"passed",)"
                      R"("decision":"","maxRetry":3,"updatedAt":42,)"
                      R"("detail":{"b":1,"a":2}})"),
            std::string::npos);

  auto back = ItemFromJson(OrderedJson::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  // Encodes the decoded item again and compares text, which covers every written key without
  // naming the fields one by one.
  EXPECT_EQ(base::DumpJson(OrderedJson(*back)), text);
}

// The refused rows cover a scalar of the wrong type, a fraction for an integer, an object for a
// list, an error two levels down and an array at the top. The accepted rows show that unknown
// keys, null members and a null document pass.
TEST(SkillTypesTest, DecodersRefuseWrongTypes) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"name":"a","unknown":1})", true},
      {R"({"name":null})", true},
      {R"(null)", true},
      {R"({"name":1})", false},
      {R"({"enabled":"yes"})", false},
      {R"({"security":{"retryCount":1.5}})", false},
      {R"({"embeddedSkills":{}})", false},
      {R"({"embeddedSkills":[{"files":[1]}]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ItemFromJson(OrderedJson::parse(c.json)).has_value(), c.ok)
        << c.json;
  }
}

TEST(SkillTypesTest, MetadataOmitsEverythingEmpty) {
  EXPECT_EQ(base::DumpJson(OrderedJson(Metadata{})), "{}");
  // Aggregate initialisation follows declaration order, so reordering the fields of Metadata
  // changes what this line means.
  Metadata m{"1.0", true, "abc", "", ""};
  std::string text = base::DumpJson(OrderedJson(m));
  EXPECT_EQ(
      text,
      R"({"version":"1.0","varnelInternalOnly":true,"contentSha256":"abc"})");
  auto back = MetadataFromJson(OrderedJson::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ContentSha256, "abc");
  EXPECT_TRUE(back->VarnelInternalOnly);
}

TEST(SkillTypesTest, LocalSkillMapsSelectsByKind) {
  LocalSkillMaps maps;
  // Select returns a reference to the member map, so the insertion made by the index operator must
  // show up in the maps checked below.
  maps.Select(true)["office"].Name = "office";
  maps.Select(false)["pdf"].Name = "pdf";
  EXPECT_TRUE(maps.SkillGroupMap.contains("office"));
  EXPECT_TRUE(maps.SkillMap.contains("pdf"));
  EXPECT_FALSE(maps.SkillMap.contains("office"));
}

}  // namespace
}  // namespace halvorn::mods::skill::types
