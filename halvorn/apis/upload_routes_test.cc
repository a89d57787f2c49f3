// The share and log-upload routes through the real route table, against the
// console double (credential, user, shares) and the storage double: the keys,
// bytes and headers that reach storage, the limits and the refusals.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "halvorn/apis/apis.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/cloudconsole/share.h"
#include "halvorn/clients/cloudconsole/test_fixture.h"
#include "halvorn/clients/stovik/stovik.h"
#include "testing/storage/fake_storage.h"

namespace halvorn::apis {
namespace {

namespace fs = std::filesystem;
namespace tu = webservice::testutil;
namespace fc = testing_support::console;
using Json = nlohmann::json;
using testing_support::storage::FakeStorage;

// Checks the upload routes from both ends: the reply a caller gets, and the requests and objects
// the doubles recorded. SetUp moves the home, config and temporary folders and the storage
// endpoint into a place of the test's own before the server starts, and TearDown puts them back
// after it has stopped. Credentials, configuration and the anonymous storage client are held
// process-wide, so they are reset on both sides. Many refusals are also checked by a request count
// of zero, which shows that the route gave up before calling anyone.
constexpr char kUUID[] =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// Holds the doubles, the server and the saved environment of one test. Environment variables
// belong to the whole process, so they may change only while no server of this fixture is running.
class UploadRoutesTest : public clients::cloudconsole::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("upload-routes-" + std::to_string(::getpid()));
    for (const char* d : {"home", "ws", "outside", "xdg", "tmp"})
      fs::create_directories(dir_ / d);
    for (auto& [name, value] : std::map<std::string, std::string>{
             {"HOME", (dir_ / "home").string()},
             {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
             {"TMPDIR", (dir_ / "tmp").string()},
             {"KESTOV_ENDPOINT_STOVIK", store_.Endpoint()}}) {
      // Only variables that were set are saved, so TearDown can tell one to restore from one to
      // remove. The value is copied before setenv, which may invalidate the pointer.
      if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
      setenv(name.c_str(), value.c_str(), 1);
    }
    // The configuration is reset after the environment has changed, so that nothing worked out
    // from the old folders stays in use.
    cfg::ResetAppCfgForTest();
    // Makes ws the workspace, the second place besides the home folder from which files may be
    // shared.
    cfg::MutableAppCfg().RereroraWorkspaceDir = (dir_ / "ws").string();
    clients::stovik::ResetAnonymousClientForTest();
    clients::cloudconsole::ResetShareCredentialCache();

    // The share uploads are signed with this account. The feedback bucket on the next line is
    // public because the log upload comes without a signature.
    store_.AddTemporaryAccount("STS-AK", "STS-SK", "STS-TOKEN");
    store_.SetPublic("kestov-feedback");
    // The blanks and outer slashes are there to be cleaned away: the keys below start with
    // shares_team-a, the inner slash having become an underscore.
    SetCredential(" /shares/team-a/ ", "sess-1");

    // The access log in front, as in the program: it must not read a body
    // its route would not.
    engine_.Use(webservice::requestLogMiddleware(
        [this](const base::Context&, const std::string& line) {
          // The middleware runs on the server's side while the test may be reading the lines, so
          // both take the lock.
          std::lock_guard lock(log_mu_);
          access_log_.push_back(line);
        }));
    BindHandlers(registry_);
    router::Wiring wiring;
    wiring.registry = &registry_;
    router::RegisterRoutes(engine_, wiring);
    server_ = std::make_unique<tu::TestServer>(engine_);
  }
  void TearDown() override {
    // Stops the server before the environment and the caches change under a running request.
    server_.reset();
    clients::cloudconsole::ResetShareCredentialCache();
    clients::stovik::ResetAnonymousClientForTest();
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "TMPDIR", "KESTOV_ENDPOINT_STOVIK"}) {
      // A variable that was not set before is removed, since setting it to an empty text would not
      // be the same state.
      if (auto it = saved_.find(name); it != saved_.end())
        setenv(name, it->second.c_str(), 1);
      else
        unsetenv(name);
    }
    cfg::ResetAppCfgForTest();
    fs::remove_all(dir_);
    ConsoleTest::TearDown();
  }

  // Changes what the console hands out and drops the cached credential. Without the reset the next
  // upload could still use the earlier one, whose hour has not run out.
  void SetCredential(std::string prefix, std::string session) {
    console().SetShareCredential(
        {{"accessKeyId", "STS-AK"},
         {"secretAccessKey", "STS-SK"},
         {"sessionToken", "STS-TOKEN"},
         {"bucket", "share-bkt"},
         {"endpoint", store_.Endpoint()},
         {"prefix", prefix},
         {"expiration", fc::TimeFromNow(std::chrono::hours(1))},
         {"sessionUniqId", session}});
    clients::cloudconsole::ResetShareCredentialCache();
  }

  // Creates missing parent folders, replaces an existing file and returns the path as text, ready
  // to go into a request.
  std::string Write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the data is written
    // out before the path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  tu::Response Post(const std::string& path, std::string body,
                    std::vector<std::string> headers = {
                        "Content-Type: application/json"}) {
    return tu::Post(server_->URL(path), std::move(body), std::move(headers));
  }
  tu::Response Get(const std::string& path) {
    return tu::Get(server_->URL(path));
  }
  // A reply that is not JSON gives a discarded value instead of a throw, and the comparison that
  // follows reports it.
  static Json Body(const tu::Response& r) {
    return Json::parse(r.body, nullptr, false);
  }
  // The day as the keys carry it, in local time and not UTC: eight digits, such as 20240131.
  static std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
  }

  fs::path dir_;
  std::map<std::string, std::string> saved_;
  // Guards access_log_, which the server's side appends to.
  std::mutex log_mu_;
  std::vector<std::string> access_log_;
  // Declared before the engine and the server, so the storage double outlives both.
  FakeStorage store_;
  webservice::Engine engine_;
  router::Registry registry_;
  std::unique_ptr<tu::TestServer> server_;
};

