/*
 * Builds the folder of a virtual machine, vm-instances/id under the bundle, and registers the
 * machine with the manager. CreateVM prepares boot disk, kernel and initrd, seed, access grants
 * and config.json in that order and enters the instance in instances_ last, so a failure on the
 * way registers nothing. ResumeVM rebuilds such an entry from config.json and the files in the
 * folder when the manager does not hold it. The free helpers reuse what is already there, judged
 * by an integrity check, a recorded hash or file times.
 */
#include "corbith/internal/vm/creation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "corbith/internal/cloudinit/seed.h"
#include "corbith/internal/disk/cache.h"
#include "corbith/internal/disk/image.h"
#include "corbith/internal/disk/kernel.h"
#include "corbith/internal/hcs/access.h"
#include "corbith/internal/hcs/hcs.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/log.h"
#include "corbith/internal/vm/manager.h"

namespace corbith::internal::vm {

namespace fs = std::filesystem;
using types::NewImageCorruptError;
using types::NewVMStartFatalError;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string baseName(const std::string& p) {
  return fs::path(p).filename().string();
}

// "[timing] <what>: <duration>" for the step since `start`.
void timing(std::string_view what,
            std::chrono::steady_clock::time_point start) {
  kLog.Info("[timing] {}: {}", what,
            base::FormatDuration(std::chrono::steady_clock::now() - start));
}

// AsVMManagerError can give null, so v is tested before its Kind. Callers use this to pass a full
// volume on unchanged instead of reporting a corrupt image.
bool isDiskSpaceError(const base::Error& e) {
  const auto* v = types::AsVMManagerError(e);
  return v && v->Kind == types::kErrInsufficientDiskSpace;
}

fs::path instanceDir(const std::string& bundle, const std::string& id) {
  return fs::path(bundle) / "vm-instances" / id;
}

// The seed disk beside `seed_iso`: seed.vhd, unless it is older than the
// seed image.
bool seedVHDCurrent(const fs::path& vhd, const fs::path& iso) {
  // Equal times count as current. When either time cannot be read the answer is false, and the
  // caller converts again.
  std::error_code e1, e2;
  auto tv = fs::last_write_time(vhd, e1);
  auto ti = fs::last_write_time(iso, e2);
  return !e1 && !e2 && tv >= ti;
}

}  // namespace

// Searches one ending at a time, so the ending outranks the name: base-cloud.vhdx is chosen before
// base-cloud-9.img. Within one ending a suffixed name wins over the plain base-cloud file.
std::string findBaseCloudImage(const std::string& bundle) {
  for (const char* ending :
       {".vhdx.zst", ".vhdx", ".vhd.zst", ".img.zst", ".vhd", ".img"}) {
    std::vector<std::string> matches;
    std::error_code ec;
    for (auto it = fs::directory_iterator(bundle, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("base-cloud-") && name.ends_with(ending) &&
          name.size() >= 11 + std::strlen(ending)) {
        matches.push_back(name);
      }
    }
    if (!matches.empty()) {
      // Names compare as text and the greatest wins: of base-cloud-a.vhdx and base-cloud-b.vhdx it
      // is the second.
      std::sort(matches.begin(), matches.end());
      return (fs::path(bundle) / matches.back()).string();
    }
    fs::path plain = fs::path(bundle) / (std::string("base-cloud") + ending);
    if (present(plain)) return plain.string();
  }
  return "";
}

