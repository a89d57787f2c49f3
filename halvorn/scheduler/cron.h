// Five-field cron expressions (minute, hour, day of month, month, day of
// week) read in a time zone, and the search for their next activation.
//
//   auto spec = ParseCronSpec("CRON_TZ=Europe/Berlin 0 9 * * 1-5");
//   if (!spec) ...                           // the parser's message
//   auto next = spec->Next(std::chrono::system_clock::now());
//   if (!next) ...                           // none within five years
//
// Daylight-saving changes: an activation whose local time a spring-forward
// change skips fires once, at the first instant after the gap; one whose
// local time a fall-back change repeats fires once, at its first occurrence.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace date {
class time_zone;
struct local_t;
}  // namespace date

namespace halvorn::scheduler {

using SysTime = std::chrono::system_clock::time_point;

class CronSchedule {
 public:
  // The first whole local minute strictly after `from` that matches, as an
  // instant; nullopt when none falls within five years.
  std::optional<SysTime> Next(SysTime from) const;

  // The zone the fields are read in.
  const date::time_zone* zone() const { return zone_; }

 private:
  friend base::Result<CronSchedule> ParseCronSpec(std::string_view spec);
  friend base::Result<CronSchedule> ParseCronExpr(std::string_view expr,
                                                  const date::time_zone* zone);

  using LocalMinutes =
      std::chrono::time_point<date::local_t, std::chrono::minutes>;
  std::optional<LocalMinutes> NextLocal(LocalMinutes start,
                                        int last_year) const;
  bool DayMatches(unsigned day, unsigned weekday) const;

  uint64_t minutes_ = 0;  // bit n: minute n
  uint32_t hours_ = 0;
  uint32_t days_ = 0;      // bits 1-31
  uint32_t months_ = 0;    // bits 1-12
  uint32_t weekdays_ = 0;  // bits 0-6, 0 is Sunday
  // A plain "*" or "?" in the day fields: a day must then match both.
  bool any_day_ = false;
  bool any_weekday_ = false;
  const date::time_zone* zone_ = nullptr;
};

// An expression, optionally preceded by "CRON_TZ=<zone> " to read it in that
// zone instead of the machine's.
base::Result<CronSchedule> ParseCronSpec(std::string_view spec);
// An expression read in `zone`.
base::Result<CronSchedule> ParseCronExpr(std::string_view expr,
                                         const date::time_zone* zone);

// A zone of the time-zone database by name; "Local" is not a name here.
base::Result<const date::time_zone*> LocateZone(std::string_view name);
// The machine's zone (UTC when it cannot be determined).
const date::time_zone* LocalZone();

}  // namespace halvorn::scheduler
