// Per-user protection of secrets kept in the preference file. The desktop
// platform offers this as an operating-system service; here it is done with
// AES-256-GCM under a random key kept in a file only the user can read.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvorn::mods::pref {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The sealed text for `plain`; printable, safe to store in JSON.
  virtual base::Result<std::string> Protect(std::string_view plain) = 0;
  // Opens text made by Protect. Fails for anything tampered with or sealed
  // under another key.
  virtual base::Result<std::string> Unprotect(std::string_view sealed) = 0;
};

// Sealed texts begin with this; anything else in the file is a plain value.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

inline bool IsSealed(std::string_view text) {
  return text.starts_with(kSealedPrefix);
}

// AES-256-GCM with a 32-byte key in `key_file` (mode 0600), created on first
// use. Sealed form: kSealedPrefix + base64(nonce[12] || ciphertext || tag[16]).
class KeyFileAesGcmProtector : public DataProtector {
 public:
  // `purpose` is bound to every sealed text as associated data, so a value
  // cannot be moved to another field undetected.
  KeyFileAesGcmProtector(std::filesystem::path key_file, std::string purpose);
  ~KeyFileAesGcmProtector() override;

  base::Result<std::string> Protect(std::string_view plain) override;
  base::Result<std::string> Unprotect(std::string_view sealed) override;

 private:
  // Loads the key, creating the file when there is none.
  base::Result<std::string> Key();

  std::filesystem::path key_file_;
  std::string purpose_;
  std::mutex mu_;
  std::string key_;  // cached once loaded; wiped on destruction
};

}  // namespace halvorn::mods::pref
