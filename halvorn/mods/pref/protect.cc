/*
 * Seals and opens secrets with AES-256-GCM under a 32-byte key that lives in a file and is cached
 * in memory after the first load. Protect and Unprotect both get the key from Key(), which creates
 * the file when it is not found. Each works on its own copy of the key and wipes it after use. mu_
 * guards only the loading and caching, so the cipher work runs outside the lock.
 */
#include "halvorn/mods/pref/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"

namespace halvorn::mods::pref {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Reads errno itself, so call it before anything else can change errno.
base::Error ErrnoError(std::string_view what, const fs::path& p) {
  return base::Error(
      fmt::format("{} {}: {}", what, p.string(), std::strerror(errno)),
      &base::kIo);
}

// Frees the context on every return path. Freeing null is harmless, so a failed allocation needs
// no special case here, but callers must check ctx before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Writes a fresh key under a unique temporary name and links it into place,
// so a concurrent creator never sees a partial file and never has its key
// replaced: whoever links first wins, the other reads that key.
base::Status CreateKeyFile(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return base::Failf("create directory {}: {}", path.parent_path().string(),
                       ec.message());
  }
  unsigned char key[kKeyLen];
  if (RAND_bytes(key, sizeof key) != 1) {
    return base::Fail("no random bytes for the protection key", &base::kIo);
  }
  // The temporary file sits beside the key because link() cannot cross file systems. For
  // "pref.key" the template is ".pref.key.XXXXXX"; mkostemp fills in the X's in place, so tmpl
  // then holds the real name for link and unlink.
  std::string tmpl =
      (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"))
          .string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    OPENSSL_cleanse(key, sizeof key);
    return base::Fail(ErrnoError("create", tmpl));
  }
  // The mode is set before any key byte is written, and fsync comes before the link, so the final
  // name never points at contents still waiting to reach the disk.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
            ::fsync(fd) == 0;
  OPENSSL_cleanse(key, sizeof key);
  // Built before close and unlink, since either may overwrite errno.
  base::Error err = ok ? base::Error() : ErrnoError("write", tmpl);
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return base::Fail(std::move(err));
  }
  // Unlike rename, link fails with EEXIST when the target is there. Its errno is saved because
  // unlink may change it.
  int rc = ::link(tmpl.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmpl.c_str());
  // EEXIST counts as success: Key() reads the file again afterwards and so picks up the winner's
  // key, not the one generated here.
  if (rc != 0 && link_errno != EEXIST) {
    errno = link_errno;
    return base::Fail(ErrnoError("create", path));
  }
  return {};
}

}  // namespace

KeyFileAesGcmProtector::KeyFileAesGcmProtector(fs::path key_file,
                                               std::string purpose)
    : key_file_(std::move(key_file)), purpose_(std::move(purpose)) {}

KeyFileAesGcmProtector::~KeyFileAesGcmProtector() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

// The lock is held for the whole load, so threads sharing this object read the file once. The
// result is a copy that the caller must wipe.
base::Result<std::string> KeyFileAesGcmProtector::Key() {
  std::lock_guard lock(mu_);
  if (!key_.empty()) return key_;
  auto data = base::ReadFile(key_file_);
  // Only a not-found error leads to creation; any other read failure is returned as it is.
  if (!data && data.error().Is(base::kNotFound)) {
    TRY_STATUS(CreateKeyFile(key_file_));
    data = base::ReadFile(key_file_);
  }
  if (!data) return base::Fail(data.error());
  if (data->size() != kKeyLen) {
    // Never replaced: a new key could not open what the old one sealed.
    OPENSSL_cleanse(data->data(), data->size());
    return base::Failf("protection key file {} is damaged", key_file_.string());
  }
  // Someone may have loosened the mode; the key is for this user only.
  struct stat st {};
  // The mask 077 picks the group and other bits: 0644 & 077 is 044, so the mode is reset, while
  // 0600 & 077 is 0.
  if (::stat(key_file_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    ::chmod(key_file_.c_str(), 0600);
  }
  // Cached only after the length check, so a non-empty key_ always holds 32 bytes.
  key_ = std::move(*data);
  return key_;
}

base::Result<std::string> KeyFileAesGcmProtector::Protect(
    std::string_view plain) {
  TRY(std::string key, Key());
  // GCM ciphertext is as long as the plaintext, so the cipher can write straight into place. Five
  // bytes of text give 12 + 5 + 16 = 33: nonce at 0, ciphertext at 12, tag at 17.
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* body = nonce + kNonceLen;
  // Every call needs a fresh nonce; repeating one under the same key breaks GCM.
  if (RAND_bytes(nonce, kNonceLen) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    return base::Fail("no random bytes for the nonce", &base::kIo);
  }
  CipherCtx c;
  int len = 0;
  // The order matters: the nonce length is set before the nonce, the purpose goes in as associated
  // data (null output) before the body, and the tag can be read only after the final step.
  bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) ==
          1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len,
                        reinterpret_cast<const unsigned char*>(purpose_.data()),
                        static_cast<int>(purpose_.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, body, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen,
                          body + plain.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return base::Fail("sealing the secret failed");
  return std::string(kSealedPrefix) + base::Base64Encode(out);
}

base::Result<std::string> KeyFileAesGcmProtector::Unprotect(
    std::string_view sealed) {
  if (!IsSealed(sealed))
    return base::Fail("not a sealed value", &base::kInvalidArgument);
  auto raw = base::Base64Decode(sealed.substr(kSealedPrefix.size()));
  // 28 bytes is the sealed form of an empty text. Anything shorter would make the body_len
  // subtraction below wrap around.
  if (!raw || raw->size() < kNonceLen + kTagLen) {
    return base::Fail("sealed value is damaged", &base::kInvalidArgument);
  }
  // Checked before Key(), which would otherwise create a new key that cannot open this value.
  if (!fs::exists(key_file_)) {
    return base::Failf("protection key file {} is missing", key_file_.string());
  }
  TRY(std::string key, Key());
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const auto* body = nonce + kNonceLen;
  size_t body_len = raw->size() - kNonceLen - kTagLen;
  std::string plain(body_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag = raw->substr(kNonceLen + body_len);
  CipherCtx c;
  int len = 0;
  // The final step compares the tag, which must be set by then. Until it succeeds, plain holds
  // unauthenticated bytes and must not be returned.
  bool ok =
      c.ctx != nullptr &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) ==
          1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len,
                        reinterpret_cast<const unsigned char*>(purpose_.data()),
                        static_cast<int>(purpose_.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, out, &len, body, static_cast<int>(body_len)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) ==
          1 &&
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail("sealed value cannot be opened with this user's key",
                      &base::kInvalidArgument);
  }
  return plain;
}

}  // namespace halvorn::mods::pref
