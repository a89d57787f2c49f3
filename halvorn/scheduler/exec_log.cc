/*
 * Stores finished runs as JSON lines in one file and serves pages from an in-memory list of line
 * positions. Append, the queries and the full reads open the file afresh under mu_ and compare its
 * device, inode, size and modification time with those the index was built from. That comparison
 * decides whether the index is kept, extended from indexed_end_ or rebuilt. ScanLines supplies the
 * lines for index building and for full reads, while a page fetches its records by offset.
 * Deletion rewrites the file and discards the index, since the offsets after a removed line shift.
 */
#include "halvorn/scheduler/exec_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "halvorn/scheduler/json_read.h"

namespace halvorn::scheduler {
namespace {

// Bytes asked for per read. A line may be longer than this, so ScanLines has to join pieces across
// reads.
constexpr size_t kChunk = size_t{1} << 20;

// A line that decodes as a record; blank and undecodable lines give nullopt.
std::optional<ExecutionLog> DecodeLine(std::string_view line) {
  if (base::TrimSpace(line).empty()) return std::nullopt;
  auto parsed = base::ParseJson(line);
  if (!parsed) return std::nullopt;
  ExecutionLog r;
  // A member of the wrong type makes the whole line no record, so {"jobId":7} is skipped just like
  // text that is not JSON.
  if (!FromJson(*parsed, r)) return std::nullopt;
  return r;
}

base::Error ReadError(const std::filesystem::path& path, int err) {
  return base::PathError("read", path, err);
}

// Calls `visit` (offset, line without its line feed, whether a line feed
// ended it) for each line of `fd` from `from` up to `end` (or the end of
// the file). A line longer than the cap fails the whole scan.
base::Status ScanLines(
    int fd, const std::filesystem::path& path, uint64_t from,
    std::optional<uint64_t> end,
    const std::function<void(uint64_t, std::string_view, bool)>& visit) {
  std::string chunk(kChunk, '\0');
  std::string carry;
  // Offset where the current line begins, which may lie in an earlier chunk than the one being
  // read. Visitors receive this offset, and the index stores it.
  uint64_t carry_off = from;
  uint64_t pos = from;
  auto too_long = [&] {
    return base::Failf("read {}: line longer than {} bytes", path.string(),
                       ExecutionLogger::kMaxLine);
  };
  while (true) {
    size_t want = kChunk;
    // Stopping at `end` keeps bytes appended after the caller's fstat out of the scan, so the
    // index matches the recorded size. `pos` cannot pass `end`, because each read is capped to
    // what remains; `from` must not exceed it either.
    if (end) want = static_cast<size_t>(std::min<uint64_t>(want, *end - pos));
    if (want == 0) break;
    ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(pos));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ReadError(path, errno));
    }
    // A file that became shorter than `end` finishes the scan without an error.
    if (got == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    size_t start = 0;
    while (true) {
      size_t nl = data.find('\n', start);
      if (nl == std::string_view::npos) {
        // The length is checked before the copy, so `carry` stays within the cap even when a huge
        // line has no line feed in sight.
        if (carry.size() + (data.size() - start) > ExecutionLogger::kMaxLine) {
          return too_long();
        }
        carry.append(data.substr(start));
        break;
      }
      std::string_view piece = data.substr(start, nl - start);
      if (carry.size() + piece.size() > ExecutionLogger::kMaxLine) {
        return too_long();
      }
      // A line that lies within one chunk is passed as a view into the buffer without copying. The
      // view holds just for the duration of the call, because the next read overwrites the buffer.
      if (carry.empty()) {
        visit(carry_off, piece, true);
      } else {
        carry.append(piece);
        visit(carry_off, carry, true);
        carry.clear();
      }
      start = nl + 1;
      // `pos` is still the offset of this chunk's first byte. With pos 1000 and a line feed at
      // index 9, the next line starts at 1010.
      carry_off = pos + start;
    }
    pos += static_cast<uint64_t>(got);
  }
  // The remaining bytes are a last line without a line feed; the false flag lets index builders
  // leave indexed_end_ before it.
  if (!carry.empty()) visit(carry_off, carry, false);
  return {};
}

int64_t MtimeNs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Creates the missing directories of `dir` with mode 0755.
base::Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
  }
  // Parents are created first. Comparing with the parent ends the recursion at the root, whose
  // parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    TRY_STATUS(MakeDirs(dir.parent_path()));
  }
  // EEXIST is accepted because another process may create the directory between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("mkdir", dir, errno));
  }
  return {};
}

