// Imports from the square, from URLs and from uploads, and the built-in
// installation, against doubles of the console and the source hosts.
#include "halvorn/apis/service/skill/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "halvorn/apis/service/skill/builtin.h"
#include "halvorn/apis/service/skill/local_import.h"
#include "halvorn/apis/service/skill/sources.h"
#include "halvorn/apis/service/skill/sync.h"
#include "halvorn/apis/service/skill/test_import_fixture.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/cloudconsole/skill_square.h"
#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/preferences.h"
#include "testing/console/fake_console.h"

namespace halvorn::apis::service::skill {
namespace {

namespace ms = mods::skill;
namespace types = mods::skill::types;
using nlohmann::json;
using ss::Reply;
using namespace std::chrono_literals;

using webservice::testutil::APIErrorCode;

// One call of the start_scans hook: the names of the whole batch in the order given, and the mode
// string passed with them.
struct ScanCall {
  std::vector<std::string> names;
  std::string mode;
};

// Fixture for the import tests. It sends the service's console calls to console_ and swaps the
// scan and categorising steps for hooks that only record what they are given, so a test can check
// which imports ask for a scan. ImportLocal runs the same two steps as a real upload, first
// receiving it and then importing it.
class SkillImportTest : public ImportTest {
 protected:
  // The base set-up runs first and the store is opened before any test body, since Rows reads the
  // task rows back from the application database.
  void SetUp() override {
    ImportTest::SetUp();
    OpenStore();
    // Both the proxy host and the target domain name the fake console, so square requests made
    // through the proxy client end up there.
    clients::proxy::SetProxyClientOptions(
        {.proxy_host = "127.0.0.1:" + std::to_string(console_.Port()),
         .target_domain = console_.Origin()});
    // The hooks are process-wide and capture this fixture, which is why TearDown has to reset them
    // before the fixture is gone.
    auto& h = ImportHooksForTest();
    h.start_scans = [this](const base::Context&, const std::vector<Item>& items,
                           const std::string& mode) {
      ScanCall call{{}, mode};
      for (const auto& i : items) call.names.push_back(i.Name);
      scans_.push_back(call);
      // The hook reports success, so no import in these tests fails because its scan could not be
      // started.
      return base::Ok();
    };
    h.submit_categories = [this](const base::Context&,
                                 std::vector<Item> items) {
      categorised_ += items.size();
    };
    // Waits of a few milliseconds let the retries of the built-in installation run without slowing
    // the suite.
    SetBuiltinRetryTimingsForTest(1ms, 4ms);
  }
  // Everything SetUp changed outside the fixture is put back before the base class is torn down,
  // so later tests start with no hooks, no proxy options and retry timings of 2s and 30s.
  void TearDown() override {
    ResetImportHooks();
    SetBuiltinRetryTimingsForTest(2s, 30s);
    clients::proxy::SetProxyClientOptions({});
    ImportTest::TearDown();
  }

  std::string D(const std::string& rel) { return d_ + "/" + rel; }
  // An upload taken in piece by piece, as the form hands it over, then
  // imported.
  base::Result<std::vector<Item>> ImportLocal(const std::string& name,
                                              std::string_view data,
                                              bool overwrite = false) {
    // How far the data has been handed out; the reader below advances it, and once it equals the
    // data's size the reader returns 0, which ReceiveUpload takes as the end of the file.
    size_t at = 0;
    TRY(UploadedFile file,
        ReceiveUpload(
            name, [&](char* buf, size_t size) -> base::Result<size_t> {
              // The cap of 7000 is below the size ReceiveUpload asks for, so larger uploads arrive
              // in short reads. A file of 31457280 bytes takes 4494 of them, the last one 6280
              // bytes long, before the 0 that ends it.
              const size_t n = std::min({size, data.size() - at, size_t{7000}});
              std::memcpy(buf, data.data() + at, n);
              at += n;
              return n;
            }));
    // The file holds the scratch folder with the stored upload, so it has to stay alive until the
    // import has returned.
    return ImportSkillFromLocal(ctx_, file, overwrite);
  }
  std::string G(const std::string& rel) { return g_ + "/" + rel; }
  // The folder in the archive and the name in the skill's header are the same here; run.py gives
  // the skill a second file beside SKILL.md.
  std::string Zip(const std::string& name) {
    return ss::MakeZip({{name + "/SKILL.md", ss::SkillMd(name)},
                        {name + "/run.py", "print(1)\n"}});
  }
  json Meta(const std::string& dir) {
    return json::parse(Read(dir + "/_meta.json"));
  }
  // A failed lookup gives an empty list as well, so a test that reads a row asserts the count
  // first.
  std::vector<types::SecTask> Rows(const std::string& name) {
    auto rows = types::NewSecTaskStore(infra::appdb::DB())
                    .ListTasksBySkillNames(ctx_, {name});
    return rows ? *rows : std::vector<types::SecTask>{};
  }

