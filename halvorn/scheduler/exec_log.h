// The run history of scheduled jobs: one JSON record per finished run in an
// append-only file of lines ("executions.jsonl"), paged newest first.
//
// Paging keeps an index of the file's records (offset, length and job of
// each line that decodes) that is built by the first query, extended by
// every Append and by lines that another writer added, and rebuilt when the
// file was replaced or rewritten. A page then reads only its own lines, so
// its cost does not grow with the file; the answers are those of a full
// read of the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::scheduler {

// One finished run.
struct ExecutionLog {
  std::string run_id;      // "runId"
  std::string job_id;      // "jobId"
  std::string job_name;    // "jobName"
  std::string session_id;  // "sessionId", omitted when empty
  int64_t started_at = 0;  // "startedAt", Unix ms
  int64_t finished_at = 0;
  std::string status;  // "ok", "timeout" or "error"
  int64_t duration_ms = 0;
  std::string error;   // omitted when empty
  std::string output;  // omitted when empty
  std::string model;   // omitted when empty
  bool operator==(const ExecutionLog&) const = default;
};

void to_json(base::OrderedJson& j, const ExecutionLog& r);
// The value must be an object; a member of the wrong type fails.
base::Status FromJson(const base::Json& j, ExecutionLog& out);
// One line of the file: compact JSON without the line feed.
std::string EncodeExecutionLog(const ExecutionLog& r);

class ExecutionLogger {
 public:
  // Lines longer than this (without the line break) fail every reader.
  static constexpr size_t kMaxLine = 2 * 1024 * 1024 - 1;

  struct Page {
    std::vector<ExecutionLog> records;  // newest first
    int64_t total = 0;                  // records matching the filter
  };

  explicit ExecutionLogger(std::filesystem::path path);
  ExecutionLogger(const ExecutionLogger&) = delete;
  ExecutionLogger& operator=(const ExecutionLogger&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends the record as one line (one write), creating the directory
  // (0755) and the file (0644) when missing.
  base::Status Append(const ExecutionLog& record);

  // The records of `job_id` (all when empty), newest first: `limit` of them
  // (all when 0 or negative) from `offset` (negative counts as 0). A missing
  // file is an empty history.
  base::Result<Page> QueryPage(std::string_view job_id, int64_t limit,
                               int64_t offset);

  // Per trimmed job id, its last record with a non-blank session id.
  base::Result<std::map<std::string, ExecutionLog>> LatestByJob();

  // Removes every record of the trimmed job id; other lines (garbage
  // included) stay byte for byte. Writes nothing when none matched.
  base::Status DeleteByJob(std::string_view job_id);

  // The trimmed session id of every record that has one, in file order.
  base::Status WalkSessionIDs(
      const std::function<void(const std::string&)>& visit);

 private:
  struct Entry {
    uint64_t offset;
    uint32_t length;
    uint32_t job;  // index into job_names_
  };
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };

  // Brings the index in step with the open file `fd` described by `id`.
  base::Status RefreshIndexLocked(int fd, const FileId& id);
  base::Status ScanIntoIndexLocked(int fd, uint64_t from);
  void AddEntryLocked(uint64_t offset, uint32_t length,
                      const std::string& job_id);
  void DropEntriesFromLocked(uint64_t offset);
  void ResetIndexLocked();
  base::Result<Page> QueryIndexedLocked(int fd, std::string_view job_id,
                                        int64_t limit, int64_t offset,
                                        bool& stale);
  // Every record in file order; false when the file does not exist.
  base::Result<bool> ForEachRecordLocked(
      const std::function<void(ExecutionLog&)>& visit);

  const std::filesystem::path path_;
  std::mutex mu_;

  bool index_valid_ = false;
  FileId indexed_file_;
  // Lines up to here are complete and indexed; a last line without its line
  // feed is indexed too but scanned again once the file changes.
  uint64_t indexed_end_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::string> job_names_;
  std::unordered_map<std::string, uint32_t> job_index_;
  std::vector<std::vector<uint32_t>> by_job_;  // entry numbers per job
};

}  // namespace halvorn::scheduler
