/*
 * Counts usage in a JSON file and sends the counts to a reporter supplied from outside. A count
 * takes the store's lock, reads the file, adds one for the device and possibly a user, and writes
 * it back; reads are served from a cached copy once there is one. A report sends a snapshot
 * without holding that lock, then subtracts the snapshot from whatever the file holds by then.
 * Startup launches two threads for this on the process-wide store, and StopReportTasks joins them
 * once their context has ended.
 */
#include "halvorn/mods/statistics/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/thread.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/statistics/device.h"

namespace halvorn::mods::statistics {

namespace dlog = infra::dlog;
using types::Counters;
using types::StatsData;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string DateText(SysClock::time_point t) {
  auto secs =
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // The double remainder keeps the offset within 0 to 3599 for times before 1970 too: -1 gives
  // 3599 and so -3600, where a plain % would round towards zero. For 1700000000 the offset is 800,
  // giving 1699999200.
  std::time_t hour =
      static_cast<std::time_t>(secs - ((secs % 3600) + 3600) % 3600);
  std::tm tm{};
  localtime_r(&hour, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Counts from the start of the current minute, so the wait is above nine and at most ten minutes:
// at 12:00:27.5 it is 9m32.5s, ending at 12:10:00.
SysClock::duration NextReportWait(SysClock::time_point now) {
  auto minute = std::chrono::floor<std::chrono::minutes>(now);
  return minute + std::chrono::minutes(10) - now;
}

// Larger units bring the smaller ones along, so one hour is "1h0m0s". For 572.5 s, 9 minutes come
// off, 32.5 s remain, and the fraction 500000000 loses its trailing zeros: "9m32.5s". A part of a
// second that is not whole milliseconds falls through to seconds: 1.5 ms is "0.0015s".
std::string DurationText(SysClock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? uint64_t(-ns) : uint64_t(ns);
  if (u < 1'000'000'000) {
    // Below a second Go picks ns, µs or ms; whole milliseconds suffice here.
    if (u % 1'000'000 == 0) return fmt::format("{}{}ms", sign, u / 1'000'000);
  }
  uint64_t h = u / 3'600'000'000'000ULL;
  u %= 3'600'000'000'000ULL;
  uint64_t m = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  std::string frac = fmt::format("{:09}", u % 1'000'000'000ULL);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string s = fmt::format("{}{}s", u / 1'000'000'000ULL,
                              frac.empty() ? "" : "." + frac);
  if (h > 0) return fmt::format("{}{}h{}m{}", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}", sign, m, s);
  return sign + s;
}

StatsStore::StatsStore(StatsOptions options) : options_(std::move(options)) {}

// Shares the lock with ReportStats, which reads the reporter under it, so a call made during a
// report waits for that report to end.
void StatsStore::SetReporter(ReportFunc report) {
  std::lock_guard lock(report_mu_);
  options_.report = std::move(report);
}

// Builds zero counts in memory and writes nothing; saving is up to the caller. Without a device id
// there are no stats at all, and the error is passed on.
base::Result<StatsData> StatsStore::FreshLocked() {
  TRY(std::string id, options_.device_id());
  StatsData s;
  s.Version = kStatsVersion;
  s.Device.DeviceID = std::move(id);
  s.Device.Date = DateText(options_.now());
  return s;
}

// The caller must hold mu_ exclusively, as this may move the file. A missing file means a fresh
// start, but other read errors are returned, so counts that merely can't be read now are not
// overwritten.
base::Result<StatsData> StatsStore::LoadLocked() {
  auto text = base::ReadFile(FilePath());
  if (!text) {
    if (text.error().Is(base::kNotFound)) return FreshLocked();
    return base::Fail(std::move(text).error());
  }
  auto j = base::ParseJson(*text);
  // Bad JSON and valid JSON of the wrong shape end in the same error path.
  base::Result<StatsData> parsed =
      j ? types::StatsDataFromJson(*j) : base::Fail(std::move(j).error());
  if (parsed) return parsed;
  // A damaged file would block every count from now on; it is kept aside
  // for inspection and counting starts again.
  std::error_code ec;
  auto aside = options_.dir / (std::string(kStatsFile) + ".corrupt");
  std::filesystem::rename(FilePath(), aside, ec);
  // If the damaged file can't be moved it stays in place and the caller gets the error, rather
  // than fresh counts that would replace it.
  if (ec) {
    return base::Fail(
        base::Wrap(std::move(parsed).error(), "sts.json unreadable"));
  }
  dlog::APP(base::Context::Background())
      .Warnf("sts.json could not be read ({}); moved to {}",
             parsed.error().message(), aside.string());
  return FreshLocked();
}

base::Status StatsStore::SaveLocked(const StatsData& s) {
  return base::WriteFileAtomic(FilePath(), types::ToJson(s).dump(2), 0644);
}

// The member pointer picks the counter, so the three public counts share this code. The exclusive
// lock spans reading, adding and writing; releasing it in between would let two calls start from
// the same number and lose one. The file is read again each time instead of trusting cached_.
base::Status StatsStore::Inc(const std::string& user_id,
                             int64_t Counters::*counter) {
  std::unique_lock lock(mu_);
  TRY(StatsData s, LoadLocked());
  const std::string date = DateText(options_.now());
  s.Device.C.*counter += 1;
  s.Device.Date = date;
  // An empty user id counts for the device alone.
  if (!user_id.empty()) {
    auto it = std::find_if(
        s.User.begin(), s.User.end(),
        [&](const types::UserStats& u) { return u.UserID == user_id; });
    if (it == s.User.end()) {
      s.User.push_back({user_id, {}, date});
      // push_back may move the elements, so the iterator is taken again afterwards.
      it = std::prev(s.User.end());
    }
    it->C.*counter += 1;
    it->Date = date;
  }
  cached_ = s;
  return SaveLocked(s);
}

base::Status StatsStore::IncDeskAppCall(const std::string& user_id) {
  return Inc(user_id, &Counters::DireduzLaunch);
}
base::Status StatsStore::IncCreateTasks(const std::string& user_id) {
  return Inc(user_id, &Counters::CreateTasks);
}
base::Status StatsStore::IncQueryCount(const std::string& user_id) {
  return Inc(user_id, &Counters::ChatCalls);
}

// The first look takes a shared lock so that readers don't hold each other up. That lock can't be
// upgraded, so it is dropped before the exclusive one is taken.
base::Result<StatsData> StatsStore::GetStats() {
  {
    std::shared_lock lock(mu_);
    if (cached_) return *cached_;
  }
  std::unique_lock lock(mu_);
  // Another thread may have filled the cache between the two locks.
  if (cached_) return *cached_;
  TRY(StatsData s, LoadLocked());
  cached_ = s;
  return s;
}

// Doesn't read the old file, so it works even when that file is damaged.
base::Status StatsStore::ClearStats() {
  std::unique_lock lock(mu_);
  TRY(StatsData s, FreshLocked());
  cached_ = s;
  return SaveLocked(s);
}

// Works on the current file, not on the snapshot: if 3 launches were sent and a fourth was counted
// meanwhile, 4 - 3 leaves 1 for the next report.
base::Status StatsStore::TakeOffReported(const StatsData& sent) {
  std::unique_lock lock(mu_);
  auto current = LoadLocked();
  if (!current) return base::Fail(std::move(current).error());
  StatsData s = std::move(*current);
  s.Version = kStatsVersion;
  s.Device.C.Subtract(sent.Device.C);
  s.Device.Date = DateText(options_.now());
  for (const auto& u : sent.User) {
    for (auto& cur : s.User) {
      if (cur.UserID == u.UserID) {
        cur.C.Subtract(u.C);
        break;
      }
    }
  }
  // Users with nothing left to report are dropped; Inc adds them again at their next count.
  std::erase_if(s.User, [](const types::UserStats& u) { return u.C.IsZero(); });
  cached_ = s;
  return SaveLocked(s);
}

void StatsStore::ReportStats(const base::Context& ctx) {
  // Held for the whole report: two at once could send the same counts twice. mu_ is taken inside
  // it, by GetStats and TakeOffReported, so code holding mu_ must not wait for this lock.
  std::lock_guard report_lock(report_mu_);
  auto log = dlog::APP(ctx);
  auto stats = GetStats();
  if (!stats) {
    log.Warnf("failed to get stats: {}", stats.error().message());
    return;
  }
  // Missing device facts don't stop the report; it then goes out with default values.
  types::DeviceInfo info;
  if (auto di = options_.device_info(); di) {
    info = std::move(*di);
  } else {
    log.Warnf("failed to get device info: {}", di.error().message());
  }
  types::ReportStatsData report;
  // A copy, because the same snapshot is needed again for the subtraction after sending.
  report.Stats = *stats;
  report.DeviceID = stats->Device.DeviceID;
  report.Info = std::move(info);
  report.App = {Env("KESTOV_APP_VER"), Env("KESTOV_APP_DISTRIBUTION_SOURCE")};
  if (cfg::IsQASandbox()) {
    log.Infof("reporting stats: {}", base::DumpJson(types::ToJson(report)));
  }
  base::Status sent = options_.report
                          ? options_.report(ctx, report)
                          : base::Fail("no console client to report to");
  // Returning here leaves the counts in place, so a later report carries them. An unset reporter
  // takes this path too.
  if (!sent) {
    log.Warnf("failed to report stats: {}", sent.error().message());
    return;
  }
  if (auto st = TakeOffReported(*stats); !st) {
    log.Warnf("failed to clear stats: {}", st.error().message());
  }
  log.Info("sts report done");
}

// ---------------------------------------------------------------------------

namespace {

struct ReportTasks {
  std::mutex mu;
  std::vector<std::jthread> threads;
  ~ReportTasks() { Join(); }
  // The threads are swapped out under the lock and joined outside it, so the lock isn't held while
  // waiting. A second call finds an empty list. Joining doesn't end the periodic loop, which
  // watches its context and not the stop token, so that context must have ended first.
  void Join() {
    std::vector<std::jthread> t;
    {
      std::lock_guard lock(mu);
      t.swap(threads);
    }
    t.clear();  // joins
  }
};

ReportTasks& Tasks() {
  static ReportTasks tasks;
  return tasks;
}

void StartStatsReport(const base::Context& ctx, std::string user_id) {
  auto& tasks = Tasks();
  // Held until both threads are stored, so a Join at the same time can't miss one of them.
  std::lock_guard lock(tasks.mu);
  // Counting this start costs a synced file write: it runs here, before the
  // first report, rather than ahead of the listening socket.
  auto count = base::StartThread([ctx, user_id = std::move(user_id)] {
    (void)DefaultStatsStore().IncDeskAppCall(user_id);
    DefaultStatsStore().ReportStats(ctx);
  });
  auto periodic = base::StartThread([ctx] {
    for (;;) {
      auto wait = NextReportWait(SysClock::now());
      dlog::APP(ctx).Infof("stats report will run after: {}",
                           DurationText(wait));
      // True means the context ended during the wait: the loop stops without another report.
      if (ctx.WaitFor(wait)) return;
      DefaultStatsStore().ReportStats(ctx);
    }
  });
  // The threads are handled separately: if one can't be started, the other still runs.
  for (auto* t : {&count, &periodic}) {
    if (*t) {
      tasks.threads.push_back(std::move(**t));
    } else {
      dlog::APP(ctx).Warnf("stats report not started: {}",
                           t->error().message());
    }
  }
}

}  // namespace

// Built on first use, and once even if several threads arrive together. It has no reporter until
// SetReporter is called, so reports before that fail and keep their counts.
StatsStore& DefaultStatsStore() {
  static StatsStore store([] {
    StatsOptions o;
    o.dir = StatisticsDir();
    o.device_id = [] { return GetOrCreateDeviceID(); };
    o.device_info = [] { return GetDeviceInfo(); };
    return o;
  }());
  return store;
}

void SetReporter(ReportFunc report) {
  DefaultStatsStore().SetReporter(std::move(report));
}

base::Status Startup(const base::Context& ctx, const std::string& user_id) {
  // Writes cut short by a kill leave their temporaries; the files are whole.
  const std::filesystem::path dir = StatisticsDir();
  // Must come before the report tasks start, since their own writes may have temporaries in use.
  for (const char* name : {kDeviceIDFile, kDeviceInfoFile, kStatsFile}) {
    base::RemoveStaleTemporaries(dir / name);
  }
  // A failure here is logged and doesn't stop the startup; the stats code asks for the id again
  // when it needs a fresh file.
  if (auto id = GetOrCreateDeviceID(); id) {
    dlog::APP(ctx).Infof("device id: {}", *id);
  } else {
    dlog::APP(ctx).Warnf("failed to get or create device id: {}",
                         id.error().message());
  }
  StartStatsReport(ctx, user_id);
  return {};
}

base::Status IncDeskAppCall(const std::string& u) {
  return DefaultStatsStore().IncDeskAppCall(u);
}
base::Status IncCreateTasks(const std::string& u) {
  return DefaultStatsStore().IncCreateTasks(u);
}
base::Status IncQueryCount(const std::string& u) {
  return DefaultStatsStore().IncQueryCount(u);
}
base::Result<StatsData> GetStats() { return DefaultStatsStore().GetStats(); }
base::Status ClearStats() { return DefaultStatsStore().ClearStats(); }
void ReportStats(const base::Context& ctx) {
  DefaultStatsStore().ReportStats(ctx);
}
void StopReportTasks() { Tasks().Join(); }

}  // namespace halvorn::mods::statistics