// Works through a 4 MiB buffer, so memory use does not grow with the image. A failure can leave
// the target partly written: prepareDiskVHD checks integrity before it reuses a disk, and
// ensureSeedISO removes the file.
base::Status copyFile(const std::string& source, const std::string& target) {
  base::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::PathError("open", source, errno));
  base::Fd out(
      ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return base::Fail(base::PathError("open", target, errno));
  std::vector<char> buf(4 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", source, errno));
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the loop goes on from off until all n are out.
    // With n = 4194304 and a first write of 1000000, the second starts at byte 1000000 with
    // 3194304 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::PathError("write", target, errno));
      off += w;
    }
  }
  if (::fsync(out.get()) != 0) {
    return base::Fail(base::PathError("sync", target, errno));
  }
  // Release gives up the descriptor, so it is closed once, here, where an error can still be
  // reported, and not again by the destructor of out.
  if (::close(out.Release()) != 0) {
    return base::Fail(base::PathError("close", target, errno));
  }
  return base::Ok();
}

// Takes up a disk that an earlier attempt left in the folder, or makes one from the image
// findBaseCloudImage picks. A disk is returned only after it passes IsDiskComplete. Failed copies
// and decompressions become image-corrupt errors, except for lack of space.
base::Result<std::string> prepareDiskVHD(const std::string& bundle,
                                         const std::string& instance_dir) {
  for (const char* name : {"disk.vhdx", "disk.vhd", "disk.img"}) {
    fs::path p = fs::path(instance_dir) / name;
    if (!present(p)) continue;
    if (disk::IsDiskComplete(p.string())) return p.string();
    kLog.Warn("{} integrity check failed (truncated or corrupt), rebuilding...",
              name);
    std::error_code ec;
    fs::remove(p, ec);
  }
  std::string source = findBaseCloudImage(bundle);
  if (source.empty()) {
    return base::Fail(NewImageCorruptError(
        fmt::format("no base-cloud image found in bundle: {}", bundle)));
  }
  std::string lower = base::ToLower(source);
  std::error_code ec;
  uint64_t size = fs::file_size(source, ec);
  if (!ec) {
    // The unpacked size of a .zst is not known here, so eight times the packed size is demanded: a
    // 500 MiB archive asks for 4000 MiB. When the size cannot be read, the check is skipped.
    uint64_t needed = lower.ends_with(".zst") ? size * 8 : size;
    TRY_STATUS(disk::CheckDiskSpace(instance_dir, needed));
  }
  // How one kind of source becomes a disk. log and failure are format strings with one argument
  // each, the source name and the error message; incomplete is used as it stands.
  struct Way {
    const char* ending;
    const char* target;
    int action;  // 0 DecompressZst, 1 copy, 2 DecompressZstToVHD
    const char* log;
    const char* failure;
    const char* incomplete;
  };
  static const Way kWays[] = {
      {".vhdx.zst", "disk.vhdx", 0,
       "Preparing disk: {} -> disk.vhdx (decompress VHDX, optimal path)",
       "failed to decompress base VHDX: {}",
       "disk.vhdx failed integrity check after decompression, source image "
       "may be invalid"},
      {".vhdx", "disk.vhdx", 1, "Preparing disk: {} -> disk.vhdx (copy VHDX)",
       "failed to copy base VHDX: {}",
       "disk.vhdx failed integrity check after copy, source VHDX may be "
       "invalid"},
      {".vhd.zst", "disk.vhd", 2,
       "Preparing disk: {} -> disk.vhd (decompress+VHD, optimal path)",
       "failed to decompress base image to VHD: {}",
       "disk.vhd failed integrity check after decompression, source image may "
       "be invalid"},
      {".img.zst", "disk.vhd", 2,
       "Preparing disk: {} -> disk.vhd (decompress+VHD, optimal path)",
       "failed to decompress base image to VHD: {}",
       "disk.vhd failed integrity check after decompression, source image may "
       "be invalid"},
      {".vhd", "disk.vhd", 1, "Preparing disk: {} -> disk.vhd (copy VHD)",
       "failed to copy base VHD: {}",
       "disk.vhd failed integrity check after copy, source VHD may be invalid"},
      {"", "disk.img", 1, "Preparing disk: {} -> disk.img (copy raw)",
       "failed to copy base image: {}",
       "disk.img failed integrity check after copy, source image may be "
       "invalid"},
  };
  // The last entry is the default and copies the source as a raw image. Its ending is empty and
  // would match every name, so the loop passes over it. An added entry has to keep the index 5 in
  // step.
  const Way* way = &kWays[5];
  for (const Way& w : kWays) {
    if (*w.ending && lower.ends_with(w.ending)) {
      way = &w;
      break;
    }
  }
  std::string target = (fs::path(instance_dir) / way->target).string();
  kLog.Info(fmt::runtime(way->log), baseName(source));
  base::Status st = way->action == 0 ? disk::DecompressZst(source, target)
                    : way->action == 2
                        ? disk::DecompressZstToVHD(source, target)
                        : copyFile(source, target);
  if (!st) {
    // A full volume is not a damaged image: the error goes up unchanged, so CreateVM can stop
    // instead of trying the image cache.
    if (isDiskSpaceError(st.error())) return base::Fail(st.error());
    return base::Fail(NewImageCorruptError(
        fmt::format(fmt::runtime(way->failure), st.error().message())));
  }
  if (!disk::IsDiskComplete(target)) {
    fs::remove(target, ec);
    return base::Fail(NewImageCorruptError(way->incomplete));
  }
  return target;
}