TEST_F(UploadRoutesTest, SharesAFileUnderSafeKey) {
  // The blank, the bracket pair and the dot test the cleaning of names. Each run of unwanted
  // characters becomes one underscore, so the blank and opening bracket together give one, the
  // closing bracket another, and the dot stays: My_Report_final_.pdf.
  std::string file =
      Write(dir_ / "home" / "docs" / "My Report (final).pdf", "%PDF-1 body");
  auto got = Post(
      "/w/ws1/share/upload",
      Json{{"path", file}, {"sessionId", "S-9"}, {"messageId", "m1"}}.dump());
  ASSERT_EQ(got.status, 200) << got.body;
  Json body = Body(got);
  const std::string key = body["objectKey"];
  // The key holds two ids, one for the folder of this upload and one in front of the file name, so
  // sharing the same file again does not overwrite the first object.
  EXPECT_TRUE(std::regex_match(
      key, std::regex("shares_team-a/" + Today() + "/" + kUUID + "/files/" +
                      kUUID + "-My_Report_final_\\.pdf")))
      << key;
  // Compares the whole object, so that an extra field would fail too. The size is the 11 bytes of
  // the text written above.
  EXPECT_EQ(body, (Json{{"url", "stovik:/share-bkt/" + key},
                        {"filename", "My_Report_final_.pdf"},
                        {"size", 11},
                        {"objectKey", key},
                        {"messageId", "m1"}}));
  // The message id is echoed but the session id must not appear anywhere in the reply.
  EXPECT_EQ(got.body.find("S-9"), std::string::npos);

  auto stored = store_.Object("share-bkt", key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "%PDF-1 body");
  auto req = store_.Requests().back();
  EXPECT_TRUE(req.signed_ok) << req.sign_problem;
  // The temporary account's token has to travel with the signed request as a header.
  EXPECT_EQ(req.Header("x-nimbra-security-token"), "STS-TOKEN");
  EXPECT_EQ(req.method, "PUT");

  // The twin prefix with the path in a form body and a display name.
  std::string ws_file = Write(dir_ / "ws" / "out" / "r.csv", "a,b\n");
  got = Post("/workspace/ws1/share/upload",
             "filePath=" + ws_file + "&filename=table%201.csv&partId=p2",
             {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(got.status, 200) << got.body;
  body = Body(got);
  // The display name wins over r.csv and is cleaned in the same way: table%201.csv is decoded to a
  // name with a blank, which becomes an underscore.
  EXPECT_EQ(body["filename"], "table_1.csv");
  EXPECT_EQ(body["partId"], "p2");
  // Of the ids, only those that were sent come back.
  EXPECT_FALSE(body.contains("messageId"));
  EXPECT_EQ(store_.Object("share-bkt", body["objectKey"])->data, "a,b\n");
}

TEST_F(UploadRoutesTest, RefusesFilesItMustNotShare) {
  std::string outside = Write(dir_ / "outside" / "secret.txt", "secret");
  // A name made of nothing but dots leaves nothing once it is cleaned, which is why this existing
  // file is refused as if none had been given.
  std::string dots = Write(dir_ / "home" / "...", "x");
  fs::create_symlink(outside, dir_ / "home" / "link.txt");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "home" / "via");
  // Opening a pipe for reading can block until someone writes to it, so a route that opened the
  // file before checking its kind would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "home" / "pipe").c_str(), 0600), 0);
  // Pairs each body with the exact message. A path that passes through a linked folder is judged
  // by where it really ends, while a path that is itself a link is refused for being one.
  // /dev/zero also lies outside both allowed places but gets the message about devices, so the
  // kind is checked before the place.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"filePath":"   "})", "filePath is required"},
      {R"({"sessionId":"s"})", "filePath is required"},
      {R"({"filePath":7})", "invalid request body: filePath must be a string"},
      {Json{{"path", (dir_ / "home").string()}}.dump(),
       "filePath must be a file"},
      {Json{{"path", outside}}.dump(),
       "filePath must lie in the home folder or the workspace"},
      {Json{{"path", (dir_ / "home" / "via" / "secret.txt").string()}}.dump(),
       "filePath must lie in the home folder or the workspace"},
      {Json{{"path", (dir_ / "home" / "link.txt").string()}}.dump(),
       "filePath must be a regular file: links and devices are not shared"},
      {Json{{"path", (dir_ / "home" / "pipe").string()}}.dump(),
       "filePath must be a regular file: links and devices are not shared"},
      {Json{{"path", "/dev/zero"}}.dump(),
       "filePath must be a regular file: links and devices are not shared"},
      {Json{{"path", dots}}.dump(), "file is required"},
  };
  for (const auto& c : cases) {
    auto got = Post("/w/ws1/share/upload", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(Body(got), (Json{{"success", false}, {"message", c.want}}))
        << c.body;
  }
  // Only the start is compared, because the rest of the message depends on the path and the
  // system's error text.
  auto missing = Post("/w/ws1/share/upload",
                      Json{{"path", (dir_ / "home" / "none").string()}}.dump());
  EXPECT_TRUE(Body(missing)["message"].get<std::string>().starts_with(
      "failed to stat file: "));
  // All the refusals so far must come before a credential is fetched, let alone used.
  EXPECT_EQ(store_.RequestCount(), 0u);
  EXPECT_EQ(console().CountFor(fc::kShareCredentialPath), 0u);

  // A console refusal is the upload's error; nothing reaches storage.
  console().Reply(fc::kShareCredentialPath, 200,
                  R"({"code":9,"message":"login first"})");
  auto refused =
      Post("/w/ws1/share/upload",
           Json{{"path", Write(dir_ / "home" / "a.txt", "a")}}.dump());
  // The console answered with status 200; it is the code 9 in the body that makes this a failure.
  EXPECT_EQ(Body(refused)["message"],
            "failed to get share credential: share credential api returned "
            "error, code=9, message=login first");
  EXPECT_EQ(store_.RequestCount(), 0u);
}

TEST_F(UploadRoutesTest, SharesJsonSnapshotsUpToTheLimit) {
  // 5 MiB exactly: a JSON text of that length.
  std::string exact = "\"" + std::string(5242880 - 2, 'a') + "\"";
  // The text is two quotes around 5,242,878 letters, 5,242,880 bytes in all, and a body of exactly
  // the limit must pass.
  auto got = Post("/w/ws1/share/upload-json", exact);
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
  Json body = Body(got);
  const std::string key = body["objectKey"];
  // A snapshot has one id and a fixed file name, where a shared file has two ids and its own name.
  EXPECT_TRUE(
      std::regex_match(key, std::regex("shares_team-a/" + Today() + "/" +
                                       kUUID + "/snapshot\\.json")))
      << key;
  EXPECT_EQ(body, (Json{{"contentUrl", "stovik:/share-bkt/" + key},
                        {"objectKey", key},
                        {"size", 5242880}}));
  EXPECT_EQ(store_.Object("share-bkt", key)->data.size(), 5242880u);
  EXPECT_EQ(store_.Requests().back().Header("Content-Type"),
            "application/json");

  // Forgets the accepted upload, so that the counts of zero below cover the refused ones alone.
  store_.ClearRequests();
  // The added blank keeps the text valid JSON and makes it 5,242,881 bytes, so the size is the one
  // reason left to refuse it.
  for (auto [bad, want] : std::vector<std::pair<std::string, std::string>>{
           {exact + " ", "share snapshot size exceeds limit"},
           {"", "invalid share json"},
           {"{\"a\":", "invalid share json"}}) {
    auto r = Post("/w/ws1/share/upload-json", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r)["message"], want);
  }
  EXPECT_EQ(store_.RequestCount(), 0u);

  // A body of unknown length is read one byte past the limit, no further:
  // with more of it still to come, the refusal comes at once.
  tu::RawConn conn(server_->port());
  ASSERT_TRUE(conn.Send(
      "POST /w/ws1/share/upload-json HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Chunk lengths are written in hexadecimal: 100000 is 1,048,576 bytes. Five such chunks reach
  // the limit exactly, and the 65,536 bytes sent after them go past it.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(conn.Send(chunk));
  ASSERT_TRUE(conn.Send("10000\r\n" + std::string(1 << 16, ' ') + "\r\n"));
  // The closing chunk was not sent, so a server that waited for the end of the body would run into
  // this timeout.
  std::string refused = conn.ReadResponse(5000);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(refused,
              ::testing::HasSubstr("share snapshot size exceeds limit"));
  {
    // The access log sees the same request and must note it without the body.
    std::lock_guard lock(log_mu_);
    EXPECT_THAT(access_log_,
                ::testing::Contains(::testing::AllOf(
                    ::testing::HasSubstr("path=/w/ws1/share/upload-json"),
                    ::testing::HasSubstr("body=<omitted: body too large>"))));
  }
  EXPECT_EQ(store_.RequestCount(), 0u);

  // One that declares more is refused by its length alone: the answer comes
  // though none of the body was sent.
  tu::RawConn declared(server_->port());
  // Declares 10,000,000 bytes, nearly twice the limit, and sends just the headers.
  ASSERT_TRUE(declared.Send(
      "POST /w/ws1/share/upload-json HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n"));
  std::string early = declared.ReadResponse(3000);
  EXPECT_THAT(early, ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(early, ::testing::HasSubstr("share snapshot size exceeds limit"));

  // No prefix and no session id: the console's user id is the root; with
  // the user lookup failing too, the configured id.
  SetCredential("", "");
  console().SetUserID("u/../7");
  got = Post("/w/ws1/share/upload-json", "{}");
  ASSERT_EQ(got.status, 200) << got.body;
  // The slashes in the user id become underscores while the dots stay, so the id makes a single
  // step of the key and cannot climb out of it.
  EXPECT_TRUE(Body(got)["objectKey"].get<std::string>().starts_with("u_.._7/"));
  // The lookup fails from here on. The second upload asks again instead of using the id just
  // found, and so falls back to global.
  console().Reply(fc::kUserInfoPath, 500, "down");
  got = Post("/w/ws1/share/upload-json", "{}");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(Body(got)["objectKey"].get<std::string>().starts_with("global/"));
}

TEST_F(UploadRoutesTest, CredentialCheckMasksSecretsAndRefreshes) {
  // The token appears under two spellings, one of them inside a nested object, so the masking has
  // to know both names and go below the top level.
  console().SetShareCredential(
      {{"accessKeyId", "STS-AK"},
       {"secretAccessKey", "STS-SK"},
       {"session_token", "STS-TOKEN"},
       {"bucket", "share-bkt"},
       {"expiration", fc::TimeFromNow(std::chrono::hours(1))},
       {"nested", {{"sessionToken", "STS-TOKEN"}, {"keep", "k"}}}});
  auto got = Get("/api/kestov/share/credential");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body.find("STS-SK"), std::string::npos);
  EXPECT_EQ(got.body.find("STS-TOKEN"), std::string::npos);
  Json r = Body(got)["result"];
  EXPECT_EQ(r["secretAccessKey"], "******");
  EXPECT_EQ(r["session_token"], "******");
  EXPECT_EQ(r["nested"], (Json{{"sessionToken", "******"}, {"keep", "k"}}));
  // The key id is not masked; it names the account without giving the means to sign.
  EXPECT_EQ(r["accessKeyId"], "STS-AK");

  // The cache holds only credentials of text values.
  SetCredential("p", "s");

  // The refreshing values show that the query is decoded, trimmed and compared without regard to
  // case. Other texts and numbers, or no value at all, leave the cache alone.
  struct Case {
    std::string query;
    bool refreshes;
  } cases[] = {{"?refresh=%20YES%20", true}, {"?refresh=On", true},
               {"?refresh=1", true},         {"?refresh=no", false},
               {"?refresh=2", false},        {"", false}};
  for (const auto& c : cases) {
    // Fills the cache first, so that a case does not depend on what the one before it left behind.
    ASSERT_TRUE(clients::cloudconsole::GetShareCredential(ctx_));  // cached
    ASSERT_EQ(Get("/api/kestov/share/credential" + c.query).status, 200);
    // Counted after the route has answered, so its own request to the console is left out. The
    // lookup that follows then adds one request if the route emptied the cache and none if it did
    // not.
    size_t before = console().CountFor(fc::kShareCredentialPath);
    ASSERT_TRUE(clients::cloudconsole::GetShareCredential(ctx_));
    EXPECT_EQ(console().CountFor(fc::kShareCredentialPath) - before,
              c.refreshes ? 1u : 0u)
        << c.query;
  }
}

TEST_F(UploadRoutesTest, CreatesAndQueriesSharesThroughTheConsole) {
  auto bad = Post("/api/kestov/share/create", "{not json");
  EXPECT_EQ(Body(bad),
            (Json{{"success", false}, {"message", "invalid share json"}}));
  // Text that is not JSON must be refused without asking the console.
  EXPECT_EQ(console().CountFor(fc::kShareCreatePath), 0u);

  const std::string share = R"({"title":"t","items":[1,2]})";
  auto made = Post("/api/kestov/share/create", share);
  ASSERT_EQ(made.status, 200) << made.body;
  // The console has to receive the body byte for byte, not a version parsed and written out again.
  EXPECT_EQ(console().RequestsFor(fc::kShareCreatePath)[0].body, share);
  Json answer = Body(made);
  EXPECT_EQ(answer["code"], 0);
  const std::string code = answer["result"]["code"];

  auto found = Get("/api/kestov/share/query?code=%20" + code + "%20&type=chat");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Body(found)["result"], Json::parse(share));
  // The blanks around the code are gone in the request that reaches the console, and the type is
  // passed along.
  auto sent = console().RequestsFor(fc::kShareQueryPath)[0].target;
  EXPECT_NE(sent.find("code=" + code), std::string::npos) << sent;
  EXPECT_NE(sent.find("type=chat"), std::string::npos) << sent;

  // The console's answers pass unchanged, failures and non-objects too.
  auto none = Get("/api/kestov/share/query?code=zzz");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Body(none)["code"], 404);
  console().Reply(fc::kShareCreatePath, 200, "[1,2]");
  auto list = Post("/api/kestov/share/create", "{}");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(Body(list), Json::parse("[1,2]"));
  console().Reply(fc::kShareCreatePath, 502, "<html>bad gateway");
  auto html = Post("/api/kestov/share/create", "{}");
  // An answer that is not JSON cannot be passed on, so the route replies with its own error.
  EXPECT_EQ(html.status, 400);

  auto missing = Get("/api/kestov/share/query?code=%20");
  EXPECT_EQ(Body(missing),
            (Json{{"success", false}, {"message", "code is required"}}));
}

