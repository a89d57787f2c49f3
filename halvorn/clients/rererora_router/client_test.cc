/*
 * Runs the router client against a local test server that records requests and gives a canned
 * reply. A test sets the reply, makes a call, and then compares the decoded result and the last
 * recorded request with what it expects. The reply must be set before the call, and LastRequest
 * must be read before the next one, since it covers only the latest request. Together the tests
 * cover refusals before sending, the JSON written and read, the trimming and escaping of values,
 * and errors from the router.
 */
#include "halvorn/clients/rererora_router/client.h"

#include <gtest/gtest.h>

#include "halvorn/clients/rererora/client/testserver/test_server.h"

namespace halvorn::clients::rererora_router {
namespace {

namespace rc = clients::rererora::client;
using rc::testing::Conn;
using rc::testing::RecordedRequest;
using rc::testing::TestServer;

// Drops the value and keeps only success or the error, so that calls with different reply types
// fit into one table.
template <typename T>
base::Status S(const base::Result<T>& r) {
  if (r) return {};
  return base::Fail(r.error());
}

// The order of the members matters, as they are built from top to bottom: the client needs the
// server's URL. They are destroyed in reverse, so the reply fields outlive the server whose
// handler reads them.
class RouterClientTest : public ::testing::Test {
 protected:
  std::string reply_body = R"({"ok":true})";
  int reply_status = 200;
  // Reads the reply fields anew for each request through the captured this, so a test can change
  // them between calls.
  TestServer server{[this](const RecordedRequest&, Conn& c) {
    c.Reply(reply_status, reply_body);
  }};
  // The lambda is called on the spot to fill in the config. No default directory is set, which the
  // check for a missing directory header relies on.
  Client client = [this] {
    rc::Config cfg;
    cfg.BaseURL = server.URL();
    cfg.DeviceID = [] { return base::Result<std::string>("1|linux.dev"); };
    cfg.AccountID = "acct-7";
    return Client(std::make_shared<rc::BaseClient>(cfg));
  }();
  base::Context ctx = base::Context::Background();
};

TEST_F(RouterClientTest, ChecksFailBeforeAnythingIsSent) {
  // The fields are channel, identity id, peer id and directory, in that order. All are blank in
  // this one, so it also shows that the channel is checked first.
  const BindingUpsertInput no_channel{" ", "", "", ""};
  const BindingUpsertInput no_peer{"tg", "", " ", "/d"};
  const BindingUpsertInput no_dir{"tg", "", "p", "  "};
  // The calls run while the table is being built, and the loop below only compares their outcomes.
  // The last row makes its own client from a blank URL, since the fixture's client is configured.
  const std::pair<base::Status, std::string> cases[] = {
      {S(client.UpsertTelegramIdentity(ctx, nullptr)),
       "telegram identity input is required"},
      {S(client.DeleteTelegramIdentity(ctx, "  \t")),
       "telegram identity id is required"},
      {S(client.UpsertFeishuIdentity(ctx, nullptr)),
       "feishu identity input is required"},
      {S(client.DeleteFeishuIdentity(ctx, "")),
       "feishu identity id is required"},
      {S(client.UpsertWeixinIdentity(ctx, nullptr)),
       "weixin identity input is required"},
      {S(client.DeleteWeixinIdentity(ctx, " ")),
       "weixin identity id is required"},
      {S(client.UpsertQuillanIdentity(ctx, nullptr)),
       "quillan identity input is required"},
      {S(client.DeleteQuillanIdentity(ctx, " ")),
       "quillan identity id is required"},
      {S(client.UpsertDingtalkIdentity(ctx, nullptr)),
       "dingtalk identity input is required"},
      {S(client.DeleteDingtalkIdentity(ctx, " ")),
       "dingtalk identity id is required"},
      {S(client.SetBinding(ctx, nullptr)), "binding input is required"},
      {S(client.SetBinding(ctx, &no_channel)), "binding channel is required"},
      {S(client.SetBinding(ctx, &no_peer)), "binding peerId is required"},
      {S(client.SetBinding(ctx, &no_dir)), "binding directory is required"},
      {S(client.ClearBinding(ctx, " ", "i", "p")),
       "binding channel is required"},
      {S(client.ClearBinding(ctx, "tg", "i", "")),
       "binding peerId is required"},
      {S(Client::New("  ").ListTelegramIdentities(ctx)), kRouterNotConfigured},
  };
  for (const auto& [st, want] : cases) {
    // Must be an ASSERT, because reading the error below makes sense only for a failed status. The
    // expected text names the failing row.
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().message(), want);
  }
  // Shows that the refusals came from the client itself and not from the server.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(RouterClientTest, IdentityRequestsAndReplies) {
  TelegramIdentityUpsertInput tg;
  tg.Token = "bot:secret";
  reply_body =
      R"({"ok":true,"telegram":{"id":"t1","enabled":true,"applied":true}})";
  auto up = client.UpsertTelegramIdentity(ctx, &tg);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(up->OK);
  EXPECT_EQ(up->Telegram.ID, "t1");
  EXPECT_EQ(up->Telegram.Applied, std::optional<bool>(true));
  // The reply has no "starting" field, and that must stay distinguishable from false.
  EXPECT_EQ(up->Telegram.Starting, std::nullopt);
  RecordedRequest r = server.LastRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/identities/telegram");
  EXPECT_EQ(r.body, R"({"token":"bot:secret"})");
  EXPECT_EQ(r.Header("X-Kestov-Device-Id"), "1|linux.dev");
  EXPECT_EQ(r.Header("X-Kestov-Account-Id"), "acct-7");
  EXPECT_FALSE(r.HasHeader("x-rererora-directory"));

