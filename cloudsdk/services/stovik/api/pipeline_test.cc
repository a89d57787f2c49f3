/*
 * Checks how a storage request is addressed, validated, retried, sent and passed to its response
 * hooks. The addressing, name and policy tests call the functions directly, while the send tests
 * run a client against FakeStorage doubles that are scripted to fail. FastClient makes no retries
 * by default, so one scripted fault is enough to reach the backup step. The request counts of the
 * doubles show what was really sent, which the returned status alone can't tell.
 */
#include "cloudsdk/services/stovik/api/pipeline.h"

#include <gtest/gtest.h>

#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/api/object.h"
#include "cloudsdk/services/stovik/client.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik::api {
namespace {

using testing_support::storage::FakeStorage;
using testing_support::storage::Fault;

// With retries at 0 a failure goes straight to the backup decision. The last policy argument is
// the base delay, here 1 where the default policy has 300, so tests that do retry stay quick.
std::shared_ptr<Client> FastClient(const std::string& endpoint,
                                   std::string backup = "", int retries = 0) {
  StovikClientConfiguration c;
  c.Ak = "AK";
  c.Sk = "SK";
  c.Endpoint = endpoint;
  c.ExclusiveHTTPClient = true;
  c.RedirectDisabled = true;
  c.retryPolicy = std::make_shared<StovikRetryPolicy>(retries, 5, 1);
  auto client = Client::NewClientWithConfig(c).value();
  if (!backup.empty()) {
    // StovikClientConfiguration has no field for a backup endpoint, so a copy of the core
    // configuration gets it and replaces the old one before the first send.
    auto cfg = std::make_shared<nimbra::NimbraClientConfiguration>(
        client->GetNimbraClientConfig());
    cfg->BackupEndpoint = std::move(backup);
    client->Core()->Config = cfg;
  }
  return client;
}

TEST(StovikAddressing, HostKindsDecideStyle) {
  const std::string d = StorageDomain();
  // With the endpoint bj.<domain> and /bkt/dir/a.txt the bucket moves into the host:
  // bkt.bj.<domain> and /dir/a.txt. Path style, an IP host or a 65-character first label keeps
  // both host and URI, while a CNAME or CDN host stays and the bucket leaves the URI. A host that
  // already names a bucket gets that label replaced, so other.bj becomes bkt.bj.
  struct Case {
    std::string endpoint;
    bool path_style;
    bool cname;
    std::string bucket;
    std::string uri;
    std::string want_protocol, want_host, want_uri;
  } cases[] = {
      {"https://bj." + d, false, false, "bkt", "/bkt/dir/a.txt", "https",
       "bkt.bj." + d, "/dir/a.txt"},
      {"https://bj." + d, true, false, "bkt", "/bkt/dir/a.txt", "https",
       "bj." + d, "/bkt/dir/a.txt"},
      {"other.bj." + d, false, false, "bkt", "/bkt/a", "http", "bkt.bj." + d,
       "/a"},
      {"127.0.0.1:9000", false, false, "bkt", "/bkt/a", "http",
       "127.0.0.1:9000", "/bkt/a"},
      {std::string(65, 'x') + ".bj." + d, false, false, "bkt", "/bkt/a", "http",
       std::string(65, 'x') + ".bj." + d, "/bkt/a"},
      {"files.example.com", false, true, "bkt", "/bkt", "http",
       "files.example.com", "/"},
      {"a.img.cdn." + d, false, false, "bkt", "/bkt/k", "http",
       "a.img.cdn." + d, "/k"},
      {"bj." + d, false, false, "", "", "http", "bj." + d, ""},
  };
  for (const auto& c : cases) {
    // Nothing is sent to this endpoint: the address under test goes to setUriAndEndpoint as an
    // argument, and the client only supplies the CNAME setting.
    auto client = FastClient("127.0.0.1:1");
    auto cfg = std::make_shared<nimbra::NimbraClientConfiguration>(
        client->GetNimbraClientConfig());
    cfg->CnameEnabled = c.cname;
    client->Core()->Config = cfg;
    StovikRequest req;
    req.BucketName = c.bucket;
    StovikContext ctx;
    ctx.PathStyleEnable = c.path_style;
    setUriAndEndpoint(*client, req, ctx, c.endpoint, c.uri);
    EXPECT_EQ(req.Protocol(), c.want_protocol) << c.endpoint;
    EXPECT_EQ(req.Host(), c.want_host) << c.endpoint;
    EXPECT_EQ(req.Uri(), c.want_uri) << c.endpoint;
  }
}

TEST(StovikChecks, BucketNamesAndObjectKeys) {
  // Lengths 3 and 63 pass while 2 and 64 are refused, which pins both ends of the range.
  for (std::string ok :
       {std::string("abc"), std::string(63, 'a'), std::string("a-1-b")})
    EXPECT_TRUE(ValidBucketName(ok)) << ok;
  for (std::string bad :
       {std::string("ab"), std::string(64, 'a'), std::string("Abc"),
        std::string("-ab"), std::string("ab-"), std::string("a_b")})
    EXPECT_FALSE(ValidBucketName(bad)) << bad;

  // A bare v1 is refused with or without slashes around it, but v1/name passes: having v1 as the
  // first segment is not enough to fail a key.
  for (const char* key : {"a/../b", "", "/", "v1", "/v1/"}) {
    auto st = validateObjectKey(key);
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().message(), std::string("invalid object key: ") + key);
  }
  for (const char* key : {"v1/name", "./x", "a//b"})
    EXPECT_TRUE(validateObjectKey(key)) << key;
}