// Repeats after a short write or an interrupting signal until all bytes are out. A failure midway
// leaves the first part in the file.
base::Status WriteAll(int fd, const std::filesystem::path& path,
                      std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

void to_json(base::OrderedJson& j, const ExecutionLog& r) {
  j = base::OrderedJson::object();
  j["runId"] = r.run_id;
  j["jobId"] = r.job_id;
  j["jobName"] = r.job_name;
  if (!r.session_id.empty()) j["sessionId"] = r.session_id;
  j["startedAt"] = r.started_at;
  j["finishedAt"] = r.finished_at;
  j["status"] = r.status;
  j["durationMs"] = r.duration_ms;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.output.empty()) j["output"] = r.output;
  if (!r.model.empty()) j["model"] = r.model;
}

// `out` may be partly filled when this fails, since the members are read one after another.
// DecodeLine drops such a record.
base::Status FromJson(const base::Json& j, ExecutionLog& out) {
  if (!j.is_object()) return base::Fail("execution log: want object");
  TRY_STATUS(json_read::String(j, "runId", out.run_id));
  TRY_STATUS(json_read::String(j, "jobId", out.job_id));
  TRY_STATUS(json_read::String(j, "jobName", out.job_name));
  TRY_STATUS(json_read::String(j, "sessionId", out.session_id));
  TRY_STATUS(json_read::Int(j, "startedAt", out.started_at));
  TRY_STATUS(json_read::Int(j, "finishedAt", out.finished_at));
  TRY_STATUS(json_read::String(j, "status", out.status));
  TRY_STATUS(json_read::Int(j, "durationMs", out.duration_ms));
  TRY_STATUS(json_read::String(j, "error", out.error));
  TRY_STATUS(json_read::String(j, "output", out.output));
  return json_read::String(j, "model", out.model);
}

std::string EncodeExecutionLog(const ExecutionLog& r) {
  base::OrderedJson j;
  to_json(j, r);
  return base::DumpJsonHTMLSafe(j);
}

ExecutionLogger::ExecutionLogger(std::filesystem::path path)
    : path_(std::move(path)) {}

// Writes first and then tries to extend the index in place. When the index cannot be extended with
// certainty, it is left describing the older file, and the next query catches up through
// RefreshIndexLocked.
base::Status ExecutionLogger::Append(const ExecutionLog& record) {
  std::lock_guard lock(mu_);
  TRY_STATUS(MakeDirs(path_.parent_path()));
  // Reading is needed as well as appending, because the file's last byte is inspected below.
  base::Fd fd(
      ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail(base::PathError("open", path_, errno));
  struct stat before;
  if (::fstat(fd.get(), &before) != 0) {
    return base::Fail(base::PathError("stat", path_, errno));
  }
  std::string line = EncodeExecutionLog(record);
  line.push_back('\n');
  // A last line that lost its line feed (a torn write) would swallow this
  // record; end it first.
  size_t lead = 0;
  if (before.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, before.st_size - 1) == 1 && last != '\n') {
      line.insert(line.begin(), '\n');
      lead = 1;
    }
  }
  TRY_STATUS(WriteAll(fd.get(), path_, line));

  struct stat after;
  FileId was{before.st_dev, before.st_ino, before.st_size, MtimeNs(before)};
  // The new offset is known only if the index matched the file before the write and the file grew
  // by exactly these bytes. If another process appended in between, the record would not start at
  // the old size. Example: old size 100 and a 49-byte record after a torn line give a 51-byte
  // write, an entry at 101 with length 49, and a new end of 151.
  if (index_valid_ && indexed_file_ == was && ::fstat(fd.get(), &after) == 0 &&
      static_cast<uint64_t>(after.st_size) ==
          static_cast<uint64_t>(before.st_size) + line.size()) {
    AddEntryLocked(static_cast<uint64_t>(before.st_size) + lead,
                   static_cast<uint32_t>(line.size() - lead - 1),
                   record.job_id);
    indexed_end_ = static_cast<uint64_t>(after.st_size);
    indexed_file_ = {after.st_dev, after.st_ino, after.st_size, MtimeNs(after)};
  }
  return {};
}

void ExecutionLogger::ResetIndexLocked() {
  index_valid_ = false;
  indexed_file_ = {};
  indexed_end_ = 0;
  entries_.clear();
  entries_.shrink_to_fit();
  job_names_.clear();
  job_index_.clear();
  by_job_.clear();
}

// Gives each distinct job id a number and files the entry under it. Jobs A, B, A yield job_names_
// {A, B} and by_job_ {{0, 2}, {1}}. The entry number is taken from entries_.size() before the
// push, so the two statements must keep this order.
void ExecutionLogger::AddEntryLocked(uint64_t offset, uint32_t length,
                                     const std::string& job_id) {
  auto [it, added] =
      job_index_.try_emplace(job_id, static_cast<uint32_t>(job_names_.size()));
  if (added) {
    job_names_.push_back(job_id);
    by_job_.emplace_back();
  }
  by_job_[it->second].push_back(static_cast<uint32_t>(entries_.size()));
  entries_.push_back({offset, length, it->second});
}

