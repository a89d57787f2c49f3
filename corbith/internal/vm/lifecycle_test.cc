// Start, stop, destroy and reset over the simulated compute and network
// services, whose guest launcher runs the real guest daemon on the loopback
// port map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "base/json/json.h"
#include "base/net/socket.h"
#include "base/thread.h"
#include "corbith/internal/hcs/deps.h"
#include "corbith/internal/hcs/network.h"
#include "corbith/internal/hcs/sim_hcn.h"
#include "corbith/internal/hcs/sim_hcs.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/guest_services.h"
#include "corbith/internal/vm/manager.h"
#include "corbith/internal/winhost/winhost.h"
#include "testing/guest/guest_daemon.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"

namespace corbith::internal::vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class LifecycleManager : public VirtualMachineManager {
 public:
  LifecycleManager() {
    timings_.hcsWait = 5s;
    timings_.exitWait = 5s;
    timings_.orphanPause = 10ms;
    timings_.connectLimit = 10s;
    timings_.initLimit = 10s;
    timings_.initInterval = 50ms;
    timings_.client.retry_wait = 50ms;
    timings_.sshDelay = 10ms;
  }
  std::shared_ptr<vmInstance> Add(const std::string& id, const fs::path& dir,
                                  VMState state = types::kVMStateCreated) {
    auto inst = std::make_shared<vmInstance>();
    inst->ID = id;
    inst->State = std::move(state);
    inst->Config = VMResourceConfig{1, 512ull << 20, 0, 1000, id};
    inst->InstanceDir = dir.string();
    inst->DiskImagePath = (dir / "disk.vhd").string();
    inst->KernelPath = (dir / "vmlinuz").string();
    inst->InitrdPath = (dir / "initrd.img").string();
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << "{}";
    std::unique_lock lock(mu_);
    instances_[id] = inst;
    return inst;
  }
  void InitLimit(std::chrono::milliseconds d) { timings_.initLimit = d; }
  void ConnectLimit(std::chrono::milliseconds d) { timings_.connectLimit = d; }
  void SSHDelay(std::chrono::milliseconds d) { timings_.sshDelay = d; }
  void ServicePause(std::chrono::milliseconds d) { timings_.servicePause = d; }
  void ReconnectLimit(std::chrono::milliseconds d) {
    timings_.client.reconnect_limit = d;
  }
  bool Has(const std::string& id) {
    std::shared_lock lock(mu_);
    return instances_.contains(id);
  }
  // Whether the manager's background work (daemon dialling, bridge starts)
  // has all ended; the cap only bounds a failing test.
  bool BackgroundEnded() { return tasks_.WaitFor(60s); }
};

// Every state event, in arrival order. Declared before the manager, whose
// tasks call it until the manager is gone.
struct Events {
  std::mutex mu;
  std::vector<std::string> seen;  // "vm:new<-previous"
  void Attach(VirtualMachineManager& m) {
    m.AddStateHandler([this](types::VMStateChangedEvent e) {
      std::lock_guard l(mu);
      seen.push_back(e.VMID + ":" + e.NewState + "<-" + e.PreviousState);
    });
  }
  bool Saw(const std::string& what) {
    return testing_support::Eventually([&] {
      std::lock_guard l(mu);
      return std::find(seen.begin(), seen.end(), what) != seen.end();
    });
  }
};

