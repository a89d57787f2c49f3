/*
 * Checks the pure derivation helpers first, then drives the network calls against a simulated
 * service that works on a fresh temporary directory. SimNetworkTest installs that service
 * process-wide before each of its tests and takes it out afterwards. A test seeds hcn.json, calls
 * the code, then reads the same file back to see what was stored. Writing faults.json into the
 * directory makes chosen service calls fail with a given code.
 */
#include "corbith/internal/hcs/network.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json/json.h"
#include "corbith/internal/hcs/sim_hcn.h"
#include "testing/process/process.h"

namespace corbith::internal::hcs {
namespace {

namespace fs = std::filesystem;

// Used by the derivation and the endpoint tests alike, so both expect the same MAC address.
constexpr char kID[] = "00000000-0000-0000-0000-000000001234";

TEST(NetworkDerivationTest, AddressesAndNames) {
  EXPECT_EQ(macFromGUID(kID), "02-AC-59-30-43-88");
  struct Case {
    const char* subnet;
    const char* want;  // the address, or the error
    int prefix;        // 0: an error
  };
  // A /20 leaves 12 host bits, and the derived host number here is 7 * 256 + 30 = 1822. The second
  // row gives the same address because the host bits in the subnet text (5.9) are masked off.
  const Case cases[] = {
      {"172.29.0.0/20", "172.29.7.30", 20},
      {"172.29.5.9/20", "172.29.7.30", 20},
      {"10.0.0.0/30", "subnet too small (2 host bits)", 0},
      {"fd00::/64", "only IPv4 subnets supported", 0},
      {"nonsense", "invalid subnet nonsense: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    auto ip = IPFromEndpointID(kID, c.subnet);
    if (c.prefix == 0) {
      ASSERT_FALSE(ip);
      EXPECT_TRUE(ip.error().message().starts_with(c.want))
          << ip.error().message();
    } else {
      ASSERT_TRUE(ip) << ip.error().message();
      EXPECT_EQ(ip->first, c.want);
      EXPECT_EQ(ip->second, c.prefix);
    }
  }
  // Never the network, gateway or broadcast address of a tiny subnet.
  for (int i = 0; i < 200; ++i) {
    // A /29 spans .0 to .7. Without the network (.0), the gateway (.1) and the broadcast address
    // (.7), .2 to .6 remain. These ids are not GUIDs, so the derivation has to accept any text.
    auto ip = IPFromEndpointID("id-" + std::to_string(i), "192.168.1.0/29");
    ASSERT_TRUE(ip);
    int last = std::stoi(ip->first.substr(ip->first.rfind('.') + 1));
    EXPECT_GE(last, 2);
    EXPECT_LE(last, 6);
  }
  EXPECT_EQ(*subnetGateway("172.29.0.0/20"), "172.29.0.1");
  EXPECT_EQ(subnetGateway("172.29.0").error().message(),
            "invalid IPv4 address: 172.29.0");
  EXPECT_EQ(subnetPrefix16("172.29.16.0/20"), "172.29");
  EXPECT_EQ(subnetPrefix16("abc/8"), "abc");
  EXPECT_TRUE(
      isSubnetConflict("172.29.0.0/20", {"10.0.0.0/8", "172.29.16.0/20"}));
  EXPECT_FALSE(isSubnetConflict("172.30.0.0/20", {"172.29.16.0/20"}));
  EXPECT_EQ(*guidFromString("{DE0A7E00-FACB-11E6-BD58-64006A7986D3}"),
            kKestovNetworkID);
  EXPECT_FALSE(guidFromString("not-a-guid"));
}

class SimNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-hcn-");
    SetNetworkPlatform(std::make_shared<SimulatedNetworkService>(dir_));
  }
  // The service is global to the process, so it is removed before its directory goes; a later test
  // would otherwise find it pointing at deleted files.
  void TearDown() override {
    SetNetworkPlatform(nullptr);
    fs::remove_all(dir_);
  }
  // Replaces the whole state, endpoints included. A failed assertion here only leaves this helper,
  // not the calling test.
  void Seed(const std::string& json) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "hcn.json", json));
  }
  // Both results are dereferenced unchecked, so hcn.json must exist and parse: call it after Seed
  // or a successful create.
  base::Json State() {
    return *base::ParseJson(*base::ReadFile(dir_ / "hcn.json"));
  }
  fs::path dir_;
};

