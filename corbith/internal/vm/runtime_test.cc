// The manager's per-VM operations on instances put straight into its table,
// with the real guest daemon behind the guest requests.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/net/socket.h"
#include "corbith/internal/format/format.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/manager.h"
#include "testing/guest/guest_daemon.h"
#include "testing/process/process.h"

namespace corbith::internal::vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens the manager's protected parts to the tests, so an instance can be given any state without
// a platform call.
class TestManager : public VirtualMachineManager {
 public:
  // The returned pointer is the one in the table, so a test can change the instance afterwards.
  // The daemon client stays null until a test sets it.
  std::shared_ptr<vmInstance> Add(const std::string& id, VMState state) {
    auto inst = std::make_shared<vmInstance>();
    inst->ID = id;
    inst->State = std::move(state);
    inst->Config.Name = id + "-name";
    std::unique_lock lock(mu_);
    instances_[id] = inst;
    return inst;
  }
  void Emit(const std::string& id, const VMState& s, const VMState& prev) {
    emitStateChanged(id, s, prev);
  }
  // Replaces the 30 s default, so a reconnect that can't succeed ends soon.
  void SetReconnectLimit(std::chrono::milliseconds d) { reconnectLimit_ = d; }
};

// The kind and message of a failed result.
template <typename R>
std::pair<int, std::string> Failure(const R& r) {
  // Success gives -1 and an error of another type -2, so a wrong outcome shows up as a readable
  // mismatch instead of a null dereference.
  if (r) return {-1, "succeeded"};
  const auto* e = types::AsVMManagerError(r.error());
  return {e ? e->Kind : -2, r.error().message()};
}

TEST(SnapshotTest, RecordsLiveInMemoryAndNamesAreUnique) {
  TestManager m;
  // A stopped VM is enough: the snapshot calls don't look at the state.
  m.Add("vm1", types::kVMStateStopped);
  auto first = m.CreateSnapshot("vm1", "s", "d");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "s");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // rest of the id is a time and can't be compared.
  EXPECT_EQ(first->ID.rfind("s-", 0), 0u);
  EXPECT_EQ(first->Description, "d");
  EXPECT_EQ(Failure(m.CreateSnapshot("vm1", "s", "")),
            std::make_pair(types::kErrInternal,
                           std::string("Internal error: snapshot 's' already "
                                       "exists")));
  ASSERT_TRUE(m.CreateSnapshot("vm1", "t", ""));
  EXPECT_EQ(
      Failure(m.RestoreSnapshot("vm1", "s")),
      std::make_pair(types::kErrInternal,
                     std::string("Internal error: restoreSnapshot not yet "
                                 "implemented")));
  EXPECT_EQ(Failure(m.RestoreSnapshot("vm1", "zz")),
            std::make_pair(types::kErrSnapshotNotFound,
                           std::string("Snapshot not found: zz")));
  EXPECT_EQ(Failure(m.DeleteSnapshot("vm1", "zz")).first,
            types::kErrSnapshotNotFound);
  ASSERT_TRUE(m.DeleteSnapshot("vm1", "s"));  // no file: still fine
  // The id ends in milliseconds, so without this pause the new "s" could get the same id as the
  // first.
  std::this_thread::sleep_for(2ms);
  auto again = m.CreateSnapshot("vm1", "s", "");
  ASSERT_TRUE(again);
  EXPECT_NE(again->ID, first->ID);
  auto list = m.ListSnapshots("vm1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Records keep the order of creation. With the first "s" deleted, "t" moves to the front and the
  // new "s" goes to the end.
  EXPECT_EQ((*list)[0].Name, "t");
  EXPECT_EQ((*list)[1].Name, "s");
  EXPECT_EQ(
      Failure(m.ListSnapshots("nope")),
      std::make_pair(types::kErrVMNotFound, std::string("VM not found: nope")));
}

