/*
 * Runs the bucket setting calls of a client against a FakeStorage that records what it receives
 * and answers later reads from it. The fixture gives a test its own store, client and scratch
 * directory, so recorded requests and saved settings do not pass from one test to the next. Within
 * a test they do build up: a call changes the store, and the assertions then look at the newest
 * recorded request or at the decoded reply. The tests cover the exact request sent, the round trip
 * of records, refusals made before sending, and the edge rules for parameters, errors and replies.
 */
#include "cloudsdk/services/stovik/api/bucket_setting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/api/testutil/double_client.h"
#include "cloudsdk/services/stovik/client.h"
#include "cloudsdk/util/util.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik::api {
namespace {

using testing_support::storage::FakeStorage;
using Query = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Compared as a whole string, so the charset part and the lack of a space after the semicolon
// count too. It is checked for the table cases that expect a body.
constexpr char kJsonType[] = "application/json;charset=utf-8";

// Drops the value of a typed read so that it fits the Status-returning calls in the case tables.
// The error is passed on rather than replaced by a new text, and the refusal test relies on that:
// it still looks up the client error type on what comes out of here.
template <typename T>
base::Status Done(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// An option that reports an error as soon as it is applied. Its text is found again at the end of
// the messages in the refusal test, where the wrapping around it shows which step applied the
// option.
Option Failing() {
  return
      [](OptionMap&) -> base::Status { return base::Fail("no such option"); };
}

// GoogleTest builds a new object of this class for each test, so a request count of zero or a
// setting that is missing can be asserted without clearing anything first.
class StovikBucketSettingTest : public ::testing::Test {
 protected:
  // Sets up the client on this object's store, then the directory for the calls that take a file
  // path. The process id in the directory name keeps test processes running at the same time
  // apart; tests within one process reuse the name, which works because TearDown removes the
  // directory.
  void SetUp() override {
    client_ = DoubleClient(store_, 0);
    dir_ = fs::temp_directory_path() /
           ("stovik-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Runs after a failed ASSERT too, since that only leaves the test body, so files do not stay
  // behind for the next test that uses the same directory name.
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, ready to hand to a call that reads a file.
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned. Binary mode prevents newline translation, which matters because the
    // bytes sent are later compared with the same text.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Declared before the client, so it is destroyed after it: members go in reverse order of
  // declaration.
  FakeStorage store_;
  std::shared_ptr<Client> client_;
  fs::path dir_;
};

// Every setting operation, through each of the client's ways to reach it,
// in an order in which each read finds what was written before it.
TEST_F(StovikBucketSettingTest, EveryOperationSendsItsRequest) {
  // These texts serve twice: as input for the calls that take JSON, and as the expected encoding
  // for the calls that take a struct. The comparison is on bytes, so key order and spacing matter.
  // Here the empty condition members must be present although the grant built below sets no
  // condition.
  const std::string acl_json =
      R"({"accessControlList":[{"grantee":[{"id":"u1"}],"permission":["READ"],)"
      R"("condition":{"referer":{},"currentTime":{},"userAgent":{}}}]})";
  const std::string logging_json =
      R"({"targetBucket":"logs","targetPrefix":"pre/"})";
  // The creation time of 0 is part of the expected text although the struct below does not set it,
  // while the two empty strings of the destination are left out.
  const std::string rule_json =
      R"({"id":"r1","status":"enabled","resource":["bkt/*"],)"
      R"("replicateDeletes":"disabled","destination":{"bucket":"dst"},)"
      R"("createTime":0,"destRegion":"gz"})";
  // Shared by four ways of writing the same setting: a body, a string, a struct and two plain
  // arguments.
  const std::string website_json =
      R"({"index":"index.html","notFound":"404.html"})";
  const std::string cors_json =
      R"({"corsConfiguration":[{"allowedOrigins":["*"],)"
      R"("allowedMethods":["GET"],"maxAgeSeconds":60}]})";
  // The files hold the same text as the strings, so one expected body does for the file calls and
  // the string calls alike.
  const std::string acl_file = WriteFile("acl.json", acl_json);
  const std::string rule_file = WriteFile("rule.json", rule_json);
  const std::string cors_file = WriteFile("cors.json", cors_json);

  // From here on the records are built for the struct calls. They have to describe the same
  // settings as the JSON above, so a change to one side needs the matching change to the other.
  PutBucketAclArgs acl;
  GrantType grant;
  grant.Grantee = std::vector<GranteeType>{{"u1"}};
  grant.Permission = std::vector<std::string>{"READ"};
  acl.AccessControlList = std::vector<GrantType>{grant};
  PutBucketReplicationArgs rule;
  rule.Id = "r1";
  rule.Status = "enabled";
  rule.Resource = std::vector<std::string>{"bkt/*"};
  rule.ReplicateDeletes = "disabled";
  // Only the bucket is filled in. The two empty strings do not show up in the JSON, where the
  // destination is just {"bucket":"dst"}.
  rule.Destination = BucketReplicationDescriptor{"dst", "", ""};
  rule.DestRegion = "gz";
  PutBucketCorsArgs cors;
  BucketCORSType cors_rule;
  cors_rule.AllowedOrigins = std::vector<std::string>{"*"};
  cors_rule.AllowedMethods = std::vector<std::string>{"GET"};
  // A plain number in the JSON: "maxAgeSeconds":60, without quotes.
  cors_rule.MaxAgeSeconds = 60;
  cors.CorsConfiguration = std::vector<BucketCORSType>{cors_rule};
  // Resources and apps stay unset on purpose of the expected text: it has them as null rather than
  // leaving them out.
  PutBucketNotificationReq notification;
  PutBucketNotificationSt n;
  n.Id = "n1";
  n.Name = "n";
  n.AppId = "app";
  n.Status = "enabled";
  n.Events = std::vector<std::string>{"PutObject"};
  notification.Notifications = std::vector<PutBucketNotificationSt>{n};
  // Most fields stay unset here, and the expected body still carries them: the flag as false, the
  // strings as "" and the two unset header lists as null.
  PutBucketMirrorArgs mirror;
  MirrorConfigurationRule m;
  m.SourceUrl = "https://origin.invalid";
  m.Mode = "fetch";
  m.StorageClass = "STANDARD";
  // The pair is name first, then value, so it becomes {"headerName":"a","headerValue":"b"}.
  m.CustomHeaders = std::vector<HeaderPair>{{"a", "b"}};
  mirror.BucketMirroringConfiguration = std::vector<MirrorConfigurationRule>{m};
  PutBucketTagArgs tags;
  tags.Tags = std::vector<Tag>{{"k", "v&<>"}};
  // This record and several below are passed to the client by pointer. The lambdas capture them by
  // reference, so they have to stay in scope until the loop over the cases has finished.
  BucketVersioningArgs versioning{"enabled"};
  PutBucketInventoryArgs inventory;
  // The id is used twice by the call: inside the JSON body and as the "id" query parameter. No
  // monthly date is set, and the expected body has no key for it.
  inventory.Rule.Id = "inv1";
  inventory.Rule.Status = "enabled";
  inventory.Rule.Resource = std::vector<std::string>{"bkt/*"};
  inventory.Rule.Schedule = "Daily";
  inventory.Rule.Destination.TargetBucket = "dst";
  inventory.Rule.Destination.Format = "CSV";
  // Object count first, then capacity: the body reads "maxObjectCount":10 and
  // "maxCapacityMegaBytes":1024.
  BucketQuotaArgs quota{10, 1024};
  RequestPaymentArgs payment{"requester"};
  // The key for this one is written with a capital, "RetentionDays", unlike the
  // "extendRetentionDays" of the record below. The comparison is case sensitive, so the difference
  // has to be kept.
  InitBucketObjectLockArgs lock{7};
  ExtendBucketObjectLockArgs extend{3};

  // Builds the body when a case runs, not when the table is filled, so the cases do not share a
  // body object.
  auto body = [](const std::string& text) {
    return nimbra::NewBodyFromString(text).value();
  };

  // One call and the request it must cause. The call takes the client as an argument and returns a
  // plain status, which lets writes, reads and deletes stand in one table.
  struct Case {
    const char* what;
    std::function<base::Status(Client&)> call;
    const char* method;
    // Compared as a whole map, so an extra parameter fails as surely as a missing one. A parameter
    // without a value is listed with an empty string.
    Query query;
    std::string body;  // empty: none sent
  };
  // The rows share one store, so their order is part of the test: a read placed after the matching
  // delete, or before the first write, would no longer find a setting. The canned ACL row must
  // also stay first, because the check after the loop looks at request 0.
  const Case cases[] = {
      {"PutBucketAclFromCanned",
       [](Client& c) { return c.PutBucketAclFromCanned("bkt", "public-read"); },
       "PUT",
       {{"acl", ""}},
       ""},
      {"PutBucketAcl",
       [&](Client& c) { return c.PutBucketAcl("bkt", body(acl_json)); },
       "PUT",
       {{"acl", ""}},
       acl_json},
      {"PutBucketAclFromFile",
       [&](Client& c) { return c.PutBucketAclFromFile("bkt", acl_file); },
       "PUT",
       {{"acl", ""}},
       acl_json},
      {"PutBucketAclFromString",
       [&](Client& c) { return c.PutBucketAclFromString("bkt", acl_json); },
       "PUT",
       {{"acl", ""}},
       acl_json},
      {"PutBucketAclFromStruct",
       [&](Client& c) { return c.PutBucketAclFromStruct("bkt", acl); },
       "PUT",
       {{"acl", ""}},
       acl_json},
      {"GetBucketAcl",
       [](Client& c) { return Done(c.GetBucketAcl("bkt")); },
       "GET",
       {{"acl", ""}},
       ""},
      {"PutBucketLogging",
       [&](Client& c) { return c.PutBucketLogging("bkt", body(logging_json)); },
       "PUT",
       {{"logging", ""}},
       logging_json},
      {"PutBucketLoggingFromString",
       [&](Client& c) {
         return c.PutBucketLoggingFromString("bkt", logging_json);
       },
       "PUT",
       {{"logging", ""}},
       logging_json},
      {"PutBucketLoggingFromStruct",
       [](Client& c) {
         // The braces build the record in place: "logs" is the target bucket and "pre/" the
         // prefix, which must encode to the same bytes as logging_json.
         return c.PutBucketLoggingFromStruct("bkt", {"logs", "pre/"});
       },
       "PUT",
       {{"logging", ""}},
       logging_json},
      {"GetBucketLogging",
       [](Client& c) { return Done(c.GetBucketLogging("bkt")); },
       "GET",
       {{"logging", ""}},
       ""},
      {"DeleteBucketLogging",
       [](Client& c) { return c.DeleteBucketLogging("bkt"); },
       "DELETE",
       {{"logging", ""}},
       ""},
      {"PutBucketLifecycle",
       [&](Client& c) {
         // An empty rule list is enough here, since what counts is that the text arrives
         // unchanged.
         return c.PutBucketLifecycle("bkt", body(R"({"rule":[]})"));
       },
       "PUT",
       {{"lifecycle", ""}},
       R"({"rule":[]})"},
      {"PutBucketLifecycleFromString",
       [](Client& c) {
         // The caller's JSON goes out as it is.
         return c.PutBucketLifecycleFromString("bkt",
                                               R"({ "rule": [{"id":"r1"}] })");
       },
       "PUT",
       {{"lifecycle", ""}},
       R"({ "rule": [{"id":"r1"}] })"},
      {"GetBucketLifecycle",
       [](Client& c) { return Done(c.GetBucketLifecycle("bkt")); },
       "GET",
       {{"lifecycle", ""}},
       ""},
      {"DeleteBucketLifecycle",
       [](Client& c) { return c.DeleteBucketLifecycle("bkt"); },
       "DELETE",
       {{"lifecycle", ""}},
       ""},
      {"PutBucketStorageclass",
       [](Client& c) { return c.PutBucketStorageclass("bkt", "COLD"); },
       "PUT",
       {{"storageClass", ""}},
       R"({"storageClass":"COLD"})"},
      {"GetBucketStorageclass",
       [](Client& c) { return Done(c.GetBucketStorageclass("bkt")); },
       "GET",
       {{"storageClass", ""}},
       ""},
      {"PutBucketReplication",
       [&](Client& c) {
         // The id is given next to the body. It becomes a query parameter, while the "id" inside
         // the JSON goes out untouched.
         return c.PutBucketReplication("bkt", body(rule_json), "r1");
       },
       "PUT",
       {{"replication", ""}, {"id", "r1"}},
       rule_json},
      {"PutBucketReplicationFromFile",
       [&](Client& c) {
         return c.PutBucketReplicationFromFile("bkt", rule_file, "r1");
       },
       "PUT",
       {{"replication", ""}, {"id", "r1"}},
       rule_json},
      {"PutBucketReplicationFromString",
       [&](Client& c) {
         return c.PutBucketReplicationFromString("bkt", rule_json, "r1");
       },
       "PUT",
       {{"replication", ""}, {"id", "r1"}},
       rule_json},
      {"PutBucketReplicationFromStruct",
       [&](Client& c) {
         // The rule carries the id "r1", but the argument is empty, and the expected query has no
         // "id". That shows the parameter comes from the argument and is not taken from the
         // record.
         return c.PutBucketReplicationFromStruct("bkt", rule, "");
       },
       "PUT",
       {{"replication", ""}},
       rule_json},
      {"GetBucketReplication",
       [](Client& c) { return Done(c.GetBucketReplication("bkt", "r1")); },
       "GET",
       {{"replication", ""}, {"id", "r1"}},
       ""},
      {"ListBucketReplication",
       [](Client& c) { return Done(c.ListBucketReplication("bkt")); },
       "GET",
       {{"replication", ""}, {"list", ""}},
       ""},
      {"GetBucketReplicationProgress",
       [](Client& c) {
         // An empty id leaves the parameter out here as well, so the query holds just the one key.
         return Done(c.GetBucketReplicationProgress("bkt", ""));
       },
       "GET",
       {{"replicationProgress", ""}},
       ""},
      {"DeleteBucketReplication",
       [](Client& c) { return c.DeleteBucketReplication("bkt", ""); },
       "DELETE",
       {{"replication", ""}},
       ""},
      {"PutBucketEncryption",
       [](Client& c) { return c.PutBucketEncryption("bkt", "AES256"); },
       "PUT",
       {{"encryption", ""}},
       R"({"encryptionAlgorithm":"AES256"})"},
      {"GetBucketEncryption",
       [](Client& c) { return Done(c.GetBucketEncryption("bkt")); },
       "GET",
       {{"encryption", ""}},
       ""},
      {"DeleteBucketEncryption",
       [](Client& c) { return c.DeleteBucketEncryption("bkt"); },
       "DELETE",
       {{"encryption", ""}},
       ""},
      {"PutBucketStaticWebsite",
       [&](Client& c) {
         return c.PutBucketStaticWebsite("bkt", body(website_json));
       },
       "PUT",
       {{"website", ""}},
       website_json},
      {"PutBucketStaticWebsiteFromString",
       [&](Client& c) {
         return c.PutBucketStaticWebsiteFromString("bkt", website_json);
       },
       "PUT",
       {{"website", ""}},
       website_json},
      {"PutBucketStaticWebsiteFromStruct",
       [](Client& c) {
         // Index page first, then the page for objects not found. Swapping them would still
         // compile, as both are strings, but would fail the body comparison.
         return c.PutBucketStaticWebsiteFromStruct("bkt",
                                                   {"index.html", "404.html"});
       },
       "PUT",
       {{"website", ""}},
       website_json},
      {"SimplePutBucketStaticWebsite",
       [](Client& c) {
         // Takes the two pages as plain arguments and must produce the same JSON as the struct
         // call above.
         return c.SimplePutBucketStaticWebsite("bkt", "index.html", "404.html");
       },
       "PUT",
       {{"website", ""}},
       website_json},
      {"GetBucketStaticWebsite",
       [](Client& c) { return Done(c.GetBucketStaticWebsite("bkt")); },
       "GET",
       {{"website", ""}},
       ""},
      {"DeleteBucketStaticWebsite",
       [](Client& c) { return c.DeleteBucketStaticWebsite("bkt"); },
       "DELETE",
       {{"website", ""}},
       ""},
      {"PutBucketCors",
       [&](Client& c) { return c.PutBucketCors("bkt", body(cors_json)); },
       "PUT",
       {{"cors", ""}},
       cors_json},
      {"PutBucketCorsFromFile",
       [&](Client& c) { return c.PutBucketCorsFromFile("bkt", cors_file); },
       "PUT",
       {{"cors", ""}},
       cors_json},
      {"PutBucketCorsFromString",
       [&](Client& c) { return c.PutBucketCorsFromString("bkt", cors_json); },
       "PUT",
       {{"cors", ""}},
       cors_json},
      {"PutBucketCorsFromStruct",
       [&](Client& c) { return c.PutBucketCorsFromStruct("bkt", cors); },
       "PUT",
       {{"cors", ""}},
       cors_json},
      {"GetBucketCors",
       [](Client& c) { return Done(c.GetBucketCors("bkt")); },
       "GET",
       {{"cors", ""}},
       ""},
      {"DeleteBucketCors",
       [](Client& c) { return c.DeleteBucketCors("bkt"); },
       "DELETE",
       {{"cors", ""}},
       ""},
      {"PutBucketCopyrightProtection",
       [](Client& c) {
         // The list is wrapped in an object under "resource", with the order of the entries kept.
         return c.PutBucketCopyrightProtection("bkt", {"bkt/a/*", "bkt/b/*"});
       },
       "PUT",
       {{"copyrightProtection", ""}},
       R"({"resource":["bkt/a/*","bkt/b/*"]})"},
      {"GetBucketCopyrightProtection",
       [](Client& c) { return Done(c.GetBucketCopyrightProtection("bkt")); },
       "GET",
       {{"copyrightProtection", ""}},
       ""},
      {"DeleteBucketCopyrightProtection",
       [](Client& c) { return c.DeleteBucketCopyrightProtection("bkt"); },
       "DELETE",
       {{"copyrightProtection", ""}},
       ""},
      {"PutBucketTrash",
       [](Client& c) { return c.PutBucketTrash("bkt", {".trash/"}); },
       "PUT",
       {{"trash", ""}},
       R"({"trashDir":".trash/"})"},
      {"GetBucketTrash",
       [](Client& c) { return Done(c.GetBucketTrash("bkt")); },
       "GET",
       {{"trash", ""}},
       ""},
      {"DeleteBucketTrash",
       [](Client& c) { return c.DeleteBucketTrash("bkt"); },
       "DELETE",
       {{"trash", ""}},
       ""},
      // Nothing set in encryption, content type and quota: still written.
      {"PutBucketNotification",
       [&](Client& c) { return c.PutBucketNotification("bkt", notification); },
       "PUT",
       {{"notification", ""}},
       R"({"notifications":[{"id":"n1","name":"n","appId":"app",)"
       R"("status":"enabled","encryption":{"key":""},"resources":null,)"
       R"("events":["PutObject"],"apps":null,"contentType":{},"quota":{}}]})"},
      {"GetBucketNotification",
       [](Client& c) { return Done(c.GetBucketNotification("bkt")); },
       "GET",
       {{"notification", ""}},
       ""},
      {"DeleteBucketNotification",
       [](Client& c) { return c.DeleteBucketNotification("bkt"); },
       "DELETE",
       {{"notification", ""}},
       ""},
      {"PutBucketMirror",
       [&](Client& c) { return c.PutBucketMirror("bkt", &mirror); },
       "PUT",
       {{"mirroring", ""}},
       R"({"bucketMirroringConfiguration":[{"sourceUrl":"https://origin.invalid",)"
       R"("passQuerystring":false,"mode":"fetch","storageClass":"STANDARD",)"
       R"("passHeaders":null,"ignoreHeaders":null,)"
       R"("customHeaders":[{"headerName":"a","headerValue":"b"}],)"
       R"("backSourceUrl":"","resource":"","suffix":"","fixedKey":"",)"
       R"("prefixReplace":"","version":""}]})"},
      {"GetBucketMirror",
       [](Client& c) { return Done(c.GetBucketMirror("bkt")); },
       "GET",
       {{"mirroring", ""}},
       ""},
      {"DeleteBucketMirror",
       [](Client& c) { return c.DeleteBucketMirror("bkt"); },
       "DELETE",
       {{"mirroring", ""}},
       ""},
      {"PutBucketTag",
       [&](Client& c) { return c.PutBucketTag("bkt", &tags); },
       "PUT",
       {{"tagging", ""}},
       R"({"tags":[{"tagKey":"k","tagValue":"v\u0026\u003c\u003e"}]})"},
      {"GetBucketTag",
       [](Client& c) { return Done(c.GetBucketTag("bkt")); },
       "GET",
       {{"tagging", ""}},
       ""},
      {"DeleteBucketTag",
       [](Client& c) { return c.DeleteBucketTag("bkt"); },
       "DELETE",
       {{"tagging", ""}},
       ""},
      {"PutBucketVersioning",
       [&](Client& c) { return c.PutBucketVersioning("bkt", &versioning); },
       "PUT",
       {{"versioning", ""}},
       R"({"status":"enabled"})"},
      {"GetBucketVersioning",
       [](Client& c) { return Done(c.GetBucketVersioning("bkt")); },
       "GET",
       {{"versioning", ""}},
       ""},
      // The rule alone is the body, its id the parameter.
      {"PutBucketInventory",
       [&](Client& c) { return c.PutBucketInventory("bkt", inventory); },
       "PUT",
       {{"inventory", ""}, {"id", "inv1"}},
       R"({"id":"inv1","status":"enabled","resource":["bkt/*"],)"
       R"("schedule":"Daily","destination":{"targetBucket":"dst",)"
       R"("format":"CSV"}})"},
      {"GetBucketInventory",
       [](Client& c) { return Done(c.GetBucketInventory("bkt", "inv1")); },
       "GET",
       {{"inventory", ""}, {"id", "inv1"}},
       ""},
      {"ListBucketInventory",
       [](Client& c) { return Done(c.ListBucketInventory("bkt")); },
       "GET",
       {{"inventory", ""}},
       ""},
      {"DeleteBucketInventory",
       [](Client& c) { return c.DeleteBucketInventory("bkt", "inv1"); },
       "DELETE",
       {{"inventory", ""}, {"id", "inv1"}},
       ""},
      {"PutBucketQuota without a record",
       [](Client& c) { return c.PutBucketQuota("bkt", nullptr); },
       "PUT",
       {{"quota", ""}},
       "null"},
      {"PutBucketQuota",
       [&](Client& c) { return c.PutBucketQuota("bkt", &quota); },
       "PUT",
       {{"quota", ""}},
       R"({"maxObjectCount":10,"maxCapacityMegaBytes":1024})"},
      {"GetBucketQuota",
       [](Client& c) { return Done(c.GetBucketQuota("bkt")); },
       "GET",
       {{"quota", ""}},
       ""},
      {"DeleteBucketQuota",
       [](Client& c) { return c.DeleteBucketQuota("bkt"); },
       "DELETE",
       {{"quota", ""}},
       ""},
      {"PutBucketRequestPayment",
       [&](Client& c) { return c.PutBucketRequestPayment("bkt", &payment); },
       "PUT",
       {{"requestPayment", ""}},
       R"({"requestPayment":"requester"})"},
      {"GetBucketRequestPayment",
       [](Client& c) { return Done(c.GetBucketRequestPayment("bkt")); },
       "GET",
       {{"requestPayment", ""}},
       ""},
      {"InitBucketObjectLock",
       [&](Client& c) { return c.InitBucketObjectLock("bkt", &lock); },
       "POST",
       {{"objectlock", ""}},
       R"({"RetentionDays":7})"},
      {"CompleteBucketObjectLock",
       [](Client& c) { return c.CompleteBucketObjectLock("bkt"); },
       "POST",
       {{"completeobjectlock", ""}},
       ""},
      {"ExtendBucketObjectLock",
       [&](Client& c) { return c.ExtendBucketObjectLock("bkt", &extend); },
       "POST",
       {{"extendobjectlock", ""}},
       R"({"extendRetentionDays":3})"},
      {"GetBucketObjectLock",
       [](Client& c) { return Done(c.GetBucketObjectLock("bkt")); },
       "GET",
       {{"objectlock", ""}},
       ""},
      {"DeleteBucketObjectLock",
       [](Client& c) { return c.DeleteBucketObjectLock("bkt"); },
       "DELETE",
       {{"objectlock", ""}},
       ""},
  };

  // Checks that hold up the later ones are ASSERTs and stop the test; the others are EXPECTs, so
  // one run reports several differences in a request. The row's name is added to each message,
  // because the line number is the same for all rows.
  for (const auto& c : cases) {
    // Taken before the call so that the check below can demand exactly one new request, whatever
    // earlier rows have sent.
    size_t before = store_.RequestCount();
    auto st = c.call(*client_);
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    auto requests = store_.Requests();
    // Must hold before the last request is used: had nothing been sent, back() would give the
    // request of an earlier row. It also catches a call that sends a second request.
    ASSERT_EQ(requests.size(), before + 1) << c.what;
    const auto& r = requests.back();
    // The store's own verdict on the signature, with its reason in the message when it does not
    // match.
    EXPECT_TRUE(r.signed_ok) << c.what << ": " << r.sign_problem;
    EXPECT_EQ(r.method, c.method) << c.what;
    EXPECT_EQ(r.bucket, "bkt") << c.what;
    // Settings belong to the bucket, so no object key may appear in the request.
    EXPECT_TRUE(r.key.empty()) << c.what;
    EXPECT_EQ(r.query, c.query) << c.what;
    // Also checks the rows with an empty body, where anything sent would be a mismatch.
    EXPECT_EQ(r.body, c.body) << c.what;
    // The two headers describe a body, so they are looked at only where one is expected. The MD5
    // is worked out from the expected text, not from what arrived.
    if (!c.body.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), kJsonType) << c.what;
      EXPECT_EQ(r.Header("Content-Md5"), util::Md5Base64(c.body)) << c.what;
    }
  }
  // A canned ACL travels in this header, with no body. Index 0 is the first row of the table.
  EXPECT_EQ(store_.Requests()[0].Header("x-nimbra-acl"), "public-read");
}

// What the reads decode from what the writes left.
TEST_F(StovikBucketSettingTest, ReadsDecodeTheirRecords) {
  // Each setting is written through the client first and then read back, so encoding and decoding
  // are tested as a pair.
  PutBucketTagArgs tags;
  tags.Tags = std::vector<Tag>{{"k", "v"}};
  ASSERT_TRUE(client_->PutBucketTag("bkt", &tags));
  auto tag = client_->GetBucketTag("bkt");
  ASSERT_TRUE(tag) << tag.error().message();
  // The list is optional, so its presence is tested before its size. The assertion also guards the
  // two accesses to element 0 below.
  ASSERT_TRUE(tag->Tags && tag->Tags->size() == 1);
  EXPECT_EQ((*tag->Tags)[0].TagKey, "k");
  EXPECT_EQ((*tag->Tags)[0].TagValue, "v");

  ASSERT_TRUE(client_->PutBucketStorageclass("bkt", "COLD"));
  // This read and the next two return the bare value instead of a record; the JSON object around
  // it has already been taken off.
  EXPECT_EQ(client_->GetBucketStorageclass("bkt").value(), "COLD");
  ASSERT_TRUE(client_->PutBucketEncryption("bkt", "AES256"));
  EXPECT_EQ(client_->GetBucketEncryption("bkt").value(), "AES256");
  ASSERT_TRUE(client_->PutBucketCopyrightProtection("bkt", {"bkt/a/*"}));
  EXPECT_EQ(client_->GetBucketCopyrightProtection("bkt").value(),
            std::vector<std::string>{"bkt/a/*"});

  PutBucketInventoryArgs inventory;
  inventory.Rule.Id = "inv1";
  inventory.Rule.Destination.TargetBucket = "dst";
  // A nonzero date, so that the number has to survive the round trip; in the request table the
  // date is unset and missing from the JSON.
  inventory.Rule.MonthlyDate = 3;
  ASSERT_TRUE(client_->PutBucketInventory("bkt", inventory));
  auto inv = client_->GetBucketInventory("bkt", "inv1");
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->Rule.Id, "inv1");
  EXPECT_EQ(inv->Rule.Destination.TargetBucket, "dst");
  EXPECT_EQ(inv->Rule.MonthlyDate, 3);
  auto listed = client_->ListBucketInventory("bkt");
  // Tests the result, then the optional list, then its size, in that order, because each step
  // reads through the one before it. One rule was written, so one is expected.
  ASSERT_TRUE(listed && listed->RuleList && listed->RuleList->size() == 1);

  InitBucketObjectLockArgs lock{7};
  // The lock is started for 7 days and then completed. The state read afterwards has to reflect
  // both calls: the status comes from completing, the days from starting.
  ASSERT_TRUE(client_->InitBucketObjectLock("bkt", &lock));
  ASSERT_TRUE(client_->CompleteBucketObjectLock("bkt"));
  auto state = client_->GetBucketObjectLock("bkt");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->LockStatus, "Locked");
  EXPECT_EQ(state->RetentionDays, 7);

  // A record read back encodes to the JSON that was written.
  PutBucketNotificationReq notification;
  // Mixes set and unset fields: a fraction in the quota, an app entry with empty strings, and
  // lists that are not set.
  PutBucketNotificationSt n;
  n.Id = "n1";
  n.Quota.QuotaSec = 0.5;
  n.Apps =
      std::vector<PutBucketNotificationAppsSt>{{"a", "https://x", "", "", ""}};
  notification.Notifications = std::vector<PutBucketNotificationSt>{n};
  ASSERT_TRUE(client_->PutBucketNotification("bkt", notification));
  auto back = client_->GetBucketNotification("bkt");
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the encoded text covers the whole record at once. It also tells an unset list from
  // an empty one, which would be written as null and [].
  EXPECT_EQ(MarshalRecord(&*back).value(),
            MarshalRecord(&notification).value());

  // Keys that differ only in letter case are read too.
  ASSERT_TRUE(client_->PutBucketLoggingFromString(
      "bkt", R"({"STATUS":"enabled","TargetBucket":"logs"})"));
  // "STATUS" must land in the field for "status", and "TargetBucket" in the one for
  // "targetBucket".
  auto logging = client_->GetBucketLogging("bkt");
  ASSERT_TRUE(logging) << logging.error().message();
  EXPECT_EQ(logging->Status, "enabled");
  EXPECT_EQ(logging->TargetBucket, "logs");
}

// Two kinds of failure are told apart: refusals that carry a client error with a fixed text, and
// file errors that are of another type and are recognised by the path in their message. Neither
// may reach the store.
TEST_F(StovikBucketSettingTest, RefusedCallsSendNothing) {
  auto body = nimbra::NewBodyFromString("{}").value();
  struct Case {
    const char* what;
    std::function<base::Status()> call;
    // Left empty where the text is not fixed; such a row is checked for the file path instead.
    std::string message;
    bool client_error;
  } cases[] = {
      {"no logging body",
       [&] { return client_->PutBucketLogging("bkt", nullptr); },
       "logging config is nil", true},
      {"no lifecycle body",
       [&] { return client_->PutBucketLifecycle("bkt", nullptr); },
       "lifecycle config is nil", true},
      {"canned ACL and a body",
       [&] {
         // Calls the free function directly, because the client's own methods used here take
         // either a canned value or a body, not both.
         return PutBucketAcl(*client_, "bkt", "private", body, nullptr, {});
       },
       "STOVIK does not support cannedAcl and acl file at the same time", true},
      {"no copyright resources",
       [&] { return client_->PutBucketCopyrightProtection("bkt", {}); },
       "the resource to set copyright protection is empty", true},
      {"a bucket name the pipeline refuses",
       [&] { return Done(client_->GetBucketLogging("Bad_Bucket")); },
       "invalid bucket name: Bad_Bucket", true},
      {"an option that fails",
       [&] { return Done(client_->GetBucketCors("bkt", {Failing()})); },
       "Handle options occur error: no such option", true},
      {"the client-option step of access control",
       [&] { return Done(client_->GetBucketAcl("bkt", {Failing()})); },
       "Handle stovik client options failed: StovikContext Options: no such "
       "option",
       true},
      // The file is read before the options are looked at.
      {"a missing ACL file",
       [&] {
         // The failing option proves the order. If options were applied first, the message would
         // speak of "no such option" instead of holding the path.
         return client_->PutBucketAclFromFile("bkt", "/nonexistent/acl.json",
                                              {Failing()});
       },
       "", false},
      {"a missing CORS file",
       [&] {
         // No failing option here, just the missing file, and the same kind of error is expected.
         return client_->PutBucketCorsFromFile("bkt", "/nonexistent/cors.json");
       },
       "", false},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message) << c.what;
    }
    // The lookup gives null when the error is of another type. Comparing with the flag checks both
    // directions: the type must be there when expected and absent otherwise.
    EXPECT_EQ(st.error().As<nimbra::NimbraClientError>() != nullptr,
              c.client_error)
        << c.what << ": " << st.error().message();
    if (!c.client_error) {
      // The message has to name the file, so that a caller can see which path could not be read.
      EXPECT_NE(st.error().message().find("/nonexistent/"), std::string::npos)
          << c.what << ": " << st.error().message();
    }
  }
  // Zero can be used as a fixed number because this test's store starts empty and none of the
  // calls above may send anything.
  EXPECT_EQ(store_.RequestCount(), 0u);
}

TEST_F(StovikBucketSettingTest, EdgesOfTheRequestRules) {
  // A canned ACL outside the three values: neither header nor body, and
  // the service decides.
  ASSERT_TRUE(client_->PutBucketAclFromCanned("bkt", "authenticated-read"));
  // A copy of the recorded request, reused further down for another one. The newest request has to
  // be fetched again after each call, since this copy does not follow the store.
  auto r = store_.Requests().back();
  EXPECT_FALSE(r.HasHeader("x-nimbra-acl"));
  EXPECT_EQ(r.body_size, 0u);

  // Inventory reads and removals send "id" even when empty; replication
  // leaves it out.
  (void)client_->GetBucketInventory("bkt", "");
  // The result of the call is dropped, as no such setting was written; what matters is the request
  // that went out. "id" with an empty value and no "id" at all are different maps, so the two
  // forms cannot be confused.
  EXPECT_EQ(store_.Requests().back().query,
            (Query{{"inventory", ""}, {"id", ""}}));
  (void)client_->DeleteBucketInventory("bkt", "");
  EXPECT_EQ(store_.Requests().back().query,
            (Query{{"inventory", ""}, {"id", ""}}));
  (void)client_->GetBucketReplication("bkt", "");
  // The same empty argument, but the expected map has one entry: the parameter is gone, not empty.
  EXPECT_EQ(store_.Requests().back().query, (Query{{"replication", ""}}));

  // The replication listing passes the pipeline by: a name the pipeline
  // refuses still goes out, in path style to the configured endpoint.
  auto listed = client_->ListBucketReplication("Bad_Bucket");
  // The refusal test shows this same name being turned down with "invalid bucket name" by another
  // read. Here the call must succeed.
  ASSERT_TRUE(listed) << listed.error().message();
  r = store_.Requests().back();
  EXPECT_EQ(r.bucket, "Bad_Bucket");
  // The bucket is the first part of the path, and the question mark follows it directly, with no
  // slash in between.
  EXPECT_TRUE(r.target.starts_with("/Bad_Bucket?")) << r.target;
  EXPECT_EQ(r.query, (Query{{"replication", ""}, {"list", ""}}));
  // The request must be signed correctly even though it takes a different way out.
  EXPECT_TRUE(r.signed_ok) << r.sign_problem;

  // A read of a setting that was never written is the service's error.
  auto missing = client_->GetBucketTrash("bkt");
  // Nothing in this test writes a trash setting, so the store has none to return.
  ASSERT_FALSE(missing);
  auto* service = missing.error().As<nimbra::NimbraServiceError>();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->StatusCode, 404);
  EXPECT_EQ(service->Code, "NoSuchConfiguration");

  // The listing checks the status itself, past the pipeline.
  store_.Script({testing_support::storage::Fault::kStatus403});
  // The scripted fault answers this request with 403. It is used up by it, as the write that
  // follows succeeds again.
  auto refused = client_->ListBucketReplication("bkt");
  ASSERT_FALSE(refused);
  service = refused.error().As<nimbra::NimbraServiceError>();
  ASSERT_NE(service, nullptr) << refused.error().message();
  // A listing that skipped the status would try to decode the error reply as a result, or return
  // it with no status to act on.
  EXPECT_EQ(service->StatusCode, 403);

  // A reply that does not decode into the record is an error, not a result:
  // a value of another type, and JSON cut short.
  ASSERT_TRUE(client_->PutBucketLoggingFromString("bkt", R"({"status":5})"));
  // The write succeeds because the string is sent as given, without a check against the record.
  // The mismatch shows up on reading, where 5 does not fit a text field.
  auto wrong = client_->GetBucketLogging("bkt");
  ASSERT_FALSE(wrong);
  // No service error: the service answered normally, and the failure arose while decoding. Callers
  // that look for a status code will not find one here.
  EXPECT_EQ(wrong.error().As<nimbra::NimbraServiceError>(), nullptr);
  store_.Script({testing_support::storage::Fault::kTruncatedJson});
  auto cut = client_->GetBucketCors("bkt");
  ASSERT_FALSE(cut);
  // Same outcome for a reply that breaks off: the call fails, and no half-filled record is handed
  // back.
  EXPECT_EQ(cut.error().As<nimbra::NimbraServiceError>(), nullptr);
}

}  // namespace
}  // namespace cloudsdk::services::stovik::api