TEST_F(SimNetworkTest, OwnNetworkAvoidsTakenSubnetsAndIsReused) {
  Seed(R"({"networks": [
    {"ID": "11111111-1111-1111-1111-111111111111", "Name": "default switch",
     "Subnets": ["172.29.16.0/20"]}]})");
  auto net = EnsureKestovNetwork();
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_EQ(net->ID, kKestovNetworkID);
  EXPECT_EQ(net->Subnet, "172.30.0.0/20");
  EXPECT_EQ(net->Gateway, "172.30.0.1");
  // Index 1, since the new network is appended after the seeded one. The expected text has its
  // members in alphabetical order because State() parses into base::Json, not OrderedJson.
  base::Json doc = State()["networks"][1]["Document"];
  EXPECT_EQ(
      base::DumpJson(doc),
      R"({"Ipams":[{"Subnets":[{"IpAddressPrefix":"172.30.0.0/20","Routes":[{"DestinationPrefix":"0.0.0.0/0","NextHop":"172.30.0.1"}]}],"Type":"Static"}],"Name":"kestov-nat","SchemaVersion":{"Major":2,"Minor":0},"Type":"NAT"})");

  auto again = EnsureKestovNetwork();  // found, not created
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Subnet, "172.30.0.0/20");
  EXPECT_EQ(State()["networks"].size(), 2u);

  // The seeded name is lower case but still matches, and the result carries the standard spelling.
  // The seeded subnet is not reported.
  auto def = FindDefaultNetwork();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->ID, "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(def->Name, "Default Switch");
  EXPECT_TRUE(def->Subnet.empty());
}

TEST_F(SimNetworkTest, FallbacksAndFailures) {
  // Every candidate taken: the first is used anyway.
  Seed(R"({"networks": [{"ID": "11111111-1111-1111-1111-111111111111",
    "Name": "x", "Subnets": ["172.29.1.0/24", "172.30.1.0/24",
                             "172.31.1.0/24", "10.29.1.0/24"]}]})");
  EXPECT_EQ(pickAvailableSubnet(), "172.29.0.0/20");
  // No network has the default switch's name, so the first one is taken and reported as "default"
  // instead of "x".
  auto first = FindDefaultNetwork();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "default");

  // An empty object loads as zero networks, so enumeration succeeds and the error is about the
  // empty list, not a failed call.
  Seed("{}");
  EXPECT_EQ(FindDefaultNetwork().error().message(),
            "HCN returned zero networks. HNS service is running but no virtual "
            "networks are registered");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "faults.json",
                                    R"({"hcnEnumerate": {"code": "0x80070005"},
          "hcnCreateNetwork": {"code": "0x803B0011", "result": "denied"}})"));
  // A failed enumeration does not stop the choice of a subnet, so EnsureKestovNetwork still gets
  // as far as the create call and reports that call's fault.
  EXPECT_EQ(pickAvailableSubnet(), "172.29.0.0/20");
  EXPECT_EQ(EnsureKestovNetwork().error().message(),
            "HcnCreateNetwork failed: 0x803B0011 denied");
  EXPECT_EQ(FindDefaultNetwork().error().message(),
            "HcnEnumerateNetworks failed: 0x80070005");

  // Both have to go: with no service set, NetworkPlatform() would still give a simulated one if
  // the variable were present.
  SetNetworkPlatform(nullptr);
  ::unsetenv("CORBITH_SIM_DIR");
  EXPECT_TRUE(EnumerateHcnNetworkIDs().error().message().starts_with(
      "computenetwork.dll not available: "));
}

TEST_F(SimNetworkTest, Endpoints) {
  Seed("{}");
  ASSERT_TRUE(EnsureKestovNetwork());
  auto ep = CreateEndpoint(kKestovNetworkID, kID, "vm1-ep");
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->first.MacAddress, "02-AC-59-30-43-88");
  // Closing gives up the handle only; the endpoint is still in the state read next, and its id
  // stays taken for the second create.
  CloseEndpoint(ep->second);
  EXPECT_EQ(
      base::DumpJson(State()["endpoints"][0]["Document"]),
      R"({"HostComputeNetwork":"de0a7e00-facb-11e6-bd58-64006a7986d3","MacAddress":"02-AC-59-30-43-88","Name":"vm1-ep","SchemaVersion":{"Major":2,"Minor":0}})");
  EXPECT_FALSE(CreateEndpoint(kKestovNetworkID, kID, "again"));
  EXPECT_TRUE(CreateEndpoint(kKestovNetworkID, "bad", "x")
                  .error()
                  .message()
                  .starts_with("invalid endpoint ID bad: "));
  EXPECT_TRUE(CreateEndpoint("22222222-2222-2222-2222-222222222222", kID, "x")
                  .error()
                  .message()
                  .starts_with("failed to open network "));
  ASSERT_TRUE(DeleteEndpoint(kID));
  EXPECT_TRUE(State()["endpoints"].empty());
  EXPECT_EQ(DeleteEndpoint(kID).error().message(),
            "HcnDeleteEndpoint failed: 0x803B0002");
}

}  // namespace
}  // namespace corbith::internal::hcs
