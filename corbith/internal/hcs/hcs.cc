/*
 * Turns the raw calls of the process-wide ComputeService into results and errors, each wrapper
 * deciding for itself which codes count as success. Platform() chooses the service at first use,
 * and the wrappers fetch it anew for each call. Completions arrive separately: Register puts a
 * channel's queue into a registry keyed by system handle, the service calls hcsCallbackFn with
 * that handle as context, and WaitForNotification takes the entries out. One mutex guards the
 * choice of service and another the registry, and neither is held while a service procedure runs.
 */
#include "corbith/internal/hcs/hcs.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/json/json.h"
#include "base/timefmt.h"
#include "corbith/internal/hcs/sim_hcs.h"

namespace corbith::internal::hcs {

namespace {

constexpr char kOptions[] = "{}";

// Answers every call with "not implemented" and `why`: no compute service
// here.
class UnavailableComputeService final : public ComputeService {
 public:
  // Neither 0 nor kOperationPending, so the wrappers that check the code report a failure.
  static constexpr uint32_t kCode = 0x80004001;
  explicit UnavailableComputeService(
      std::string why = "no compute service on this host (set CORBITH_SIM_DIR)")
      : why_(std::move(why)) {}
  void say(std::optional<std::string>* result) const {
    if (result) *result = why_;
  }
  uint32_t Create(const std::string&, const std::string&, HcsSystem*,
                  std::optional<std::string>* r) override {
    say(r);
    return kCode;
  }
  uint32_t Open(const std::string&, HcsSystem*,
                std::optional<std::string>* r) override {
    say(r);
    return kCode;
  }
  uint32_t Start(HcsSystem, const std::string&,
                 std::optional<std::string>* r) override {
    say(r);
    return kCode;
  }
  uint32_t Shutdown(HcsSystem, const std::string&,
                    std::optional<std::string>* r) override {
    say(r);
    return kCode;
  }
  uint32_t Terminate(HcsSystem, const std::string&,
                     std::optional<std::string>* r) override {
    say(r);
    return kCode;
  }
  uint32_t Close(HcsSystem) override { return kCode; }
  // Leaves the properties parameter untouched and hands the reason back as the result text.
  uint32_t GetProperties(HcsSystem, std::optional<std::string>*,
                         std::optional<std::string>* r) override {
    say(r);
    return kCode;
  }
  // There is no result text here, so the reason is not passed on. The registration stays as it
  // was, which for a new NotificationChannel is 0.
  uint32_t RegisterCallback(HcsSystem, NotificationCallback, uint64_t,
                            uint64_t*) override {
    return kCode;
  }
  uint32_t UnregisterCallback(uint64_t) override { return kCode; }

 private:
  std::string why_;
};

// Guards the pointer below, not the calls made through it. Platform() returns a plain reference
// after unlocking, so replace the service only when no call is using it.
std::mutex compute_mu;
std::shared_ptr<ComputeService> compute;

// Callback registry: compute-system handle -> that system's queue.
std::mutex registry_mu;
// Allocated once and not destroyed, so a callback on a platform thread can still look up its queue
// while the process exits. Hold registry_mu for each access.
std::map<HcsSystem, std::shared_ptr<base::Channel<Notification>>>& registry() {
  static auto* m =
      new std::map<HcsSystem, std::shared_ptr<base::Channel<Notification>>>();
  return *m;
}

// Ids and documents travel as zero-terminated texts.
base::Status checkText(std::string_view text, std::string_view what) {
  // A zero inside the text would end it early for the receiver: "vm\0x" would be read as "vm".
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail(base::Wrap(
        base::Error("invalid argument", &base::kInvalidArgument), what));
  }
  return base::Ok();
}

}  // namespace

ComputeService& Platform() {
  std::lock_guard l(compute_mu);
  if (!compute) {
    const char* dir = std::getenv("CORBITH_SIM_DIR");
    // A variable that is set but empty counts as unset.
    if (dir && *dir) {
      auto sim = SimulatedComputeService::New(dir);
      if (!sim) {
        // This call is refused; the next one tries again. One answer is
        // kept per reason, for callers still holding it.
        static auto* refusals =
            new std::map<std::string, std::unique_ptr<ComputeService>>();
        // Indexing adds an empty entry for a new message, and the test below fills it. Entries are
        // not removed, so references returned earlier stay valid.
        auto& refusal = (*refusals)[sim.error().message()];
        if (!refusal) {
          refusal = std::make_unique<UnavailableComputeService>(
              "compute service not started: " + sim.error().message());
        }
        return *refusal;
      }
      compute = std::move(*sim);
    } else {
      compute = std::make_shared<UnavailableComputeService>();
    }
  }
  return *compute;
}

