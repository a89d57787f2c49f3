/*
 * Exercises downloads, metadata, preflight, select, delete, ACL, tag, restore and symlink calls
 * against a fake store, checking the decoded result and, through Last(), the request the store
 * recorded. Last() sees the newest request alone, so such a check must stand between the call it
 * concerns and the next one. The fixture gives each test a fresh store, but steps inside one test
 * build on what earlier steps left there. The presigned URL test uses no store and compares
 * strings only.
 */
#include "cloudsdk/services/stovik/api/object_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cloudsdk/services/stovik/client.h"
#include "cloudsdk/util/util.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik::api {
namespace {

namespace fs = std::filesystem;
using testing_support::storage::FakeStorage;

// The seeded object holds the ten digits, so each byte equals its own offset and the text expected
// for a range can be read off its bounds.
class ObjectReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.AddAccount("AK", "SK");
    client_ = Client::NewClient("AK", "SK", store_.Endpoint()).value();
    store_.Put("bkt", "dir/obj.txt", "0123456789");
  }
  // Needs at least one recorded request, as back() on an empty list is undefined. The request is
  // returned by value, so callers may keep or change it without touching the store's record.
  testing_support::storage::Request Last() { return store_.Requests().back(); }
  // Drains the body and then closes it. A failed read turns into "<error>", which matches no
  // expected body, so it shows up as an ordinary mismatch.
  std::string Read(const std::shared_ptr<util::Reader>& r) {
    auto all = util::ReadAll(*r);
    (void)util::CloseIfCloser(r.get());
    return all.value_or("<error>");
  }

  // Declared before the client so that it is destroyed after it; the client holds this store's
  // endpoint.
  FakeStorage store_;
  std::shared_ptr<Client> client_;
};

TEST_F(ObjectReadTest, DownloadsWithRangesAndOverrides) {
  // One row maps the range list to the Range header sent and the bytes that come back. Both bounds
  // are inclusive, so {0, 3} yields four bytes; a lone 7 runs to the end of the object; a third
  // number, the 9, has no effect on the header.
  struct Case {
    std::vector<int64_t> ranges;
    std::string header, body;
  } cases[] = {
      {{}, "", "0123456789"},
      {{0, 3}, "bytes=0-3", "0123"},
      {{7}, "bytes=7-", "789"},
      {{2, 4, 9}, "bytes=2-4", "234"},
  };
  for (const auto& c : cases) {
    auto got = client_->GetObject("bkt", "dir/obj.txt", {}, c.ranges);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Read(got->Body), c.body);
    EXPECT_EQ(Last().Header("Range"), c.header);
    EXPECT_TRUE(Last().signed_ok) << Last().sign_problem;
    // The entity tag keeps its quotes.
    EXPECT_TRUE(got->ETag.starts_with("\"")) << got->ETag;
  }

  // An override named as in the allowed list goes out as a query parameter with "response" in
  // front. The lower-case "contentType" is not in that list and is dropped, and the x-nimbra- name
  // travels in the query instead of the headers.
  auto typed = client_->GetObject("bkt", "dir/obj.txt",
                                  {{"ContentType", "text/plain"},
                                   {"contentType", "x"},
                                   {"x-nimbra-foo", "1"}});
  ASSERT_TRUE(typed);
  (void)Read(typed->Body);
  // A copy of the map, which matters because operator[] inserts missing names. The absence check
  // below therefore uses contains().
  auto q = Last().query;
  EXPECT_EQ(q["responseContentType"], "text/plain");
  EXPECT_EQ(q["x-nimbra-foo"], "1");
  EXPECT_FALSE(q.contains("responsecontentType"));
  EXPECT_FALSE(Last().HasHeader("x-nimbra-foo"));
  EXPECT_EQ(typed->ContentType, "text/plain");

  GetObjectArgs args;
  // A date that is not in the fixed GMT form is left out without failing the call, while the
  // well-formed one below is sent unchanged.
  args.IfModifiedSince = "yesterday";
  args.IfUnModifiedSince = "Mon, 02 Jan 2006 15:04:05 GMT";
  auto cond =
      client_->GetObjectWithArgs(std::nullopt, "bkt", "dir/obj.txt", &args);
  ASSERT_TRUE(cond) << cond.error().message();
  (void)Read(cond->Body);
  EXPECT_FALSE(Last().HasHeader("If-Modified-Since"));
  EXPECT_EQ(Last().Header("If-Unmodified-Since"), args.IfUnModifiedSince);

  EXPECT_EQ(client_->GetObject("bkt", "").error().message(),
            "get object don't accept \"\" as a parameter");
  // Metadata comes from a HEAD request, yet ContentLength still reports the ten bytes of the
  // stored object.
  auto meta = client_->GetObjectMeta("bkt", "dir/obj.txt");
  ASSERT_TRUE(meta);
  EXPECT_EQ(Last().method, "HEAD");
  EXPECT_EQ(meta->ContentLength, 10);
  EXPECT_TRUE(meta->ETag.starts_with("\""));
  EXPECT_FALSE(client_->GetObjectMeta("bkt", "none"));
}

