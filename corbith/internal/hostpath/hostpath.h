// Host path safety for the 9P server: a share's folder in one canonical
// form, host objects opened without following a final link and never
// outside their share's folder, and the real location of an open object
// read back from the host and compared with the share's folder.
//
// On Linux the canonical form is an absolute, cleaned path with its links
// resolved ("/" separated, no trailing "/"); paths inside a share are opened
// with openat2(RESOLVE_BENEATH) from the share's folder, so neither ".." nor a
// link (absolute, or leading out) can carry an open outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace corbith::internal::hostpath {

// The errno of a failed host call, kept for the 9P error mapping.
struct HostErrno : base::ErrorDetail {
  explicit HostErrno(int e) : err(e) {}
  int err;
};
// "op path: reason" carrying `err`; kind kNotFound for ENOENT.
base::Error HostError(std::string_view op, std::string_view path, int err);
// The errno of the first host error in the chain, or 0.
int HostErrnoOf(const base::Error& err);
// A not-found error of the host: the object or a folder on its way is
// missing.
bool IsNotExist(const base::Error& err);

// A path that resolves outside its share.
inline constexpr base::ErrorKind kEscape{"path escapes share"};

// The canonical form of a host folder: absolute (against the current
// folder), cleaned, links resolved where they can be, no trailing "/".
base::Result<std::string> NormalizeHostPath(std::string_view path);

// (rest, true) when `path` equals `prefix` (rest empty) or lies below it.
// Byte-exact: Linux names are case-sensitive, so a case-folded match would
// let a sibling folder pass for the share.
std::optional<std::string> RelUnderPrefix(std::string_view path,
                                          std::string_view prefix);
// Whether `path` equals `base` or lies below it.
bool PathUnderOrEqual(std::string_view path, std::string_view base);

// How an object is opened: attributes only (O_PATH) or for data.
enum class Access { kNone, kRead, kWrite, kReadWrite };

// Opens `path` (which must lie textually below `root`, the share's folder)
// without following its final component and without leaving `root` on the
// way. With `folder` false a folder is refused (EISDIR), as a folder needs
// the folder flag. FIFOs and devices are opened non-blocking, so a guest
// cannot stall the server on them.
base::Result<base::Fd> SafeOpenNoFollow(std::string_view root,
                                        std::string_view path, Access access,
                                        bool folder);
// The host's final path of an open object.
base::Result<std::string> GetFinalPath(int fd);
// The final path of `path` when it lies inside the share's folder `root`;
// else "path %q escapes share %q (real: %q)" with kind kEscape.
base::Result<std::string> VerifyUnderShare(std::string_view path,
                                           std::string_view tag,
                                           std::string_view root, bool folder);

// `dir` joined with the single component `name`.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace corbith::internal::hostpath