  // An enabled flag that was never set is left out of the body above, while an explicit false has
  // to be written, or the identity could not be switched off.
  tg.Enabled = false;
  ASSERT_TRUE(client.UpsertTelegramIdentity(ctx, &tg));
  EXPECT_EQ(server.LastRequest().body,
            R"({"token":"bot:secret","enabled":false})");

  WeixinIdentityUpsertInput wx;
  wx.Token = "w";
  // Zero is a value that was set, so it must appear in the body and not be dropped as if it were
  // empty.
  wx.RouteTag = 0;
  reply_body = R"({"ok":true,"weixin":{"id":"w1","enabled":false}})";
  ASSERT_TRUE(client.UpsertWeixinIdentity(ctx, &wx));
  EXPECT_EQ(server.LastRequest().body, R"({"token":"w","routeTag":0})");

  // Quillan answers flat, beside "ok".
  QuillanIdentityUpsertInput q;
  q.AppKey = "k";
  q.AppSecret = "s";
  q.AgentID = "a";
  reply_body =
      R"({"ok":true,"id":"q1","enabled":true,"applied":false,"error":"later"})";
  auto qr = client.UpsertQuillanIdentity(ctx, &q);
  ASSERT_TRUE(qr);
  EXPECT_TRUE(qr->OK);
  EXPECT_EQ(qr->ID, "q1");
  EXPECT_EQ(qr->Applied, std::optional<bool>(false));
  EXPECT_EQ(qr->Error, "later");
  EXPECT_EQ(server.LastRequest().body,
            R"({"appKey":"k","appSecret":"s","agentId":"a"})");

  reply_body = R"({"ok":true,"telegram":{"id":"a/b","deleted":true}})";
  // The spaces around the id must vanish and the slash inside it must survive as %2F, as the
  // target below shows.
  auto del = client.DeleteTelegramIdentity(ctx, "  a/b ");
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->Telegram.Deleted);
  EXPECT_EQ(server.LastRequest().method, "DELETE");
  EXPECT_EQ(server.LastRequest().target, "/identities/telegram/a%2Fb");

  reply_body =
      R"({"ok":true,"items":[{"id":"d1","enabled":true,"running":false,"pairingRequired":true}]})";
  auto list = client.ListDingtalkIdentities(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(list->Items[0].PairingRequired, std::optional<bool>(true));
  EXPECT_EQ(server.LastRequest().target, "/identities/dingtalk");
}

TEST_F(RouterClientTest, Bindings) {
  // Covers both sides of the trimming: the blank channel disappears from the query, and " id1 "
  // arrives as "id1".
  BindingsListOptions opts{.Channel = "  ", .IdentityID = " id1 "};
  reply_body =
      R"({"ok":true,"items":[{"channel":"tg","identityId":"id1","peerId":"p","directory":"/d","updatedAt":1700000000000}]})";
  auto list = client.ListBindings(ctx, &opts);
  ASSERT_TRUE(list);
  // 1700000000000 is far above 2147483647, the largest 32-bit signed value, so this also checks
  // that the time is read as 64 bits.
  EXPECT_EQ(list->Items.at(0).UpdatedAt, std::optional<int64_t>(1700000000000));
  EXPECT_EQ(server.LastRequest().target, "/bindings?identityId=id1");
  ASSERT_TRUE(client.ListBindings(ctx, nullptr));
  EXPECT_EQ(server.LastRequest().target, "/bindings");

  reply_body = R"({"ok":true})";
  // The spaces around the channel must reach the body unchanged, while the empty identity id is
  // left out of it.
  BindingUpsertInput set{
      .Channel = " tg ", .IdentityID = "", .PeerID = "p", .Directory = "/w d"};
  ASSERT_TRUE(client.SetBinding(ctx, &set));
  EXPECT_EQ(server.LastRequest().body,
            R"({"channel":" tg ","peerId":"p","directory":"/w d"})");

  // The same padded channel is trimmed here, unlike in SetBinding, and the body has no directory.
  ASSERT_TRUE(client.ClearBinding(ctx, " tg ", "", " p "));
  EXPECT_EQ(server.LastRequest().body, R"({"channel":"tg","peerId":"p"})");
  ASSERT_TRUE(client.ClearBinding(ctx, "tg", " i ", "p"));
  EXPECT_EQ(server.LastRequest().body,
            R"({"channel":"tg","identityId":"i","peerId":"p"})");
}

// The message has to come from the "error" field of the reply, and status 400 has to give an error
// that can be recognised as BadRequestError.
TEST_F(RouterClientTest, RouterErrorsPassThroughTyped) {
  reply_status = 400;
  reply_body = R"({"ok":false,"error":"token invalid"})";
  TelegramIdentityUpsertInput tg;
  tg.Token = "x";
  auto st = client.UpsertTelegramIdentity(ctx, &tg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "token invalid");
  EXPECT_NE(st.error().As<rc::BadRequestError>(), nullptr);

  // With the status back at 200, the failures below can come only from decoding the body.
  reply_status = 200;
  reply_body = R"({"ok":"yes"})";
  EXPECT_FALSE(
      client.ListBindings(ctx, nullptr));  // wrong type: decoding error
  // A reply that breaks off must give an error, not an empty or partial list.
  reply_body = R"({"ok":true,"items":[{"id":)";
  EXPECT_FALSE(client.ListTelegramIdentities(ctx));  // truncated
}

}  // namespace
}  // namespace halvorn::clients::rererora_router
