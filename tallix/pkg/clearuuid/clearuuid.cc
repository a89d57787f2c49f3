#include "tallix/pkg/clearuuid/clearuuid.h"

#include <random>
#include <string_view>

namespace tallix::pkg::clearuuid {
namespace {

constexpr std::string_view kAllowedChars =
    "0123456789abcdefghijklmnopqrstuvwxyz";

// One generator per thread, randomly seeded: no lock on the log-id path.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace

std::string NewRandIDWithLength(int n) {
  if (n <= 0) return {};
  std::uniform_int_distribution<size_t> pick(0, kAllowedChars.size() - 1);
  auto& gen = Generator();
  std::string out(static_cast<size_t>(n), '0');
  for (char& c : out) c = kAllowedChars[pick(gen)];
  return out;
}

}  // namespace tallix::pkg::clearuuid
