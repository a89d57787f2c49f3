// The compute-system document: the settings of one VM start gathered in a
// ConfigBuilder, turned into the record tree that the compute service takes
// when it creates a compute system (schema 2.1), and its text form.
//
// Pure data shaping: no platform call, no state between calls, no log line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corbith::internal::hcs {

// Fields of the records below that are "omitted when empty" are left out of
// the text when false, zero, empty or absent.
struct Plan9Share {
  std::string Name;
  std::string AccessName;  // omitted when empty
  std::string Path;
  int64_t Port = 0;       // omitted when empty
  bool ReadOnly = false;  // omitted when empty
};

struct SchemaVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
};

struct LinuxKernelDirect {
  std::string KernelFilePath;
  std::string InitRdPath;     // omitted when empty
  std::string KernelCmdLine;  // omitted when empty
};

struct BootEntry {
  std::string DevicePath;  // omitted when empty
  std::string DeviceType;
  std::optional<int64_t> DiskNumber;  // omitted only when absent
};

struct Uefi {
  std::optional<BootEntry> BootThis;
  std::string Console;
  bool StopOnBootFailure = false;
  std::string ApplySecureBootTemplate;
  std::string SecureBootTemplateId;
};

struct Chipset {
  bool UseUtc = false;
  std::optional<hcs::LinuxKernelDirect> LinuxKernelDirect;
  std::optional<hcs::Uefi> Uefi;
};

struct Memory {
  int64_t SizeInMB = 0;
  bool AllowOvercommit = false;
};

struct Processor {
  int64_t Count = 0;
};

struct ComputeTopology {
  hcs::Memory Memory;
  hcs::Processor Processor;
};

struct Attachment {
  std::string Type;
  std::string Path;
  bool ReadOnly = false;
};

struct ScsiController {
  std::map<std::string, Attachment> Attachments;  // always written
};

struct HvSocketServiceEntry {
  std::string BindSecurityDescriptor;
  std::string ConnectSecurityDescriptor;
  bool AllowWildcardBinds = false;
};

struct HvSocketConfig {
  std::string DefaultBindSecurityDescriptor;
  std::map<std::string, HvSocketServiceEntry> ServiceTable;
};

struct HvSocket {
  std::optional<hcs::HvSocketConfig> HvSocketConfig;
};

struct ComPort {
  std::string NamedPipe;
};

struct Plan9 {
  std::vector<Plan9Share> Shares;
};

struct NetworkAdapter {
  std::string EndpointId;
  std::string MacAddress;  // omitted when empty
};

struct Devices {
  std::map<std::string, ScsiController> Scsi;
  std::optional<hcs::HvSocket> HvSocket;
  std::map<std::string, ComPort> ComPorts;
  std::optional<hcs::Plan9> Plan9;
  std::map<std::string, NetworkAdapter> NetworkAdapters;
};

struct VirtualMachine {
  bool StopOnReset = false;
  hcs::Chipset Chipset;
  hcs::ComputeTopology ComputeTopology;
  hcs::Devices Devices;
};

struct VMConfig {
  hcs::SchemaVersion SchemaVersion;
  std::string Owner;
  bool ShouldTerminateOnLastHandleClosed = false;
  hcs::VirtualMachine VirtualMachine;

  // The bytes of MarshalConfig.
  base::Result<std::string> ToJSONBytes() const;
  base::Result<std::string> ToJSON() const;
};

// Two-blank indentation, members in declaration order, map members in
// ascending byte order of their keys, no trailing line feed.
base::Result<std::string> MarshalConfig(const VMConfig& config);

// The Hyper-V socket service id of vsock port `port`.
std::string HvSocketServiceID(uint32_t port);
// Guest SSH (debug mode), guest daemon, host relay, DNS proxy, 9P server.
inline constexpr uint32_t kServicePorts[] = {22, 1024, 1025, 1034, 1564};

class ConfigBuilder {
 public:
  explicit ConfigBuilder(std::string name) : name_(std::move(name)) {}

  ConfigBuilder& WithCPU(int64_t count);
  ConfigBuilder& WithMemory(int64_t size_mb);
  ConfigBuilder& WithDiskImage(std::string path);
  ConfigBuilder& WithSeedISO(std::string path);
  ConfigBuilder& WithSerialConsole(std::string pipe_name);
  ConfigBuilder& WithHvSocket();
  ConfigBuilder& WithUefiDiskBoot();
  ConfigBuilder& WithLinuxKernelDirect(std::string kernel, std::string initrd,
                                       std::string cmdline);
  ConfigBuilder& WithNetworkAdapter(std::string endpoint_id, std::string mac);
  // Appends one share; shares never reach the document (the guest reaches
  // host folders through the 9P server instead).
  ConfigBuilder& WithVirtiofsShare(std::string tag, std::string host_path,
                                   bool read_only);

  const std::vector<Plan9Share>& VirtiofsShares() const { return shares_; }
  const std::string& Name() const { return name_; }

  // The document, or the first error making a path absolute.
  base::Result<VMConfig> Build() const;

 private:
  std::string name_;
  int64_t cpu_ = 2;
  int64_t memory_mb_ = 2048;
  std::string disk_;
  std::string seed_;
  bool hv_socket_ = true;
  std::vector<Plan9Share> shares_;
  std::string serial_pipe_;
  bool uefi_disk_boot_ = false;
  std::string kernel_;
  std::string initrd_;
  std::string cmdline_;
  std::string endpoint_id_;
  std::string mac_;
};

ConfigBuilder NewConfigBuilder(std::string name);

}  // namespace corbith::internal::hcs
