// Where Tamsen finds things. Inside the VM every value is the fixed guest
// path; the TAMSEN_* environment settings move them so that tests (and a
// machine that is not the VM) run without touching the real ones.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/socket.h"

namespace tamsen::config {

namespace fs = std::filesystem;

// The fixed guest paths, each under `root` (TAMSEN_ROOT; empty in the VM).
struct Paths {
  fs::path root;

  // `fixed` (absolute) below the root.
  fs::path Under(std::string_view fixed) const;

  fs::path VmInitDir() const { return Under("/var/lib/vm-init"); }
  fs::path InitDoneMarker() const { return Under("/var/lib/vm-init/.done"); }
  fs::path TamsenBinary() const { return Under("/usr/local/bin/tamsen"); }
  fs::path AgentBinary() const { return Under("/usr/local/bin/druvel"); }
  fs::path SessionsDir() const { return Under("/var/lib/tamsen/sessions"); }
  fs::path DepsStagingDir() const {
    return Under("/var/lib/kestov/deps-migration");
  }
  fs::path DepsVersionsDir() const {
    return Under("/etc/kestov-deps-versions");
  }
  fs::path HealthSnapshotScript() const {
    return Under("/usr/local/bin/pemrose.sh");
  }
  // The host's shared tree and its delete-denying view.
  fs::path SharedRoot() const { return Under("/mnt/.virtiofs-root"); }
  fs::path SharedRootRW() const { return Under("/mnt/.virtiofs-root-rw"); }
  fs::path LegacyP9Root() const { return Under("/mnt/.p9root"); }
  fs::path LegacyP9RootRW() const { return Under("/mnt/.p9root-rw"); }
};

struct Settings {
  Paths paths;
  // The cgroup2 directory that the daemon's "tamsen" tree is built under.
  fs::path cgroup_root = "/sys/fs/cgroup";
  // The page that the dependency migration's network probe fetches.
  std::string mirror_url = "http://deb.debian.org/";
  base::net::VsockMap vsock;
  // The DNS forwarder's address and, when set, the resolvers that replace
  // its public fallbacks (empty: the forwarder's own list).
  std::string dns_listen = "127.0.0.1:53";
  std::vector<std::string> dns_fallbacks;
  // When set, the shared tree is this folder, bind-mounted where virtiofs
  // or 9P would be mounted (TAMSEN_SHARED_ROOT=bind:DIR).
  fs::path shared_root_bind;
};

// Reads TAMSEN_ROOT, TAMSEN_CGROUP_ROOT, TAMSEN_MIRROR_URL,
// TAMSEN_DNS_LISTEN, TAMSEN_DNS_FALLBACKS (comma-separated),
// TAMSEN_SHARED_ROOT (bind:DIR, DIR absolute) and
// KESTOV_VSOCK_TCP_BASE; unset or empty, each keeps its fixed value.
base::Result<Settings> FromEnv();

}  // namespace tamsen::config
