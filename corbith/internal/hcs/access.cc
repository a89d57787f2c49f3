/*
 * Gives the VM worker group access to files and folders, trying one route after another.
 * GrantVmAccess skips paths whose access list already names the group, then takes the file and its
 * parent folders through the security API with icacls as fallback, and last tries the compute
 * service's grant. EnsureInheritableVmAccess handles one folder, looks for an inheritable entry
 * and uses the security API alone. All routes go through one shared AccessPlatform, chosen on
 * first use or set with SetAccessPlatform, so a replacement has to be in place before the calls it
 * should affect.
 */
#include "corbith/internal/hcs/access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/winhost/winhost.h"

namespace corbith::internal::hcs {

namespace fs = std::filesystem;

namespace {

const logger::Logger kHcsLog{"HCS"};

// Records grants in D/grants.log ("path TAB sid TAB mask TAB flags TAB
// via"); commands go to the host's recorded runner (winhost); D/faults.json
// may set
// "aclApi": false, "setEntriesInAcl": <code>, "hcsGrantVmAccess": <code> or
// "missing".
class SimulatedAccess final : public AccessPlatform {
 public:
  explicit SimulatedAccess(fs::path dir) : dir_(std::move(dir)) {}

  bool AclApiUsable() override {
    return faults().value("aclApi", true) != false;
  }

  base::Result<std::optional<std::vector<AccessEntry>>> ReadDacl(
      const std::string& path) override {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      return base::Fail("The system cannot find the file specified.");
    }
    // Shares mu_ with record, so a read does not overlap an append made through the same object.
    std::lock_guard l(mu_);
    std::vector<AccessEntry> entries;
    std::istringstream in(base::ReadFile(dir_ / "grants.log").value_or(""));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f = base::Split(line, "\t");
      // Paths are compared as plain text, so a grant is found only under the spelling it was
      // recorded with. The fifth field, via, is not needed here, hence the minimum of four.
      if (f.size() < 4 || f[0] != path) continue;
      AccessEntry e;
      e.sid = f[1];
      // Base 0 lets strtoul take both the "0x001F01FF" style that record writes for masks and the
      // decimal flags.
      e.mask = uint32_t(std::strtoul(f[2].c_str(), nullptr, 0));
      e.flags = uint8_t(std::strtoul(f[3].c_str(), nullptr, 0));
      entries.push_back(e);
    }
    // A missing or empty log gives an empty list, not nullopt, so grantWith goes on to add an
    // entry.
    return std::optional(std::move(entries));
  }

  base::Result<uint32_t> AddEntry(const std::string& path,
                                  const AccessEntry& e) override {
    base::Json f = faults();
    // A configured code is returned before anything is recorded, so a later ReadDacl does not show
    // the entry.
    if (f.contains("setEntriesInAcl") && f["setEntriesInAcl"].is_number()) {
      return f["setEntriesInAcl"].get<uint32_t>();
    }
    TRY_STATUS(record(path, e.sid, e.mask, e.flags, "acl"));
    return uint32_t(0);
  }

  base::Result<CommandResult> Run(
      const std::string& program,
      const std::vector<std::string>& args) override {
    TRY(winhost::CommandResult r,
        winhost::HostInstance().Run(program, args, {}));
    return CommandResult{r.exit_code, r.output + r.errors};
  }

  bool HcsGrantAvailable() override {
    // With no setting the default is a JSON null, which differs from "missing", so the grant
    // counts as available. A numeric setting also leaves it available and makes the call itself
    // return that number.
    return faults().value("hcsGrantVmAccess", base::Json()) != "missing";
  }

  uint32_t HcsGrantVmAccess(const std::string&,
                            const std::string& path) override {
    base::Json f = faults();
    if (f.contains("hcsGrantVmAccess") && f["hcsGrantVmAccess"].is_number()) {
      return f["hcsGrantVmAccess"].get<uint32_t>();
    }
    // Recorded with flags 0, so the entry satisfies isVmWorkerGranted but not the inheritable
    // check.
    return record(path, kVmWorkerSID, kFullAccess, 0, "HcsGrantVmAccess")
               ? 0
               : 0x80070005;
  }

 private:
  // Reads the file again on every call, so an edit takes effect at the next operation. A file that
  // is absent, unparsable or not an object means no faults are set.
  base::Json faults() {
    auto text = base::ReadFile(dir_ / "faults.json");
    if (!text) return base::Json::object();
    auto j = base::ParseJson(*text);
    return j && j->is_object() ? *j : base::Json::object();
  }

