/*
 * Turns the settings gathered in a builder into a VM configuration record, and that record into
 * indented JSON. Build makes the paths absolute, picks one of three boot modes and fills in the
 * devices. MarshalConfig then hands the record to the encode overloads, which nest one JSON object
 * per record. The objects keep insertion order, so the order of statements in the encoders is the
 * order of members in the text, and moving a line changes the output.
 */
#include "corbith/internal/hcs/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json/json.h"
#include "base/path.h"

namespace corbith::internal::hcs {

namespace {

using Ordered = base::OrderedJson;

// Full access for the local system account and the built-in administrators.
constexpr char kSystemAndAdmins[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Cleans an absolute path as it stands and joins a relative one to the working directory first:
// with /work as that directory, sub/../disk.vhdx becomes /work/disk.vhdx. An empty path counts as
// relative and resolves to the working directory itself, so callers with an optional path test for
// empty before calling.
base::Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return base::CleanPath(path);
  char buf[4096];
  // A working directory that does not fit the buffer makes getcwd fail with ERANGE, reported like
  // any other cause.
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Failf("getwd: {}", std::strerror(errno));
  }
  return base::CleanPath(std::string(buf) + "/" + path);
}

// With omit set, an empty value leaves the member out; without it the member is written even when
// empty, as "Path": "". The two helpers below treat false and zero the same way.
void putText(Ordered& j, const char* key, const std::string& v, bool omit) {
  if (!omit || !v.empty()) j[key] = v;
}
void putBool(Ordered& j, const char* key, bool v, bool omit) {
  if (!omit || v) j[key] = v;
}
void putInt(Ordered& j, const char* key, int64_t v, bool omit) {
  if (!omit || v != 0) j[key] = v;
}

// Builds one JSON member per map key, with the callback encoding the value. Keys sort as text, so
// "10" would come before "2".
template <typename T, typename F>
Ordered mapOf(const std::map<std::string, T>& m, F encode) {
  Ordered out = Ordered::object();
  for (const auto& [k, v] : m) out[k] = encode(v);  // std::map: byte order
  return out;
}

Ordered encode(const Plan9Share& s) {
  Ordered j = Ordered::object();
  putText(j, "Name", s.Name, false);
  putText(j, "AccessName", s.AccessName, true);
  putText(j, "Path", s.Path, false);
  putInt(j, "Port", s.Port, true);
  putBool(j, "ReadOnly", s.ReadOnly, true);
  return j;
}

// Each boot record appears only when present. Build fills exactly one of the two, but a hand-made
// record may hold both or neither.
Ordered encode(const Chipset& c) {
  Ordered j = Ordered::object();
  putBool(j, "UseUtc", c.UseUtc, true);
  if (c.LinuxKernelDirect) {
    Ordered k = Ordered::object();
    putText(k, "KernelFilePath", c.LinuxKernelDirect->KernelFilePath, false);
    putText(k, "InitRdPath", c.LinuxKernelDirect->InitRdPath, true);
    putText(k, "KernelCmdLine", c.LinuxKernelDirect->KernelCmdLine, true);
    j["LinuxKernelDirect"] = std::move(k);
  }
  if (c.Uefi) {
    Ordered u = Ordered::object();
    if (c.Uefi->BootThis) {
      const BootEntry& b = *c.Uefi->BootThis;
      Ordered e = Ordered::object();
      putText(e, "DevicePath", b.DevicePath, true);
      putText(e, "DeviceType", b.DeviceType, false);
      // Written through the optional and not through putInt, which would drop a zero: disk 0 is
      // the value that UEFI disk boot uses.
      if (b.DiskNumber) e["DiskNumber"] = *b.DiskNumber;
      u["BootThis"] = std::move(e);
    }
    putText(u, "Console", c.Uefi->Console, true);
    putBool(u, "StopOnBootFailure", c.Uefi->StopOnBootFailure, true);
    putText(u, "ApplySecureBootTemplate", c.Uefi->ApplySecureBootTemplate,
            true);
    putText(u, "SecureBootTemplateId", c.Uefi->SecureBootTemplateId, true);
    j["Uefi"] = std::move(u);
  }
  return j;
}

// An empty map leaves its member out altogether, so a VM without serial ports or adapters has no
// "ComPorts" or "NetworkAdapters".
Ordered encode(const Devices& d) {
  Ordered j = Ordered::object();
  if (!d.Scsi.empty()) {
    j["Scsi"] = mapOf(d.Scsi, [](const ScsiController& c) {
      Ordered o = Ordered::object();
      // Written without an emptiness test: a controller with no disks still yields an empty
      // "Attachments" object.
      o["Attachments"] = mapOf(c.Attachments, [](const Attachment& a) {
        Ordered e = Ordered::object();
        putText(e, "Type", a.Type, false);
        putText(e, "Path", a.Path, false);
        putBool(e, "ReadOnly", a.ReadOnly, true);
        return e;
      });
      return o;
    });
  }
  // Two levels of optional: a socket record without a configuration is written as an empty object,
  // an absent one not at all.
  if (d.HvSocket) {
    Ordered h = Ordered::object();
    if (d.HvSocket->HvSocketConfig) {
      const HvSocketConfig& c = *d.HvSocket->HvSocketConfig;
      Ordered o = Ordered::object();
      putText(o, "DefaultBindSecurityDescriptor",
              c.DefaultBindSecurityDescriptor, true);
      if (!c.ServiceTable.empty()) {
        o["ServiceTable"] =
            mapOf(c.ServiceTable, [](const HvSocketServiceEntry& s) {
              Ordered e = Ordered::object();
              putText(e, "BindSecurityDescriptor", s.BindSecurityDescriptor,
                      true);
              putText(e, "ConnectSecurityDescriptor",
                      s.ConnectSecurityDescriptor, true);
              putBool(e, "AllowWildcardBinds", s.AllowWildcardBinds, true);
              return e;
            });
      }
      h["HvSocketConfig"] = std::move(o);
    }
    j["HvSocket"] = std::move(h);
  }
  if (!d.ComPorts.empty()) {
    j["ComPorts"] = mapOf(d.ComPorts, [](const ComPort& p) {
      Ordered o = Ordered::object();
      putText(o, "NamedPipe", p.NamedPipe, true);
      return o;
    });
  }
  // Build leaves this record absent, so shares given to the builder do not show up here.
  if (d.Plan9) {
    Ordered p = Ordered::object();
    if (!d.Plan9->Shares.empty()) {
      Ordered shares = Ordered::array();
      for (const auto& s : d.Plan9->Shares) shares.push_back(encode(s));
      p["Shares"] = std::move(shares);
    }
    j["Plan9"] = std::move(p);
  }
  if (!d.NetworkAdapters.empty()) {
    j["NetworkAdapters"] =
        mapOf(d.NetworkAdapters, [](const NetworkAdapter& a) {
          Ordered o = Ordered::object();
          putText(o, "EndpointId", a.EndpointId, false);
          putText(o, "MacAddress", a.MacAddress, true);
          return o;
        });
  }
  return j;
}

// Schema version, owner, memory size and processor count are written whatever their value, zero
// included; the flags appear only when true.
Ordered encode(const VMConfig& c) {
  Ordered j = Ordered::object();
  Ordered schema = Ordered::object();
  schema["Major"] = c.SchemaVersion.Major;
  schema["Minor"] = c.SchemaVersion.Minor;
  j["SchemaVersion"] = std::move(schema);
  putText(j, "Owner", c.Owner, false);
  putBool(j, "ShouldTerminateOnLastHandleClosed",
          c.ShouldTerminateOnLastHandleClosed, true);
  const VirtualMachine& vm = c.VirtualMachine;
  Ordered v = Ordered::object();
  putBool(v, "StopOnReset", vm.StopOnReset, true);
  v["Chipset"] = encode(vm.Chipset);
  Ordered topo = Ordered::object();
  Ordered mem = Ordered::object();
  mem["SizeInMB"] = vm.ComputeTopology.Memory.SizeInMB;
  putBool(mem, "AllowOvercommit", vm.ComputeTopology.Memory.AllowOvercommit,
          true);
  topo["Memory"] = std::move(mem);
  Ordered proc = Ordered::object();
  proc["Count"] = vm.ComputeTopology.Processor.Count;
  topo["Processor"] = std::move(proc);
  v["ComputeTopology"] = std::move(topo);
  v["Devices"] = encode(vm.Devices);
  j["VirtualMachine"] = std::move(v);
  return j;
}

}  // namespace

