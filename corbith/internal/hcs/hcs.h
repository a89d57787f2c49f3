// Compute-system calls and notifications. The wrappers fix the success rules
// and error texts of each call; the procedures themselves come from the
// process-wide ComputeService (on this host the simulated one, see
// sim_hcs.h). The wrappers write no log lines; their callers log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"

namespace corbith::internal::hcs {

// A compute system's handle; 0 means none.
using HcsSystem = uint64_t;

// The platform's code for an operation accepted that completes later.
inline constexpr uint32_t kOperationPending = 0xC0370103;

// Notification types acted on.
inline constexpr uint32_t kNotifySystemExited = 1;
inline constexpr uint32_t kNotifyCreateCompleted = 2;
inline constexpr uint32_t kNotifyStartCompleted = 3;

// The callback the platform calls on its own threads: (type, context,
// status, data or nullptr).
using NotificationCallback = void (*)(uint32_t type, uint64_t context,
                                      uint32_t status, const char* data);

// The compute service's procedures, in the platform's own form: a 32-bit
// result code, 0 for success, and texts handed back through out parameters
// (absent when the platform returns none).
class ComputeService {
 public:
  virtual ~ComputeService() = default;
  virtual uint32_t Create(const std::string& id, const std::string& document,
                          HcsSystem* handle,
                          std::optional<std::string>* result) = 0;
  virtual uint32_t Open(const std::string& id, HcsSystem* handle,
                        std::optional<std::string>* result) = 0;
  virtual uint32_t Start(HcsSystem handle, const std::string& options,
                         std::optional<std::string>* result) = 0;
  virtual uint32_t Shutdown(HcsSystem handle, const std::string& options,
                            std::optional<std::string>* result) = 0;
  virtual uint32_t Terminate(HcsSystem handle, const std::string& options,
                             std::optional<std::string>* result) = 0;
  virtual uint32_t Close(HcsSystem handle) = 0;
  virtual uint32_t GetProperties(HcsSystem handle,
                                 std::optional<std::string>* properties,
                                 std::optional<std::string>* result) = 0;
  virtual uint32_t RegisterCallback(HcsSystem handle,
                                    NotificationCallback callback,
                                    uint64_t context,
                                    uint64_t* registration) = 0;
  virtual uint32_t UnregisterCallback(uint64_t registration) = 0;
};

// The process-wide compute service: the simulated one when CORBITH_SIM_DIR
// is set, else one that refuses every call. Made at first use.
ComputeService& Platform();
// Replaces it (tests); nullptr goes back to the default.
void SetPlatform(std::shared_ptr<ComputeService> service);

// The error of a refused call.
struct HCSError final : base::ErrorDetail {
  uint32_t Code = 0;
  std::string Detail;  // the failed procedure
  std::string Result;  // the platform's result text, or "(no detail)"
  std::string Error() const;
};
inline constexpr base::ErrorKind kHCSErrorKind{"HCSError"};
base::Error newHCSError(uint32_t code, std::string_view operation,
                        const std::optional<std::string>& result);

base::Result<HcsSystem> CreateComputeSystem(std::string_view id,
                                            std::string_view document);
base::Result<HcsSystem> OpenComputeSystem(std::string_view id);
base::Status StartComputeSystem(HcsSystem handle);
base::Status ShutdownComputeSystem(HcsSystem handle);
void TerminateComputeSystem(HcsSystem handle);
void CloseComputeSystem(HcsSystem handle);
base::Result<std::string> GetComputeSystemProperties(HcsSystem handle);
base::Result<std::string> GetVMRuntimeID(HcsSystem handle);
// Elevated means running as root here.
base::Status RequireAdmin();

struct Notification {
  uint32_t Type = 0;
  uint32_t Status = 0;
  std::string Data;
};

// The notifications of one compute system. One waiter at a time; the
// platform's callback only ever adds without waiting (a full queue drops).
class NotificationChannel {
 public:
  static constexpr size_t kCapacity = 20;

  explicit NotificationChannel(HcsSystem handle);
  ~NotificationChannel();
  NotificationChannel(const NotificationChannel&) = delete;
  NotificationChannel& operator=(const NotificationChannel&) = delete;

  base::Status Register();
  // Harmless to call twice.
  void Unregister();
  // Waits for a notification of `type`; skips others, except that an exit
  // ends any wait. The limit is not restarted by skipped notifications.
  base::Status WaitForNotification(uint32_t type,
                                   std::chrono::milliseconds limit);

  HcsSystem handle() const { return handle_; }

 private:
  HcsSystem handle_;
  uint64_t cb_handle_ = 0;
  std::shared_ptr<base::Channel<Notification>> ch_;
};

std::unique_ptr<NotificationChannel> NewNotificationChannel(HcsSystem handle);

// The shared callback; exposed so that tests can play the platform's part.
void hcsCallbackFn(uint32_t type, uint64_t context, uint32_t status,
                   const char* data);

}  // namespace corbith::internal::hcs
