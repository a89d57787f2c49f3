// Facts about the host that bound a VM's settings, and the host folders that
// are offered to the guest as drives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corbith::internal::vm {

// One fixed drive of the host shared with the guest: the lower-case drive
// letter as tag and the folder it stands for.
struct driveShare {
  std::string Tag;
  std::string Path;
  friend bool operator==(const driveShare&, const driveShare&) = default;
};

// Processors this process may run on, counted once at first use.
int MaxCPUCount();
// Three quarters of getPhysicalMemory().
uint64_t MaxMemorySize();
// Bytes of physical memory; 16 GiB when the query fails or reports 0.
uint64_t getPhysicalMemory();
// The query behind getPhysicalMemory (0 when unknown); tests replace it.
extern std::function<uint64_t()> physicalMemoryQuery;

// The drives named by CORBITH_SHARES ("c=/dir,d=/other"), in letter order.
// Entries that are not a letter and an absolute folder are left out, and so
// is a second entry for one letter. Empty when the variable is unset.
std::vector<driveShare> enumerateFixedDrives();

}  // namespace corbith::internal::vm