// Goes over the folders twice, so an unpacked file in a later folder is preferred to an archive in
// an earlier one: vmlinuz in the second folder wins over vmlinuz.zst in the first.
std::string findOrDecompressFile(const std::string& name,
                                 const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    fs::path p = fs::path(f) / name;
    if (present(p)) return p.string();
  }
  for (const auto& f : folders) {
    fs::path zst = fs::path(f) / (name + ".zst");
    if (!present(zst)) continue;
    fs::path out = fs::path(f) / name;
    kLog.Info("Decompressing {} -> {}", zst.filename().string(), name);
    // A damaged archive does not end the search, since the next folder may hold a good one. The
    // output lands beside its archive, where the first loop finds it on the next call.
    if (auto st = disk::DecompressZstFile(zst.string(), out.string()); !st) {
      kLog.Error("Failed to decompress {}: {}", zst.string(),
                 st.error().message());
      continue;
    }
    return out.string();
  }
  return "";
}

// Keeps the instance's seed in step with the bundle. A plain seed.iso is preferred to
// seed.iso.zst, and the hash covers whichever is the source, for an archive its packed bytes.
// seed.iso.hash thus tells which source the target was made from, not what the target contains.
base::Result<std::string> ensureSeedISO(const std::string& bundle,
                                        const std::string& instance_dir) {
  fs::path iso = fs::path(bundle) / "seed.iso";
  fs::path zst = fs::path(bundle) / "seed.iso.zst";
  fs::path target = fs::path(instance_dir) / "seed.iso";
  fs::path source;
  if (present(iso)) {
    source = iso;
  } else if (present(zst)) {
    source = zst;
  } else {
    // With no source to compare, an existing seed is used as it is; only when that is missing too
    // does the call fail.
    if (present(target)) {
      kLog.Warn(
          "seed.iso(.zst) not found in bundle, falling back to existing "
          "instanceDir seed.iso");
      return target.string();
    }
    return base::Failf("seed.iso(.zst) not found in bundle at {}", bundle);
  }
  auto hash = disk::SHA256File(source.string());
  if (!hash) {
    return base::Fail(
        base::Wrap(hash.error(), "failed to hash bundle seed source"));
  }
  fs::path hash_file = fs::path(instance_dir) / "seed.iso.hash";
  // The target has to exist as well as match, or a hash left behind without its file would yield a
  // path to nothing.
  if (present(target)) {
    if (auto kept = base::ReadFile(hash_file);
        kept && base::TrimSpace(*kept) == *hash) {
      kLog.Info("seed.iso up-to-date (hash: {}), reusing", hash->substr(0, 8));
      return target.string();
    }
  }
  kLog.Info("Updating seed.iso from bundle (hash: {})", hash->substr(0, 8));
  std::error_code ec;
  fs::remove(target, ec);
  // The recorded hash goes first, so a seed cut short is never taken as
  // current.
  fs::remove(hash_file, ec);
  if (source == zst) {
    if (auto st = disk::DecompressZstFile(zst.string(), target.string()); !st) {
      return base::Fail(
          base::Wrap(st.error(), "failed to decompress seed.iso.zst"));
    }
    kLog.Info("seed.iso decompressed from bundle seed.iso.zst");
  } else {
    if (auto st = copyFile(iso.string(), target.string()); !st) {
      fs::remove(target, ec);
      return base::Fail(base::Wrap(st.error(), "failed to copy seed.iso"));
    }
    kLog.Info("seed.iso copied from bundle");
  }
  // Written once the seed is complete. If this write fails the seed is still returned; the next
  // call finds no matching hash and makes it again.
  if (auto st = base::WriteFileAtomic(hash_file, *hash, 0644); !st) {
    kLog.Warn("Failed to write seed.iso.hash: {}", st.error().message());
  }
  return target.string();
}