  base::Status record(const std::string& path, const std::string& sid,
                      uint32_t mask, uint8_t flags, const char* via) {
    std::lock_guard l(mu_);
    if (!base::AppendFile(dir_ / "grants.log",
                          fmt::format("{}\t{}\t0x{:08X}\t{}\t{}\n", path, sid,
                                      mask, flags, via)))
      return base::Fail("cannot write grants.log");
    return base::Ok();
  }

  fs::path dir_;
  std::mutex mu_;
};

// No security API, no icacls, no compute-service grant.
class NoAccess final : public AccessPlatform {
 public:
  bool AclApiUsable() override { return false; }
  base::Result<std::optional<std::vector<AccessEntry>>> ReadDacl(
      const std::string&) override {
    return base::Fail("no security API on this host");
  }
  base::Result<uint32_t> AddEntry(const std::string&,
                                  const AccessEntry&) override {
    return base::Fail("no security API on this host");
  }
  base::Result<CommandResult> Run(const std::string& program,
                                  const std::vector<std::string>&) override {
    return base::Failf("exec: \"{}\": executable file not found", program);
  }
  bool HcsGrantAvailable() override { return false; }
  uint32_t HcsGrantVmAccess(const std::string&, const std::string&) override {
    // Any nonzero code means failure to grantVmAccessAPI, so a call made without asking
    // HcsGrantAvailable first still fails.
    return 0x80004001;
  }
};

// Guards the access_platform pointer only; calls on the platform run after it is released.
std::mutex access_mu;
std::shared_ptr<AccessPlatform> access_platform;

std::string baseName(const std::string& p) {
  return fs::path(p).filename().string();
}

// A failed read or an absent list counts as not granted, so callers go on to try a grant instead
// of stopping. With inheritable set, the entry must also carry the object inherit bit: flags 3
// pass, flags 0 do not.
bool granted(const std::string& path, bool inheritable) {
  auto& p = AccessPlatformInstance();
  auto dacl = p.ReadDacl(path);
  if (!dacl || !*dacl) return false;
  for (const AccessEntry& e : **dacl) {
    if (e.type == 0 && e.sid == kVmWorkerSID &&
        (!inheritable || (e.flags & 0x01))) {
      return true;
    }
  }
  return false;
}

// The list must be readable before an entry is added. AddEntry reports in two ways, and both are
// checked: a failed result means the list could not be stored, a nonzero code means the merge was
// refused.
base::Status grantWith(const std::string& path, uint32_t mask,
                       uint8_t inheritance) {
  auto& p = AccessPlatformInstance();
  if (!p.AclApiUsable())
    return base::Fail("failed to initialize VM worker SID");
  auto dacl = p.ReadDacl(path);
  if (!dacl)
    return base::Failf("GetNamedSecurityInfo: {}", dacl.error().message());
  if (!*dacl) return base::Fail("DACL: Element not found.");
  AccessEntry e;
  e.mask = mask;
  e.flags = inheritance;
  e.sid = kVmWorkerSID;
  auto code = p.AddEntry(path, e);
  if (!code) {
    return base::Failf("SetNamedSecurityInfo: {}", code.error().message());
  }
  if (*code != 0) return base::Failf("SetEntriesInAcl: error {}", *code);
  return base::Ok();
}

base::Status grantSinglePath(const std::string& path, uint32_t mask,
                             const std::string& flag,
                             const std::string& entry) {
  if (AccessPlatformInstance().AclApiUsable()) {
    // A failure here reaches only the debug log; the caller sees the result of icacls. When the
    // API is unusable, icacls is tried directly.
    auto st = grantACL(path, mask);
    if (st) return st;
    kHcsLog.Debug("ACL API failed for {}: {}, falling back to icacls",
                  baseName(path), st.error().message());
  }
  return runICACLS(path, flag, entry);
}

}  // namespace

// The environment is read only while no platform is set, so later changes to CORBITH_SIM_DIR have
// no effect on an existing one. The reference does not share ownership and must not be kept across
// SetAccessPlatform.
AccessPlatform& AccessPlatformInstance() {
  std::lock_guard l(access_mu);
  if (!access_platform) {
    const char* dir = std::getenv("CORBITH_SIM_DIR");
    if (dir && *dir) {
      access_platform = std::make_shared<SimulatedAccess>(dir);
    } else {
      access_platform = std::make_shared<NoAccess>();
    }
  }
  return *access_platform;
}

void SetAccessPlatform(std::shared_ptr<AccessPlatform> p) {
  std::lock_guard l(access_mu);
  // Passing null drops the current platform, and the next AccessPlatformInstance call chooses
  // again from the environment.
  access_platform = std::move(p);
}

bool isVmWorkerGranted(const std::string& path) { return granted(path, false); }
bool isVmWorkerInheritableGranted(const std::string& path) {
  return granted(path, true);
}

base::Status grantACL(const std::string& path, uint32_t mask) {
  return grantWith(path, mask, 0);
}

