/*
 * Converts the usage counters and the console report to JSON, and stored counters back. One table
 * pairs each JSON key with its member in Counters, and writing, reading and subtracting all loop
 * over it, so they cannot disagree about the fields. Device and user entries share the same
 * helpers and differ only in the name of their id key.
 */
#include "halvorn/mods/statistics/types/stats.h"

#include <algorithm>

namespace halvorn::mods::statistics::types {

namespace {

struct CounterField {
  const char* key;
  int64_t Counters::*member;
};

// The row order is the key order in the output. A counter added to the struct without a row here
// would be neither saved, read nor subtracted, yet IsZero and the comparison would still see it.
constexpr CounterField kCounterFields[] = {
    {"direduz_launch", &Counters::DireduzLaunch},
    {"create_tasks", &Counters::CreateTasks},
    {"chat_calls", &Counters::ChatCalls},
    {"cron_tasks", &Counters::CronTasks},
    {"deliverables", &Counters::Deliverables},
    {"model_calls", &Counters::ModelCalls},
    {"model_tokens", &Counters::ModelTokens},
    {"skill_calls", &Counters::SkillCalls},
    {"mcp_calls", &Counters::MCPCalls},
    {"user_login", &Counters::UserLogin},
};

void PutEntry(base::OrderedJson& j, const char* id_key, const std::string& id,
              const Counters& c, const std::string& date) {
  j[id_key] = id;
  for (const auto& f : kCounterFields) j[f.key] = c.*f.member;
  j["date"] = date;
}

base::Status ReadString(const base::Json& j, const char* key,
                        std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Failf("stats: {} is not a string", key);
  out = it->get<std::string>();
  return {};
}

// The unsigned case goes first because the library counts unsigned values as integers too:
// 9223372036854775808 would otherwise wrap to a negative number instead of being refused.
base::Status ReadInt64(const base::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return base::Failf("stats: {} out of range", key);
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (!it->is_number_integer()) {
    return base::Failf("stats: {} is not an integer", key);
  }
  out = it->get<int64_t>();
  return {};
}

// A null entry succeeds and leaves the id, counters and date at their defaults.
base::Status ReadEntry(const base::Json& j, const char* id_key, std::string& id,
                       Counters& c, std::string& date) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Fail("stats: entry is not an object");
  TRY_STATUS(ReadString(j, id_key, id));
  for (const auto& f : kCounterFields)
    TRY_STATUS(ReadInt64(j, f.key, c.*f.member));
  return ReadString(j, "date", date);
}

}  // namespace

// Taking away what was sent, instead of zeroing, keeps counts that arrived meanwhile: 5 now with 3
// sent leaves 2. With 2 now and 3 sent the result is 0, not -1.
void Counters::Subtract(const Counters& sent) {
  for (const auto& f : kCounterFields) {
    this->*f.member = std::max<int64_t>(0, this->*f.member - sent.*f.member);
  }
}

base::OrderedJson ToJson(const StatsData& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["version"] = s.Version;
  base::OrderedJson dev = base::OrderedJson::object();
  PutEntry(dev, "device_id", s.Device.DeviceID, s.Device.C, s.Device.Date);
  j["device"] = std::move(dev);
  base::OrderedJson users = base::OrderedJson::array();
  for (const auto& u : s.User) {
    base::OrderedJson e = base::OrderedJson::object();
    PutEntry(e, "user_id", u.UserID, u.C, u.Date);
    users.push_back(std::move(e));
  }
  j["user"] = std::move(users);
  return j;
}

// Builds the stored form first and moves its device and user parts up to the report's top level.
// The device id appears twice, inside "device" from the counters and at the top from the report's
// own field.
base::OrderedJson ToJson(const ReportStatsData& r) {
  base::OrderedJson stats = ToJson(r.Stats);
  base::OrderedJson j = base::OrderedJson::object();
  j["device"] = std::move(stats["device"]);
  j["user"] = std::move(stats["user"]);
  j["device_id"] = r.DeviceID;
  j["version"] = r.Stats.Version;
  j["device_info"] = ToJson(r.Info);
  j["app_info"] = {
      {"kestov_app_ver", r.App.KestovAppVer},
      {"kestov_app_distribution_source", r.App.KestovAppDistributionSource}};
  return j;
}

// The version is kept as read, without a check, so an older record comes through under its own
// number. User entries keep their order and repeated ids are not merged.
base::Result<StatsData> StatsDataFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("stats: not a JSON object");
  StatsData s;
  TRY_STATUS(ReadString(j, "version", s.Version));
  if (auto it = j.find("device"); it != j.end()) {
    TRY_STATUS(ReadEntry(*it, "device_id", s.Device.DeviceID, s.Device.C,
                         s.Device.Date));
  }
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("stats: user is not a list");
    for (const auto& e : *it) {
      UserStats u;
      TRY_STATUS(ReadEntry(e, "user_id", u.UserID, u.C, u.Date));
      s.User.push_back(std::move(u));
    }
  }
  return s;
}

}  // namespace halvorn::mods::statistics::types
