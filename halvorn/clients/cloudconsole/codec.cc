/*
 * Holds the steps shared by the calls that read console answers: parsing a body, checking its
 * shape, reading code and message, and converting times. Decode in codec.h runs ParseQuiet first
 * and then a reader, which may use ExpectObject or ReadEnvelope; those throw on a wrong shape and
 * Decode turns the throw into an error. ParseRFC3339 returns its error instead.
 */
#include "halvorn/clients/cloudconsole/codec.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "base/curl/curl.h"
#include "base/strings.h"

namespace halvorn::clients::cloudconsole::internal {

// The parser's message can quote input after "; last read:", so the text is cut at that mark. A
// message without the mark passes unchanged.
base::Result<base::OrderedJson> ParseQuiet(std::string_view body) {
  auto j = base::ParseOrderedJson(body);
  if (j) return j;
  std::string msg = j.error().message();
  if (auto pos = msg.find("; last read:"); pos != std::string::npos) {
    msg.resize(pos);
  }
  return base::Fail(base::Error(std::move(msg)));
}

// Throws, so it belongs inside a Decode reader. The text names only the JSON type, never the
// value.
void ExpectObject(const base::OrderedJson& j, std::string_view what) {
  if (!j.is_object()) {
    throw std::runtime_error(
        fmt::format("cannot read {} from JSON {}", what, j.type_name()));
  }
}

// A missing code leaves the 0 already in a fresh Envelope, which callers take as success.
void ReadEnvelope(const base::OrderedJson& j, Envelope& e) {
  ExpectObject(j, "answer");
  Field(j, "code", e.code);
  Field(j, "message", e.message);
}

namespace {

// Reads exactly n digits. On failure `out` may hold a partial number, so callers must drop it.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01. Years are counted from March so that the leap day falls last: 1970-01-01
// becomes year 1969, era 4, day 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return int64_t(era) * 146097 + int64_t(doe) - 719468;
}

}  // namespace

base::Result<std::chrono::system_clock::time_point> ParseRFC3339(
    std::string_view s) {
  auto bad = [&] {
    return base::Failf("parsing time {} as RFC 3339: malformed",
                       base::QuoteText(s));
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the first fixed index, so s[4] to s[16] are within the text.
  if (!Digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' ||
      !Digits(s, 5, 2, M) || s[7] != '-' || !Digits(s, 8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0
    // and further digits are consumed but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() ||
        s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted below: "+08:00" gives 28800, so midnight there is 16:00 UTC on the
    // day before.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t secs = DaysFromCivil(Y, unsigned(M), unsigned(D)) * 86400 + h * 3600 +
                 m * 60 + sec - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// Writes UTC in whole seconds; a fraction is dropped.
std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string BodySnippet(std::string_view body) {
  return base::curl::Snippet(base::TrimSpace(body), 200);
}

base::Error ProxyFailed(base::Error cause) {
  return base::Wrap(std::move(cause), "proxy request failed");
}

}  // namespace halvorn::clients::cloudconsole::internal