// Works on the files directly, with a sibling folder next to the base to show that names can't
// reach beyond it.
TEST(SnapshotTest, FolderOperationsStayInsideTheFolder) {
  fs::path dir = testing_support::MakeTempDir("snapshots");
  fs::create_directories(dir / "base/vm1");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "base/vm1/s.vmsnapshot");
  std::ofstream(dir / "outside/x.vmsnapshot");
  // The file that the name "." would lead to once the extension is added. It must survive the
  // deletions below.
  std::ofstream(dir / "base/vm1/..vmsnapshot");
  VMSnapshotManager sm((dir / "base").string());
  EXPECT_EQ(sm.SnapshotPath("vm1", "s"),
            (dir / "base/vm1/s.vmsnapshot").string());
  ASSERT_TRUE(sm.DeleteSnapshot("vm1", "s"));
  EXPECT_FALSE(fs::exists(dir / "base/vm1/s.vmsnapshot"));
  ASSERT_TRUE(sm.DeleteSnapshot("vm1", "missing"));
  // Names that would leave the folder, or stand for no file, touch nothing.
  for (auto [vm, name] : {std::pair{"..", "outside/x"},
                          {"vm1", "../x"},
                          {"vm1", "."},
                          {"", "s"},
                          {"vm1", "a\\b"}}) {
    // A refused name reports success, just as a missing file does, so only the checks after the
    // loop show that nothing was removed.
    EXPECT_TRUE(sm.DeleteSnapshot(vm, name)) << vm << " " << name;
  }
  EXPECT_TRUE(fs::exists(dir / "outside/x.vmsnapshot"));
  EXPECT_TRUE(fs::exists(dir / "base/vm1/..vmsnapshot"));
  // Taken as folder names, ".." would mean the parent of the base, which also holds "outside",
  // while "." and the empty name would mean the base itself.
  for (const char* vm : {"..", ".", ""}) {
    EXPECT_TRUE(sm.CleanupSnapshots(vm));
  }
  EXPECT_TRUE(fs::exists(dir / "outside"));
  // Removes the VM's whole folder, including the leftover file that no accepted name could delete.
  ASSERT_TRUE(sm.CleanupSnapshots("vm1"));
  EXPECT_FALSE(fs::exists(dir / "base/vm1"));
  ASSERT_TRUE(sm.CleanupSnapshots("vm1"));  // already gone
  fs::remove_all(dir);

  ::setenv("LOCALAPPDATA", "/data/u", 1);
  // The default folder lies under LOCALAPPDATA, which is read when the manager is made, so it has
  // to be set first.
  EXPECT_EQ(NewVMSnapshotManager().SnapshotsDirectory(),
            "/data/u/orvane-desk/vm-snapshots");
  ::unsetenv("LOCALAPPDATA");
}

TEST(LegacyMountTest, RecordedOnlyWhileRunningAndDroppedInAnyState) {
  TestManager m;
  m.Add("vm1", types::kVMStateStopped);
  auto inst = m.Add("vm2", types::kVMStateRunning);
  EXPECT_EQ(Failure(m.MountDirectoryLegacy("vm1", "/h", "g", false)),
            std::make_pair(types::kErrVMNotRunning,
                           std::string("VM not running: vm1")));
  // Guest path "g" is recorded twice with different host paths; both entries are kept, which gives
  // the three mounts expected below.
  ASSERT_TRUE(m.MountDirectoryLegacy("vm2", "/h1", "g", true));
  ASSERT_TRUE(m.MountDirectoryLegacy("vm2", "/h2", "k", false));
  ASSERT_TRUE(m.MountDirectoryLegacy("vm2", "/h3", "g", false));
  auto info = m.GetVMInfo("vm2");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Mounts.size(), 3u);
  EXPECT_EQ(info->Name, "vm2-name");
  {
    // State belongs to the fields guarded by the instance's lock, so the test takes it as the
    // manager does.
    std::lock_guard l(inst->mu);
    inst->State = types::kVMStateStopped;
  }
  // Removes both "g" entries although the VM is now stopped, leaving only "/h2". The next call
  // names a path that isn't recorded and succeeds too.
  ASSERT_TRUE(m.UnmountDirectoryLegacy("vm2", "g"));
  ASSERT_TRUE(m.UnmountDirectoryLegacy("vm2", "none"));
  info = m.GetVMInfo("vm2");
  ASSERT_EQ(info->Mounts.size(), 1u);
  EXPECT_EQ(info->Mounts[0].HostPath, "/h2");
  EXPECT_EQ(Failure(m.UnmountDirectoryLegacy("nope", "g")).first,
            types::kErrVMNotFound);
}

