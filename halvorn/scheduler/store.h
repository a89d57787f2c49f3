// The job store: every job of one scheduler in "scheduler.json", kept in
// memory and written whole on each change.
//
// The store owns its jobs: what goes in is copied and what comes out is a
// copy. Each write builds the new state on a copy, writes it to the file
// (a temporary file renamed into place) and only then adopts it, so a failed
// write leaves memory as it was and readers never see a state that is not
// on disk.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::scheduler {

inline constexpr base::ErrorKind kErrJobNotFound{"job not found"};
inline constexpr base::ErrorKind kErrJobAlreadyExists{"job already exists"};
base::Error ErrJobNotFound();
base::Error ErrJobAlreadyExists();

class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Reads the file. A missing or blank file gives an empty store and writes
  // nothing; a file that cannot be read or is not the store's JSON fails and
  // leaves the store as it was. Null entries and blank ids are dropped; a
  // later entry with an id replaces an earlier one.
  base::Status Load();

  // Copies of the jobs (all when `workspace_id` is empty), by createdAt,
  // then id.
  std::vector<Job> List(std::string_view workspace_id = {}) const;
  std::optional<Job> Get(std::string_view id) const;
  std::set<std::string> AppliedSeeds() const;

  // kErrJobAlreadyExists when the id is taken.
  base::Status Create(const Job& job);
  // Calls `updater` on a copy of the job, under the store's lock (it must
  // not call the store); its error is returned and nothing changes.
  // kErrJobNotFound when there is no such job.
  base::Result<Job> Update(std::string_view id,
                           const std::function<base::Status(Job&)>& updater);
  base::Result<Job> Delete(std::string_view id);
  // Replaces every job (blank ids dropped); the applied seeds stay.
  base::Status ReplaceAll(const std::vector<Job>& jobs);
  // Adds `jobs` and records `seed_id` once: false without change when the
  // seed was applied before; kErrJobAlreadyExists, without change, when a
  // job's id is taken.
  base::Result<bool> ApplySeed(std::string_view seed_id,
                               const std::vector<Job>& jobs);

 private:
  using JobMap = std::map<std::string, Job, std::less<>>;
  base::Status PersistLocked(const JobMap& jobs,
                             const std::set<std::string>& seeds) const;

  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  JobMap jobs_;
  std::set<std::string> seeds_;
};

// The store file's text: version 2, sorted seeds (key left out when none),
// sorted jobs; two-space indentation and "<", ">", "&", U+2028, U+2029
// escaped inside strings.
std::string EncodeStore(const std::vector<Job>& jobs,
                        const std::set<std::string>& seeds);

// Sorts by createdAt, then id.
void SortJobs(std::vector<Job>& jobs);

}  // namespace halvorn::scheduler
