// Randomness from the kernel's CSPRNG: bytes, and version-4 UUIDs.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// Fills `out` with `n` bytes from getrandom(2). The kernel's source does not
// fail once seeded; if it ever does, the process ends rather than hand out
// predictable ids or keys.
void RandomBytes(void* out, size_t n);

// A random version-4 UUID, lower-case, 36 characters.
std::string NewUUID();

}  // namespace base
