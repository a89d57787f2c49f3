// The skill routes through the real route table under both workspace
// prefixes: each route's main path and refusals, hostile uploads (refused,
// nothing written, the server still serving), against doubles of the
// console, the source hosts and the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/service/skill/import.h"
#include "halvorn/apis/service/skill/security.h"
#include "halvorn/apis/service/skill/test_import_fixture.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/clients/security/security.h"
#include "halvorn/mods/skill/preferences.h"
#include "testing/console/fake_console.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_server.h"
#include "testing/security/fake_scan_service.h"

namespace halvorn::apis {
namespace {

namespace tu = webservice::testutil;
namespace ss = testing_support::skillsource;
using nlohmann::json;
using service::skill::ImportTest;
using namespace std::chrono_literals;

using ::testing_support::Eventually;

// Drives the skill routes over real HTTP and compares each reply with the skill folders on disk.
// Multipart writes an upload body whose fixed boundary XYZ the callers must also name in their
// Content-Type header; Upload hands such a body to Call, which sends the request and parses the
// answer. The fixture starts a fresh server for each test and replaces the scan start with a stub
// that stores a passing verdict at once. Tests that need another verdict or a real scan set that
// hook again after SetUp, or point the scan client at a double through UsesScanService.
std::string Multipart(const std::vector<std::array<std::string, 3>>& parts) {
  std::string body;
  for (const auto& [name, file, data] : parts) {
    body += "--XYZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!file.empty()) body += "; filename=\"" + file + "\"";
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--XYZ--\r\n";
}

// The process-wide scan client and scan state pointed at `url` while it
// lives, as they were afterwards (also when a test stops early).
class UsesScanService {
 public:
  // The variable is set before the reset, so that a client made after the reset can pick up the
  // new address.
  explicit UsesScanService(const std::string& url) {
    ::setenv("KESTOV_TREVIK_SECURITY_BASE_URL", url.c_str(), 1);
    clients::security::ResetSecurityClientForTest();
  }
  // The scan state is cleared while the variable still names the double. The client is reset last,
  // after the variable is gone, so that the next test does not inherit this address.
  ~UsesScanService() {
    service::skill::ResetSecurityScanStateForTest();
    ::unsetenv("KESTOV_TREVIK_SECURITY_BASE_URL");
    clients::security::ResetSecurityClientForTest();
  }
  // A copy would run the destructor a second time and take the address away while the first object
  // still needs it.
  UsesScanService(const UsesScanService&) = delete;
  UsesScanService& operator=(const UsesScanService&) = delete;
};

// Owns the doubles and the server for one test. The hook set in SetUp captures this object and the
// clients are process-wide, so whatever SetUp installs has to be undone in TearDown.
class SkillRoutesTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    OpenStore();
    // The console double is both the proxy that requests go through and the target they are meant
    // for: the first setting takes host and port, the second the full origin.
    clients::proxy::SetProxyClientOptions(
        {.proxy_host = "127.0.0.1:" + std::to_string(console_.Port()),
         .target_domain = console_.Origin()});
    // Gives the agent's refresh call an answer, so that Refreshes can count these calls.
    agent_.Answer("POST", "/skill/refresh",
                  testing_support::rererora::Reply::Json(true));
    clients::rererora::client::Config agent;
    agent.BaseURL = agent_.URL();
    (void)clients::rererora::Startup(ctx_, agent);
    // Stands in for the scan: it records a finished task with a good verdict under each item's
    // content hash and returns before the import replies. Enabling the skill later then needs no
    // scan service.
    service::skill::ImportHooksForTest().start_scans =
        [this](const base::Context&,
               const std::vector<mods::skill::types::Item>& items,
               const std::string&) {
          // A verdict as the scan would give it.
          for (const auto& i : items) {
            // The count grows after the loop, so items of one call share a suffix and their names
            // keep the ids apart. The first import of my-skill stores t-my-skill0; an import after
            // it would store t-my-skill1.
            AddTask("t-" + i.Name + std::to_string(scanned_), i.Name,
                    i.ContentSha256, "done", "safe", 1);
          }
          scanned_ += items.size();
          return base::Ok();
        };
    // The handlers are bound before the routes are registered from the same registry, and the
    // server starts last, when the engine has its whole route table.
    BindHandlers(registry_);
    router::Wiring wiring;
    wiring.registry = &registry_;
    router::RegisterRoutes(engine_, wiring);
    server_ = std::make_unique<tu::TestServer>(engine_);
  }
  void TearDown() override {
    // The server goes first, so that no request is still running while the hooks and clients it
    // uses are put back.
    server_.reset();
    // The hook holds a pointer to this fixture and must not outlive it.
    service::skill::ResetImportHooks();
    clients::proxy::SetProxyClientOptions({});
    // The process-wide agent client keeps the first one it is given: a later
    // test would otherwise talk to this test's agent double, gone by then.
    clients::rererora::ResetForTest();
    ImportTest::TearDown();
  }

