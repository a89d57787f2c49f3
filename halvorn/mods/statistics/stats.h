// Usage counters kept on disk (sts.json) per device and per user account,
// and their report to the cloud console at start, about every ten minutes
// and at shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/mods/statistics/types/device_info.h"
#include "halvorn/mods/statistics/types/stats.h"

namespace halvorn::mods::statistics {

inline constexpr char kStatsFile[] = "sts.json";
inline constexpr char kStatsVersion[] = "3";

using ReportFunc = std::function<base::Status(const base::Context&,
                                              const types::ReportStatsData&)>;
using SysClock = std::chrono::system_clock;

struct StatsOptions {
  std::filesystem::path dir;
  std::function<base::Result<std::string>()> device_id;
  std::function<base::Result<types::DeviceInfo>()> device_info;
  ReportFunc report;  // absent: reports fail and the counts stay
  std::function<SysClock::time_point()> now = [] { return SysClock::now(); };
};

class StatsStore {
 public:
  explicit StatsStore(StatsOptions options);

  // Each adds one for the device and, with a user id, for that user, and
  // is on disk before it returns.
  base::Status IncDeskAppCall(const std::string& user_id);
  base::Status IncCreateTasks(const std::string& user_id);
  base::Status IncQueryCount(const std::string& user_id);

  base::Result<types::StatsData> GetStats();
  // Starts the counters again from zero.
  base::Status ClearStats();

  // One report. After the console accepts it, exactly the counts it carried
  // are taken off, so counts made while it was under way are kept for the
  // next one. Reports never overlap.
  void ReportStats(const base::Context& ctx);

  void SetReporter(ReportFunc report);
  std::filesystem::path FilePath() const { return options_.dir / kStatsFile; }

 private:
  base::Status Inc(const std::string& user_id,
                   int64_t types::Counters::*counter);
  base::Result<types::StatsData> LoadLocked();
  base::Status SaveLocked(const types::StatsData& s);
  base::Result<types::StatsData> FreshLocked();
  base::Status TakeOffReported(const types::StatsData& sent);

  StatsOptions options_;
  std::shared_mutex mu_;  // guards cached_ and the file
  std::optional<types::StatsData> cached_;
  std::mutex report_mu_;  // one report at a time
};

// "YYYY-MM-DD hh:mm:ss": the time cut to its hour, in local time.
std::string DateText(SysClock::time_point t);
// From now to the next whole minute plus ten minutes.
SysClock::duration NextReportWait(SysClock::time_point now);
// Go-style duration text ("9m32.5s").
std::string DurationText(SysClock::duration d);

// The process-wide store over StatisticsDir() and the live device facts.
StatsStore& DefaultStatsStore();
// Who sends the reports (the console client), set by the entry.
void SetReporter(ReportFunc report);

// Logs the device id and starts the report tasks: one that counts this start
// for `user_id` and reports at once, one that reports every ten minutes until
// `ctx` ends.
base::Status Startup(const base::Context& ctx, const std::string& user_id);
base::Status IncDeskAppCall(const std::string& user_id);
base::Status IncCreateTasks(const std::string& user_id);
base::Status IncQueryCount(const std::string& user_id);
base::Result<types::StatsData> GetStats();
base::Status ClearStats();
// One report (the shutdown sequence's last one).
void ReportStats(const base::Context& ctx);
// Waits for the report tasks after their context has ended.
void StopReportTasks();

}  // namespace halvorn::mods::statistics
