// A file writer that appends to one log file, moves it aside under a
// time-stamped backup name when the next write would make it too large, and
// prunes and compresses old backups in a maintenance thread of its own. The
// file work is the shared rotating writer's (base/logfile); this package
// supplies the names, the size rule and the maintenance.
//
// Backups of dir/Main.log are named dir/Main-2025-03-09T14-05-07.042.log
// (plus ".gz" once compressed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/logfile/rotating_file.h"

namespace tallix::pkg::lumberjack {

class Logger {
 public:
  // Configuration; set before the first write. JSON keys in brackets.
  std::string Filename;    // (filename) empty: <tmp>/<program>-lumberjack.log
  int64_t MaxSize = 0;     // (maxsize) megabytes of 1048576 bytes; 0 means 100
  int64_t MaxAge = 0;      // (maxage) days to keep backups; 0 keeps them all
  int64_t MaxBackups = 0;  // (maxbackups) backups kept; 0 keeps them all
  bool LocalTime = false;  // (localtime) local time in backup names, else UTC
  bool Compress = false;   // (compress) gzip backups
  uint32_t NewFileMode = 0;  // (newfilemode) mode of a created file; 0: 0600

  using Clock = std::chrono::system_clock;
  using NowFunc = std::function<Clock::time_point()>;

  Logger();
  // Closes the file and joins the maintenance thread (after it has finished
  // a pass that is already pending).
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends `p` whole, rotating first when it would not fit. Returns the
  // number of bytes written.
  base::Result<size_t> Write(std::string_view p);
  // Write of the parts joined, without joining them.
  base::Result<size_t> WriteJoined(std::span<const std::string_view> parts);
  // Appends lines as Write would one by one, in as few writes as rotation
  // allows; a line that fails is dropped, the others written, and the first
  // failure returned.
  base::Result<size_t> WriteLines(std::span<const std::string_view> lines);
  // Closes the current file; the next write opens it again.
  base::Status Close();
  // Moves the current file aside now and starts a new one.
  base::Status Rotate();
  // Flushes the open file to disk.
  base::Status Sync();

  // The file actually written (Filename, or its default when empty).
  std::string ResolvedFilename() const;

  // Replaces the clock used for backup names and the age limit.
  void SetNowForTest(NowFunc now);
  // Blocks until no maintenance pass is pending or running.
  void WaitMaintenanceIdle();

 private:
  class Series;
  Clock::time_point Now() const;
  int64_t MaxBytes() const;
  void Mill();
  void MillLoop(std::stop_token st);
  base::Status MillRunOnce();

  mutable std::mutex now_mu_;
  NowFunc now_;
  base::logfile::RotatingFile file_;

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  // Last member: destroyed (stopped and joined) before everything above.
  std::jthread mill_thread_;
};

// Reads and writes the configuration fields under their JSON keys.
void from_json(const nlohmann::json& j, Logger& l);
void to_json(nlohmann::json& j, const Logger& l);

}  // namespace tallix::pkg::lumberjack
