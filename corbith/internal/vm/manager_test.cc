/*
 * Checks the settings validation against a fixed memory size, the list of shared drives read from
 * the environment, look-ups in an empty manager, and the way a new port range reaches a running
 * host relay. The tests steer the code through replaceable process-wide functions and environment
 * variables, so each must put back what it changed or later tests see it. The relay test uses a
 * real loopback listener but replaces the outgoing dial, so what the relay lets through is read
 * from a list of recorded addresses.
 */
#include "corbith/internal/vm/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/net/socket.h"
#include "corbith/internal/format/format.h"
#include "corbith/internal/hostrelay/host_relay.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/host.h"
#include "corbith/internal/vm/services.h"
#include "testing/process/process.h"

namespace corbith::internal::vm {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

// Pins the host's physical memory to 8 GiB, so the memory limits don't depend on the machine. The
// query is a global, so the previous one is saved and put back.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = physicalMemoryQuery;
    physicalMemoryQuery = [] { return 8 * kGiB; };
  }
  void TearDown() override { physicalMemoryQuery = saved_; }
  std::function<uint64_t()> saved_;
};

TEST_F(ValidateTest, ChecksInOrderWithTheirTexts) {
  const uint64_t max_mem = 6 * kGiB;  // three quarters of 8 GiB
  ASSERT_EQ(MaxMemorySize(), max_mem);
  // The processor limit is the host's own, so the table builds its cases and the expected text
  // from it.
  const int cpus = MaxCPUCount();
  struct Case {
    int64_t cpu;
    uint64_t mem;
    int64_t timeout;
    std::string error;  // "" for success
  } cases[] = {
      {0, kGiB, 1, "Invalid configuration: CPU count must be at least 1"},
      {cpus + 1, kGiB, 1,
       "Invalid configuration: CPU count cannot exceed " +
           std::to_string(cpus)},
      {cpus, (256ull << 20) - 1, 1,
       "Invalid configuration: Memory size must be at least 256 MB"},
      {1, 256ull << 20, 1, ""},
      {1, max_mem, 30000, ""},
      {1, max_mem + 1, 1,
       "Invalid configuration: Memory size cannot exceed max allowed: required "
       "6144 MB exceeds max 6144 MB (physical memory too small)"},
      {1, kGiB, 0,
       "Invalid configuration: Execution timeout must be greater than 0"},
      {1, kGiB, -5,
       "Invalid configuration: Execution timeout must be greater than 0"},
  };
  // The case one byte over the limit reads "6144 MB exceeds max 6144 MB" because the message
  // counts whole megabytes: 6 GiB plus 1 byte still divides down to 6144.
  for (const auto& c : cases) {
    auto r = Validate(c.cpu, c.mem, 0, c.timeout, "n");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, (VMResourceConfig{c.cpu, c.mem, 0, c.timeout, "n"}));
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    const auto* e = types::AsVMManagerError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->JSONRPCCode(), -32602);
    // Only the upper memory limit carries data. The processor text has a number after "cannot
    // exceed", so this search doesn't match it.
    bool memory = c.error.find("cannot exceed max") != std::string::npos;
    EXPECT_EQ(
        e->Data.is_null() ? "" : format::Json(e->Data),
        memory
            ? R"({"errorKind":"MemoryInsufficient","fallback":true,"fallbackReason":"memory_insufficient"})"
            : "");
  }
}

TEST_F(ValidateTest, UnknownPhysicalMemoryMeansTwelveGiBLimit) {
  // A query that returns 0 counts as unknown: 16 GiB is assumed, and three quarters of that is 12
  // GiB, or 12884901888 bytes.
  physicalMemoryQuery = [] { return uint64_t(0); };
  EXPECT_EQ(getPhysicalMemory(), 16 * kGiB);
  EXPECT_EQ(MaxMemorySize(), 12884901888ull);
  // An empty function must give the same limit without being called, since calling an empty
  // std::function throws.
  physicalMemoryQuery = nullptr;
  EXPECT_EQ(MaxMemorySize(), 12884901888ull);
}