base::Status grantInheritableACL(const std::string& path) {
  // 3 is object inherit (0x01) plus container inherit (0x02), covering both files and subfolders.
  return grantWith(path, kFullAccess, 3);
}

base::Status runICACLS(const std::string& path, const std::string& flag,
                       const std::string& entry) {
  auto r = AccessPlatformInstance().Run("icacls", {path, flag, entry});
  if (!r) {
    return base::Failf("icacls failed: {}, output: ", r.error().message());
  }
  if (r->exit_code != 0) {
    return base::Failf("icacls failed: exit status {}, output: {}",
                       r->exit_code, r->output);
  }
  return base::Ok();
}

// The file's own grant must succeed, while folder grants are best effort and their results are
// dropped. For "/vm/a/disk" the loop visits "/vm/a" and "/vm", then stops at "/", whose parent is
// itself; a relative path ends at the empty parent. The leading * tells icacls that a SID follows,
// not an account name.
base::Status grantFileAndDirChain(const std::string& file) {
  TRY_STATUS(grantSinglePath(file, kFullAccess, "/grant",
                             std::string("*") + kVmWorkerSID + ":(F)"));
  fs::path dir = fs::path(file).parent_path();
  while (!dir.empty() && dir.parent_path() != dir) {
    (void)grantSinglePath(dir.string(), kReadExecute, "/grant",
                          std::string("*") + kVmWorkerSID + ":(RX)");
    dir = dir.parent_path();
  }
  return base::Ok();
}

base::Status grantVmAccessAPI(const std::string& path) {
  uint32_t code = AccessPlatformInstance().HcsGrantVmAccess("", path);
  if (code != 0) return base::Failf("HcsGrantVmAccess failed: 0x{:08X}", code);
  return base::Ok();
}

base::Status EnsureInheritableVmAccess(const std::string& folder) {
  if (!AccessPlatformInstance().AclApiUsable()) {
    return base::Fail("VM worker SID not initialized");
  }
  std::error_code ec;
  // The path is made absolute and normalized first because the access list is looked up by this
  // text; "/vm/x/../a" becomes "/vm/a".
  std::string abs = fs::absolute(folder, ec).lexically_normal().string();
  if (ec) return base::Fail(ec.message());
  if (!fs::exists(abs, ec) && !ec) {
    return base::Failf("directory not found: {}", abs);
  }
  // Makes repeated calls cheap and keeps them from adding the same entry again.
  if (isVmWorkerInheritableGranted(abs)) {
    kHcsLog.Debug("inheritable ACE already set: {}", abs);
    return base::Ok();
  }
  kHcsLog.Debug("setting inheritable ACE on: {}", abs);
  if (auto st = grantInheritableACL(abs); !st) {
    return base::Fail(base::Wrap(
        st.error(), fmt::format("EnsureInheritableVmAccess {}", abs)));
  }
  kHcsLog.Debug("inheritable ACE set: {}", abs);
  return base::Ok();
}

// Works through the paths in order and stops at the first failure, leaving earlier grants in
// place. Empty paths and those that cannot be made absolute are skipped, but a missing file is an
// error.
base::Status GrantVmAccess(const std::vector<std::string>& paths) {
  bool hcs_grant = AccessPlatformInstance().HcsGrantAvailable();
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    fs::path abs_path = fs::absolute(p, ec);
    if (ec) continue;
    std::string abs = abs_path.lexically_normal().string();
    std::string name = baseName(abs);
    if (!fs::exists(abs, ec) && !ec) {
      return base::Failf("file not found: {}", abs);
    }
    // A hit skips the whole chain, so the parent folders are not visited again either.
    if (isVmWorkerGranted(abs)) {
      kHcsLog.Info("already granted (DACL hit): {}", name);
      continue;
    }
    kHcsLog.Info("granting VM access: {} (ACL API preferred)", name);
    auto chain = grantFileAndDirChain(abs);
    if (chain) {
      kHcsLog.Info("granted via ACL API: {}", name);
      continue;
    }
    kHcsLog.Warn("ACL API grant failed for {}: {}, trying HcsGrantVmAccess",
                 name, chain.error().message());
    if (!hcs_grant) {
      kHcsLog.Error("grant failed (no HcsGrantVmAccess available): {}", name);
      // Returns the chain's error, since no further route exists. Under NoAccess this is the
      // icacls "executable file not found" failure.
      return chain;
    }
    if (auto st = grantVmAccessAPI(abs); !st) {
      kHcsLog.Error("grant failed: {}", name);
      return st;
    }
    kHcsLog.Info("granted via HcsGrantVmAccess (fallback): {}", name);
  }
  return base::Ok();
}

}  // namespace corbith::internal::hcs