template <typename R>
int KindOf(const R& st) {
  if (st) return -1;
  const auto* e = types::AsVMManagerError(st.error());
  return e ? e->Kind : -2;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testing_support::MakeTempDir("corbith-lifecycle-");
    fs::create_directories(work_ / "sim");
    auto sim = hcs::SimulatedComputeService::New(work_ / "sim");
    ASSERT_TRUE(sim);
    hcs::SetPlatform(std::move(*sim));
    hcs::SetNetworkPlatform(
        std::make_shared<hcs::SimulatedNetworkService>(work_ / "sim"));
    ::setenv("LOCALAPPDATA", (work_ / "appdata").c_str(), 1);
    ::setenv("CORBITH_SIM_GUEST_CMD",
             testing_support::GuestDaemon::LauncherCommand().c_str(), 1);
    ::unsetenv("VM_SSH_DEBUG");
  }
  void TearDown() override {
    hcs::SetPlatform(nullptr);
    hcs::SetNetworkPlatform(nullptr);
    ::unsetenv("CORBITH_SIM_GUEST_CMD");
    ::unsetenv("LOCALAPPDATA");
    fs::remove_all(work_);
  }
  std::string Document(const std::string& id) {
    return base::ReadFile(work_ / "sim" / id / "document.json").value_or("");
  }

  fs::path work_;
  testing_support::GuestDaemon guest_;  // settings only: the launcher runs it
};

TEST_F(LifecycleTest, StartRunsTheGuestAndStopTakesItDown) {
  guest_.MarkInitDone();
  Events events;
  LifecycleManager m;
  events.Attach(m);
  auto inst = m.Add("vm1", work_ / "b/vm-instances/vm1");
  inst->allowedPortRange = types::VMPortRange{3000, 3010};

  auto st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "running");
  EXPECT_TRUE(events.Saw("vm1:running<-created"));
  // The network's static address reaches the kernel command line.
  EXPECT_THAT(
      Document("vm1"),
      ::testing::ContainsRegex(
          "ip=172\\.29\\.[0-9.]+::172\\.29\\.0\\.1:255\\.255\\.240\\.0::"
          "eth0:off"));
  EXPECT_THAT(Document("vm1"), HasSubstr("vm1-serial"));
  {
    std::lock_guard l(inst->mu);
    EXPECT_NE(inst->hcsHandle, 0u);
    EXPECT_FALSE(inst->endpointID.empty());
    EXPECT_NE(inst->vmHostRelay, nullptr);  // on the port after the daemon's
  }
  // Requests reach the guest that the start launched.
  auto spawned =
      m.SpawnProcess("vm1", "/bin/sleep", {"30"}, "s1", {}, "/home/u", {});
  ASSERT_TRUE(spawned) << spawned.error().message();
  EXPECT_TRUE(m.KillProcess("vm1", spawned->PID, "SIGKILL"));
  EXPECT_TRUE(m.StartVM("vm1"));  // running: nothing to do

  ASSERT_TRUE(m.StopVM("vm1"));
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "stopped");
  EXPECT_TRUE(events.Saw("vm1:stopped<-running"));
  EXPECT_FALSE(testing_support::WaitForPort(guest_.port(), 200ms));
  EXPECT_FALSE(hcs::OpenComputeSystem("vm1"));
  {
    std::lock_guard l(inst->mu);
    EXPECT_EQ(inst->hcsHandle, 0u);
    EXPECT_EQ(inst->daemonClient, nullptr);
    EXPECT_EQ(inst->vmHostRelay, nullptr);
  }
  EXPECT_EQ(KindOf(m.StopVM("vm1")), types::kErrVMNotRunning);
  EXPECT_EQ(KindOf(m.SpawnProcess("vm1", "/bin/true", {}, "s", {}, "/h", {})),
            types::kErrVMNotRunning);

  // A stopped VM starts again (its endpoint id is free again), and destroy
  // takes it and its folder away.
  st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(m.DestroyVM("vm1", false));
  EXPECT_TRUE(events.Saw("vm1:destroyed<-running"));
  EXPECT_FALSE(m.Has("vm1"));
  EXPECT_FALSE(fs::exists(work_ / "b/vm-instances/vm1"));
  EXPECT_FALSE(hcs::OpenComputeSystem("vm1"));
}

