// Halvorn's local SQLite store, direduz.db: opened and migrated once at
// start-up, then shared by every task for the life of the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::infra::appdb {

// The database layer's logger: everything goes to the DB log files.
class DBLogger {
 public:
  // Levels are not filtered here; the log files take every level.
  DBLogger& LogMode(int level) { return *this; }

  template <typename... A>
  void Info(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) {
    dlog::DB(ctx).Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warn(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) {
    dlog::DB(ctx).Warn(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Error(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) {
    dlog::DB(ctx).Error(fmt::format(f, std::forward<A>(a)...));
  }

  // One finished statement, at debug level. `fc` gives the statement text
  // (placeholders, not values) and the rows affected; `err` is not logged.
  void Trace(const base::Context& ctx, base::Clock::time_point begin,
             const std::function<std::pair<std::string, int64_t>()>& fc,
             const base::Error* err);
};

// Opens <dir>/direduz.db and migrates its tables; a second call only
// migrates again.
base::Status Startup(const base::Context& ctx, const std::string& dir);

// The process-wide handle; null until Startup has opened it.
std::shared_ptr<base::sqlite::Database> DB();

// Where direduz.db lives: $XDG_DATA_HOME (when set and not empty) or the
// default workspace directory, then "halvorn".
std::string DatabaseDir(const std::string& workspace_dir);

// Tests only: forget the handle so Startup opens anew.
void ResetForTest();

}  // namespace halvorn::infra::appdb