TEST_F(ObjectReadTest, DownloadsIntoAFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  fs::path dir =
      fs::temp_directory_path() / ("get-file-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "out").string();
  ASSERT_TRUE(client_->BasicGetObjectToFile("bkt", "dir/obj.txt", path));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123456789");
  // Masking leaves just the others-read bit, so the check does not depend on the remaining
  // permission bits.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_read,
            fs::perms::others_read);
  // A failed download leaves an existing file alone.
  std::ofstream(path) << "keep";
  // The temporary stream above closes at the end of its statement, so "keep" is on disk before
  // this download starts.
  EXPECT_FALSE(client_->BasicGetObjectToFile("bkt", "none", path));
  std::ifstream again(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "keep");
  // The directory "no" does not exist and the download does not create it, so the call fails
  // although the object is there.
  EXPECT_FALSE(client_->BasicGetObjectToFile("bkt", "dir/obj.txt",
                                             (dir / "no" / "such").string()));
  fs::remove_all(dir);
}

TEST_F(ObjectReadTest, PreflightSelectAndDeletes) {
  // The age is deliberately not a number: the call must still succeed and leave MaxAge at 0.
  store_.SetPreflightAnswer(
      {{"Access-Control-Allow-Methods", "GET, PUT"},
       {"Access-Control-Allow-Origin", "https://a.example"},
       {"Access-Control-Allow-Credentials", "true"},
       {"Access-Control-Max-Age", "abc"}});
  OptionsObjectArgs pre{"https://a.example", "PUT", {"x-a", "x-b"}};
  auto opt = client_->OptionsObject("bkt", "dir/obj.txt", &pre);
  ASSERT_TRUE(opt) << opt.error().message();
  // The list is split at commas without trimming, so the second method keeps its leading space.
  EXPECT_EQ(opt->AllowMethods, (std::vector<std::string>{"GET", " PUT"}));
  EXPECT_EQ(opt->AllowOrigin, "https://a.example");
  EXPECT_TRUE(opt->AllowCredentials);
  EXPECT_EQ(opt->MaxAge, 0);
  EXPECT_EQ(Last().Header("Access-Control-Request-Headers"), "x-a,x-b");
  EXPECT_FALSE(client_->OptionsObject("bkt", "dir/obj.txt", nullptr));

  SelectObjectArgs sel;
  sel.SelectType = "csv";
  sel.SelectRequest.Expression = "select * from s where a < 1 & b > 2";
  auto got = client_->SelectObject("bkt", "dir/obj.txt", &sel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Read(got->Body), "0123456789");
  auto req = Last();
  EXPECT_EQ(req.query["type"], "csv");
  EXPECT_TRUE(req.query.contains("select"));
  EXPECT_EQ(
      req.body,
      R"({"selectRequest":{"expression":"select * from s where a \u003c 1 \u0026 b \u003e 2","expressionType":"","inputSerialization":null,"outputSerialization":null,"requestProgress":null}})");
  // The checksum covers the escaped JSON exactly as sent, so it has to be computed after
  // serialization.
  EXPECT_EQ(req.Header("Content-Md5"), util::Md5Base64(req.body));

  store_.Put("bkt", "a", "1");
  EXPECT_EQ(
      client_->DeleteMultipleObjectsFromKeyList("bkt", {}).error().message(),
      "the key list to be deleted is empty");
  // Just "a" was stored, so the call as a whole succeeds and reports "gone" as its one error
  // entry.
  auto many = client_->DeleteMultipleObjectsFromKeyList("bkt", {"a", "gone"});
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(Last().body, R"({"objects":[{"key":"a"},{"key":"gone"}]})");
  ASSERT_EQ(many->Errors.size(), 1u);
  EXPECT_EQ(many->Errors[0].Key, "gone");
  EXPECT_FALSE(store_.Object("bkt", "a"));
  store_.Put("bkt", "b", "1");
  auto clean = client_->DeleteMultipleObjectsFromKeyList("bkt", {"b"});
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->Errors.empty());  // answered with no body
  EXPECT_EQ(client_->DeleteMultipleObjects("bkt", nullptr).error().message(),
            "DeleteMultipleObjects body should not be emtpy");

  ASSERT_TRUE(client_->DeleteObjectVersion("bkt", "dir/obj.txt", "v1"));
  EXPECT_EQ(Last().query["versionId"], "v1");
  EXPECT_FALSE(store_.Object("bkt", "dir/obj.txt"));
}