  testing_support::console::FakeConsole console_;
  // One element for each hook call, not for each skill; a test that imports repeatedly clears it
  // between rounds.
  std::vector<ScanCall> scans_;
  // A running total of items over the whole test, which clearing scans_ leaves alone.
  size_t categorised_ = 0;
};

// Each kind of outside source goes through the same checks: the skills land disabled under the
// user source, keep the version passed in, get no task row, and are handed to the scan in one
// batch. Only the mode differs, "by_slug" for ClawHub and "by_hash" for the other two.
TEST_F(SkillImportTest, URLImportsLandDisabledAndAreScanned) {
  // The branch archive holds two skills but the first URL points at skills/pdf alone, so "doc"
  // must not come in with it.
  hosts_.AddTarball(
      "o", "r", "dev",
      ss::MakeTarGz({{"r-dev/skills/pdf/SKILL.md", ss::SkillMd("pdf")},
                     {"r-dev/skills/doc/SKILL.md", ss::SkillMd("doc")}}));
  hosts_.AddClawHub("claw", ss::MakeZip({{"SKILL.md", ss::SkillMd("claw")}}));
  // The folders are called a and b while the headers say aa and bb; the expected names show that
  // the header decides what a skill is called.
  hosts_.AddObject("/bkt/two.zip",
                   ss::MakeZip({{"a/SKILL.md", ss::SkillMd("aa")},
                                {"b/SKILL.md", ss::SkillMd("bb")}}));
  // One import: the address, the skills it should yield in order, and the mode their scan should
  // be started with.
  struct Case {
    std::string url;
    std::vector<std::string> names;
    std::string mode;
  } cases[] = {
      {hosts_.GitHubURL("/o/r/tree/dev/skills/pdf"), {"pdf"}, "by_hash"},
      {hosts_.ClawHubURL("/alice/claw"), {"claw"}, "by_slug"},
      // Object storage is an outside source like any other.
      {hosts_.ObjectURL("/bkt/two.zip"), {"aa", "bb"}, "by_hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Without this the count of one scan call per import below would hold only for the first case.
    scans_.clear();
    types::Metadata meta;
    // The version is given by the caller and is expected both in the returned item and in the
    // _meta.json on disk.
    meta.Version = "1.2";
    auto items = ImportSkillFromURL(ctx_, c.url, false, "", meta);
    ASSERT_TRUE(items) << items.error().message();
    // A fatal check, because the loop below indexes the result by the expected names.
    ASSERT_EQ(items->size(), c.names.size());
    for (size_t i = 0; i < c.names.size(); ++i) {
      const Item& it = (*items)[i];
      EXPECT_EQ(it.Name, c.names[i]);
      EXPECT_FALSE(it.Enabled);
      EXPECT_EQ(it.Source, "user");
      EXPECT_EQ(it.Path, D(".skills_disabled/user/" + it.Name));
      EXPECT_EQ(it.Version, "1.2");
      // The hash in the returned item has to be the one stamped in the installed folder.
      EXPECT_EQ(Meta(it.Path)["contentSha256"], it.ContentSha256);
      EXPECT_EQ(Meta(it.Path)["version"], "1.2");
      EXPECT_TRUE(Rows(it.Name).empty());  // no trusted row
    }
    // A batch is scanned with a single call: two.zip gives one call naming both aa and bb, not two
    // calls.
    ASSERT_EQ(scans_.size(), 1u);
    EXPECT_EQ(scans_[0].names, c.names);
    EXPECT_EQ(scans_[0].mode, c.mode);
  }
  // One skill from GitHub, one from ClawHub and two from object storage make four.
  EXPECT_EQ(categorised_, 4u);
  EXPECT_TRUE(Leftovers().empty());
}

// Imports from the square are trusted: they land enabled and get a finished "safe" row in place of
// a scan. The second half covers groups, which install several archives as one item, and the group
// details that must be refused without touching the disk.
TEST_F(SkillImportTest, SquareSkillAndGroup) {
  hosts_.AddObject("/sq/pdf.zip", Zip("pdf"));
  // The spaces around the version here and around the code in the call below must be trimmed; the
  // version is later expected as "2.0".
  console_.SetSkillDetail("C1",
                          {{"skillName", "pdf"},
                           {"version", " 2.0 "},
                           {"zipStovikUrl", hosts_.ObjectURL("/sq/pdf.zip")}});
  auto items = ImportSkillFromSquare(ctx_, " C1 ", false, false, "",
                                     D("skills/official"));
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Scope, "project");
  EXPECT_TRUE((*items)[0].Enabled);
  EXPECT_EQ(Meta(D("skills/official/pdf"))["version"], "2.0");
  auto rows = Rows("pdf");
  // Asserted before the row is read, since indexing an empty list would be undefined.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "done");
  EXPECT_EQ(rows[0].Confidence, "safe");
  EXPECT_EQ(rows[0].Describe, "trusted source, security scan skipped");
  // The row written above takes the scan's place, so the hook must not have been called.
  EXPECT_TRUE(scans_.empty());

  hosts_.AddObject("/sq/one.zip", Zip("one"));
  hosts_.AddObject("/sq/two.zip", Zip("two"));
  hosts_.AddObject("/sq/both.zip",
                   ss::MakeZip({{"x/SKILL.md", ss::SkillMd("x")},
                                {"y/SKILL.md", ss::SkillMd("y")}}));
  // Builds the detail of a group. Its folder comes from skillName, while " Suite " is the display
  // name and is expected back without its spaces.
  auto group = [&](std::string name, json members) {
    return json{{"skillName", name},
                {"name", " Suite "},
                {"version", "3"},
                {"code", "G1"},
                {"isCombinationSkill", true},
                {"embeddedSkills", members}};
  };
  // Each member carries the same name "M", yet the installed folder is called "two": a member is
  // named by its archive's own skill header, not by this field.
  auto member = [&](std::string path) {
    return json{{"name", "M"}, {"zipStovikUrl", hosts_.ObjectURL(path)}};
  };
  console_.SetSkillDetail(
      "G1", group("suite", {member("/sq/one.zip"), member("/sq/two.zip")}));
  items =
      ImportSkillFromSquare(ctx_, "G1", false, false, "global", G("skills"));
  ASSERT_TRUE(items) << items.error().message();
  // Two members still give one item, the group itself, with the members listed in EmbeddedSkills.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE((*items)[0].IsCombinationSkill);
  EXPECT_EQ((*items)[0].DisplayName, "Suite");
  EXPECT_EQ((*items)[0].EmbeddedSkills.size(), 2u);
  // The group's version is kept in the group folder's metadata, and each member's folder sits
  // below it and points back to the group by name.
  EXPECT_EQ(Meta(G("skills/suite"))["groupVersion"], "3");
  EXPECT_EQ(Meta(G("skills/suite/two"))["groupName"], "suite");
  // A member gets a task row under its own name, as a skill imported singly does.
  EXPECT_EQ(Rows("one").size(), 1u);

  // A group detail that must be refused, with the exact message; an empty code means the error
  // carries no API code. "pair" fails because its one archive holds two skills, and "twice"
  // because the same archive listed twice gives the name "one" twice.
  struct Bad {
    json detail;
    std::string code, error;
  } bad[] = {
      {group("My Suite", {member("/sq/one.zip")}), "SKILL_002",
       "invalid skill group name: My Suite"},
      {group("empty", json::array()), "",
       "skill group empty has no embedded skills"},
      {group("pair", {member("/sq/both.zip")}), "",
       "skill group url must contain exactly one skill, url: " +
           hosts_.ObjectURL("/sq/both.zip")},
      {group("twice", {member("/sq/one.zip"), member("/sq/one.zip")}), "",
       "duplicate skill names in group twice"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    console_.SetSkillDetail("BAD", b.detail);
    // Taken before the call and compared after it, so a refusal that left even one new folder
    // below the root would show.
    auto before = Tree(root_.string());
    auto r =
        ImportSkillFromSquare(ctx_, "BAD", true, false, "global", G("skills"));
    ASSERT_FALSE(r);
    EXPECT_EQ(APIErrorCode(r.error()), b.code);
    EXPECT_EQ(r.error().message(), b.error);
    EXPECT_EQ(Tree(root_.string()), before);
  }

  // A detail without an archive address.
  console_.SetSkillDetail("NOZIP", {{"skillName", "nozip"}});
  auto r = ImportSkillFromSquare(ctx_, "NOZIP", false, false, "",
                                 D("skills/official"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty url");
  EXPECT_TRUE(Leftovers().empty());
}

// Takes uploads through ReceiveUpload and ImportSkillFromLocal: a single Markdown file, name
// clashes with and without overwrite, a table of refusals, the exact size limit, and a zip of
// several skills.
TEST_F(SkillImportTest, LocalUploads) {
  auto upload = [&](std::string name, std::string data,
                    bool overwrite = false) {
    return ImportLocal(name, data, overwrite);
  };
  // A backslash ends a path element too, so the stored file is my-skill.md. It is then renamed to
  // SKILL.md, and the folder is named after the header's "pdf-tools", not after the file.
  auto items = upload("dir\\my-skill.md", ss::SkillMd("pdf-tools"));
  ASSERT_TRUE(items) << items.error().message();
  const std::string dest = D(".skills_disabled/user/pdf-tools");
  // For a Markdown upload the path names the SKILL.md itself; for a zip, further down, it names
  // the skill's folder.
  EXPECT_EQ((*items)[0].Path, dest + "/SKILL.md");
  EXPECT_FALSE((*items)[0].Enabled);
  // Compares the whole object, so any further key in an upload's metadata would fail here.
  EXPECT_EQ(Meta(dest), json({{"contentSha256", (*items)[0].ContentSha256}}));
  ASSERT_EQ(scans_.size(), 1u);
  EXPECT_EQ(scans_[0].mode, "by_hash");

  // The name is now taken by the import above, and without overwrite a second upload of it is
  // refused.
  auto r = upload("x.md", ss::SkillMd("pdf-tools"));
  ASSERT_FALSE(r);
  EXPECT_EQ(APIErrorCode(r.error()), "SKILL_003");
  // With overwrite the same name goes through, and the description "new" in the installed file
  // shows that the content was replaced.
  EXPECT_TRUE(upload("x.md", ss::SkillMd("pdf-tools", "new"), true));
  EXPECT_NE(Read(dest + "/SKILL.md").find("new"), std::string::npos);

  // Overwrite does not reach a skill of the same name in this other tree: the upload is refused
  // with a code of its own.
  Skill(G("skills/global-one"), "global-one", "d");
  r = upload("g.md", ss::SkillMd("global-one"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(APIErrorCode(r.error()), "SKILL_006");

  // An upload that must be refused. The error is only a prefix, since some messages end in a
  // scratch path that changes from run to run. "readme.MD" shows that extensions are compared with
  // their case, and "mixed.zip" that one bad name refuses the valid skill beside it too.
  struct Bad {
    std::string name, data, code, error;
  } bad[] = {
      {"big.md", std::string(kMaxUploadBytes + 1, 'x'), "COMMON_002",
       "file too large: 31457281 bytes, max allowed is 30 MB"},
      {"notes.txt", "x", "COMMON_003",
       "unsupported file type: .txt; upload a skill as a .md file or a .zip "
       "archive"},
      {"readme.MD", "x", "COMMON_003", "unsupported file type: .MD; upload"},
      {"noext", "x", "COMMON_003",
       "unsupported file type: \"noext\" (no extension); upload a skill as a "
       ".md file or a .zip archive"},
      {"nameless.md", "no header", "SKILL_002", "invalid skill name \"\" in "},
      {"mixed.zip",
       ss::MakeZip({{"a/SKILL.md", ss::SkillMd("a")},
                    {"b/SKILL.md", ss::SkillMd("Bad Name")}}),
       "SKILL_002", "invalid skill name \"Bad Name\" in "},
      {"dup.zip",
       ss::MakeZip({{"a/SKILL.md", ss::SkillMd("a")},
                    {"b/SKILL.md", ss::SkillMd("a")}}),
       "", "duplicate incoming skill or group name: a"},
      {"none.zip", ss::MakeZip({{"README", "x"}}), "SKILL_004",
       "no SKILL.md found in zip"},
      {"evil.zip",
       ss::MakeZip({{"a/SKILL.md", ss::SkillMd("a")}, {"../../escaped", "x"}}),
       "", "invalid zip entry path: ../../escaped"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Each refusal must leave the tree as it was, including the cases where the upload was already
    // stored or unpacked in a scratch folder.
    auto before = Tree(root_.string());
    r = upload(b.name, b.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(APIErrorCode(r.error()), b.code);
    EXPECT_TRUE(r.error().message().starts_with(b.error))
        << r.error().message();
    EXPECT_EQ(Tree(root_.string()), before);
  }
  // A file of exactly 31457280 bytes passes the size check, which refuses only what is larger, and
  // fails later because newlines alone give no skill name.
  EXPECT_TRUE(upload("exact.md", std::string(kMaxUploadBytes, '\n'))
                  .error()
                  .message()
                  .starts_with("invalid skill name"));

  // A zip of two skills.
  items =
      upload("pack.zip", ss::MakeZip({{"p/one/SKILL.md", ss::SkillMd("one")},
                                      {"p/two/SKILL.md", ss::SkillMd("two")}}));
  ASSERT_TRUE(items) << items.error().message();
  // The skills lie one level down, under p/, and are still found and installed side by side
  // without that parent folder.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].Path, D(".skills_disabled/user/two"));
  EXPECT_TRUE(Leftovers().empty());
}

// Names in any script arrive as their UTF-8 bytes, whether the zip flags
// them as UTF-8 (as most zip writers do) or not, in the process's own "C"
// locale. A decomposed name flagged as UTF-8 arrives composed; two names
// that then coincide refuse the import rather than become one file.
TEST_F(SkillImportTest, LocalZipNamesInAnyScript) {
  const std::string nfc = "caf\xc3\xa9";   // e-acute as one code point
  const std::string nfd = "cafe\xcc\x81";  // e, then the combining accent
  for (bool flagged : {true, false}) {
    SCOPED_TRACE(flagged);
    // Each round has its own skill name, so the second import does not clash with the first.
    const std::string name = flagged ? "flagged" : "unflagged";
    const std::string dir = "技能-" + name;
    auto items = ImportLocal(
        "技能.zip", ss::MakeRawZip({
                        {dir + "/SKILL.md", ss::SkillMd(name), flagged},
                        {dir + "/参考资料.md", "reference", flagged},
                        {dir + "/🎉 notes.txt", "party", flagged},
                        {dir + "/docs/" + nfc + ".txt", "composed", flagged},
                        {dir + "/" + nfd + ".txt", "decomposed", flagged},
                    }));
    ASSERT_TRUE(items) << items.error().message();
    const std::string dest = D(".skills_disabled/user/" + name);
    EXPECT_EQ((*items)[0].Path, dest);
    EXPECT_EQ(Read(dest + "/参考资料.md"), "reference");
    EXPECT_EQ(Read(dest + "/🎉 notes.txt"), "party");
    // The composed name lies in docs/, apart from the decomposed one, so the two stay separate
    // files even when the flagged name is composed.
    EXPECT_EQ(Read(dest + "/docs/" + nfc + ".txt"), "composed");
    // Flagged, the decomposed name is found under its composed bytes; unflagged, the bytes on disk
    // are those in the zip.
    EXPECT_EQ(Read(dest + "/" + (flagged ? nfc : nfd) + ".txt"), "decomposed");
  }

  // Here both spellings share one folder, so composing them makes them the same path; the flag
  // alone decides whether the archive can be imported.
  auto twice = [&](bool flagged) {
    return ss::MakeRawZip({{"twice/SKILL.md", ss::SkillMd("twice"), flagged},
                           {"twice/" + nfc + ".txt", "composed", flagged},
                           {"twice/" + nfd + ".txt", "decomposed", flagged}});
  };
  const auto before = Tree(root_.string());
  auto r = ImportLocal("twice.zip", twice(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "archive has two entries named \"twice/" + nfc +
                ".txt\" (names that differ only in their Unicode composition "
                "count as one)");
  EXPECT_EQ(Tree(root_.string()), before);
  EXPECT_TRUE(Leftovers().empty());
  // The same archive without the flag is accepted: the names differ as bytes and give two files
  // with their own contents.
  auto items = ImportLocal("twice.zip", twice(false));
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(Read(D(".skills_disabled/user/twice/" + nfc + ".txt")), "composed");
  EXPECT_EQ(Read(D(".skills_disabled/user/twice/" + nfd + ".txt")),
            "decomposed");
}

// Adds the installation of built-in skills to the fixture: Entry describes one skill of the
// square's list, and Run does one pass over that list.
class BuiltinTest : public SkillImportTest {
 protected:
  json Entry(std::string name, std::string version, std::string path,
             std::string init = "") {
    return {
        {"skillName", name},         {"code", "C-" + name},
        {"version", version},        {"builtin", true},
        {"builtinInitStatus", init}, {"stovikZipURL", hosts_.ObjectURL(path)}};
  }
  // The square's list is read first and the installation follows; if the read fails, its error is
  // returned and nothing is installed.
  base::Status Run() {
    TRY_STATUS(syncSkillStatusFromSquare(ctx_));
    return InstallInternalSkill(ctx_);
  }
};

// Follows one set of built-ins through four runs: a first installation, a restart with an edited
// skill, a new version together with a dropped skill, and an empty list.
TEST_F(BuiltinTest, InstallsKeepsEditsAndRemovesObsolete) {
  hosts_.AddObject("/b/pdf.zip", Zip("pdf"));
  hosts_.AddObject("/b/off.zip", Zip("off"));
  hosts_.AddObject("/b/pref.zip", Zip("pref"));
  // A stored preference of false must put "pref" in the disabled tree although its entry, unlike
  // "off", does not ask for that.
  ASSERT_TRUE(ms::SaveSkillPreference("pref", false));
  Skill(D("skills/user/mine"), "mine", "d");
  console_.SetSkills({Entry("pdf", "1.0", "/b/pdf.zip"),
                      Entry("off", "1.0", "/b/off.zip", "disable"),
                      Entry("pref", "1.0", "/b/pref.zip"),
                      Entry("mine", "1.0", "/b/pdf.zip")});
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Exists(G("skills/pdf/SKILL.md")));
  EXPECT_TRUE(Exists(G(".skills_disabled/off/SKILL.md")));
  EXPECT_TRUE(Exists(G(".skills_disabled/pref/SKILL.md")));
  EXPECT_FALSE(Exists(G("skills/mine")));  // the user's own is never replaced
  auto stat = LastInstallStat();
  // pdf, off and pref are installed; mine is skipped because the user already has a skill of that
  // name.
  EXPECT_EQ(stat.installed, 3);
  EXPECT_EQ(stat.skipped, 1);

  // The user edits a built-in; a later run (a restart) keeps the edit and
  // downloads nothing.
  Write(G("skills/pdf/SKILL.md"), ss::SkillMd("pdf", "edited by me"));
  // Counted before the second run, so an unchanged total proves that no archive was fetched again.
  const size_t downloads = hosts_.storage.Requests().size();
  ASSERT_TRUE(Run());
  EXPECT_NE(Read(G("skills/pdf/SKILL.md")).find("edited by me"),
            std::string::npos);
  EXPECT_EQ(hosts_.storage.Requests().size(), downloads);
  // The three installed skills are already at version 1.0, and mine is skipped as before.
  EXPECT_EQ(LastInstallStat().skipped, 4);

  // A newer version on the square updates it where it is.
  console_.SetSkills({Entry("pdf", "1.1", "/b/pdf.zip"),
                      Entry("off", "1.0", "/b/off.zip", "disable"),
                      Entry("mine", "1.0", "/b/pdf.zip")});
  ASSERT_TRUE(Run());
  // Only pdf has a new version, 1.1 for 1.0; its archive address is unchanged, so the version
  // alone brings the update about.
  EXPECT_EQ(LastInstallStat().updated, 1);
  EXPECT_EQ(Meta(G("skills/pdf"))["version"], "1.1");
  // "pref" is no longer built in: it goes, with its preference.
  EXPECT_FALSE(Exists(G(".skills_disabled/pref")));
  EXPECT_FALSE(ms::LoadSkillPreferences()->contains("pref"));
  EXPECT_TRUE(Exists(D("skills/user/mine/SKILL.md")));

  // An empty square removes nothing.
  console_.SetSkills(json::array());
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Exists(G("skills/pdf/SKILL.md")));
}

// A 503 is retried until the archive arrives, while a 404 is given up at once and counted as
// failed without failing the run.
TEST_F(BuiltinTest, RetriesOnlyWhatRetryingCanCure) {
  int calls = 0;
  const std::string zip = Zip("flaky");
  hosts_.storage.On("GET", "/b/flaky.zip", [&](const ss::Request&) {
    // The first two requests get the 503 and the third gets the archive, so calls ends at 3.
    return ++calls <= 2 ? Reply::Raw(503, "busy", "text/plain")
                        : Reply::Raw(200, zip, "application/zip");
  });
  hosts_.storage.Answer("GET", "/b/gone.zip",
                        Reply::Raw(404, "gone", "text/plain"));
  console_.SetSkills(
      {Entry("flaky", "1", "/b/flaky.zip"), Entry("gone", "1", "/b/gone.zip")});
  ASSERT_TRUE(Run());
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(Exists(G("skills/flaky/SKILL.md")));
  // Three requests for flaky and one for gone.
  EXPECT_EQ(hosts_.storage.Requests().size(), 4u);  // gone: asked once
  EXPECT_EQ(LastInstallStat().failed, 1);
}

// The periodic job installs built-ins only from a square that answered, and
// a run never overlaps another.
TEST_F(BuiltinTest, SquareSyncInstallsOnlyAfterTheSquareAnswers) {
  namespace tc = testing_support::console;
  hosts_.AddObject("/b/pdf.zip", Zip("pdf"));
  console_.SetSkills({Entry("pdf", "1.0", "/b/pdf.zip")});
  // The list keeps answering 500 until the Clear below, so all three attempts fail.
  console_.Reply(tc::kSkillListPath, 500, "down");
  auto st = syncInternalSkillFromSquare(ctx_);  // three tries, 2 s apart
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "sync skill square failed, skip builtin install: sync skill status "
      "from square failed after 3 attempts: "))
      << st.error().message();
  EXPECT_EQ(console_.CountFor(tc::kSkillListPath), 3u);
  EXPECT_FALSE(Exists(G("skills/pdf")));

  // A run that starts while one is busy is skipped, not queued.
  console_.Clear(tc::kSkillListPath);
  // The delay keeps the first run waiting on the console long enough for the second call to meet
  // it.
  console_.SetDelay(300ms);
  std::thread first([&] { EXPECT_TRUE(syncInternalSkillFromSquare(ctx_)); });
  // The failed sync above already made three requests, so the fourth shows that the first run has
  // begun and is holding its turn.
  while (console_.CountFor(tc::kSkillListPath) < 4) {
    std::this_thread::sleep_for(5ms);
  }
  // A skipped run reports success, so its caller cannot mistake it for a failed sync.
  EXPECT_TRUE(syncInternalSkillFromSquare(ctx_));
  first.join();
  EXPECT_TRUE(Exists(G("skills/pdf/SKILL.md")));
  // The square is read before and after the install, by the first run only.
  EXPECT_EQ(console_.CountFor(tc::kSkillListPath), 5u);
}

// Checks the wait between attempts and which errors are worth another attempt, without any server.
TEST(RetryRules, DelayAndErrors) {
  // The bounds are half and one and a half times the nominal waits: 2s for the first attempt, 4s
  // for the second, and the 30s cap for the ninth. Many rounds are run because the result may vary
  // within them.
  for (int i = 0; i < 50; ++i) {
    auto d1 = retryDelay(1, 2s, 30s);
    auto d2 = retryDelay(2, 2s, 30s);
    auto d9 = retryDelay(9, 2s, 30s);
    EXPECT_TRUE(d1 >= 1s && d1 < 3s);
    EXPECT_TRUE(d2 >= 2s && d2 < 6s);
    EXPECT_TRUE(d9 >= 15s && d9 < 45s);
  }
  // Builds an error that carries the HTTP status as an attached detail, so the decision can rest
  // on the code and not on the message.
  auto status = [](int code) {
    auto d = std::make_shared<DownloadStatusError>();
    d->StatusCode = code;
    return base::Error("download archive failed", nullptr, d);
  };
  EXPECT_TRUE(isRetryableError(status(503)));
  // 408 and 429 are the client errors that may pass with time, so they are retried like a 503,
  // while 404 is final.
  EXPECT_TRUE(isRetryableError(status(408)));
  EXPECT_TRUE(isRetryableError(status(429)));
  EXPECT_FALSE(isRetryableError(status(404)));
  // A deadline that ran out may be met next time; a cancelled call was stopped on purpose, so it
  // is not repeated.
  EXPECT_TRUE(isRetryableError(base::Error("x", &base::kDeadlineExceeded)));
  EXPECT_FALSE(isRetryableError(base::Error("x", &base::kCanceled)));
  EXPECT_FALSE(isRetryableError(base::Error("invalid skill name")));
}

}  // namespace
}  // namespace halvorn::apis::service::skill