// Entries are in file order, so those to drop are at the back, and each is also the last number in
// its job's list. Popping both together keeps the lists consistent. A job left with no entries
// keeps its number.
void ExecutionLogger::DropEntriesFromLocked(uint64_t offset) {
  while (!entries_.empty() && entries_.back().offset >= offset) {
    by_job_[entries_.back().job].pop_back();
    entries_.pop_back();
  }
}

// The caller must have set indexed_file_ and indexed_end_ first: the size bounds the scan, and the
// end advances from there.
base::Status ExecutionLogger::ScanIntoIndexLocked(int fd, uint64_t from) {
  uint64_t end = static_cast<uint64_t>(indexed_file_.size);
  return ScanLines(fd, path_, from, end,
                   [&](uint64_t off, std::string_view line, bool terminated) {
                     // Lines that are no record advance the end too, so they are not scanned again
                     // when the file grows. An unterminated line does not.
                     if (terminated) indexed_end_ = off + line.size() + 1;
                     if (auto r = DecodeLine(line)) {
                       AddEntryLocked(off, static_cast<uint32_t>(line.size()),
                                      r->job_id);
                     }
                   });
}

base::Status ExecutionLogger::RefreshIndexLocked(int fd, const FileId& id) {
  const FileId& had = indexed_file_;
  bool same_file = index_valid_ && had.dev == id.dev && had.ino == id.ino;
  if (same_file && had == id) return {};
  uint64_t from = 0;
  // Growth of the same inode is taken as appending. A smaller file, or an equal size with another
  // time, means a rewrite and leads to a full scan.
  if (same_file && id.size > had.size) {
    // Lines were appended by someone else: index only what is new, and the
    // last line again when it had no line feed.
    DropEntriesFromLocked(indexed_end_);
    from = indexed_end_;
  } else {
    ResetIndexLocked();
  }
  // `had` refers to indexed_file_, so the comparisons above must come before this assignment.
  indexed_file_ = id;
  indexed_end_ = from;
  if (auto st = ScanIntoIndexLocked(fd, from); !st) {
    ResetIndexLocked();
    return st;
  }
  index_valid_ = true;
  return {};
}

// Reads the page's lines at their indexed offsets. `stale` is set when a line no longer matches
// its entry; the page is then incomplete and the caller must discard it.
base::Result<ExecutionLogger::Page> ExecutionLogger::QueryIndexedLocked(
    int fd, std::string_view job_id, int64_t limit, int64_t offset,
    bool& stale) {
  Page page;
  const std::vector<uint32_t>* of_job = nullptr;
  size_t n = entries_.size();
  if (!job_id.empty()) {
    auto it = job_index_.find(std::string(job_id));
    if (it == job_index_.end()) return page;
    of_job = &by_job_[it->second];
    n = of_job->size();
  }
  page.total = static_cast<int64_t>(n);
  uint64_t from = offset < 0 ? 0 : static_cast<uint64_t>(offset);
  if (from >= n) return page;
  uint64_t count = n - from;
  if (limit > 0)
    count = std::min<uint64_t>(count, static_cast<uint64_t>(limit));
  page.records.reserve(count);
  std::string buf;
  for (uint64_t i = 0; i < count; ++i) {
    // Entries are oldest first, so a page counts down from the end. With n 5, offset 1 and limit
    // 2, k is 3 and then 2. The check of `from` against n above keeps this from wrapping.
    size_t k = n - 1 - (from + i);
    const Entry& e = entries_[of_job ? (*of_job)[k] : k];
    buf.resize(e.length);
    ssize_t got =
        ::pread(fd, buf.data(), e.length, static_cast<off_t>(e.offset));
    if (got < 0) return base::Fail(ReadError(path_, errno));
    auto r =
        static_cast<size_t>(got) == e.length ? DecodeLine(buf) : std::nullopt;
    // A short read, an undecodable line or a record of another job shows that the offsets no
    // longer fit the file.
    if (!r || (of_job && r->job_id != job_id)) {
      stale = true;
      return page;
    }
    page.records.push_back(std::move(*r));
  }
  return page;
}