TEST_F(ObjectReadTest, AclsTagsRestoreAndLinks) {
  const std::string key = "dir/obj.txt";
  ASSERT_TRUE(client_->PutObjectAclGrantRead("bkt", key, {"u1", "u2"}));
  EXPECT_EQ(Last().Header("x-nimbra-grant-read"), R"(id="u1",id="u2")");
  // This name is not one of the three accepted canned ACLs. The call succeeds all the same, but
  // sends neither the ACL header nor a body.
  ASSERT_TRUE(
      client_->PutObjectAclFromCanned("bkt", key, "authenticated-read"));
  EXPECT_FALSE(Last().HasHeader("x-nimbra-acl"));
  EXPECT_EQ(Last().body_size, 0u);
  // Taken before the refused call and compared after it, to prove that mixing a canned ACL with a
  // grant list fails before anything is sent.
  size_t sent = store_.RequestCount();
  EXPECT_EQ(PutObjectAcl(*client_, "bkt", key, "private", nullptr, {"u1"}, {},
                         nullptr, {})
                .error()
                .message(),
            "STOVIK only support one acl setting method at the same time");
  EXPECT_EQ(store_.RequestCount(), sent);

  PutObjectAclArgs acl;
  GrantType g;
  g.Grantee = std::vector<GranteeType>{{"u3"}};
  g.Permission = std::vector<std::string>{"READ"};
  acl.AccessControlList = std::vector<GrantType>{g};
  ASSERT_TRUE(client_->PutObjectAclFromStruct("bkt", key, acl));
  EXPECT_EQ(
      Last().body,
      R"({"accessControlList":[{"grantee":[{"id":"u3"}],"permission":["READ"],"condition":{"referer":{},"currentTime":{},"userAgent":{}}}]})");
  // Reads back the list stored by the struct call above, so this step must come before
  // DeleteObjectAcl.
  auto read = client_->GetObjectAcl("bkt", key);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->AccessControlList.size(), 1u);
  EXPECT_EQ((*read->AccessControlList[0].Grantee)[0].Id, "u3");
  ASSERT_TRUE(client_->DeleteObjectAcl("bkt", key));

  PutObjectTagArgs tags;
  tags.ObjectTags = std::vector<ObjectTags>{
      {std::vector<ObjectTag>{{"team", "a"}, {"env", "prod"}}}};
  // An object without tags gives an empty map, not an error.
  EXPECT_TRUE(client_->GetObjectTag("bkt", key).value().empty());
  ASSERT_TRUE(client_->PutObjectTag("bkt", key, tags));
  EXPECT_EQ(
      Last().body,
      R"({"tagSet":[{"tagInfo":[{"key":"team","value":"a"},{"key":"env","value":"prod"}]}]})");
  auto got = client_->GetObjectTag("bkt", key);
  ASSERT_TRUE(got) << got.error().message();
  // The nested tag sets come back flattened into one map from tag key to value.
  EXPECT_EQ(*got, (std::map<std::string, base::Json>{{"env", "prod"},
                                                     {"team", "a"}}));
  ASSERT_TRUE(client_->DeleteObjectTag("bkt", key));
  EXPECT_TRUE(client_->GetObjectTag("bkt", key).value().empty());

  // Tier and days are both wrong here and the tier error wins, so the tier is checked first. Tier
  // names are case-sensitive.
  EXPECT_EQ(client_->RestoreObject("bkt", key, 0, "standard").error().message(),
            "invalid restore tier");
  EXPECT_EQ(client_->RestoreObject("bkt", key, 0, "Standard").error().message(),
            "invalid restore days");
  ASSERT_TRUE(client_->RestoreObject("bkt", key, 2, "Expedited"));
  EXPECT_EQ(Last().Header("x-nimbra-restore-days"), "2");
  EXPECT_EQ(Last().Header("x-nimbra-restore-tier"), "Expedited");
  // The free function takes the tier before the days and accepts 0 days, which the client method
  // above refuses.
  ASSERT_TRUE(RestoreObject(*client_, "bkt", key, "Standard", 0, nullptr, {}));
  EXPECT_EQ(Last().Header("x-nimbra-restore-days"), "0");

  ASSERT_TRUE(PutObjectSymlink(*client_, "bkt", "target/k", "ln1", nullptr,
                               nullptr, {}));
  EXPECT_EQ(client_->GetSymlink("bkt", "ln1").value(), "target/k");
  PutSymlinkArgs other;
  other.SymlinkBucket = "b2";
  ASSERT_TRUE(
      PutObjectSymlink(*client_, "bkt", "k", "ln2", &other, nullptr, {}));
  EXPECT_EQ(client_->GetSymlink("bkt", "ln2").value(), "stovik://b2/k");
}

