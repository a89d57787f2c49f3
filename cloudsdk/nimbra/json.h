// JSON as the SDK's services expect it on the wire.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json/json.h"

namespace cloudsdk::nimbra {

// Compact JSON: keys in the record's order, "<", ">" and "&" inside strings
// written as \u003c, \u003e and \u0026, and invalid UTF-8 replaced by U+FFFD
// rather than failing.
base::Result<std::string> Marshal(const base::OrderedJson& value);

}  // namespace cloudsdk::nimbra
