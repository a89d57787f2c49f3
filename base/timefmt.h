// Time texts in the forms the programs print: Go-style durations ("1m0s",
// "1.5s", "250ms") and RFC 3339 time stamps that keep the zone offset they
// were taken in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "0s", "250ms", "1.5s", "1m0s", "2h3m4.5s"; negative durations get "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// A point in time together with the UTC offset of the zone it was read in,
// so that it is written back in that zone.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  int32_t offset_seconds = 0;  // east of UTC

  // Now, in the local zone (TZ).
  static ZonedTime NowLocal();
  // `t` with the local zone's offset at that instant.
  static ZonedTime Local(std::chrono::system_clock::time_point t);
  static ZonedTime Utc(std::chrono::system_clock::time_point t);

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// "2006-01-02T15:04:05Z" or "...+08:00": whole seconds.
std::string FormatRFC3339(const ZonedTime& t);
// As FormatRFC3339 with up to nine fraction digits, trailing zeros dropped
// (no fraction at all when it is zero).
std::string FormatRFC3339Nano(const ZonedTime& t);
// Reads either form; the offset is kept.
Result<ZonedTime> ParseRFC3339(std::string_view s);

}  // namespace base