// After nullptr the next Platform() call reads the environment again.
void SetPlatform(std::shared_ptr<ComputeService> service) {
  std::lock_guard l(compute_mu);
  compute = std::move(service);
}

std::string HCSError::Error() const {
  if (!Result.empty()) {
    return fmt::format("HCS error 0x{:08X} ({}): {}", Code, Detail, Result);
  }
  return fmt::format("HCS error 0x{:08X}: {}", Code, Detail);
}

base::Error newHCSError(uint32_t code, std::string_view operation,
                        const std::optional<std::string>& result) {
  auto e = std::make_shared<HCSError>();
  e->Code = code;
  e->Detail = std::string(operation);
  e->Result = result && !result->empty() ? *result : "(no detail)";
  // The text is made before `e` is moved into the error, which needs both.
  std::string msg = e->Error();
  return base::Error(std::move(msg), &kHCSErrorKind, std::move(e));
}

base::Result<HcsSystem> CreateComputeSystem(std::string_view id,
                                            std::string_view document) {
  TRY_STATUS(checkText(id, "invalid VM ID"));
  TRY_STATUS(checkText(document, "invalid config"));
  HcsSystem handle = 0;
  std::optional<std::string> result;
  uint32_t code = Platform().Create(std::string(id), std::string(document),
                                    &handle, &result);
  // A pending create counts as success only with a handle. Without one the caller would have
  // nothing to wait on or close.
  if (code == 0 || (code == kOperationPending && handle != 0)) return handle;
  return base::Fail(newHCSError(code, "HcsCreateComputeSystem", result));
}

base::Result<HcsSystem> OpenComputeSystem(std::string_view id) {
  TRY_STATUS(checkText(id, "invalid VM ID"));
  HcsSystem handle = 0;
  std::optional<std::string> result;
  uint32_t code = Platform().Open(std::string(id), &handle, &result);
  // Pending is not accepted here, and a success code with handle 0 fails too, with 0x00000000 in
  // its message.
  if (code == 0 && handle != 0) return handle;
  return base::Failf("HcsOpenComputeSystem failed: 0x{:08X}", code);
}

// Success may mean only that the start was accepted. The outcome then comes as a
// kNotifyStartCompleted notification, so callers wait for that.
base::Status StartComputeSystem(HcsSystem handle) {
  std::optional<std::string> result;
  uint32_t code = Platform().Start(handle, kOptions, &result);
  if (code == 0 || code == kOperationPending) return base::Ok();
  return base::Fail(newHCSError(code, "HcsStartComputeSystem", result));
}

base::Status ShutdownComputeSystem(HcsSystem handle) {
  std::optional<std::string> result;
  uint32_t code = Platform().Shutdown(handle, kOptions, &result);
  // Unlike create and start, a pending shutdown is returned as an error, whose HCSError detail
  // still carries the code.
  if (code == 0) return base::Ok();
  return base::Fail(newHCSError(code, "HcsShutdownComputeSystem", result));
}

void TerminateComputeSystem(HcsSystem handle) {
  std::optional<std::string> result;
  (void)Platform().Terminate(handle, kOptions, &result);
}

void CloseComputeSystem(HcsSystem handle) { (void)Platform().Close(handle); }

base::Result<std::string> GetComputeSystemProperties(HcsSystem handle) {
  std::optional<std::string> props, result;
  uint32_t code = Platform().GetProperties(handle, &props, &result);
  if (code != 0) {
    return base::Failf("HcsGetComputeSystemProperties failed: {}",
                       result ? *result : "unknown");
  }
  // Success without a document gives an empty text, not an error.
  return props.value_or("");
}