// After a failure the files made so far stay in the folder, and the next call with the same name
// reuses them where their checks allow. Failures of disk and seed preparation are mostly reported
// as image-corrupt, those of folders, grants and config as start-fatal.
base::Result<std::string> VirtualMachineManager::CreateVM(
    int64_t cpu_count, uint64_t memory_size, uint64_t disk_size,
    int64_t execution_timeout, std::string name, std::string bundle_path,
    std::optional<VMPortRange> allowed_ports) {
  TRY(VMResourceConfig config,
      Validate(cpu_count, memory_size, disk_size, execution_timeout, name));
  // Unnamed machines share this id, so a manager that already holds one refuses the next as
  // existing.
  std::string id = name.empty() ? "kestov-vm" : name;
  // The lock for the id is taken before mu_, as in ResumeVM; opposite orders in two methods could
  // deadlock. mu_ stays held to the end, so the check of instances_ and the insertion at the
  // bottom are one step to others who take it.
  auto op = LockOperations(id);
  std::unique_lock lock(mu_);
  if (instances_.contains(id)) {
    return base::Fail(types::NewVMAlreadyExistsError(id));
  }
  if (auto st = hcs::RequireAdmin(); !st) {
    return base::Fail(types::NewInternalError(
        fmt::format("VM creation requires admin: {}", st.error().message())));
  }
  fs::path instances = fs::path(bundle_path) / "vm-instances";
  std::error_code ec;
  fs::create_directories(instances, ec);
  if (ec) {
    return base::Fail(NewVMStartFatalError(fmt::format(
        "failed to create vm-instances directory: {}", ec.message())));
  }
  // Failure is tolerated because the disk, seed and kernel files each get their own GrantVmAccess
  // below.
  if (auto st = hcs::EnsureInheritableVmAccess(instances.string()); !st) {
    kLog.Warn(
        "EnsureInheritableVmAccess failed: {}, per-file grant will be used",
        st.error().message());
  }
  fs::path dir = instances / id;
  fs::create_directories(dir, ec);
  if (ec) {
    return base::Fail(NewVMStartFatalError(
        fmt::format("failed to create instance directory: {}", ec.message())));
  }
  const std::string folder = dir.string();

  // Boot disk, falling back to the per-user base image cache.
  std::string boot;
  auto primary = prepareDiskVHD(bundle_path, folder);
  if (primary) {
    boot = *primary;
  } else {
    // The fallback also copies an image into this folder, so it would not help on a full volume.
    if (isDiskSpaceError(primary.error())) return base::Fail(primary.error());
    kLog.Warn("prepareDiskVHD failed ({}), trying ImageManager fallback",
              primary.error().message());
    auto cached =
        disk::NewImageManager("orvane-desk", "base-cloud", bundle_path)
            .PrepareImage();
    if (!cached) {
      return base::Fail(NewImageCorruptError(
          fmt::format("no usable base image: primary={}, fallback={}",
                      primary.error().message(), cached.error().message())));
    }
    uint64_t size = fs::file_size(*cached, ec);
    if (!ec) TRY_STATUS(disk::CheckDiskSpace(folder, size));
    boot = (dir / "disk.img").string();
    if (auto st = copyFile(*cached, boot); !st) {
      return base::Fail(NewImageCorruptError(
          fmt::format("failed to copy disk image: {}", st.error().message())));
    }
  }

  std::string kernel = findOrDecompressFile("vmlinuz", {bundle_path, folder});
  std::string initrd =
      findOrDecompressFile("initrd.img", {bundle_path, folder});
  // One missing file is enough to extract both, so that kernel and initrd come from the same
  // image. A failed extraction is not fatal: the paths stay as they were, possibly empty.
  if (kernel.empty() || initrd.empty()) {
    kLog.Info(
        "Kernel files not found, attempting extraction from disk image: {}",
        boot);
    if (auto st = disk::ExtractKernelFromImage(boot, folder); !st) {
      kLog.Warn("Failed to extract kernel from disk image: {}",
                st.error().message());
    } else {
      kernel = (dir / "vmlinuz").string();
      initrd = (dir / "initrd.img").string();
      kLog.Info("Kernel extracted: vmlinuz={}, initrd={}", kernel, initrd);
    }
  }

  auto t = std::chrono::steady_clock::now();
  // From here on the returned path counts, not boot: a raw disk.img comes back as disk.vhd, and
  // that is the path granted and stored in the instance.
  auto vhd = disk::EnsureVHD(boot);
  if (!vhd) {
    return base::Fail(NewImageCorruptError(fmt::format(
        "failed to convert disk to VHD: {}", vhd.error().message())));
  }
  timing("EnsureVHD(disk)", t);
  t = std::chrono::steady_clock::now();
  if (auto st = hcs::GrantVmAccess({*vhd}); !st) {
    return base::Fail(NewVMStartFatalError(fmt::format(
        "failed to grant VM access to disk: {}", st.error().message())));
  }
  timing("GrantVmAccess(disk)", t);

  auto seed_start = std::chrono::steady_clock::now();
  std::string seed_iso;
  // Only the exact text true selects this mode; 1 or TRUE lead to the bundle's seed. The seed is
  // generated for this instance, so the bundle needs none.
  if (const char* ssh = std::getenv("VM_SSH_DEBUG");
      ssh && std::string_view(ssh) == "true") {
    t = std::chrono::steady_clock::now();
    cloudinit::SeedConfig sc = cloudinit::DefaultSeedConfig(id);
    sc.EnableSSH = true;
    auto pw = cloudinit::InstanceRootPassword(folder);
    if (!pw) {
      return base::Fail(NewImageCorruptError(fmt::format(
          "failed to generate seed.iso (ssh mode): {}", pw.error().message())));
    }
    sc.RootPassword = *pw;
    if (fs::path tools = fs::path(bundle_path) / "vm-tools";
        fs::is_directory(tools, ec)) {
      sc.VMToolsDir = tools.string();
      kLog.Info("Found vm-tools directory: {}", tools.string());
    }
    seed_iso = (dir / "seed.iso").string();
    if (auto st = cloudinit::GenerateSeedISO(seed_iso, sc); !st) {
      return base::Fail(NewImageCorruptError(fmt::format(
          "failed to generate seed.iso (ssh mode): {}", st.error().message())));
    }
    timing("GenerateSeedISO (ssh mode)", t);
  } else {
    auto s = ensureSeedISO(bundle_path, folder);
    if (!s) {
      return base::Fail(NewImageCorruptError(
          fmt::format("ensureSeedISO failed: {}", s.error().message())));
    }
    seed_iso = *s;
  }
  timing("ensureSeedISO total", seed_start);

  fs::path seed_vhd = dir / "seed.vhd";
  std::string seed_disk = seed_vhd.string();
  // seed.vhd is made from seed.iso, so a seed that was just rewritten is newer than its old
  // conversion and calls for another.
  if (!(present(seed_vhd) && present(seed_iso) &&
        seedVHDCurrent(seed_vhd, seed_iso))) {
    // remove returns false for a missing file as well as for an error; ec tells them apart, so a
    // first creation gives no warning.
    if (!fs::remove(seed_vhd, ec) && ec) {
      kLog.Warn("Failed to remove old seed.vhd: {}", ec.message());
    }
    t = std::chrono::steady_clock::now();
    auto converted = disk::EnsureVHD(seed_iso);
    if (!converted) {
      return base::Fail(NewImageCorruptError(
          fmt::format("failed to convert seed.iso to VHD: {}",
                      converted.error().message())));
    }
    seed_disk = *converted;
    timing("EnsureVHD(seed.iso)", t);
  }
  t = std::chrono::steady_clock::now();
  if (auto st = hcs::GrantVmAccess({seed_disk}); !st) {
    return base::Fail(NewVMStartFatalError(fmt::format(
        "failed to grant VM access to seed.iso: {}", st.error().message())));
  }
  timing("GrantVmAccess(seed.vhd)", t);
  // The second element goes into error messages, the third into timing lines. An empty path means
  // the file was neither found nor extracted, and it gets no grant.
  for (auto [path, what, label] :
       {std::tuple{kernel, "kernel", "vmlinuz"},
        std::tuple{initrd, "initrd", "initrd.img"}}) {
    if (path.empty()) continue;
    t = std::chrono::steady_clock::now();
    if (auto st = hcs::GrantVmAccess({path}); !st) {
      return base::Fail(NewVMStartFatalError(fmt::format(
          "failed to grant VM access to {}: {}", what, st.error().message())));
    }
    timing(fmt::format("GrantVmAccess({})", label), t);
  }

  // ResumeVM reads this file back and HasExistingVM looks for it first, so it is written only
  // after disk, seed and grants have succeeded.
  types::VMPersistentConfig persisted{
      config, bundle_path, base::ZonedTime::NowLocal(), allowed_ports};
  std::string text;
  try {
    text = persisted.ToJson().dump(2);
  } catch (const std::exception& e) {
    return base::Fail(NewVMStartFatalError(
        fmt::format("failed to marshal config: {}", e.what())));
  }
  if (auto st = base::WriteFileAtomic(dir / "config.json", text, 0644); !st) {
    return base::Fail(NewVMStartFatalError(
        fmt::format("failed to save config: {}", st.error().message())));
  }

  auto inst = std::make_shared<vmInstance>();
  inst->ID = id;
  inst->Config = config;
  inst->CreatedAt = base::ZonedTime::NowLocal();
  inst->InstanceDir = folder;
  inst->DiskImagePath = *vhd;
  inst->SeedISOPath = seed_disk;
  inst->KernelPath = kernel;
  inst->InitrdPath = initrd;
  inst->State = types::kVMStateCreated;
  inst->allowedPortRange = allowed_ports;
  instances_[id] = inst;
  return id;
}