TEST(FixedDrivesTest, SharesFromTheEnvironment) {
  ::unsetenv("CORBITH_SHARES");
  EXPECT_TRUE(enumerateFixedDrives().empty());
  ::setenv("CORBITH_SHARES",
           "d=/data, C=/root/c ,x=relative,cc=/no,=/no,c=/dup,", 1);
  // Blanks are trimmed, letters lowered and the result sorted by letter. Dropped are the relative
  // path, the two-letter and empty names, the empty last entry and the second "c", which loses to
  // the earlier "C".
  std::vector<driveShare> want = {{"c", "/root/c"}, {"d", "/data"}};
  EXPECT_EQ(enumerateFixedDrives(), want);
  ::unsetenv("CORBITH_SHARES");
}

TEST(ManagerTest, EmptyTableLookups) {
  VirtualMachineManager m;
  EXPECT_TRUE(m.ListVMs().empty());
  auto state = m.GetVMState("kestov-vm");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "VM not found: kestov-vm");
  EXPECT_FALSE(m.HasExistingVM("kestov-vm", "/b"));
  auto stopped = m.StopVM("kestov-vm");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "VM not found: kestov-vm");
  EXPECT_EQ(types::AsVMManagerError(stopped.error())->JSONRPCCode(), -32001);
}

// Puts an instance straight into the table.
class RelayManager : public VirtualMachineManager {
 public:
  // Takes no lock, so call it before other threads use the table.
  std::shared_ptr<vmInstance> Add(const std::string& id, VMPortRange range) {
    auto inst = std::make_shared<vmInstance>();
    inst->ID = id;
    inst->allowedPortRange = range;
    instances_[id] = inst;
    return inst;
  }
};

TEST(ManagerTest, PortRangeReachesTheRunningRelay) {
  // Finds a free port by opening a listener and closing it. The base is set 1025 below it, so port
  // 40000 gives base 38975 and the relay then answers on 40000.
  int port = 0;
  ::close(testing_support::ListenLoopback(&port));
  ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(port - 1025).c_str(), 1);
  std::vector<std::string> dials;
  std::mutex mu;
  auto saved = hostrelay::dialTarget;
  // Records the address and refuses, so no connection goes out. The relay may call this from a
  // thread of its own, hence the lock.
  hostrelay::dialTarget = [&](const base::Context&, std::string_view,
                              std::string_view address,
                              base::Clock::duration) -> base::Result<base::Fd> {
    std::lock_guard l(mu);
    dials.emplace_back(address);
    return base::Fail("refused");
  };
  // Sends one header naming 127.0.0.1:`p`; the relay closes the connection
  // either way (refused, or its dial failed).
  auto tryPort = [&](uint16_t p) {
    auto c = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                uint16_t(port), std::chrono::seconds(5));
    ASSERT_TRUE(c);
    // Four address bytes, then the port with its high byte first: 8200 is 0x2008, sent as 0x20
    // 0x08.
    char h[6] = {127, 0, 0, 1, char(p >> 8), char(p & 0xff)};
    ASSERT_EQ(::write(c->get(), h, 6), 6);
    char b;
    // Reading 0 bytes means the relay has closed, so this waits until it has dealt with the
    // header.
    EXPECT_EQ(::read(c->get(), &b, 1), 0);
  };

  RelayManager m;
  auto inst = m.Add("vm1", VMPortRange{8000, 8100});
  auto before = m.UpdateAllowedPorts("vm1", 8000, 8200);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(),
            "Internal error: VMHostRelay not running for VM vm1");

  // The start step's relay takes the range that the failed update stored.
  VMServices svc;
  auto relay = svc.StartHostRelay(*inst, "runtime-1", *inst->allowedPortRange);
  ASSERT_TRUE(relay) << relay.error().message();
  // UpdateAllowedPorts finds the relay through this field; while it was null the update above
  // failed.
  inst->vmHostRelay = *relay;
  tryPort(8200);
  ASSERT_TRUE(m.UpdateAllowedPorts("vm1", 9000, 9001));
  tryPort(8200);
  tryPort(9001);
  // Port 8200 appears once: it was dialled under 8000-8200 and turned away under 9000-9001.
  EXPECT_EQ(dials,
            (std::vector<std::string>{"127.0.0.1:8200", "127.0.0.1:9001"}));

  (*relay)->Stop();
  // Put back only after the relay has stopped, because its connections call this function.
  hostrelay::dialTarget = saved;
  ::unsetenv("KESTOV_VSOCK_TCP_BASE");
}

}  // namespace
}  // namespace corbith::internal::vm