  // The default status is 200 because most refusals here are answered with 200 and success false,
  // so callers must look at the body too. An empty body is not sent at all. A wrong status is
  // reported and the test goes on.
  json Call(const std::string& method, const std::string& path,
            std::string body = "", long want_status = 200,
            std::vector<std::string> headers = {
                "Content-Type: application/json"}) {
    tu::Request r{.method = method,
                  .url = server_->URL(path),
                  .headers = headers,
                  .body = std::move(body)};
    r.send_body = !r.body.empty();
    auto resp = tu::Do(r);
    EXPECT_EQ(resp.status, want_status)
        << method << " " << path << ": " << resp.body;
    // With exceptions off, a reply that is not JSON gives a discarded value instead of a throw,
    // and the caller's comparisons then fail with their own messages.
    return json::parse(resp.body, nullptr, false);
  }
  // Sends one file. An empty overwrite leaves the field out of the form altogether, which is not
  // the same request as one with a blank value.
  json Upload(const std::string& prefix, const std::string& file,
              const std::string& data, const std::string& overwrite = "") {
    std::vector<std::array<std::string, 3>> parts{{"files", file, data}};
    if (!overwrite.empty()) parts.push_back({"overwrite", "", overwrite});
    return Call("POST", prefix + "/skills/import/local", Multipart(parts), 200,
                {"Content-Type: multipart/form-data; boundary=XYZ"});
  }
  size_t Refreshes() { return agent_.Count("POST", "/skill/refresh"); }