// Restores a machine in the stopped state. Configuration, creation time and port range come from
// config.json, while the file paths are worked out anew. Seed trouble gives only a warning here,
// whereas CreateVM fails on it.
base::Result<std::string> VirtualMachineManager::ResumeVM(
    std::string vm_id, std::string bundle_path) {
  auto op = LockOperations(vm_id);
  std::unique_lock lock(mu_);
  // An id already held returns at once, and bundle_path is then not looked at.
  if (instances_.contains(vm_id)) return vm_id;
  fs::path dir = instanceDir(bundle_path, vm_id);
  auto text = base::ReadFile(dir / "config.json");
  if (!text) return base::Fail(types::NewVMNotFoundError(vm_id));
  auto j = base::ParseJson(*text);
  base::Result<types::VMPersistentConfig> cfg =
      j ? types::VMPersistentConfig::FromJson(*j)
        : base::Result<types::VMPersistentConfig>(std::unexpected(j.error()));
  if (!cfg) {
    return base::Fail(types::NewVMStateCorruptError(
        fmt::format("failed to parse config: {}", cfg.error().message())));
  }
  std::string boot = present(dir / "disk.vhd") ? (dir / "disk.vhd").string()
                                               : (dir / "disk.img").string();
  std::string seed;
  auto iso = ensureSeedISO(bundle_path, dir.string());
  if (!iso) {
    kLog.Warn(
        "ensureSeedISO failed during resume ({}), using existing seed file",
        iso.error().message());
    seed = present(dir / "seed.vhd") ? (dir / "seed.vhd").string()
                                     : (dir / "seed.iso").string();
  } else if (present(dir / "seed.vhd") &&
             seedVHDCurrent(dir / "seed.vhd", *iso)) {
    seed = (dir / "seed.vhd").string();
  } else {
    // Reached when the ISO is newer than seed.vhd, and also when seed.vhd is missing.
    kLog.Info("seed.iso updated, re-converting to seed.vhd");
    std::error_code ec;
    fs::remove(dir / "seed.vhd", ec);
    auto converted = disk::EnsureVHD(*iso);
    if (!converted) {
      kLog.Warn(
          "Failed to convert updated seed.iso to VHD: {}, using seed.iso "
          "directly",
          converted.error().message());
      seed = *iso;
    } else {
      seed = *converted;
    }
  }
  auto inst = std::make_shared<vmInstance>();
  inst->ID = vm_id;
  inst->Config = cfg->Config;
  inst->CreatedAt = cfg->CreatedAt;
  inst->allowedPortRange = cfg->AllowedPortRange;
  inst->InstanceDir = dir.string();
  inst->DiskImagePath = boot;
  inst->SeedISOPath = seed;
  inst->State = types::kVMStateStopped;
  // This finds the files CreateVM extracted into the folder. No extraction is tried here, so
  // either path may be empty.
  inst->KernelPath =
      findOrDecompressFile("vmlinuz", {bundle_path, dir.string()});
  inst->InitrdPath =
      findOrDecompressFile("initrd.img", {bundle_path, dir.string()});
  instances_[vm_id] = inst;
  return vm_id;
}