TEST_F(LifecycleTest, FailedStartsLeaveTheirStates) {
  LifecycleManager m;
  m.InitLimit(300ms);
  auto inst = m.Add("vm1", work_ / "vm1");
  m.Add("busy", work_ / "busy", types::kVMStateStarting);

  auto busy = m.StartVM("busy");
  EXPECT_EQ(busy.error().message(),
            "Internal error: VM is in starting state after recovery, cannot "
            "start");
  EXPECT_EQ(m.GetVMState("busy").value_or(""), "starting");
  EXPECT_EQ(KindOf(m.StartVM("nope")), types::kErrVMNotFound);

  // The guest never finishes its initialisation.
  auto st = m.StartVM("vm1");
  EXPECT_EQ(KindOf(st), types::kErrSocketNotReady);
  EXPECT_EQ(st.error().message(), "VM communication socket not ready");
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "error");
  // It took down what it made: nothing runs on in "error" until a stop.
  EXPECT_FALSE(hcs::OpenComputeSystem("vm1"));
  {
    std::lock_guard l(inst->mu);
    EXPECT_EQ(inst->hcsHandle, 0u);
    EXPECT_EQ(inst->daemonClient, nullptr);
    EXPECT_TRUE(inst->endpointID.empty());
  }

  // The next start recovers through a stop and now succeeds.
  guest_.MarkInitDone();
  st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "running");
  ASSERT_TRUE(m.StopVM("vm1"));

  // The compute service refuses the start.
  ASSERT_TRUE(base::WriteFileAtomic(
      work_ / "sim" / "faults.json",
      R"({"start": {"code": "0x8037011F", "result": "no memory"}})"));
  st = m.StartVM("vm1");
  EXPECT_EQ(KindOf(st), types::kErrHCSUnavailable);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to start VM: "));
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "error");
  EXPECT_FALSE(hcs::OpenComputeSystem("vm1"));
  // A VM in error stops with nothing left to shut down.
  ASSERT_TRUE(m.StopVM("vm1"));
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "stopped");
  // The failed start took its network endpoint along: the next one makes
  // it again under the same id.
  fs::remove(work_ / "sim" / "faults.json");
  st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  {
    std::lock_guard l(inst->mu);
    EXPECT_FALSE(inst->endpointID.empty());
  }
  EXPECT_THAT(Document("vm1"), HasSubstr("NetworkAdapters"));
  ASSERT_TRUE(m.StopVM("vm1"));
}

TEST_F(LifecycleTest, AHostThatIsNotReadyRefusesTheStart) {
  ::setenv("CORBITH_SIM_DIR", (work_ / "sim").c_str(), 1);
  winhost::SetHost(nullptr);
  hcs::ResetReadinessForTest();
  ASSERT_TRUE(base::WriteFileAtomic(
      work_ / "sim" / "host.json",
      R"({"processorFeatures": {"39": false, "21": false}})"));
  LifecycleManager m;
  m.Add("vm1", work_ / "vm1");
  auto st = m.StartVM("vm1");
  EXPECT_EQ(KindOf(st), types::kErrBIOSVirtDisabled);
  const auto* e = types::AsVMManagerError(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Data.value("action", ""), "enable_virt_in_bios");
  // Nothing was created, and the VM keeps the state it had.
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "created");
  EXPECT_EQ(Document("vm1"), "");
  hcs::ResetReadinessForTest();
  winhost::SetHost(nullptr);
  ::unsetenv("CORBITH_SIM_DIR");
}

