/*
 * Turns a five-field cron expression into one bit mask per field and searches for the next instant
 * that matches. ParseCronSpec settles the time zone and hands the rest to ParseCronExpr, which has
 * each field split at commas and its items set as bits. Next then works in two layers: NextLocal
 * finds a matching wall-clock minute with no regard to clock changes, and Next maps it to an
 * instant through the zone, trying again when that instant is not after the starting point. Apart
 * from the machine's zone, found once and kept, nothing is shared between calls.
 */
#include "halvorn/scheduler/cron.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <bit>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace halvorn::scheduler {
namespace {

using std::chrono::minutes;

// The limits are inclusive. Values become bit positions in a 64-bit mask, so max must stay below
// 64. With names, "mar" is min 1 plus index 2, so 3.
struct FieldRange {
  const char* name;
  unsigned min;
  unsigned max;
  const std::array<std::string_view, 12>* names;  // value min + index
};

constexpr std::array<std::string_view, 12> kMonthNames = {
    "jan", "feb", "mar", "apr", "may", "jun",
    "jul", "aug", "sep", "oct", "nov", "dec"};
// Weekdays fill seven of the twelve places; ParseValue skips the empty ones, which an empty text
// would otherwise match.
constexpr std::array<std::string_view, 12> kWeekdayNames = {
    "sun", "mon", "tue", "wed", "thu", "fri", "sat", "", "", "", "", ""};

// In the order the fields are written, since ParseCronExpr pairs them by position. Sunday is 0 and
// a 7 is refused.
constexpr FieldRange kFields[5] = {
    {"minute", 0, 59, nullptr},
    {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},
    {"month", 1, 12, &kMonthNames},
    {"day of week", 0, 6, &kWeekdayNames},
};

// Gives at least one piece and keeps empty ones: "1,,2" yields "1", "" and "2", and an empty text
// yields one empty piece, which ParseField reports. The pieces point into `s`.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Tries the names, ignoring case, then a decimal number. The range is not checked here; ParseItem
// does that once both ends are known.
base::Result<unsigned> ParseValue(std::string_view text, const FieldRange& f) {
  if (f.names) {
    std::string lower = base::ToLower(text);
    for (size_t i = 0; i < f.names->size(); ++i) {
      if (!(*f.names)[i].empty() && lower == (*f.names)[i]) {
        return static_cast<unsigned>(f.min + i);
      }
    }
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "5x"; signs and numbers too big for unsigned
  // already fail in from_chars.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Failf("{} field: cannot read \"{}\" as a value", f.name, text);
  }
  return v;
}

// One comma-separated item: "*", "?", a value or a range, each optionally
// with "/step". Sets the item's bits in `bits`.
base::Status ParseItem(std::string_view item, const FieldRange& f,
                       uint64_t& bits) {
  auto range_step = SplitOn(item, '/');
  if (range_step.size() > 2) {
    return base::Failf("{} field: too many slashes in \"{}\"", f.name, item);
  }
  unsigned start = 0, end = 0;
  const bool every = range_step[0] == "*" || range_step[0] == "?";
  if (every) {
    start = f.min;
    end = f.max;
  } else {
    auto bounds = SplitOn(range_step[0], '-');
    if (bounds.size() > 2) {
      return base::Failf("{} field: too many hyphens in \"{}\"", f.name, item);
    }
    TRY(start, ParseValue(bounds[0], f));
    end = start;
    if (bounds.size() == 2) {
      TRY(end, ParseValue(bounds[1], f));
    }
  }
  unsigned step = 1;
  if (range_step.size() == 2) {
    TRY(step, ParseValue(range_step[1], FieldRange{f.name, 0, 0, nullptr}));
    if (step == 0) {
      return base::Failf("{} field: step of zero in \"{}\"", f.name, item);
    }
    // "a/n" means from a to the field's end.
    if (!every && range_step[0].find('-') == std::string_view::npos) {
      end = f.max;
    }
  }
  // Together with the order check below this puts both ends inside the field, which also keeps the
  // shift within 64 bits.
  if (start < f.min || end > f.max) {
    return base::Failf("{} field: \"{}\" is outside {}-{}", f.name, item, f.min,
                       f.max);
  }
  // Ranges do not wrap around: "fri-mon" is 5 to 1 and is refused.
  if (start > end) {
    return base::Failf("{} field: range \"{}\" ends before it starts", f.name,
                       item);
  }
  for (unsigned v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  return {};
}

base::Result<uint64_t> ParseField(std::string_view text, const FieldRange& f) {
  uint64_t bits = 0;
  for (std::string_view item : SplitOn(text, ',')) {
    if (item.empty()) {
      return base::Failf("{} field: empty item in \"{}\"", f.name, text);
    }
    TRY_STATUS(ParseItem(item, f, bits));
  }
  return bits;
}

// Lowest set bit at or above `from`, or -1.
int NextBit(uint64_t bits, unsigned from) {
  // Shifting a 64-bit value by 64 or more is undefined. With bits 0 and 30 set, 10 gives 30 and 31
  // gives -1.
  if (from >= 64) return -1;
  uint64_t rest = bits & (~uint64_t{0} << from);
  return rest ? std::countr_zero(rest) : -1;
}

}  // namespace

// The library throws for a name it does not know; here that becomes an error result. The zone
// belongs to the database, so callers must not delete it.
base::Result<const date::time_zone*> LocateZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return base::Failf("unknown time zone {}", name);
  }
}

namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

// The machine's zone as the zone database would name it (/etc/localtime's
// link into the zone folder, else /etc/timezone), if its file is there.
std::optional<std::string> LocalZoneName() {
  std::error_code ec;
  std::string name;
  // If /etc/localtime is not a link, this sets `ec` and the text file is tried. A link to
  // /usr/share/zoneinfo/Europe/Berlin gives "Europe/Berlin".
  auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (size_t at = target.rfind("zoneinfo/"); !ec && at != std::string::npos) {
    name = target.substr(at + std::string_view("zoneinfo/").size());
  } else if (auto text = base::ReadFile("/etc/timezone")) {
    name = base::TrimmedSpace(text->substr(0, text->find('\n')));
  }
  // The name is appended to kZoneDir, so one that could lead out of that folder is refused.
  if (name.empty() || name.starts_with('/') || name.find("..") != name.npos) {
    return std::nullopt;
  }
  // The zone made from this name reads its file later, so a missing file has to be noticed now,
  // while LocalZone can still fall back.
  if (!std::filesystem::is_regular_file(std::string(kZoneDir) + name, ec)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

const date::time_zone* LocalZone() {
  // Worked out on the first call, with concurrent callers waiting for it; a later change of the
  // machine's zone is not seen until restart. If even UTC cannot be found the result is null,
  // which ParseCronExpr reports as an error.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    // Finding the zone through the database would first list it, a walk of
    // the whole zone folder that the start of the server waited for; a zone
    // made by name reads only its own file, on first use.
    if (auto name = LocalZoneName()) {
      // Kept for the life of the process, as the database keeps its zones.
      return new date::time_zone(*name, date::detail::undocumented{});
    }
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      try {
        return date::locate_zone("UTC");
      } catch (const std::exception&) {
        return nullptr;
      }
    }
  }();
  return zone;
}

base::Result<CronSchedule> ParseCronExpr(std::string_view expr,
                                         const date::time_zone* zone) {
  std::vector<std::string_view> fields;
  for (std::string_view f : base::Fields(expr)) fields.push_back(f);
  // Checked before the count, or "@daily" would be reported as a wrong number of fields.
  if (!fields.empty() && fields[0].starts_with('@')) {
    return base::Failf("named schedules are not supported: {}", expr);
  }
  if (fields.size() != 5) {
    return base::Failf("expected exactly 5 fields, found {}: {}", fields.size(),
                       expr);
  }
  if (!zone) return base::Fail("no time zone for the expression");
  uint64_t bits[5];
  for (int i = 0; i < 5; ++i) {
    TRY(bits[i], ParseField(fields[i], kFields[i]));
  }
  CronSchedule s;
  // The narrower masks lose nothing: the highest bit used is 31, for the day of month.
  s.minutes_ = bits[0];
  s.hours_ = static_cast<uint32_t>(bits[1]);
  s.days_ = static_cast<uint32_t>(bits[2]);
  s.months_ = static_cast<uint32_t>(bits[3]);
  s.weekdays_ = static_cast<uint32_t>(bits[4]);
  s.any_day_ = fields[2] == "*" || fields[2] == "?";
  s.any_weekday_ = fields[4] == "*" || fields[4] == "?";
  s.zone_ = zone;
  return s;
}

base::Result<CronSchedule> ParseCronSpec(std::string_view spec) {
  std::string_view rest = base::TrimSpace(spec);
  const date::time_zone* zone = nullptr;
  constexpr std::string_view kPrefix = "CRON_TZ=";
  if (rest.starts_with(kPrefix)) {
    rest.remove_prefix(kPrefix.size());
    // The zone name ends at the first white space; without one there is no expression left to
    // read.
    size_t end = rest.find_first_of(" \t\n\r\v\f");
    if (end == std::string_view::npos) {
      return base::Failf("missing expression after the time zone: {}", spec);
    }
    TRY(zone, LocateZone(rest.substr(0, end)));
    rest = base::TrimSpace(rest.substr(end));
  } else {
    zone = LocalZone();
  }
  return ParseCronExpr(rest, zone);
}

