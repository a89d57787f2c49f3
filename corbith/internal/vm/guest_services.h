// The per-VM guest services of a started VM: the serial-console logger, the
// 9P share registry and server, the DNS proxy, the host relay and, in SSH
// debug mode, the SSH bridge. Every start logs why it failed and says so;
// the start sequence decides what a failure costs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/task_group.h"
#include "corbith/internal/vm/services.h"

namespace corbith::internal::sshproxy {
class SSHTCPToHvSocketProxy;
}

namespace corbith::internal::vm {

// A GUID in its text form, with or without braces.
bool IsGUID(std::string_view s);

// The SSH debug settings of `env_debug` (VM_SSH_DEBUG) and `env_port`
// (VM_SSH_PORT): debug only for exactly "true"; the port's leading decimal
// digits replace 2222.
types::SSHDebugConfig sshDebugConfigFrom(const char* env_debug,
                                         const char* env_port);

// Logs how to reach the bridge, under "SSHProxy"; never the password.
void printSSHConnectionInfo(const std::string& host, int port,
                            const std::string& user);

class GuestServices : public VMServices {
 public:
  // `lookup` finds a VM's instance (kind 0 when there is none).
  using Lookup = std::function<base::Result<std::shared_ptr<vmInstance>>(
      const std::string&)>;
  explicit GuestServices(Lookup lookup);
  // Ends every serial logger and SSH bridge still running.
  ~GuestServices() override;

  base::Status BuildRegistry(
      vmInstance& inst, const std::vector<hcs::Plan9Share>& shares) override;
  base::Status StartSerialLogger(vmInstance& inst) override;
  base::Status Start9PServer(vmInstance& inst) override;
  base::Status StartDNSProxy(vmInstance& inst) override;
  base::Result<int> StartSSHProxy(const std::string& vm_id,
                                  const types::SSHDebugConfig& cfg) override;
  void StopSerialLogger(vmInstance& inst) override;
  void StopSSHProxy(const std::string& vm_id) override;
  void Stop9PServer(vmInstance& inst) override;
  void StopDNSProxy(vmInstance& inst) override;

  // The running bridge's port of `vm_id`, or 0 (for status and tests).
  int SSHProxyPort(const std::string& vm_id);
  // The serial task's pauses; tests shorten them.
  struct SerialTimings {
    int attempts = 30;
    std::chrono::milliseconds connectLimit{2000};
    std::chrono::milliseconds retryPause{1000};
    std::chrono::milliseconds readDeadline{2000};
  };
  void SetSerialTimings(SerialTimings t) { serial_ = t; }

 private:
  Lookup lookup_;
  std::mutex mu_;  // guards sshProxies_
  std::map<std::string, std::shared_ptr<sshproxy::SSHTCPToHvSocketProxy>>
      sshProxies_;
  SerialTimings serial_;
  base::TaskGroup tasks_;  // the serial tasks; last, joined first
};

}  // namespace corbith::internal::vm