base::Result<std::string> GetVMRuntimeID(HcsSystem handle) {
  auto props = GetComputeSystemProperties(handle);
  if (!props) {
    return base::Fail(
        base::Wrap(props.error(), "failed to get compute system properties"));
  }
  auto j = base::ParseJson(*props);
  if (!j) {
    return base::Fail(base::Wrap(j.error(), "failed to parse properties"));
  }
  if (!j->is_object()) {
    return base::Fail("failed to parse properties: not a JSON object");
  }
  auto it = j->find("RuntimeId");
  // The order matters: the entry must exist and be a string before its text may be looked at.
  if (it == j->end() || !it->is_string() ||
      it->get_ref<const std::string&>().empty()) {
    return base::Fail("RuntimeId not found in properties");
  }
  return it->get<std::string>();
}

base::Status RequireAdmin() {
  // The effective user counts, not the one who started the process.
  if (::geteuid() != 0) return base::Fail("must run as Administrator");
  return base::Ok();
}

// The queue is shared with the registry, so a callback that has already looked it up can still
// finish its send after this object is gone.
NotificationChannel::NotificationChannel(HcsSystem handle)
    : handle_(handle),
      ch_(std::make_shared<base::Channel<Notification>>(kCapacity)) {}

NotificationChannel::~NotificationChannel() { Unregister(); }

std::unique_ptr<NotificationChannel> NewNotificationChannel(HcsSystem handle) {
  return std::make_unique<NotificationChannel>(handle);
}

// The queue is entered before the callback is registered, because the service may deliver at once
// and hcsCallbackFn drops what it finds no queue for. The lock is released in between, since
// hcsCallbackFn takes it as well.
base::Status NotificationChannel::Register() {
  {
    std::lock_guard l(registry_mu);
    registry()[handle_] = ch_;
  }
  uint32_t code =
      Platform().RegisterCallback(handle_, hcsCallbackFn, handle_, &cb_handle_);
  if (code != 0) {
    std::lock_guard l(registry_mu);
    registry().erase(handle_);
    return base::Fail(
        newHCSError(code, "HcsRegisterComputeSystemCallback", std::nullopt));
  }
  return base::Ok();
}

void NotificationChannel::Unregister() {
  // 0 means no registration. Clearing the field makes a second call skip this step.
  if (cb_handle_ != 0) {
    (void)Platform().UnregisterCallback(cb_handle_);
    cb_handle_ = 0;
  }
  std::lock_guard l(registry_mu);
  auto it = registry().find(handle_);
  // A newer channel for the same handle may have replaced the entry, so it is removed only while
  // it still holds this queue.
  if (it != registry().end() && it->second == ch_) registry().erase(it);
}

base::Status NotificationChannel::WaitForNotification(
    uint32_t type, std::chrono::milliseconds limit) {
  // One deadline covers the whole wait: with a limit of 50 ms, a notification skipped after 30 ms
  // leaves 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    std::optional<Notification> n;
    if (left > std::chrono::steady_clock::duration::zero()) {
      n = ch_->RecvFor(base::Context::Background(), left);
    } else {
      // Once time is up, entries already queued are still examined without waiting. The loop ends
      // when the queue is empty or an entry decides the wait.
      n = ch_->TryRecv();
    }
    if (!n) {
      return base::Failf("timeout waiting for notification {} ({})", type,
                         base::FormatDuration(limit));
    }
    // The wanted type is tested before the exit, so waiting for kNotifySystemExited itself
    // succeeds when its status is 0.
    if (n->Type == type) {
      if (n->Status == 0) return base::Ok();
      return base::Failf("notification {} completed with error: 0x{:08X}", type,
                         n->Status);
    }
    if (n->Type == kNotifySystemExited) {
      return base::Failf("system exited unexpectedly: 0x{:08X}", n->Status);
    }
  }
}

void hcsCallbackFn(uint32_t type, uint64_t context, uint32_t status,
                   const char* data) {
  std::string text = data ? data : "";
  std::shared_ptr<base::Channel<Notification>> ch;
  {
    std::lock_guard l(registry_mu);
    auto it = registry().find(context);
    if (it == registry().end()) return;
    // Copying the shared pointer keeps the queue alive and lets the send happen outside the lock.
    ch = it->second;
  }
  (void)ch->TrySend({type, status, std::move(text)});  // full: dropped
}

}  // namespace corbith::internal::hcs