// "0 0 13 * 5" fires on the 13th and also on Fridays, as both day fields are restricted. In "0 0
// 13 * *" the weekday mask is full, so requiring both leaves just the 13th.
bool CronSchedule::DayMatches(unsigned day, unsigned weekday) const {
  bool dom = days_ >> day & 1;
  bool dow = weekdays_ >> weekday & 1;
  if (any_day_ || any_weekday_) return dom && dow;
  return dom || dow;
}

// Settles the fields from year down to minute; when a larger one moves on, the smaller ones go
// back to their lowest value so that no match is passed over. `start` itself may be the result.
// For "30 9 1 * *" from 15 March 10:00, the days of March run out, April 1 at 00:00 is tried, and
// 09:30 on that day is returned.
std::optional<CronSchedule::LocalMinutes> CronSchedule::NextLocal(
    LocalMinutes start, int last_year) const {
  auto day_start = std::chrono::floor<date::days>(start);
  date::year_month_day ymd{date::sys_days(day_start.time_since_epoch())};
  auto tod = start - day_start;
  int year = static_cast<int>(ymd.year());
  unsigned month = static_cast<unsigned>(ymd.month());
  unsigned day = static_cast<unsigned>(ymd.day());
  unsigned hour = static_cast<unsigned>(tod.count() / 60);
  unsigned minute = static_cast<unsigned>(tod.count() % 60);

  // The year limit ends the search for dates that never come, such as 31 February.
  while (year <= last_year) {
    int m = NextBit(months_, month);
    if (m < 0) {
      ++year, month = 1, day = 1, hour = 0, minute = 0;
      continue;
    }
    if (static_cast<unsigned>(m) != month) {
      month = m, day = 1, hour = 0, minute = 0;
    }
    const date::year_month ym{date::year(year), date::month(month)};
    // Worked out anew in each round, as month or year may have changed; this is how 29 February is
    // found in leap years alone.
    const unsigned last_day = static_cast<unsigned>((ym / date::last).day());
    unsigned weekday =
        date::weekday(date::sys_days(ym / date::day(day))).c_encoding();
    while (day <= last_day && !DayMatches(day, weekday)) {
      ++day, weekday = (weekday + 1) % 7, hour = 0, minute = 0;
    }
    if (day > last_day) {
      ++month, day = 1, hour = 0, minute = 0;
      if (month > 12) ++year, month = 1;
      continue;
    }
    int h = NextBit(hours_, hour);
    if (h < 0) {
      ++day, hour = 0, minute = 0;
      // Keeps the date a real one whenever the loop starts over, rolling 31 December into 1
      // January of the next year.
      if (day > last_day) {
        ++month, day = 1;
        if (month > 12) ++year, month = 1;
      }
      continue;
    }
    if (static_cast<unsigned>(h) != hour) hour = h, minute = 0;
    int mi = NextBit(minutes_, minute);
    if (mi < 0) {
      ++hour, minute = 0;  // hour 24 finds no hour bit: the next day
      continue;
    }
    date::local_days d{date::year(year) / date::month(month) / date::day(day)};
    return LocalMinutes(d.time_since_epoch()) + std::chrono::hours(hour) +
           minutes(mi);
  }
  return std::nullopt;
}

std::optional<SysTime> CronSchedule::Next(SysTime from) const {
  auto local = zone_->to_local(from);
  // Rounding down and adding a minute makes the search strictly later: both 09:00:00 and 09:00:30
  // start at 09:01.
  LocalMinutes start = std::chrono::floor<minutes>(local) + minutes(1);
  // The horizon is fixed once: skipping repeated local times never widens it.
  const int last_year =
      static_cast<int>(
          date::year_month_day(std::chrono::floor<date::days>(start)).year()) +
      5;
  // Local times map onto instants in order (a skipped time maps to the end
  // of its gap, a repeated one to its first occurrence), so the first match
  // after `from` is the first candidate whose instant lies after it; only
  // inside a repeated hour can a candidate lie before `from`.
  while (auto candidate = NextLocal(start, last_year)) {
    auto info = zone_->get_info(*candidate);
    SysTime at;
    if (info.result == date::local_info::nonexistent) {
      // Where 02:00 jumps to 03:00, a candidate of 02:30 becomes the instant of the jump, which
      // reads 03:00. A search from there starts at 03:01, so several skipped times still fire
      // once.
      at = info.second.begin;
    } else {
      // For a repeated time `first` holds the offset before the change, hence the earlier
      // occurrence.
      at = SysTime((*candidate - info.first.offset).time_since_epoch());
    }
    // In Berlin in autumn, 02:30 maps to its first pass at 00:30 UTC. When `from` is 01:10 UTC, in
    // the second pass, that is already over, so the search goes on from 02:31.
    if (at > from) return at;
    start = *candidate + minutes(1);
  }
  return std::nullopt;
}

}  // namespace halvorn::scheduler