base::Result<std::string> MarshalConfig(const VMConfig& config) {
  return base::DumpJsonHTMLSafe(encode(config), 2);
}

base::Result<std::string> VMConfig::ToJSONBytes() const {
  return MarshalConfig(*this);
}

base::Result<std::string> VMConfig::ToJSON() const { return ToJSONBytes(); }

// The port fills the first group as eight lowercase hex digits with leading zeros: 1034 is 0x40a
// and gives 0000040a. Any uint32_t fits in eight digits.
std::string HvSocketServiceID(uint32_t port) {
  return fmt::format("{:08x}-facb-11e6-bd58-64006a7986d3", port);
}

ConfigBuilder NewConfigBuilder(std::string name) {
  return ConfigBuilder(std::move(name));
}

// The setters for single values overwrite what an earlier call stored, so WithCPU(1).WithCPU(3)
// leaves 3. Each returns the same builder for chaining.
ConfigBuilder& ConfigBuilder::WithCPU(int64_t count) {
  cpu_ = count;
  return *this;
}
ConfigBuilder& ConfigBuilder::WithMemory(int64_t size_mb) {
  memory_mb_ = size_mb;
  return *this;
}
ConfigBuilder& ConfigBuilder::WithDiskImage(std::string path) {
  disk_ = std::move(path);
  return *this;
}
ConfigBuilder& ConfigBuilder::WithSeedISO(std::string path) {
  seed_ = std::move(path);
  return *this;
}
ConfigBuilder& ConfigBuilder::WithSerialConsole(std::string pipe_name) {
  serial_pipe_ = std::move(pipe_name);
  return *this;
}
// The flag already starts as true, so this call only confirms the default.
ConfigBuilder& ConfigBuilder::WithHvSocket() {
  hv_socket_ = true;
  return *this;
}
ConfigBuilder& ConfigBuilder::WithUefiDiskBoot() {
  uefi_disk_boot_ = true;
  return *this;
}
// Build takes a non-empty kernel as the sign for direct boot. With an empty kernel, the initrd and
// command line stored here go unused.
ConfigBuilder& ConfigBuilder::WithLinuxKernelDirect(std::string kernel,
                                                    std::string initrd,
                                                    std::string cmdline) {
  kernel_ = std::move(kernel);
  initrd_ = std::move(initrd);
  cmdline_ = std::move(cmdline);
  return *this;
}
ConfigBuilder& ConfigBuilder::WithNetworkAdapter(std::string endpoint_id,
                                                 std::string mac) {
  endpoint_id_ = std::move(endpoint_id);
  mac_ = std::move(mac);
  return *this;
}
ConfigBuilder& ConfigBuilder::WithVirtiofsShare(std::string tag,
                                                std::string host_path,
                                                bool read_only) {
  Plan9Share share;
  share.Name = std::move(tag);
  share.Path = std::move(host_path);
  share.ReadOnly = read_only;
  shares_.push_back(std::move(share));
  return *this;
}