base::Result<ExecutionLogger::Page> ExecutionLogger::QueryPage(
    std::string_view job_id, int64_t limit, int64_t offset) {
  std::lock_guard lock(mu_);
  // A second pass only follows a file that changed under the index without
  // its size or time showing it.
  for (int attempt = 0;; ++attempt) {
    base::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) {
        ResetIndexLocked();
        return Page{};
      }
      return base::Fail(base::PathError("open", path_, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return base::Fail(base::PathError("stat", path_, errno));
    }
    TRY_STATUS(RefreshIndexLocked(
        fd.get(), {st.st_dev, st.st_ino, st.st_size, MtimeNs(st)}));
    bool stale = false;
    TRY(Page page, QueryIndexedLocked(fd.get(), job_id, limit, offset, stale));
    if (!stale) return page;
    // The file's identity still equals the indexed one here, so without this reset the second pass
    // would reuse the same wrong offsets.
    ResetIndexLocked();
    if (attempt > 0) {
      return base::Failf("read {}: the file changed while it was read",
                         path_.string());
    }
  }
}

// `visit` runs while mu_ is held, so it must not call back into this logger.
base::Result<bool> ExecutionLogger::ForEachRecordLocked(
    const std::function<void(ExecutionLog&)>& visit) {
  base::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      ResetIndexLocked();
      return false;
    }
    return base::Fail(base::PathError("open", path_, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::PathError("stat", path_, errno));
  }
  FileId id{st.st_dev, st.st_ino, st.st_size, MtimeNs(st)};
  // These full reads come at start; the index is built on the way, so the
  // first page costs no second read.
  const bool build = !(index_valid_ && indexed_file_ == id);
  if (build) {
    ResetIndexLocked();
    indexed_file_ = id;
  }
  auto scanned = ScanLines(
      fd.get(), path_, 0, static_cast<uint64_t>(id.size),
      [&](uint64_t off, std::string_view line, bool terminated) {
        auto r = DecodeLine(line);
        if (build) {
          if (terminated) indexed_end_ = off + line.size() + 1;
          if (r) {
            AddEntryLocked(off, static_cast<uint32_t>(line.size()), r->job_id);
          }
        }
        // The visitor may move the record away, as LatestByJob does, so the index entry has to be
        // added before this call.
        if (r) visit(*r);
      });
  if (!scanned) {
    // An index cut short by an error must not be used. If a valid one existed beforehand, `build`
    // is false and it stays.
    if (build) ResetIndexLocked();
    return base::Fail(std::move(scanned).error());
  }
  if (build) index_valid_ = true;
  return true;
}

base::Result<std::map<std::string, ExecutionLog>>
ExecutionLogger::LatestByJob() {
  std::lock_guard lock(mu_);
  std::map<std::string, ExecutionLog> latest;
  TRY(bool found, ForEachRecordLocked([&](ExecutionLog& r) {
        std::string job = base::TrimmedUnicodeSpace(r.job_id);
        if (job.empty() || base::TrimUnicodeSpace(r.session_id).empty()) return;
        // Later lines overwrite earlier ones, so the last qualifying record stays. The key was
        // copied out before the move; a later run with a blank session does not displace an
        // earlier one.
        latest[job] = std::move(r);
      }));
  (void)found;
  return latest;
}

// A session shared by several records is passed once per record; duplicates are left to the
// visitor.
base::Status ExecutionLogger::WalkSessionIDs(
    const std::function<void(const std::string&)>& visit) {
  std::lock_guard lock(mu_);
  TRY(bool found, ForEachRecordLocked([&](ExecutionLog& r) {
        std::string id = base::TrimmedUnicodeSpace(r.session_id);
        if (!id.empty()) visit(id);
      }));
  (void)found;
  return {};
}

// Works on the whole file in memory instead of through ScanLines, so a line over the cap does not
// stop a deletion. Ids are compared trimmed here, whereas QueryPage matches them exactly.
base::Status ExecutionLogger::DeleteByJob(std::string_view job_id) {
  std::string job = base::TrimmedUnicodeSpace(job_id);
  if (job.empty()) return base::Fail("jobID is required");
  std::lock_guard lock(mu_);
  auto content = base::ReadFile(path_);
  if (!content) {
    if (content.error().Is(base::kNotFound)) return {};
    return base::Fail(content.error());
  }
  std::string kept;
  kept.reserve(content->size());
  bool dropped = false;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // The piece includes its line feed, so kept lines are copied unchanged and a last line without
    // one stays that way.
    size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    std::string_view piece = rest.substr(0, len);
    rest.remove_prefix(len);
    auto r = DecodeLine(base::TrimUnicodeSpace(piece));
    if (r && base::TrimUnicodeSpace(r->job_id) == job) {
      dropped = true;
      continue;
    }
    kept.append(piece);
  }
  if (!dropped) return {};
  ResetIndexLocked();
  return base::WriteFileAtomic(path_, kept, 0644);
}

}  // namespace halvorn::scheduler
