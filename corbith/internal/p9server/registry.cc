/*
 * Keeps the table of shares and the rules for names and identifiers built on it. A share enters
 * through Add as active, BeginRemove turns it to draining, and FinishRemove erases it; until then
 * it still blocks its tag and folder, though lookups no longer find it. One shared mutex guards
 * the map and the states: changes take it exclusively, lookups share it. The free functions at the
 * end hold no state.
 */
#include "corbith/internal/p9server/registry.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "base/strings.h"
#include "corbith/internal/hostpath/hostpath.h"

namespace corbith::internal::p9server {
namespace {

// Compiled once, on first use. A tag has 1 to 63 characters and starts with a letter or digit.
const RE2& tagPattern() {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9_-]{0,62}$");
  return re;
}

// Add tests the pattern first, which already refuses the two dot names, so there only "p9root"
// gets as far as this check.
bool reservedTag(std::string_view tag) {
  return tag == "p9root" || tag == "." || tag == "..";
}

// Expects upper case; validateName converts the stem before it asks.
bool reservedDevice(std::string_view upper) {
  static constexpr std::array<std::string_view, 22> kNames = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
      "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
      "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return std::find(kNames.begin(), kNames.end(), upper) != kNames.end();
}

}  // namespace

base::Result<std::shared_ptr<Share>> ShareRegistry::Add(
    std::string_view tag, std::string_view host_path, bool read_only) {
  if (!RE2::FullMatch(tag, tagPattern())) {
    return base::Failf("p9server: invalid tag {}", base::QuoteText(tag));
  }
  if (reservedTag(tag)) {
    return base::Failf("p9server: reserved tag {}", base::QuoteText(tag));
  }
  auto norm = hostpath::NormalizeHostPath(host_path);
  if (!norm) {
    return base::Fail(base::WrapAs(
        norm.error(),
        fmt::format("p9server: normalize {}: {}", base::QuoteText(host_path),
                    norm.error().message())));
  }
  struct stat st {};
  // This follows symbolic links, so a link to a folder passes the directory check below.
  if (::stat(norm->c_str(), &st) != 0) {
    base::Error cause = hostpath::HostError("stat", *norm, errno);
    return base::Fail(base::WrapAs(
        cause, fmt::format("p9server: stat {}: {}", base::QuoteText(*norm),
                           cause.message())));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Failf("p9server: share path {} is not a directory",
                       base::QuoteText(*norm));
  }
  // Taken only after the file system checks, so a slow disk does not hold up other callers. It is
  // then held through the insert, so two concurrent calls cannot both claim a tag or overlapping
  // folders.
  std::unique_lock lock(mu_);
  if (auto it = shares_.find(tag); it != shares_.end()) {
    if (it->second->state == kShareActive) {
      return base::Failf("p9server: tag {} already active",
                         base::QuoteText(tag));
    }
    return base::Failf("p9server: tag {} is draining, retry later",
                       base::QuoteText(tag));
  }
  // Draining shares are compared too: their folder stays taken until FinishRemove.
  for (const auto& [other_tag, other] : shares_) {
    if (pathsOverlap(*norm, other->HostPath)) {
      return base::Failf("p9server: path {} overlaps existing share {} ({})",
                         base::QuoteText(*norm), base::QuoteText(other_tag),
                         other->HostPath);
    }
  }
  auto share = std::make_shared<Share>();
  share->Tag = std::string(tag);
  share->HostPath = *norm;
  share->ReadOnly = read_only;
  // Counted only on success, starting at 1. A tag removed and added again gets a new number, which
  // changes the top bits mixQidPath gives its files.
  share->SerialNo = ++next_sn_;
  share->state = kShareActive;
  shares_.emplace(std::string(tag), share);
  return share;
}

// Of several callers removing the same tag, only one gets the share; the others see it draining
// and get nullptr.
std::shared_ptr<Share> ShareRegistry::BeginRemove(std::string_view tag) {
  std::unique_lock lock(mu_);
  auto it = shares_.find(tag);
  if (it == shares_.end() || it->second->state != kShareActive) return nullptr;
  it->second->state = kShareDraining;
  return it->second;
}

void ShareRegistry::FinishRemove(std::string_view tag) {
  std::unique_lock lock(mu_);
  auto it = shares_.find(tag);
  if (it != shares_.end() && it->second->state == kShareDraining) {
    // Drops only the registry's reference; whoever still holds the shared pointer keeps the object
    // alive.
    shares_.erase(it);
  }
}

std::shared_ptr<Share> ShareRegistry::Get(std::string_view tag) const {
  std::shared_lock lock(mu_);
  auto it = shares_.find(tag);
  if (it == shares_.end() || it->second->state != kShareActive) return nullptr;
  return it->second;
}

std::vector<Share> ShareRegistry::ListActive() const {
  std::shared_lock lock(mu_);
  std::vector<Share> out;
  // The map keeps its tags in byte order already.
  for (const auto& [tag, share] : shares_) {
    if (share->state == kShareActive) out.push_back(*share);
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> ShareRegistry::ResolveShare(
    std::string_view host_path) const {
  TRY(std::string norm, hostpath::NormalizeHostPath(host_path));
  std::shared_lock lock(mu_);
  for (const auto& [tag, share] : shares_) {
    if (share->state != kShareActive) continue;
    // Add refuses overlapping folders, so at most one share can match and the map's order does not
    // matter. The share's own folder gives an empty rest.
    if (auto rest = hostpath::RelUnderPrefix(norm, share->HostPath)) {
      return std::make_pair(tag, *rest);
    }
  }
  return base::Failf("p9server: path {} not in any share",
                     base::QuoteText(host_path));
}

int validateName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return EINVAL;
  for (char c : name) {
    // Where char is signed, the bytes of UTF-8 text beyond ASCII are negative and would count as
    // control characters without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return EINVAL;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '"':
      case '*':
      case '<':
      case '>':
      case '?':
      case '|':
        return EINVAL;
      default:
        break;
    }
  }
  if (name.back() == ' ' || name.back() == '.') return EINVAL;
  // Cut at the first dot, so "LPT1.tar.gz" is tested as "LPT1"; a name without a dot is tested
  // whole.
  std::string_view stem = name.substr(0, name.find('.'));
  if (reservedDevice(base::ToUpper(stem))) return EINVAL;
  return 0;
}

uint16_t fnv16Tag(std::string_view tag) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : tag) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  // The low 16 bits become the XOR of all four 16-bit quarters of the hash, so each quarter
  // affects the digest.
  h = h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48);
  return static_cast<uint16_t>(h & 0xffff);
}

uint64_t mixQidPath(uint64_t file_index, const Share* share) {
  uint64_t low = file_index & 0x0000ffffffffffffULL;
  if (share == nullptr) return low;
  // For tag "c" (digest 0x18dc) with serial number 1 this is 0x18dd. The index's own top 16 bits
  // are lost, so two indexes that differ only there get the same path.
  uint64_t top = (fnv16Tag(share->Tag) ^ share->SerialNo) & 0xffff;
  return (top << 48) | low;
}

bool pathsOverlap(std::string_view a, std::string_view b) {
  // Tested both ways, since either folder may be the outer one; equal folders match by an empty
  // rest.
  return hostpath::RelUnderPrefix(a, b).has_value() ||
         hostpath::RelUnderPrefix(b, a).has_value();
}

}  // namespace corbith::internal::p9server