  testing_support::console::FakeConsole console_;
  testing_support::rererora::FakeServer agent_;
  router::Registry registry_;
  webservice::Engine engine_;
  // Declared after the engine and the registry, so it is destroyed before them even if TearDown
  // did not get to reset it.
  std::unique_ptr<tu::TestServer> server_;
  // Counts the items given to the stub from SetUp. A test that installs its own hook leaves it at
  // 0.
  size_t scanned_ = 0;
};

// A new user's road: upload a zip, list it, disable it... it lands disabled
// until its scan passes, so enable, disable, then delete.
TEST_F(SkillRoutesTest, UploadListEnableDisableDelete) {
  const std::string zip =
      ss::MakeZip({{"my-skill/SKILL.md", ss::SkillMd("my-skill")},
                   {"my-skill/run.py", "print(1)\n"}});
  // Of two files only the first is imported.
  json r = Call("POST", "/w/ws1/skills/import/local",
                Multipart({{"files", "my-skill.zip", zip},
                           {"files", "other.md", ss::SkillMd("other")}}),
                200, {"Content-Type: multipart/form-data; boundary=XYZ"});
  ASSERT_EQ(r["success"], true) << r;
  ASSERT_EQ(r["items"].size(), 1u);
  EXPECT_EQ(r["items"][0]["name"], "my-skill");
  // The stub has already stored a good verdict by now, yet the import still reports the skill as
  // disabled; the enable call below is what turns it on.
  EXPECT_EQ(r["items"][0]["enabled"], false);
  EXPECT_EQ(scanned_, 1u);
  EXPECT_EQ(Refreshes(), 1u);

  // Another workspace name under the other prefix lists the same skill, so the list does not
  // depend on the workspace in the path.
  r = Call("GET", "/workspace/other/skills");
  ASSERT_EQ(r["items"].size(), 1u);
  EXPECT_EQ(r["items"][0]["name"], "my-skill");
  r = Call("GET", "/w/ws1/skills/my-skill");
  // The zip held two files. The third, _meta.json, is written by the import and carries the
  // content hash.
  EXPECT_EQ(r["files"], json({"SKILL.md", "_meta.json", "run.py"}));
  r = Call("GET", "/w/ws1/skills/my-skill/file?path=run.py");
  EXPECT_EQ(r["content"], "print(1)\n");
  r = Call("GET", "/w/ws1/skills/my-skill/file?path=../../x");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"], "invalid skill file path");

  r = Call("POST", "/w/ws1/skills/my-skill/enable");
  EXPECT_EQ(r["success"], true) << r;
  // Being enabled is a matter of place: enable moves the folder from the disabled tree to
  // skills/user, and disable moves it back.
  EXPECT_TRUE(Exists(d_ + "/skills/user/my-skill/SKILL.md"));
  r = Call("POST", "/w/ws1/skills/my-skill/disable");
  EXPECT_EQ(r["success"], true);
  EXPECT_TRUE(Exists(d_ + "/.skills_disabled/user/my-skill/SKILL.md"));
  r = Call("DELETE", "/w/ws1/skills/my-skill");
  EXPECT_EQ(r["success"], true);
  // The skill was disabled when it was deleted, so this shows that delete also looks in the
  // disabled tree.
  EXPECT_FALSE(Exists(d_ + "/.skills_disabled/user/my-skill"));
  r = Call("GET", "/w/ws1/skills");
  // Compares the whole reply, so that an empty list has to come as an array and not as null or a
  // missing field.
  EXPECT_EQ(r, json({{"items", json::array()}, {"success", true}}));

  r = Call("DELETE", "/w/ws1/skills/my-skill");
  EXPECT_EQ(r, json({{"success", false},
                     {"code", "Error"},
                     {"message", "skill not found: my-skill"}}));
  r = Call("GET", "/w/ws1/skills/my-skill");
  EXPECT_EQ(r["code"], "SKILL_001");
}

// Goes through the refusals one by one. They come with status 200 and a message or code in the
// body, apart from the refresh route, which answers 400.
TEST_F(SkillRoutesTest, Refusals) {
  json r = Upload("/w/a", "x.md", ss::SkillMd("x"), "yes");
  EXPECT_EQ(r["message"], "invalid overwrite value: yes");
  r = Call("POST", "/w/a/skills/import/local",
           Multipart({{"overwrite", "", "1"}}), 200,
           {"Content-Type: multipart/form-data; boundary=XYZ"});
  EXPECT_EQ(r["message"], "no files uploaded");
  r = Upload("/w/a", "notes.txt", "x");
  EXPECT_EQ(r["code"], "COMMON_003");
  r = Call("POST", "/w/a/skills/import/url", "{}");
  EXPECT_EQ(r["message"], "url is required");
  r = Call("POST", "/w/a/skills/import/url",
           R"({"url":"https://example.com/o/r"})");
  EXPECT_EQ(r["message"], "unsupported source host: example.com");
  r = Call("POST", "/w/a/skills/x/enable", "not json");
  EXPECT_EQ(r["success"], false);
  // No body at all is accepted here, while the text that is not JSON was refused one call earlier.
  r = Call("POST", "/w/a/skills/nobody/enable");
  EXPECT_EQ(r["success"], true);  // a name nobody has: nothing to do
  r = Call("POST", "/skills/refresh", R"({"skillNames":[]})", 400);
  EXPECT_EQ(r,
            json({{"success", false}, {"message", "skill name is required"}}));
  // A code of one blank counts as missing.
  r = Call("POST", "/w/a/skills/import/square", R"({"code":" "})");
  EXPECT_EQ(r["message"], "skill code is required");
  r = Call("GET", "/w/a/skills/x/file");
  EXPECT_EQ(r["message"], "skill file path is required");
}

// Each hostile upload is refused; the trees stay as they were and the server
// keeps serving.
TEST_F(SkillRoutesTest, HostileUploadsChangeNothing) {
  // One ordinary skill is in place before the uploads. It gives the tree something to lose and
  // makes the listing at the end of each round hold exactly one item.
  Skill(d_ + "/skills/user/keep", "keep", "d");
  std::vector<ss::Entry> many;
  // The loop runs from 0 through 10,000 and so makes 10,001 empty files, one more than ten
  // thousand.
  for (int i = 0; i <= 10'000; ++i)
    many.push_back({"f" + std::to_string(i), ""});
  std::string evil_deep;
  // Each round adds two characters, which gives a path 20,000 folders deep and 40,000 characters
  // long before the file name.
  for (int i = 0; i < 20'000; ++i) evil_deep += "d/";
  evil_deep += "x.txt";
  const std::string skill = ss::SkillMd("evil");
  // Where the trouble is one bad entry, a valid SKILL.md stands beside it, so the refusal cannot
  // come from a missing skill file. The bomb is 30 MiB of zeros, which pack into very little. The
  // two raw zips lie about a size: one declares 8 bytes for more than 9,000, the other 90 MiB for
  // a short text.
  const std::pair<const char*, std::string> zips[] = {
      {"dot-dot",
       ss::MakeZip({{"evil/SKILL.md", skill}, {"../../escaped", "x"}})},
      {"backslash",
       ss::MakeZip({{"evil/SKILL.md", skill}, {"..\\..\\escaped", "x"}})},
      {"absolute",
       ss::MakeZip({{"evil/SKILL.md", skill}, {"/tmp/escaped", "x"}})},
      {"link", ss::MakeZip({{"evil/SKILL.md", skill},
                            {"evil/l", "", 'l', "../../../.."}})},
      {"entries", ss::MakeZip(many)},
      {"bomb", ss::MakeZip({{"evil/SKILL.md", skill},
                            {"evil/z", std::string(30 << 20, '\0')}})},
      {"longer than declared",
       ss::MakeRawZip(
           {{"evil/SKILL.md", skill + std::string(9000, 'x'), false, 8}})},
      {"shorter than declared",
       ss::MakeRawZip({{"evil/SKILL.md", skill, false, 90u << 20}})},
      {"deep", ss::MakeZip({{evil_deep, "x"}})},
  };
  for (const auto& [name, zip] : zips) {
    SCOPED_TRACE(name);
    // Taken anew for each zip, so that a change is reported under the name of the upload that made
    // it.
    auto before = Tree(root_.string());
    json r = Upload("/w/a", "evil.zip", zip);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(Tree(root_.string()), before);
    EXPECT_FALSE(Exists(d_ + "/.skills_disabled/user/evil"));
    // This path lies outside the tree compared above, so it needs a check of its own.
    EXPECT_FALSE(Exists("/tmp/escaped"));
    EXPECT_TRUE(Leftovers().empty());
    r = Call("GET", "/w/a/skills");
    EXPECT_EQ(r["items"].size(), 1u);
  }
  EXPECT_EQ(scanned_, 0u);
}

// An archive imported from the user's machine is held about once: its
// request body while the import runs. The scan that follows zips the
// installed skill and uploads it streamed from the file, with its length;
// the peak over the import and the upload stays near one archive's size.
TEST_F(SkillRoutesTest, AnImportedArchiveIsHeldOnce) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  // 24 MiB, large enough for a second copy in memory to stand out from the ordinary noise of a
  // request.
  constexpr size_t kData = size_t{24} << 20;
  testing_support::security::FakeScanService scan;
  // The double runs in this process, so any upload bytes it kept would count towards the peak
  // measured below.
  scan.CountUploadsOnly();
  // Declared after the double, so it is destroyed first and the client is turned away before the
  // double stops.
  UsesScanService uses_scan(scan.URL());
  // Puts the real scan start back in place of the stub, since its upload is part of what is
  // measured.
  service::skill::ImportHooksForTest().start_scans =
      service::skill::startSkillSecurityScans;

  // Bytes that do not compress, stored: the zip is as large as they are.
  std::string data = testing_support::Noise(kData);
  std::string body =
      Multipart({{"files", "big-skill.zip",
                  ss::MakeRawZip({{"big-skill/SKILL.md", ss::SkillMd("big")},
                                  {"big-skill/data.bin", std::move(data)}})}});
  const int64_t archive_kib = static_cast<int64_t>(body.size() >> 10);

  // The peak is reset after the archive has been built, so that the building does not count. The
  // starting figure already includes the test's own copy of the body; what the growth shows is
  // what the import and the upload add.
  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::ResidentKiB();
  tu::Request r{.method = "POST",
                .url = server_->URL("/w/ws1/skills/import/local"),
                .headers = {"Content-Type: multipart/form-data; boundary=XYZ"},
                .body = std::move(body),
                .send_body = true};
  auto resp = tu::Do(r);
  ASSERT_EQ(resp.status, 200) << resp.body;
  // The name comes from SKILL.md and not from the folder, which is called big-skill.
  EXPECT_EQ(json::parse(resp.body)["items"][0]["name"], "big");
  // The upload runs behind the reply, so the peak may be read only after it has arrived; read
  // earlier, it would cover the import alone.
  ASSERT_TRUE(Eventually([&] { return scan.Uploads().size() == 1; },
                         std::chrono::seconds(60)));
  const int64_t growth = testing_support::PeakResidentKiB() - before;

  const auto up = scan.Uploads()[0];
  EXPECT_GT(up.body_size, kData);
  // The declared length has to equal the bytes counted on arrival.
  EXPECT_EQ(up.content_length, std::to_string(up.body_size));
  // Leaves 16 MiB for everything else. With an archive of about 24,576 KiB the bound is near
  // 40,960 KiB, while two copies would take about 49,152 KiB and fail.
  EXPECT_LT(growth, archive_kib + (16 << 10))
      << "KiB; the archive is " << archive_kib << " KiB";
}

TEST_F(SkillRoutesTest, SquareImportAndListing) {
  hosts_.AddObject("/sq/pdf.zip",
                   ss::MakeZip({{"pdf/SKILL.md", ss::SkillMd("pdf")}}));
  // The detail offers version 1, which gets installed, while the list below offers version 2. That
  // difference is what makes the listing say updatable.
  console_.SetSkillDetail("C1",
                          {{"skillName", "pdf"},
                           {"version", "1"},
                           {"zipStovikUrl", hosts_.ObjectURL("/sq/pdf.zip")}});
  console_.SetSkills(
      {{{"skillName", "pdf"}, {"code", "C1"}, {"version", "2"}}});
  json r = Call("POST", "/workspace/a/skills/import/square",
                R"({"code":"C1","scope":"global","overwrite":true})");
  ASSERT_EQ(r["success"], true) << r;
  // A square import follows the scope it is given: the skill lands in the global tree, is enabled
  // in the preferences and starts no scan.
  EXPECT_TRUE(Exists(g_ + "/skills/pdf/SKILL.md"));
  EXPECT_TRUE(mods::skill::LoadSkillPreferences()->at("pdf").Enabled);
  EXPECT_EQ(scanned_, 0u);

  r = Call("POST", "/w/a/skills/square/list", "{}");
  ASSERT_TRUE(r["result"].is_array()) << r;
  EXPECT_EQ(r["result"][0]["installStatus"], "updatable");
  r = Call("GET", "/w/a/skills/square/detail?skillCode=C1");
  EXPECT_EQ(r["result"]["skillName"], "pdf");
  r = Call("GET", "/w/a/skills/square/detail?skillCode=none");
  // The number comes inside a reply whose own status is still 200, as Call checks by default.
  EXPECT_EQ(r["code"], 404);
  r = Call("GET", "/w/a/skills/square/label?scene=x");
  EXPECT_TRUE(r.is_object());
}

// A URL import lands in the user tree whatever scope it asks for: the
// conflict rule and any overwrite apply there, a global skill of the name is
// never removed, and the reply and the preferences say where it landed and
// that it waits for its scan.
TEST_F(SkillRoutesTest, GlobalURLImportWithOverwriteLandsInTheUserTree) {
  // Leaves each scan pending, so that the replies can be checked in the state before a verdict.
  service::skill::ImportHooksForTest().start_scans =
      [this](const base::Context&,
             const std::vector<mods::skill::types::Item>& items,
             const std::string&) {
        for (const auto& i : items) {
          AddTask("t-" + i.Name, i.Name, i.ContentSha256, "pending", "", 1);
        }
        return base::Ok();
      };
  Skill(g_ + "/skills/pdf", "pdf", "built in");
  Skill(d_ + "/skills/user/mine", "mine", "old");
  for (const std::string name : {"pdf", "mine", "fresh"}) {
    hosts_.AddObject("/bkt/" + name + ".zip",
                     ss::MakeZip({{name + "/SKILL.md", ss::SkillMd(name)}}));
  }
  // Asks for the global scope with overwrite each time, so the outcomes differ only through what
  // is already installed.
  auto import = [&](const std::string& name) {
    return Call("POST", "/w/a/skills/import/url",
                json({{"url", hosts_.ObjectURL("/bkt/" + name + ".zip")},
                      {"scope", "global"},
                      {"overwrite", true}})
                    .dump());
  };

  json r = import("pdf");
  EXPECT_EQ(r["success"], false) << r;
  // The global pdf blocks the import even though overwrite is set; nothing is put in the user tree
  // beside it.
  EXPECT_EQ(r["code"], "SKILL_006");
  EXPECT_TRUE(Exists(g_ + "/skills/pdf/SKILL.md"));
  EXPECT_FALSE(Exists(d_ + "/.skills_disabled/user/pdf"));

  for (const std::string name : {"mine", "fresh"}) {
    SCOPED_TRACE(name);
    r = import(name);
    ASSERT_EQ(r["success"], true) << r;
    ASSERT_EQ(r["items"].size(), 1u);
    const json& item = r["items"][0];
    EXPECT_EQ(item["path"], d_ + "/.skills_disabled/user/" + name);
    // The request said global, and the reply must name the scope actually used.
    EXPECT_EQ(item["scope"], "project");
    EXPECT_EQ(item["source"], "user");
    EXPECT_EQ(item["enabled"], false);
    EXPECT_EQ(item["security"]["status"], "pending");
    EXPECT_TRUE(Exists(d_ + "/.skills_disabled/user/" + name + "/SKILL.md"));
  }
  // Overwrite replaced the user's own skill of that name.
  EXPECT_FALSE(Exists(d_ + "/skills/user/mine"));
  auto prefs = mods::skill::LoadSkillPreferences();
  ASSERT_TRUE(prefs);
  // The square import above leaves an entry in the preferences; this one must leave none, since
  // the skill is not global.
  EXPECT_TRUE(prefs->empty());
  r = Call("GET", "/w/a/skills?nameFilter=fresh");
  ASSERT_EQ(r["items"].size(), 1u) << r;
  EXPECT_EQ(r["items"][0]["enabled"], false);
}

// The routes whose work goes on behind the reply: a URL import, a retried
// scan that the scan service's stored verdict turns into an enabled skill, a
// re-check of an edited skill, a download, and the square's file and
// artifact look-ups.
TEST_F(SkillRoutesTest, URLImportRetryRecheckDownloadAndSquareFiles) {
  testing_support::security::FakeScanService scan;
  UsesScanService uses_scan(scan.URL());
  // Cuts the waits to milliseconds, so that the background scan finishes within the time
  // Eventually allows.
  service::skill::SetSecurityScanTimingsForTest({.minAttempt = 10ms,
                                                 .backoffBase = 10ms,
                                                 .pollShort = 10ms,
                                                 .pollLong = 10ms,
                                                 .enqueueWait = 100ms});

  hosts_.AddObject("/bkt/u.zip",
                   ss::MakeZip({{"u/SKILL.md", ss::SkillMd("from-url")}}));
  json r = Call("POST", "/w/a/skills/import/url",
                json({{"url", hosts_.ObjectURL("/bkt/u.zip")}}).dump());
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["items"][0]["name"], "from-url");
  EXPECT_EQ(r["items"][0]["enabled"], false);
  const std::string disabled = d_ + "/.skills_disabled/user/from-url";
  ASSERT_TRUE(Exists(disabled + "/SKILL.md"));
  // Copied out now because r is overwritten by the next call, and the hash is needed for the task,
  // the verdict and the later comparison.
  const std::string sha = r["items"][0]["contentSha256"];

  // Only a failed scan is retried.
  r = Call("POST", "/w/a/skills/from-url/security/retry");
  EXPECT_EQ(r["message"],
            "latest security task is not failed, current status: done");
  // A failed task for the same hash now follows the stub's finished one, so the retry refused a
  // moment ago is accepted.
  AddTask("t-failed", "from-url", sha, "failed", "", 2);
  // The verdict is filed under the name and the hash that the retried scan asks about.
  scan.AddResult(
      {{"slug", "from-url"}, {"sha256", sha}, {"jw_confidence", "safe"}});
  r = Call("POST", "/workspace/a/skills/from-url/security/retry");
  ASSERT_EQ(r, json({{"success", true}}));
  const std::string enabled = d_ + "/skills/user/from-url";
  // The reply comes before the verdict has been applied, so the move to the enabled tree has to be
  // waited for.
  ASSERT_TRUE(Eventually([&] { return Exists(enabled + "/SKILL.md"); }));

  // Unchanged: nothing to scan. Edited: the new fingerprint is stored and a
  // scan of it requested.
  r = Call("POST", "/skills/refresh", R"({"skillNames":["from-url"]})");
  EXPECT_EQ(r, json({{"success", true}}));
  // An added file is enough to change the content hash of the skill.
  Write(enabled + "/notes.txt", "more");
  r = Call("POST", "/skills/refresh", R"({"skillNames":["from-url"]})");
  EXPECT_EQ(r, json({{"success", true}}));
  // Read without waiting: the new hash must be on disk by the time the refresh has replied.
  const std::string fresh =
      json::parse(Read(enabled + "/_meta.json"))["contentSha256"];
  EXPECT_NE(fresh, sha);
  // The scan task is awaited, not expected at once. The lookup may still give nothing or the row
  // of the old hash, and both count as not yet.
  EXPECT_TRUE(Eventually([&] {
    auto rows = mods::skill::types::NewSecTaskStore(infra::appdb::DB())
                    .GetLatestTaskBySkillName(ctx_, "from-url");
    return rows && rows->ContentSHA256 == fresh;
  }));

  r = Call("GET", "/w/a/skills/from-url/download?directory=" +
                      (root_ / "dl").string());
  ASSERT_EQ(r["success"], true) << r;
  // The archive is named after the skill and written into the folder the caller chose; the reply
  // gives its path and not its bytes.
  EXPECT_EQ(r["path"], (root_ / "dl" / "from-url.zip").string());
  EXPECT_TRUE(Exists(r["path"]));

  r = Call("POST", "/w/a/skills/square/file",
           R"({"skillCode":"C1","fileNameList":["SKILL.md"]})");
  EXPECT_EQ(r["result"][0]["name"], "x") << r;
  r = Call("GET", "/w/a/skills/square/artifact?skillCode=C1");
  EXPECT_EQ(r["result"][0]["name"], "x") << r;
}

}  // namespace
}  // namespace halvorn::apis