TEST_F(LifecycleTest, DestroyAndResetInAnyState) {
  Events events;
  LifecycleManager m;
  events.Attach(m);
  m.Add("vm1", work_ / "b1/vm-instances/vm1");
  ASSERT_TRUE(m.DestroyVM("vm1", true));
  EXPECT_FALSE(m.Has("vm1"));
  EXPECT_TRUE(fs::exists(work_ / "b1/vm-instances/vm1/config.json"));
  EXPECT_TRUE(events.Saw("vm1:destroyed<-created"));
  EXPECT_EQ(KindOf(m.DestroyVM("vm1", false)), types::kErrVMNotFound);
  auto busy = m.Add("vm2", work_ / "vm2", types::kVMStateDestroying);
  auto again = m.DestroyVM("vm2", false);
  EXPECT_EQ(again.error().message(),
            "Invalid configuration: VM vm2 is already being destroyed");

  // Reset wipes the default VM: a compute system an earlier process left,
  // the endpoint named in its config.json, its folder and snapshots.
  fs::path bundle = work_ / "b2";
  fs::path folder = bundle / "vm-instances/kestov-vm";
  m.Add("kestov-vm", folder, types::kVMStateStopped);
  auto ep = hcs::CreateEndpoint(hcs::kKestovNetworkID, "ep-old", "x");
  (void)ep;
  ASSERT_TRUE(base::WriteFileAtomic(folder / "config.json",
                                    R"({"endpointID":"ep-old"})"));
  auto orphan = hcs::CreateComputeSystem("kestov-vm", "{}");
  ASSERT_TRUE(orphan);
  fs::create_directories(work_ / "appdata/orvane-desk/vm-snapshots/kestov-vm");
  ASSERT_TRUE(m.ResetVM(bundle.string()));
  EXPECT_FALSE(m.Has("kestov-vm"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(
      fs::exists(work_ / "appdata/orvane-desk/vm-snapshots/kestov-vm"));
  hcs::CloseComputeSystem(*orphan);
  EXPECT_FALSE(hcs::OpenComputeSystem("kestov-vm"));
  // Nothing loaded, nothing on disk: still a success.
  EXPECT_TRUE(m.ResetVM((work_ / "none").string()));
}

// Destroys the VM while its start is under way, as a second pipe client
// could.
class DestroyingServices : public VMServices {
 public:
  explicit DestroyingServices(VirtualMachineManager* m) : m_(m) {}
  base::Status BuildRegistry(vmInstance& inst,
                             const std::vector<hcs::Plan9Share>&) override {
    destroyed = m_->DestroyVM(inst.ID, false);
    return base::Ok();
  }
  base::Status destroyed;

 private:
  VirtualMachineManager* m_;
};

TEST_F(LifecycleTest, AStartWhoseVMWasDestroyedLeavesNothingRunning) {
  LifecycleManager m;
  auto services = std::make_shared<DestroyingServices>(&m);
  m.SetServices(services);
  m.Add("vm1", work_ / "vm1");
  auto st = m.StartVM("vm1");
  ASSERT_TRUE(services->destroyed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VM not found: vm1");
  EXPECT_FALSE(m.Has("vm1"));
  EXPECT_FALSE(hcs::OpenComputeSystem("vm1"));
  EXPECT_FALSE(testing_support::WaitForPort(guest_.port(), 300ms));
}

// A compute system under the VM's id whose handle another holder keeps (a
// start that lost its VM to a destroy) is terminated by the next start's
// orphan check, and the start creates its own in its place.
TEST_F(LifecycleTest, AnOrphanHeldElsewhereGivesWayToTheNextStart) {
  guest_.MarkInitDone();
  LifecycleManager m;
  m.Add("vm1", work_ / "vm1");
  auto orphan = hcs::CreateComputeSystem("vm1", "{}");
  ASSERT_TRUE(orphan);
  auto st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "running");
  // The old holder's handle only closes; the VM's system stays.
  hcs::CloseComputeSystem(*orphan);
  auto open = hcs::OpenComputeSystem("vm1");
  ASSERT_TRUE(open);
  hcs::CloseComputeSystem(*open);
  EXPECT_TRUE(m.StopVM("vm1"));
  EXPECT_FALSE(hcs::OpenComputeSystem("vm1"));
}

// The guest services, each kept from starting the first `shortages` times
// it is asked (only the one named `short_of`, when set) by a shortage, as
// the services report one: of threads, and of descriptors for the host
// relay; with `broken`, the 9P server fails for another reason.
class ShortServices : public GuestServices {
 public:
  ShortServices()
      : GuestServices([](const std::string& id)
                          -> base::Result<std::shared_ptr<vmInstance>> {
          return base::Fail(types::NewVMNotFoundError(id));
        }) {}
  base::Status StartSerialLogger(vmInstance& inst) override {
    return take("serial logger",
                [&] { return GuestServices::StartSerialLogger(inst); });
  }
  base::Status Start9PServer(vmInstance& inst) override {
    if (broken) {
      record("9P server");
      return base::Fail("listen hvsock for 9P: address in use");
    }
    return take("9P server",
                [&] { return GuestServices::Start9PServer(inst); });
  }
  base::Status StartDNSProxy(vmInstance& inst) override {
    return take("DNS proxy",
                [&] { return GuestServices::StartDNSProxy(inst); });
  }
  base::Result<std::shared_ptr<HostRelay>> StartHostRelay(
      vmInstance& inst, const std::string& runtime_id,
      const types::VMPortRange& range) override {
    std::shared_ptr<HostRelay> relay;
    TRY_STATUS(take("host relay", [&]() -> base::Status {
      TRY(relay, GuestServices::StartHostRelay(inst, runtime_id, range));
      return base::Ok();
    }));
    return relay;
  }
  // How often each service was asked to start, in order.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  std::atomic<int> shortages{0};
  std::string short_of;  // set between starts
  std::atomic<bool> broken{false};

 private:
  void record(const std::string& name) {
    std::lock_guard l(mu);
    calls.push_back(name);
  }
  base::Status take(const std::string& name,
                    const std::function<base::Status()>& start) {
    record(name);
    bool kept = false;
    {
      std::lock_guard l(mu);
      kept =
          (short_of.empty() || short_of == name) && ++asked[name] <= shortages;
      if (!kept) asked[name] = 0;
    }
    if (!kept) return start();
    if (name == "host relay")
      return base::net::SysFail("ListenHvsock port 1025", EMFILE);
    return base::Fail(
        base::Wrap(base::Error("start thread: Resource temporarily unavailable",
                               &base::kNoThread),
                   name));
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, int> asked;
};

// A guest service that a shortage of threads or descriptors keeps from
// starting is tried again; one that stays kept from starting fails the
// start with its reason, where any other failure leaves the VM running
// without it.
TEST_F(LifecycleTest, GuestServicesKeptFromStartingByAShortageAreTriedAgain) {
  guest_.MarkInitDone();
  fs::create_directories(work_ / "share");
  ::setenv("CORBITH_SHARES", ("c=" + (work_ / "share").string()).c_str(), 1);
  logger::ScopedLogFile log_file((work_ / "manager.log").string());
  Events events;
  LifecycleManager m;
  m.ServicePause(10ms);
  auto services = std::make_shared<ShortServices>();
  m.SetServices(services);
  events.Attach(m);
  auto inst = m.Add("vm1", work_ / "vm1");
  const int relay_port = guest_.base() + 1025;
  const int nine_p_port = guest_.base() + 1564;
  inst->allowedPortRange = types::VMPortRange{3000, 3010};
  auto running = [&] {
    std::lock_guard l(inst->mu);
    return std::tuple(inst->serialStop != nullptr, inst->p9Server != nullptr,
                      inst->dnsProxy != nullptr, inst->vmHostRelay != nullptr);
  };

  // Two shortages each, then each starts.
  services->shortages = 2;
  auto st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(running(), std::tuple(true, true, true, true));
  using V = std::vector<std::string>;
  EXPECT_EQ(services->Calls(),
            (V{"serial logger", "serial logger", "serial logger", "9P server",
               "9P server", "9P server", "DNS proxy", "DNS proxy", "DNS proxy",
               "host relay", "host relay", "host relay"}));
  std::string log = base::ReadFile(work_ / "manager.log").value_or("");
  EXPECT_THAT(log, HasSubstr("[WARN ] [VirtualMachine] [StartVM] trying "
                             "again in 10ms: 9P server: start thread: "
                             "Resource temporarily unavailable\n"));
  EXPECT_THAT(log, HasSubstr("[WARN ] [VirtualMachine] [StartVM] trying "
                             "again in 10ms: ListenHvsock port 1025: Too "
                             "many open files\n"));
  ASSERT_TRUE(m.StopVM("vm1"));

  // A shortage that lasts: five tries, then the start fails and says why.
  services->shortages = 100;
  st = m.StartVM("vm1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Internal error: guest service not started: serial logger: start "
            "thread: Resource temporarily unavailable");
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "error");
  EXPECT_EQ(services->Calls().size(), 12u + 5u);

  // The same for the relay, the last to start: the start fails without
  // having said "running", and takes down what it had brought up, the guest
  // included.
  services->short_of = "host relay";
  st = m.StartVM("vm1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Internal error: guest service not started: ListenHvsock port "
            "1025: Too many open files");
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "error");
  EXPECT_EQ(services->Calls().size(), 12u + 5u + 3u + 5u);
  EXPECT_EQ(running(), std::tuple(false, false, false, false));
  EXPECT_FALSE(testing_support::WaitForPort(guest_.port(), 200ms));
  EXPECT_FALSE(testing_support::WaitForPort(nine_p_port, 200ms));
  EXPECT_FALSE(hcs::OpenComputeSystem("vm1"));
  ASSERT_TRUE(events.Saw("vm1:running<-created"));
  {
    std::lock_guard l(events.mu);
    EXPECT_EQ(std::count(events.seen.begin(), events.seen.end(),
                         "vm1:running<-created") +
                  std::count(events.seen.begin(), events.seen.end(),
                             "vm1:running<-stopped"),
              1)
        << "one running event, for the first start";
  }

  // Once it has passed, the next start recovers and brings them all up; a
  // failure of another kind leaves the VM running without its service.
  services->shortages = 0;
  services->broken = true;
  st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(running(), std::tuple(true, false, true, true));
  EXPECT_TRUE(testing_support::WaitForPort(relay_port, 5s));
  ASSERT_TRUE(m.StopVM("vm1"));
  ::unsetenv("CORBITH_SHARES");
}

// Records what the start asks of the services.
class RecordingServices : public VMServices {
 public:
  types::SSHDebugConfig GetSSHDebugConfig() override {
    auto cfg = types::DefaultSSHDebugConfig();
    cfg.Enabled = true;
    return cfg;
  }
  base::Result<int> StartSSHProxy(const std::string& vm_id,
                                  const types::SSHDebugConfig& cfg) override {
    std::lock_guard l(mu);
    calls.push_back("ssh " + vm_id + " " + cfg.Username);
    return 2222;
  }
  base::Result<std::shared_ptr<HostRelay>> StartHostRelay(
      vmInstance&, const std::string&, const types::VMPortRange&) override {
    std::lock_guard l(mu);
    calls.push_back("relay");
    return base::Fail("unexpected");
  }
  void StopSSHProxy(const std::string& vm_id) override {
    std::lock_guard l(mu);
    calls.push_back("stop ssh " + vm_id);
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(LifecycleTest, SSHDebugModeRunsBeforeTheDaemonAnswers) {
  ::unsetenv("CORBITH_SIM_GUEST_CMD");  // a base image without the daemon
  Events events;
  LifecycleManager m;
  m.ConnectLimit(300s);  // only the stop can end the dialling in time
  auto services = std::make_shared<RecordingServices>();
  m.SetServices(services);
  events.Attach(m);
  auto inst = m.Add("vm1", work_ / "vm1");
  inst->allowedPortRange = types::VMPortRange{3000, 3010};
  auto st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "running");
  EXPECT_TRUE(events.Saw("vm1:running<-created"));
  (void)testing_support::Eventually([&] { return !services->Calls().empty(); });
  EXPECT_EQ(services->Calls(), std::vector<std::string>{"ssh vm1 root"});
  // No client yet: requests say the daemon is not there.
  EXPECT_EQ(KindOf(m.SpawnProcess("vm1", "/bin/true", {}, "s", {}, "/h", {})),
            types::kErrSocketNotReady);
  // The stop ends the background dialling, which only its five-minute limit
  // would end otherwise.
  ASSERT_TRUE(m.StopVM("vm1"));
  EXPECT_TRUE(m.BackgroundEnded()) << "the daemon dialling outlived the stop";
  EXPECT_EQ(services->Calls().back(), "stop ssh vm1");

  // A stop within the delay leaves no bridge behind.
  m.SSHDelay(300ms);
  ASSERT_TRUE(m.StartVM("vm1"));
  ASSERT_TRUE(m.StopVM("vm1"));
  size_t calls = services->Calls().size();
  ASSERT_TRUE(m.BackgroundEnded());  // the bridge's start has had its turn
  EXPECT_EQ(services->Calls().size(), calls);
  EXPECT_EQ(services->Calls().back(), "stop ssh vm1");
}

// The guest's address on the kernel command line follows the network the VM
// got; without a kernel file there is no command line at all.
TEST_F(LifecycleTest, KernelCommandLineFollowsTheNetwork) {
  ::unsetenv("CORBITH_SIM_GUEST_CMD");  // the documents are all this needs
  const std::string base =
      "console=tty0 console=ttyS0,115200n8 earlyprintk=ttyS0,115200 "
      "root=LABEL=cloudimg-rootfs rw ipv6.disable=1";
  struct Case {
    std::string vm;
    std::string faults;  // faults.json
    bool kernel;
    std::string cmdline;  // "" for none
    bool adapter;
  } cases[] = {
      // No network of its own: the Default Switch, whose subnet is unknown.
      {"dflt", R"({"hcnCreateNetwork": {"code": "0x80070005"}})", true,
       base + " ip=dhcp", true},
      // No network at all: no adapter and no address part.
      {"none",
       R"({"hcnEnumerate": {"code": "0x80070005"},
           "hcnCreateNetwork": {"code": "0x80070005"}})",
       true, base, false},
      {"uefi", "{}", false, "", true},
  };
  ASSERT_TRUE(base::WriteFileAtomic(
      work_ / "sim" / "hcn.json",
      R"({"networks": [{"ID": "0d0a0000-0000-0000-0000-000000000001",
                        "Name": "Default Switch", "Type": "ICS"}]})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm);
    ASSERT_TRUE(base::WriteFileAtomic(work_ / "sim" / "faults.json", c.faults));
    LifecycleManager m;
    m.ConnectLimit(100ms);
    auto inst = m.Add(c.vm, work_ / c.vm);
    if (!c.kernel) inst->KernelPath.clear();
    EXPECT_EQ(KindOf(m.StartVM(c.vm)), types::kErrSocketNotReady);
    auto doc = base::ParseJson(Document(c.vm));
    ASSERT_TRUE(doc);
    auto& vm = (*doc)["VirtualMachine"];
    auto& direct = vm["Chipset"]["LinuxKernelDirect"];
    EXPECT_EQ(direct.is_null() ? "" : direct.value("KernelCmdLine", "?"),
              c.cmdline);
    EXPECT_EQ(vm["Devices"].contains("NetworkAdapters"), c.adapter)
        << vm["Devices"].dump();
    EXPECT_TRUE(m.StopVM(c.vm));
  }
}

// The guest daemon processes started for `root` (by the simulated launcher).
std::vector<pid_t> GuestPids(const fs::path& root) {
  std::vector<pid_t> out;
  const std::string want = "TAMSEN_ROOT=" + root.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec).filename() != "tamsen") continue;
    std::string env = base::ReadFile(e.path() / "environ").value_or("");
    // Each entry ends in a NUL, so a longer root never matches.
    if (env.find(want + '\0') == std::string::npos) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(LifecycleTest, ALostGuestThatDoesNotComeBackStopsTheVM) {
  guest_.MarkInitDone();
  Events events;
  LifecycleManager m;
  m.ReconnectLimit(300ms);
  events.Attach(m);
  m.Add("vm1", work_ / "vm1");
  auto st = m.StartVM("vm1");
  ASSERT_TRUE(st) << st.error().message();
  auto pids = GuestPids(guest_.root());
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  EXPECT_TRUE(events.Saw("vm1:stopped<-running"));
  EXPECT_EQ(m.GetVMState("vm1").value_or(""), "stopped");
  EXPECT_FALSE(hcs::OpenComputeSystem("vm1"));
}

}  // namespace
}  // namespace corbith::internal::vm