TEST(StovikRetry, PolicyRows) {
  const auto& p = *DEFAULT_STOVIK_RETRY_POLICY();
  auto svc = [](int status, std::string code = "") {
    return nimbra::NewNimbraServiceError(code, "m", "r", status);
  };
  // Three retries are allowed, so index 2 still passes and index 3 is refused even for a status
  // that can be retried.
  for (int status : {403, 500, 502, 503}) {
    auto e = svc(status);
    EXPECT_TRUE(p.ShouldRetry(&e, 2)) << status;
    EXPECT_FALSE(p.ShouldRetry(&e, 3)) << status;
  }
  // A 400 is judged by its code: Http400 is retried, InvalidArgument with the same status is not.
  auto http400 = svc(400, "Http400");
  auto expired = svc(409, "RequestExpired");
  EXPECT_TRUE(p.ShouldRetry(&http400, 0));
  EXPECT_TRUE(p.ShouldRetry(&expired, 0));
  auto not_found = svc(404);
  auto other400 = svc(400, "InvalidArgument");
  auto client = nimbra::NewNimbraClientError("bad");
  // This error carries a TransportError, yet it must not be retried because it reports a canceled
  // context.
  auto canceled = base::Error("Get \"u\": context canceled", nullptr,
                              std::make_shared<http::TransportError>());
  for (const base::Error* e : {&not_found, &other400, &client, &canceled})
    EXPECT_FALSE(p.ShouldRetry(e, 0)) << e->message();
  // The delay doubles from the base of 300 and needs no error object: 300, 600 and 1200 for
  // indexes 0, 1 and 2.
  EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, 0).count(), 300);
  EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, 1).count(), 600);
  EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, 2).count(), 1200);
}

TEST(StovikSend, BackupEndpointResendsOnlyWhatCanBeReplayed) {
  FakeStorage primary, backup;
  for (auto* s : {&primary, &backup}) s->AddAccount("AK", "SK");
  // The primary has no such object, so a successful get proves that the backup answered.
  backup.Put("bkt", "k", "from backup");
  auto client = FastClient(primary.Endpoint(), backup.Endpoint());
  StovikContext ctx = DefaultStovikContext();

  auto get = [&](const std::string& key) {
    StovikRequest req;
    StovikResponse resp;
    req.SetMethod("GET");
    req.SetUri("/bkt/" + key);
    req.BucketName = "bkt";
    return SendRequest(*client, req, resp, ctx);
  };
  // 503: sent again to the backup, addressed afresh.
  primary.Script({Fault::kStatus503});
  ASSERT_TRUE(get("k"));
  ASSERT_EQ(backup.RequestCount(), 1u);
  // The bucket appears exactly once, so the second addressing began again from the operation's own
  // URI.
  EXPECT_EQ(backup.Requests()[0].target, "/bkt/k");
  // 404 is not resent.
  primary.Script({Fault::kNone});
  EXPECT_FALSE(get("missing"));
  EXPECT_EQ(backup.RequestCount(), 1u);
  // A resend that fails gives its own error.
  primary.Script({Fault::kStatus500});
  backup.Script({Fault::kStatus503});
  auto both = get("k");
  ASSERT_FALSE(both);
  // The primary failed with 500 and the backup with 503, so the status tells whose error was
  // returned.
  EXPECT_EQ(both.error().As<nimbra::NimbraServiceError>()->StatusCode, 503);

  // A plain body is not resent; a replayable one is rewound and resent.
  auto put = [&](std::shared_ptr<nimbra::Body> body) {
    return PutObject(*client, "bkt", "put", std::move(body), nullptr, &ctx, {});
  };
  // The count is taken before the plain put, since the earlier gets have already reached the
  // backup.
  size_t before = backup.RequestCount();
  primary.Script({Fault::kStatus500});
  EXPECT_FALSE(put(nimbra::NewBodyFromString("plain").value()));
  EXPECT_EQ(backup.RequestCount(), before);
  primary.Script({Fault::kStatus500});
  ASSERT_TRUE(put(nimbra::NewBodyFromStringV2("replayed", true).value()));
  EXPECT_EQ(backup.Object("bkt", "put")->data, "replayed");
}

TEST(StovikSend, HandlersRunAfterSuccessAndCanFailTheCall) {
  FakeStorage store;
  store.AddAccount("AK", "SK");
  store.Put("bkt", "k", "x");
  auto client = FastClient(store.Endpoint());
  StovikRequest req;
  StovikResponse resp;
  req.SetMethod("GET");
  req.SetUri("/bkt/k");
  req.BucketName = "bkt";
  // Handlers run in order and stop at the first failure, so the count ends at 1 though two are
  // registered.
  int ran = 0;
  resp.Handler.push_back([&](StovikResponse&) -> base::Status {
    ++ran;
    return base::Fail("handler says no");
  });
  resp.Handler.push_back([&](StovikResponse&) -> base::Status {
    ++ran;
    return {};
  });
  auto st = SendRequest(*client, req, resp, DefaultStovikContext());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "handler says no");
  EXPECT_EQ(ran, 1);

  StovikRequest bad;
  StovikResponse bad_resp;
  bad.SetMethod("GET");
  bad.SetUri("/Bad_Bucket/k");
  bad.BucketName = "Bad_Bucket";
  auto refused = SendRequest(*client, bad, bad_resp, DefaultStovikContext());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid bucket name: Bad_Bucket");
  EXPECT_NE(refused.error().As<nimbra::NimbraClientError>(), nullptr);
  // The one request is the earlier GET; the bad bucket name was refused before anything was sent.
  EXPECT_EQ(store.RequestCount(), 1u);
}

}  // namespace
}  // namespace cloudsdk::services::stovik::api