TEST(GuestRequestTest, TheGateChecksStateThenClient) {
  TestManager m;
  m.Add("stopped", types::kVMStateStopped);
  m.Add("noclient", types::kVMStateRunning);
  // A starting VM fails even with a connected client.
  auto starting = m.Add("starting", types::kVMStateStarting);
  testing_support::GuestDaemon daemon;
  daemon.Start();
  int port = daemon.port();
  // The client really connects, so the refusal of this VM below can come only from its state.
  starting->daemonClient = std::make_shared<vmsocket::DaemonClient>(
      [port](const base::Context& ctx) {
        return base::net::DialTcp(ctx, "127.0.0.1", uint16_t(port), 2s);
      });
  ASSERT_TRUE(starting->daemonClient->Connect(base::Context::Background()));

  // One VM for each way to fail, in the order of the checks: not in the table, not running
  // (stopped or starting), running without a client.
  for (std::string vm : {"nope", "stopped", "starting", "noclient"}) {
    auto r = m.SpawnProcess(vm, "/bin/true", {}, "s", {}, "/h", {});
    int want = vm == "nope"       ? types::kErrVMNotFound
               : vm == "noclient" ? types::kErrSocketNotReady
                                  : types::kErrVMNotRunning;
    EXPECT_EQ(Failure(r).first, want) << vm;
  }
  auto r = m.KillProcess("noclient", 1, "");
  ASSERT_FALSE(r);
  // The error's data tells the caller that it may fall back, and for what reason.
  EXPECT_EQ(format::Json(types::AsVMManagerError(r.error())->Data),
            R"({"fallback":true,"fallbackReason":"daemon_dead"})");

  // The process id text is read before the VM is asked.
  struct {
    std::string text;
    int kind;
  } pids[] = {
      {"abc", types::kErrInvalidConfig},
      {"-5", types::kErrInvalidConfig},
      {"+5", types::kErrInvalidConfig},
      {"4294967296", types::kErrInvalidConfig},
      {"", types::kErrInvalidConfig},
      {"42abc", types::kErrSocketNotReady},
      {"  4294967295", types::kErrSocketNotReady},
  };
  // The VM has no client, so the error kind shows how far each call got: a configuration error
  // means the text was rejected, a socket error that it was read as a pid and the call went on to
  // the client check. 4294967295 is the largest 32-bit value, one below the rejected 4294967296.
  for (const auto& p : pids) {
    auto k = m.KillProcessLegacy("noclient", p.text, "");
    EXPECT_EQ(Failure(k).first, p.kind) << p.text;
    if (p.kind == types::kErrInvalidConfig) {
      EXPECT_EQ(k.error().message(),
                "Invalid configuration: invalid processId: " + p.text);
    }
  }
}