// --- Log archive ---

struct TarEntry {
  std::string data;
  // Only the permission bits, without the file type.
  int mode = 0;
};

// Unpacks an archive from memory into a map from path to content. Reading stops at the end or at
// the first error, so a damaged archive shows up as missing entries in the comparison of names.
std::map<std::string, TarEntry> ReadTarGz(const std::string& bytes) {
  std::map<std::string, TarEntry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()),
            ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    TarEntry t;
    t.mode = archive_entry_perm(e);
    char buf[65536];
    la_ssize_t n;
    // The read gives 0 at the end of an entry and a negative number on failure; both end the loop.
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      t.data.append(buf, n);
    out[archive_entry_pathname(e)] = std::move(t);
  }
  archive_read_free(a);
  return out;
}

TEST_F(UploadRoutesTest, PacksRecentLogsAndUploadsThem) {
  // The log folders under the config root that the route is expected to search.
  const fs::path app = dir_ / "xdg" / "orvane-desktop-app";
  const fs::path data = app / "orvane_desk_xdg" / "global" / "data";
  Write(app / "log" / "main.log", "main log");
  Write(data / "rererora" / "log" / "agent.log", "agent");
  // A large log gives only its tail; a dump gives all of it.
  std::string big(40 << 20, 'x');
  // Replaces the last five bytes without changing the length, so that the end of the file can be
  // told from the rest of it.
  big.replace(big.size() - 5, 5, "TAIL!");
  Write(data / "logs" / "big.log", big);
  Write(app / "crash" / "dumps" / "d.dmp", big);
  Write(app / "log" / "old.log", "old");
  // 80 hours lies outside the 72 that apply when the request names no window, so this file must be
  // left out.
  fs::last_write_time(
      app / "log" / "old.log",
      fs::file_time_type::clock::now() - std::chrono::hours(80));
  // A link inside a log folder leads to a file that must not be packed: the link may not be
  // followed.
  fs::create_symlink(dir_ / "outside", app / "log" / "escape");
  Write(dir_ / "outside" / "secret.log", "secret");

  // The first folder is written with an encoded backslash and must still find crash/dumps. The
  // second does not exist and is passed over without an error.
  auto got = Get(
      "/global/packAndUploadAppLog?dumpDirs=crash%5Cdumps&dumpDirs=missing");
  ASSERT_EQ(got.status, 200) << got.body;
  Json body = Body(got);
  ASSERT_EQ(body["success"], true);
  const std::string logfid = body["logfid"];
  ASSERT_TRUE(
      std::regex_match(logfid, std::regex(std::string("global/") + kUUID)))
      << logfid;
  // Cuts off the seven characters of global/ and leaves the id, which also names the stored
  // object.
  const std::string id = logfid.substr(7);

  auto stored = store_.Object("kestov-feedback",
                              "kestov-app-log-upload/global/" + id + ".tar.gz");
  ASSERT_TRUE(stored);
  // The archive is sent without credentials, to the bucket made public in SetUp.
  EXPECT_TRUE(store_.Requests().back().anonymous);
  auto entries = ReadTarGz(stored->data);
  std::set<std::string> names;
  for (auto& [n, e] : entries) names.insert(n);
  // The full set is compared, so the old log and the linked secret would show as extra names. An
  // entry is named by its folder, with slashes turned into dashes, followed by the file name:
  // log/main.log goes under orvane-desktop-app-log.
  EXPECT_EQ(names,
            (std::set<std::string>{
                "orvane-desktop-app-log/main.log",
                "orvane-desktop-app-orvane_desk_xdg-global-data-rererora-log/"
                "agent.log",
                "orvane-desktop-app-orvane_desk_xdg-global-data-logs/big.log",
                "orvane-desktop-app-crash-dumps/d.dmp"}));
  EXPECT_EQ(entries["orvane-desktop-app-log/main.log"].data, "main log");
  EXPECT_EQ(entries["orvane-desktop-app-log/main.log"].mode, 0600);
  const auto& tail =
      entries["orvane-desktop-app-orvane_desk_xdg-global-data-logs/big.log"]
          .data;
  // 10 MiB out of 40, and the marker below shows that they come from the end of the file.
  EXPECT_EQ(tail.size(), size_t(10 << 20));
  EXPECT_TRUE(tail.ends_with("TAIL!"));
  EXPECT_EQ(entries["orvane-desktop-app-crash-dumps/d.dmp"].data.size(),
            big.size());
  // The temporary archive is gone after the upload.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(UploadRoutesTest, LogUploadRefusalsAndFailures) {
  // The last two rows need the empty log folders of a fresh fixture: 72 hours is the default, and
  // a given number appears in the message.
  struct Case {
    std::string query, want;
  } cases[] = {
      {"?recentHours=0", "recentHours must be greater than 0"},
      {"?recentHours=-3", "recentHours must be greater than 0"},
      {"?recentHours=abc",
       "invalid recentHours \"abc\": an integer is required"},
      {"?dumpDirs=..%2F..", "dump dir escapes userData: ../.."},
      {"?dumpDirs=%2Fetc", "dump dir must be relative: /etc"},
      {"", "no log files modified in last 72 hours"},
      {"?recentHours=5", "no log files modified in last 5 hours"},
  };
  for (const auto& c : cases) {
    auto got = Get("/global/packAndUploadAppLog" + c.query);
    EXPECT_EQ(got.status, 400) << c.query;
    EXPECT_EQ(Body(got), (Json{{"success", false}, {"message", c.want}}))
        << c.query;
  }
  const fs::path dump =
      dir_ / "xdg" / "orvane-desktop-app" / "dumps" / "huge.dmp";
  fs::create_directories(dump.parent_path());
  { std::ofstream f(dump); }
  // Stretches the empty file to 301 MiB without writing the data, which on most file systems takes
  // next to no disk space.
  fs::resize_file(dump, 301 << 20);
  auto huge = Get("/global/packAndUploadAppLog?dumpDirs=dumps");
  // The message differs from the one for no recent files: a file was found this time but left out
  // for its size.
  EXPECT_EQ(Body(huge)["message"], "no log files selected");
  fs::remove(dump);

  // A failed upload keeps the archive and reports the storage's error.
  Write(dir_ / "xdg" / "orvane-desktop-app" / "log" / "a.log", "a");
  // A configured id of one blank, to show below that the key and the reply treat it differently.
  cfg::MutableAppCfg().VarnelUserID = " ";
  // Four errors in a row outlast the client's own retries, so the request fails; the next one
  // finds the storage working again.
  store_.Script({testing_support::storage::Fault::kStatus500,
                 testing_support::storage::Fault::kStatus500,
                 testing_support::storage::Fault::kStatus500,
                 testing_support::storage::Fault::kStatus500});
  auto failed = Get("/global/packAndUploadAppLog");
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(Body(failed)["message"].get<std::string>().find("InternalError"),
            std::string::npos)
      << failed.body;
  std::vector<fs::path> left(fs::directory_iterator(dir_ / "tmp"), {});
  // Exactly one file may remain, which also shows that the refusals above left nothing behind.
  ASSERT_EQ(left.size(), 1u);
  // The kept archive holds the user's logs, so nobody but the owner may read or write it.
  EXPECT_EQ(fs::status(left[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A blank configured id puts "global" in the key and the blank in logfid.
  auto ok = Get("/global/packAndUploadAppLog");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string logfid = Body(ok)["logfid"];
  EXPECT_TRUE(logfid.starts_with(" /")) << logfid;
  // Dropping the first two characters, the blank and the slash, gives the id to look up under
  // global.
  EXPECT_TRUE(store_.Object(
      "kestov-feedback",
      "kestov-app-log-upload/global/" + logfid.substr(2) + ".tar.gz"));
}

}  // namespace
}  // namespace halvorn::apis