// Leaves the builder unchanged, so it can be called again after further setters. The boot mode is
// chosen in a fixed order: a kernel wins over UEFI disk boot, and with neither set the VmbFs entry
// is used. TRY returns the first path error at once.
base::Result<VMConfig> ConfigBuilder::Build() const {
  TRY(std::string disk, absPath(disk_));
  Chipset chipset;
  chipset.UseUtc = true;
  if (!kernel_.empty()) {
    hcs::LinuxKernelDirect direct;
    TRY(direct.KernelFilePath, absPath(kernel_));
    direct.KernelCmdLine = cmdline_;
    // An empty initrd must not reach absPath, which would turn it into the working directory and
    // so into a member of the document.
    if (!initrd_.empty()) {
      TRY(direct.InitRdPath, absPath(initrd_));
    }
    chipset.LinuxKernelDirect = std::move(direct);
  } else if (uefi_disk_boot_) {
    hcs::Uefi uefi;
    uefi.BootThis.emplace();
    uefi.BootThis->DeviceType = "ScsiDrive";
    // The disk image is attached under key "0" of controller "0" below.
    uefi.BootThis->DiskNumber = 0;
    uefi.Console = "ComPort1";
    uefi.ApplySecureBootTemplate = "Skip";
    chipset.Uefi = std::move(uefi);
  } else {
    hcs::Uefi uefi;
    uefi.BootThis.emplace();
    // The literal holds one backslash; the JSON text shows it doubled again by escaping.
    uefi.BootThis->DevicePath = "\\kernel";
    uefi.BootThis->DeviceType = "VmbFs";
    chipset.Uefi = std::move(uefi);
  }

  ScsiController scsi;
  // ReadOnly stays false for the main disk and is therefore missing from the text; the seed image
  // at "1" is attached read-only.
  scsi.Attachments["0"] = {.Type = "VirtualDisk", .Path = disk};
  if (!seed_.empty()) {
    TRY(std::string seed, absPath(seed_));
    scsi.Attachments["1"] = {
        .Type = "VirtualDisk", .Path = seed, .ReadOnly = true};
  }

  VMConfig c;
  c.SchemaVersion = {2, 1};
  c.Owner = "kestov-vm";
  c.ShouldTerminateOnLastHandleClosed = true;
  VirtualMachine& vm = c.VirtualMachine;
  vm.StopOnReset = true;
  vm.Chipset = std::move(chipset);
  // Without the matching setter calls, the builder's defaults apply: 2048 MB and 2 processors.
  vm.ComputeTopology.Memory = {.SizeInMB = memory_mb_, .AllowOvercommit = true};
  vm.ComputeTopology.Processor.Count = cpu_;
  vm.Devices.Scsi["0"] = std::move(scsi);
  if (hv_socket_) {
    hcs::HvSocketConfig cfg;
    cfg.DefaultBindSecurityDescriptor = kSystemAndAdmins;
    for (uint32_t port : kServicePorts) {
      // One entry per service port, keyed by its service id: port 22 is 0x16 and gives a key
      // starting with 00000016.
      cfg.ServiceTable[HvSocketServiceID(port)] = {
          .BindSecurityDescriptor = kSystemAndAdmins,
          .ConnectSecurityDescriptor = kSystemAndAdmins,
          .AllowWildcardBinds = true};
    }
    vm.Devices.HvSocket.emplace();
    vm.Devices.HvSocket->HvSocketConfig = std::move(cfg);
  }
  if (!serial_pipe_.empty()) {
    vm.Devices.ComPorts["0"] = {.NamedPipe = serial_pipe_};
  }
  // The endpoint decides whether there is an adapter; a MAC address without an endpoint is
  // dropped.
  if (!endpoint_id_.empty()) {
    vm.Devices.NetworkAdapters["ext"] = {.EndpointId = endpoint_id_,
                                         .MacAddress = mac_};
  }
  return c;
}

}  // namespace corbith::internal::hcs