bool VirtualMachineManager::HasExistingVM(const std::string& vm_id,
                                          const std::string& bundle_path) {
  fs::path dir = instanceDir(bundle_path, vm_id);
  // CreateVM writes config.json after the disk and seed, so a first creation that broke off before
  // that does not count as a machine.
  if (!present(dir / "config.json")) return false;
  std::error_code ec;
  if (fs::exists(dir / "disk.vhd", ec) || ec) {
    return disk::IsDiskComplete((dir / "disk.vhd").string());
  }
  return disk::IsDiskComplete((dir / "disk.img").string());
}

base::Status VirtualMachineManager::UpdateAllowedPorts(const std::string& vm_id,
                                                       uint16_t min,
                                                       uint16_t max) {
  TRY(auto inst, getInstance(vm_id));
  std::shared_ptr<HostRelay> relay;
  {
    // The relay pointer is copied under the instance lock and used after its release, so the lock
    // is not held during the relay's own call; the shared_ptr keeps the relay alive meanwhile.
    std::lock_guard l(inst->mu);
    inst->allowedPortRange = VMPortRange{min, max};
    relay = inst->vmHostRelay;
  }
  if (relay) {
    relay->UpdateAllowedPortRange(min, max);
    return {};
  }
  // The stored range is used when a later start brings the relay up.
  return base::Fail(
      types::NewInternalError("VMHostRelay not running for VM " + vm_id));
}

}  // namespace corbith::internal::vm
