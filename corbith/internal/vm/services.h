// The per-VM guest services that a start brings up around the guest daemon
// link (serial console logger, 9P file server with its share registry, DNS
// proxy, host relay, SSH bridge) and that stop, destroy and reset take down.
// The manager calls them through this interface; the default does nothing,
// so a VM runs without them until an implementation is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "corbith/internal/hcs/config.h"
#include "corbith/internal/types/records.h"

namespace corbith::internal::vm {

struct vmInstance;

// A running host relay of one VM.
class HostRelay {
 public:
  virtual ~HostRelay() = default;
  virtual void Stop() = 0;
  // Later connections are admitted against [min, max].
  virtual void UpdateAllowedPortRange(uint16_t min, uint16_t max) = 0;
};

class VMServices {
 public:
  virtual ~VMServices() = default;

  // Makes the VM's 9P share registry from `shares`, in their order; an error
  // fails the start.
  virtual base::Status BuildRegistry(
      vmInstance& inst, const std::vector<hcs::Plan9Share>& shares);
  // Each starts its service, or logs why not and says so. A failure for want
  // of a thread or descriptors (base::kNoThread, base::net::kResourceShortage)
  // may pass, and the start tries again; any other leaves the VM without the
  // service.
  virtual base::Status StartSerialLogger(vmInstance& inst);
  virtual base::Status Start9PServer(vmInstance& inst);
  virtual base::Status StartDNSProxy(vmInstance& inst);
  // The relay for the guest of `runtime_id`, listening, or an error; a
  // shortage is tried again as for the services above.
  virtual base::Result<std::shared_ptr<HostRelay>> StartHostRelay(
      vmInstance& inst, const std::string& runtime_id,
      const types::VMPortRange& range);
  // SSH debug mode's settings, read at each start.
  virtual types::SSHDebugConfig GetSSHDebugConfig();
  // Starts the SSH bridge of `vm_id`; the port it listens on.
  virtual base::Result<int> StartSSHProxy(const std::string& vm_id,
                                          const types::SSHDebugConfig& cfg);

  // Each does nothing when its service is not running.
  virtual void StopSerialLogger(vmInstance& inst);
  virtual void StopSSHProxy(const std::string& vm_id);
  virtual void Stop9PServer(vmInstance& inst);
  virtual void StopDNSProxy(vmInstance& inst);
};

}  // namespace corbith::internal::vm
