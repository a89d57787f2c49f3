// Short random lower-case ids (not for secrets: the generator is not
// cryptographic).
#pragma once

#include <string>

namespace tallix::pkg::clearuuid {

// `n` characters from "0123456789abcdefghijklmnopqrstuvwxyz", each picked
// uniformly; n <= 0 gives empty text.
std::string NewRandIDWithLength(int n);

}  // namespace tallix::pkg::clearuuid
