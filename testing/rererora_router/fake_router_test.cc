// The router double answers the channel-router client in the router's
// records: identities per channel (nested or flat results), bindings.
#include "testing/rererora_router/fake_router.h"

#include <gtest/gtest.h>

#include "halvorn/clients/rererora/client/errors.h"
#include "halvorn/clients/rererora_router/client.h"

namespace testing_support::rererora_router {
namespace {

namespace router = halvorn::clients::rererora_router;
namespace rc = halvorn::clients::rererora::client;

// The fake is declared before the client because the client's initializer needs its URL; members
// are destroyed in reverse, so the client goes before the server. Each test gets a fresh fixture,
// so ids, counts and recorded requests start from nothing.
class FakeRouterTest : public ::testing::Test {
 protected:
  FakeRouter fake;
  router::Client client = [this] {
    rc::Config cfg;
    cfg.BaseURL = fake.URL();
    cfg.DeviceID = [] { return base::Result<std::string>("dev-1"); };
    return router::Client(std::make_shared<rc::BaseClient>(cfg));
  }();
  base::Context ctx = base::Context::Background();
};

TEST_F(FakeRouterTest, IdentitiesRoundTripNestedAndFlat) {
  router::TelegramIdentityUpsertInput tg;
  tg.Token = "bot:secret";
  tg.Access = "pairing";
  tg.PairingCodeHash = "h";
  // No ID is set, so the router has to generate the one checked below.
  auto up = client.UpsertTelegramIdentity(ctx, &tg);
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_FALSE(up->Telegram.ID.empty());
  EXPECT_TRUE(up->Telegram.Enabled);
  EXPECT_EQ(up->Telegram.PairingRequired, std::optional<bool>(true));
  const std::string id = up->Telegram.ID;
  // Looks into the store itself, since no reply of the router contains the token.
  EXPECT_EQ(fake.Identity("telegram", id)["token"], "bot:secret");

  // An upsert leaves a new identity not running, so the true seen in the list can come only from
  // this call.
  fake.SetRunning("telegram", id, true);
  auto list = client.ListTelegramIdentities(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_TRUE(list->Items[0].Running);
  EXPECT_EQ(list->Items[0].Access, "pairing");

  router::DingtalkIdentityUpsertInput dt;
  dt.ID = "d1";
  dt.ClientID = "c";
  dt.ClientSecret = "s";
  // The router defaults to enabled, so the false below proves that the client sent the member;
  // Starting follows the same value.
  dt.Enabled = false;
  auto flat = client.UpsertDingtalkIdentity(ctx, &dt);
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_TRUE(flat->OK);
  EXPECT_EQ(flat->ID, "d1");
  EXPECT_FALSE(flat->Enabled);
  EXPECT_EQ(flat->Starting, std::optional<bool>(false));

  // The router looks the id up exactly as it arrives, so this succeeds only if the client strips
  // the blanks first.
  auto del = client.DeleteTelegramIdentity(ctx, " " + id + " ");
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_TRUE(del->Telegram.Deleted);
  EXPECT_EQ(fake.IdentityCount("telegram"), 0u);
  auto gone = client.DeleteDingtalkIdentity(ctx, "nope");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().As<rc::NotFoundError>(), nullptr);

  router::QuillanIdentityUpsertInput incomplete;
  incomplete.AppKey = "k";
  auto bad = client.UpsertQuillanIdentity(ctx, &incomplete);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "appSecret is required");
  // Telegram, dingtalk and the incomplete quillan upsert make three, which shows that the refusal
  // came from the router and not from a check in the client. Deletes use another method and a
  // longer path, so they do not count.
  EXPECT_EQ(fake.Count("POST", "/identities/{channel}"), 3u);
}

TEST_F(FakeRouterTest, BindingsSetListAndClear) {
  const router::BindingUpsertInput a{"telegram", "t1", "peer-1", "/w/a"};
  const router::BindingUpsertInput b{"feishu", "f1", "peer-2", "/w/b"};
  ASSERT_TRUE(client.SetBinding(ctx, &a));
  ASSERT_TRUE(client.SetBinding(ctx, &b));

  // The router does not trim query values, so a blank channel sent as it is would match no
  // binding. The client has to drop it, as the recorded target below confirms.
  const router::BindingsListOptions only_t1{" ", "t1"};
  auto listed = client.ListBindings(ctx, &only_t1);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->Items.size(), 1u);
  EXPECT_EQ(listed->Items[0].Directory, "/w/a");
  EXPECT_TRUE(listed->Items[0].UpdatedAt.has_value());
  EXPECT_EQ(fake.LastRequest().target, "/bindings?identityId=t1");

  ASSERT_TRUE(client.ClearBinding(ctx, "telegram", "t1", "peer-1"));
  // Clearing is a POST to the same endpoint without a directory, which the router takes as
  // removal.
  EXPECT_FALSE(fake.LastRequest().Json().contains("directory"));
  auto all = client.ListBindings(ctx, nullptr);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Items.size(), 1u);
  EXPECT_EQ(all->Items[0].PeerID, "peer-2");

  // This route has a fixed answer set in the router's constructor; the raw call checks its status
  // and content type without a typed method.
  auto raw = client.Base()->PostRaw(ctx, "/identities/feishu/register", {},
                                    nlohmann::json::object());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->StatusCode, 200);
  EXPECT_EQ(raw->ContentType, "application/json");
}

}  // namespace
}  // namespace testing_support::rererora_router
