// The compute service of this host: an in-process simulation rooted at a
// folder D (CORBITH_SIM_DIR).
//
// - Create writes the document it receives to D/<id>/document.json byte for
//   byte; each system gets a random RuntimeId.
// - Notifications 2 (create), 3 (start) and 1 (exit) are sent from a thread
//   of the simulation, as the platform sends them from its own; those that
//   come before a callback is registered wait for the registration.
// - Start runs the guest launcher CORBITH_SIM_GUEST_CMD (a shell command
//   line) when set, with this process's environment (KESTOV_VSOCK_TCP_BASE
//   included), an empty signal mask and default signal dispositions, in
//   process and mount namespaces of its own (a fresh /proc; without the
//   right to make them, in a process group of its own). Like a VM, the
//   guest ends whole: with its launcher, on shutdown or terminate, and when
//   this process ends, however it ends. While the loopback map's daemon
//   port is served by a program this service did not start (a guest of
//   another manager), Start fails instead of letting the VM's daemon dial
//   reach it. The document's first serial port's pipe is listened on, as
//   the platform serves it, and the guest's standard error is copied to its
//   client (what came before the first client is kept); its standard
//   output goes to D/<id>/guest.log. Shutdown and terminate kill it; its
//   end sends notification 1.
// - Closing the last handle of a system ends it and forgets it. Terminate
//   ends it and frees its id at once, whoever else still holds a handle
//   (those handles only close): the id can be created again.
// - D/faults.json, read at each call, makes calls fail:
//     {"create": {"code": "0x80370100", "result": "text", "handle": false},
//      "open"|"start"|"shutdown"|"terminate"|"properties"|"register": {...},
//      "withhold": [2, 3],           notification types never sent
//      "status": {"3": "0x8037011F"}, status of a sent notification type
//      "exitStatus": 0}               status of notification 1
//   A code is a number or a "0x" text; "handle": false withholds the handle
//   of a create answered with the pending code.
#pragma once

#include <filesystem>
#include <memory>

#include "corbith/internal/hcs/hcs.h"

namespace corbith::internal::hcs {

class SimulatedComputeService final : public ComputeService {
 public:
  static constexpr uint32_t kSystemNotFound = 0xC037010E;
  static constexpr uint32_t kSystemAlreadyExists = 0xC037010F;
  static constexpr uint32_t kInvalidState = 0xC0370105;
  static constexpr uint32_t kInvalidArgument = 0x80070057;

  // Fails when the thread that sends the notifications cannot start.
  static base::Result<std::shared_ptr<SimulatedComputeService>> New(
      std::filesystem::path dir);
  // Kills every guest it started.
  ~SimulatedComputeService() override;

  uint32_t Create(const std::string& id, const std::string& document,
                  HcsSystem* handle,
                  std::optional<std::string>* result) override;
  uint32_t Open(const std::string& id, HcsSystem* handle,
                std::optional<std::string>* result) override;
  uint32_t Start(HcsSystem handle, const std::string& options,
                 std::optional<std::string>* result) override;
  uint32_t Shutdown(HcsSystem handle, const std::string& options,
                    std::optional<std::string>* result) override;
  uint32_t Terminate(HcsSystem handle, const std::string& options,
                     std::optional<std::string>* result) override;
  uint32_t Close(HcsSystem handle) override;
  uint32_t GetProperties(HcsSystem handle,
                         std::optional<std::string>* properties,
                         std::optional<std::string>* result) override;
  uint32_t RegisterCallback(HcsSystem handle, NotificationCallback callback,
                            uint64_t context, uint64_t* registration) override;
  uint32_t UnregisterCallback(uint64_t registration) override;

 private:
  explicit SimulatedComputeService(std::filesystem::path dir);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corbith::internal::hcs
