/*
 * Turns durations and zoned instants into text and reads RFC 3339 text back. An instant is kept as
 * UTC nanoseconds with its offset beside it: formatting adds the offset to get the wall clock, and
 * parsing subtracts it again. Both RFC 3339 writers share one routine and differ by a flag, while
 * the parser moves a single position through the text and rejects whatever is left over.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

#include "base/strings.h"

namespace base {

namespace {

// Whole digits and the fraction without trailing zeros: "1.5", "30".
std::string Decimal(int64_t whole, int64_t frac, int digits) {
  std::string s = std::to_string(whole);
  if (frac == 0) return s;
  // frac counts units of the last digit, so it is padded to full width before zeros are cut: 1 and
  // 5 with three digits give "1.005", not "1.5".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // Zero would otherwise come out of the nanosecond branch as "0ns".
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // The magnitude of the most negative value does not fit in int64.
  uint64_t u =
      ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return out + std::to_string(u) + "ns";
  // Below one second a single unit carries the fraction: 1500 splits into 1 and 500, giving
  // "1.5µs".
  if (u < 1000000) {
    return out + Decimal(int64_t(u / 1000), int64_t(u % 1000), 3) + "µs";
  }
  if (u < 1000000000) {
    return out + Decimal(int64_t(u / 1000000), int64_t(u % 1000000), 6) + "ms";
  }
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes follow hours even when zero, and seconds are written regardless: 3601 seconds give
  // "1h0m1s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Decimal(int64_t(s), int64_t(frac), 9) + "s";
}

ZonedTime ZonedTime::NowLocal() {
  return Local(std::chrono::system_clock::now());
}

ZonedTime ZonedTime::Local(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The instant keeps its full precision; the cut to whole seconds serves just the offset lookup.
  return ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                   static_cast<int32_t>(tm.tm_gmtoff)};
}

ZonedTime ZonedTime::Utc(std::chrono::system_clock::time_point t) {
  return ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                   0};
}

namespace {

std::string Format(const ZonedTime& t, bool with_fraction) {
  using namespace std::chrono;
  auto local = t.at + seconds(t.offset_seconds);
  // floor rounds toward the past, so an instant before 1970 still leaves a time of day that is not
  // negative.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;  // nanoseconds into the day
  int64_t ns = tod.count();
  int64_t secs = ns / 1000000000;
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), secs / 3600,
                  (secs % 3600) / 60, secs % 60);
  if (with_fraction) {
    if (int64_t frac = ns % 1000000000; frac != 0) {
      // Nine padded digits keep the leading zeros: 42ms becomes "042000000", then "042". The
      // trimming loop needs no empty check because frac is not zero.
      std::string f = fmt::format("{:09}", frac);
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
  }
  int32_t off = t.offset_seconds;
  // A text read with "+00:00" is therefore written back with "Z".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out +
         fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string FormatRFC3339(const ZonedTime& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const ZonedTime& t) { return Format(t, true); }

Result<ZonedTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return Fail("invalid RFC 3339 time " + QuoteText(s), &kInvalidArgument);
  };
  size_t pos = 0;
  // Reads exactly n digits into out; on failure pos has not moved.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    pos += n;
    return true;
  };
  // Matches one character exactly, except that a lower-case 't' passes for 'T'.
  auto lit = [&](char c) {
    if (pos >= s.size() || (s[pos] != c && !(c == 'T' && s[pos] == 't'))) {
      return false;
    }
    ++pos;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(4, Y) || !lit('-') || !digits(2, M) || !lit('-') ||
      !digits(2, D) || !lit('T') || !digits(2, h) || !lit(':') ||
      !digits(2, m) || !lit(':') || !digits(2, sec)) {
    return bad();
  }
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // Second 60 is let in for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // midnight of the next day.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, without rounding.
      if (n < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, to 500000000.
    for (int i = n; i < 9; ++i) frac_ns *= 10;
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) {
      return bad();
    }
    off = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto local = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) +
               nanoseconds(frac_ns);
  // 16:05:07 with +02:00 is stored as 14:05:07 UTC and offset 7200.
  return ZonedTime{local - seconds(off), off};
}

}  // namespace base