// Runs against a real daemon: first requests that succeed or fail in the guest, then a restart
// that the next request must recover from, then a daemon that stays away.
TEST(GuestRequestTest, RunningVMReachesTheDaemonAndReconnectsOnDemand) {
  testing_support::GuestDaemon daemon;
  daemon.Start();
  TestManager m;
  m.SetReconnectLimit(2s);
  auto inst = m.Add("vm1", types::kVMStateRunning);
  int port = daemon.port();
  vmsocket::DaemonClientOptions opts;
  opts.retry_wait = 50ms;
  opts.reconnect_limit = 100ms;  // the client's own attempts give up quickly
  // The port is captured by value and used for each dial, so a reconnect finds the daemon again
  // only if it comes back on the same port.
  auto client = std::make_shared<vmsocket::DaemonClient>(
      [port](const base::Context& ctx) {
        return base::net::DialTcp(ctx, "127.0.0.1", uint16_t(port), 2s);
      },
      opts);
  inst->daemonClient = client;
  ASSERT_TRUE(client->Connect(base::Context::Background()));

  auto spawned =
      m.SpawnProcess("vm1", "/bin/sleep", {"30"}, "s1", {}, "/home/u", {});
  ASSERT_TRUE(spawned) << spawned.error().message() << daemon.Log();
  // The "x" after the number is ignored when the pid is read, so the signal still reaches the
  // spawned process.
  auto killed =
      m.KillProcessLegacy("vm1", std::to_string(spawned->PID) + "x", "SIGKILL");
  EXPECT_TRUE(killed) << killed.error().message();
  auto exec = m.ExecuteInVM("vm1", "1", "", "", std::nullopt, {});
  // The text is built up in layers: the error type's prefix, the manager's operation name, the
  // client's own text and the daemon's answer. This daemon doesn't know the method, so the call
  // fails even though the connection works.
  EXPECT_EQ(Failure(exec),
            std::make_pair(
                types::kErrExecutionFailed,
                std::string("Execution failed: executeInVM: executeInVM "
                            "failed: daemon error [-32601]: method not found: "
                            "executeInVM")));
  EXPECT_EQ(Failure(m.KillProcess("vm1", 1, "SIGQUIT")).second,
            "Execution failed: killProcess: invalid signal: SIGQUIT");
  auto mounted = m.MountDirectory("vm1", 1, "/home/u", {});
  EXPECT_EQ(Failure(mounted).first, types::kErrExecutionFailed);
  EXPECT_EQ(
      mounted.error().message().rfind(
          "Execution failed: mountDirectory: mount failed: daemon error ", 0),
      0u)
      << mounted.error().message();

  // The daemon restarts after the client's own reconnect gave up: the next
  // request dials again.
  daemon.Stop();
  // Well beyond the 100 ms the client may spend on its own attempts, so it has given up and a
  // later reconnect can come only from the manager.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(client->IsConnected());
  daemon.Start();
  // The daemon needs a moment before it listens; a request sent earlier could fail for that reason
  // alone.
  ASSERT_TRUE(testing_support::WaitForPort(port, 10s));
  // The client is still the old object: the manager finds it disconnected, reconnects it within
  // the 2 s limit and then sends the request.
  auto again = m.SpawnProcess("vm1", "/bin/true", {}, "s1", {}, "/home/u", {});
  EXPECT_TRUE(again) << again.error().message();

  // Nobody to reconnect to: kind 8.
  daemon.Stop();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Failure(m.KillProcess("vm1", 1, "")).first,
            types::kErrSocketNotReady);
}

TEST(StateEventTest, HandlersGetTheEventAndNeverHoldTheCaller) {
  TestManager m;
  std::promise<types::VMStateChangedEvent> got;
  std::promise<void> release;
  // A shared future can be copied into the handler, which a plain one can't, as std::function
  // needs a copyable callable.
  auto released = release.get_future().share();
  // Its own copy of the future: the handler may still be returning from
  // the wait when this test's locals are gone.
  m.AddStateHandler([&got, released](types::VMStateChangedEvent e) {
    got.set_value(std::move(e));
    released.wait();
  });
  uint64_t removed = m.AddStateHandler(
      [](types::VMStateChangedEvent) { ADD_FAILURE() << "removed handler"; });
  // Removed before any event is sent, so no delivery can already hold a copy of it.
  m.RemoveStateHandler(removed);
  // The handler holds until released, which happens only after Emit has
  // returned: an Emit that waited for it would never come back.
  auto emitted = std::async(std::launch::async, [&m] {
    m.Emit("vm1", types::kVMStateRunning, types::kVMStateStarting);
  });
  const bool returned = emitted.wait_for(30s) == std::future_status::ready;
  // Must come before the assertion: leaving the test destroys the future from std::async, which
  // waits for its thread, and that thread would still be stuck behind the handler.
  if (!returned) release.set_value();
  ASSERT_TRUE(returned) << "Emit waited for a handler";
  auto f = got.get_future();
  // Wait here, because the handler writes to a local of this test and must have done so before the
  // test ends.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto e = f.get();
  EXPECT_EQ(e.VMID, "vm1");
  EXPECT_EQ(e.NewState, "running");
  EXPECT_EQ(e.PreviousState, "starting");
  // Lets the handler return, so that the manager can join its task when it is destroyed.
  release.set_value();
}

}  // namespace
}  // namespace corbith::internal::vm
