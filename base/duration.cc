/*
 * Picks the form by size: below one second a single ns, µs or ms unit, from there up hours,
 * minutes and seconds.
 */
#include "base/duration.h"

#include <fmt/format.h>

namespace base {

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  auto trim = [](int64_t whole, int64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac == 0) return s;
    // Zero-padding keeps the place value: 1050 ns has whole 1 and frac 50, which becomes "050",
    // then "05", giving "1.05µs".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + trim(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return sign + trim(ns / 1000000, ns % 1000000, 6) + "ms";
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are printed, zero minutes are too, hence "1h0m1s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += trim(s, frac, 9) + "s";
  return out;
}

}  // namespace base
