/*
 * Keeps one SQLite handle for the process behind a mutex. Startup creates the directory, opens the
 * file and stores the handle, then migrates the task table over a connection taken from it; later
 * calls go straight to the migration. DB hands out shared ownership, so a handle already given out
 * outlives a reset.
 */
#include "halvorn/infra/appdb/appdb.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/sqlite/migrate.h"
#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::infra::appdb {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

namespace {

constexpr char kDbFileName[] = "direduz.db";

std::mutex g_mu;
std::shared_ptr<sql::Database> g_db;

DBLogger& Logger() {
  static DBLogger logger;
  return logger;
}

base::Status MigrateTables(const base::Context& ctx, sql::Database& db) {
  TRY(sql::Conn conn, db.Acquire(ctx));
  return sql::Migrate(conn, mods::skill::types::SecTaskTable());
}

}  // namespace

void DBLogger::Trace(const base::Context& ctx, base::Clock::time_point begin,
                     const std::function<std::pair<std::string, int64_t>()>& fc,
                     const base::Error* err) {
  double elapsed =
      std::chrono::duration<double>(base::Clock::now() - begin).count();
  // The time is taken before this call, so building the text is not counted.
  auto [text, rows] = fc();
  dlog::DB(ctx).Debugf("Trace sql: {}. rowsAffected: {}, elapsed: {:.2f} s",
                       text, rows, elapsed);
}

std::string DatabaseDir(const std::string& workspace_dir) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg)
                                                   : fs::path(workspace_dir);
  return (base / "halvorn").string();
}

base::Status Startup(const base::Context& ctx, const std::string& dir) {
  // Held through opening and migrating, so two callers cannot both open the file and DB waits for
  // a start in progress.
  std::lock_guard lock(g_mu);
  if (!g_db) {
    std::error_code ec;
    // A directory that already exists is no error here.
    fs::create_directories(dir, ec);
    if (ec) {
      return base::Fail(base::Wrap(base::PathError("mkdir", dir, ec.value()),
                                   "create desktop db dir failed"));
    }
    sql::OpenOptions opts;
    opts.tracer = [](const base::Context& c, base::Clock::time_point start,
                     std::string_view text, int64_t rows,
                     const base::Error* err) {
      // Capturing by reference is fine because Trace calls the lambda before it returns.
      Logger().Trace(
          c, start, [&] { return std::make_pair(std::string(text), rows); },
          err);
    };
    auto db = sql::Database::Open(fs::path(dir) / kDbFileName, std::move(opts));
    if (!db)
      return base::Fail(base::Wrap(db.error(), "open desktop sqlite failed"));
    // Stored before migrating: if the migration fails, the handle stays and the next Startup
    // retries only that step.
    g_db = *db;
  }
  if (auto st = MigrateTables(ctx, *g_db); !st) {
    return base::Fail(
        base::Wrap(st.error(), "auto migrate desktop db tables failed"));
  }
  return {};
}

std::shared_ptr<sql::Database> DB() {
  std::lock_guard lock(g_mu);
  return g_db;
}

void ResetForTest() {
  std::lock_guard lock(g_mu);
  g_db.reset();
}

}  // namespace halvorn::infra::appdb