TEST(PresignedUrl, AddressingAndKeyRules) {
  // A non-empty token is put in through a changed copy of the configuration, which then replaces
  // the client's own.
  auto make = [](const std::string& endpoint, const std::string& token) {
    auto c = Client::NewClient("AK", "SK", endpoint).value();
    if (!token.empty()) {
      auto& core = c->Core();
      auto cfg =
          std::make_shared<nimbra::NimbraClientConfiguration>(*core->Config);
      cfg->Credentials->SessionToken = token;
      core->Config = cfg;
    }
    return c;
  };
  auto c = make("https://bj.stovik.invalid", "TOK");
  // The bucket moves into the host name, the space becomes %20 and the slash stays. An expiry of 0
  // selects the default, visible further down as 1800 seconds.
  std::string url = c->BasicGeneratePresignedUrl("bkt", "a b/c.txt", 0);
  EXPECT_TRUE(url.starts_with("https://bkt.bj.stovik.invalid/a%20b/c.txt?"))
      << url;
  EXPECT_NE(url.find("x-nimbra-security-token=TOK"), std::string::npos) << url;
  EXPECT_NE(url.find("authorization=nimbra-auth-v1%2FAK%2F"), std::string::npos)
      << url;
  EXPECT_NE(url.find("%2F1800%2F"), std::string::npos)
      << url;  // default expiry
  EXPECT_TRUE(c->GeneratePresignedUrlPathStyle("bkt", "k", 60, "PUT")
                  .starts_with("https://bj.stovik.invalid/bkt/k?"));

  // An IP address cannot take a bucket as a subdomain, so the bucket goes into the path without
  // being asked for.
  auto ip = make("http://127.0.0.1:9000", "");
  url = ip->GeneratePresignedUrl("bkt", "k", 60, "GET");
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:9000/bkt/k?")) << url;
  EXPECT_EQ(url.find("security-token"), std::string::npos);

  // Refusals come back as an empty string, so callers have to test for it. The "../" key is
  // refused for GET but signed for PUT.
  EXPECT_EQ(c->GeneratePresignedUrl("bkt", "../x", 60, "GET"), "");
  EXPECT_NE(c->GeneratePresignedUrl("bkt", "../x", 60, "PUT"), "");
  EXPECT_EQ(c->GeneratePresignedUrl("Bad_Bucket", "k", 60, "GET"), "");
  auto anonymous =
      Client::NewClient("", "", "https://bj.stovik.invalid").value();
  EXPECT_EQ(anonymous->BasicGeneratePresignedUrl("bkt", "k", 0), "");
}

}  // namespace
}  // namespace cloudsdk::services::stovik::api
