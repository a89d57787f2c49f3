/*
 * Keeps jobs and applied seed ids in memory and mirrors them to one JSON file. Load parses the
 * file into local containers and moves them into the members at the end. Each change holds mu_
 * exclusively, edits a copy of the map, has PersistLocked encode and write that copy, and moves it
 * into jobs_ once the write has succeeded. Keep that order: adopting first would show readers a
 * state that a failed write never saved. Lookups and lists share the lock.
 */
#include "halvorn/scheduler/store.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace halvorn::scheduler {
namespace {

// Tests the id without changing it: "  " is blank, while " a" keeps its space and is a different
// key from "a".
bool BlankID(const Job& job) {
  return base::TrimmedUnicodeSpace(job.id).empty();
}

}  // namespace

base::Error ErrJobNotFound() {
  return base::Error(std::string(kErrJobNotFound.name), &kErrJobNotFound);
}

base::Error ErrJobAlreadyExists() {
  return base::Error(std::string(kErrJobAlreadyExists.name),
                     &kErrJobAlreadyExists);
}

void SortJobs(std::vector<Job>& jobs) {
  // std::sort is not stable, so the id settles equal times; ids are unique in the store, which
  // makes the order the same on each write.
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
}

std::string EncodeStore(const std::vector<Job>& jobs,
                        const std::set<std::string>& seeds) {
  base::OrderedJson j = base::OrderedJson::object();
  // Load does not look at this number: a file with version 9 loads as well.
  j["version"] = 2;
  base::OrderedJson applied = base::OrderedJson::array();
  for (const std::string& s : seeds) {
    if (!base::TrimmedUnicodeSpace(s).empty()) applied.push_back(s);
  }
  if (!applied.empty()) j["appliedSeeds"] = std::move(applied);
  std::vector<Job> sorted = jobs;
  SortJobs(sorted);
  base::OrderedJson list = base::OrderedJson::array();
  for (const Job& job : sorted) list.push_back(job);
  j["jobs"] = std::move(list);
  return base::DumpJsonHTMLSafe(j, 2);
}

base::Status Store::Load() {
  std::unique_lock lock(mu_);
  auto text = base::ReadFile(path_);
  if (!text) {
    if (text.error().Is(base::kNotFound)) {
      jobs_.clear();
      seeds_.clear();
      return {};
    }
    return std::unexpected(text.error());
  }
  // Filled locally, so that an early return below leaves jobs_ and seeds_ untouched.
  JobMap jobs;
  std::set<std::string> seeds;
  if (!base::TrimSpace(*text).empty()) {
    auto parsed = base::ParseJson(*text);
    if (!parsed) {
      return base::Fail(base::Wrap(parsed.error(), "decode scheduler store"));
    }
    if (!parsed->is_object()) {
      return base::Fail("decode scheduler store: want an object");
    }
    if (auto it = parsed->find("appliedSeeds");
        it != parsed->end() && !it->is_null()) {
      if (!it->is_array()) {
        return base::Fail("decode scheduler store: appliedSeeds: want array");
      }
      for (const auto& s : *it) {
        if (!s.is_string()) {
          return base::Fail(
              "decode scheduler store: appliedSeeds: want strings");
        }
        // ApplySeed trims its id too, so " s1 " in the file must become "s1" here to be found.
        std::string id = base::TrimmedUnicodeSpace(s.get<std::string>());
        if (!id.empty()) seeds.insert(std::move(id));
      }
    }
    if (auto it = parsed->find("jobs"); it != parsed->end() && !it->is_null()) {
      if (!it->is_array()) {
        return base::Fail("decode scheduler store: jobs: want array");
      }
      for (const auto& entry : *it) {
        if (entry.is_null()) continue;
        Job job;
        if (auto st = FromJson(entry, job); !st) {
          return base::Fail(base::Wrap(st.error(), "decode scheduler store"));
        }
        if (BlankID(job)) continue;
        std::string id = job.id;
        jobs.insert_or_assign(std::move(id), std::move(job));
      }
    }
  }
  jobs_ = std::move(jobs);
  seeds_ = std::move(seeds);
  return {};
}

std::vector<Job> Store::List(std::string_view workspace_id) const {
  std::vector<Job> out;
  {
    // The lock covers the copying alone; sorting works on private copies and need not hold up
    // writers.
    std::shared_lock lock(mu_);
    for (const auto& [id, job] : jobs_) {
      if (workspace_id.empty() || job.workspace_id == workspace_id) {
        out.push_back(job);
      }
    }
  }
  SortJobs(out);
  return out;
}

std::optional<Job> Store::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> Store::AppliedSeeds() const {
  std::shared_lock lock(mu_);
  return seeds_;
}

// The caller holds mu_ exclusively. The state comes in as arguments because it is not yet in the
// members when it is written.
base::Status Store::PersistLocked(const JobMap& jobs,
                                  const std::set<std::string>& seeds) const {
  std::vector<Job> list;
  list.reserve(jobs.size());
  for (const auto& [id, job] : jobs) list.push_back(job);
  return base::WriteFileAtomic(path_, EncodeStore(list, seeds), 0644);
}

base::Status Store::Create(const Job& job) {
  std::unique_lock lock(mu_);
  if (jobs_.contains(job.id)) return base::Fail(ErrJobAlreadyExists());
  JobMap next = jobs_;
  next.emplace(job.id, job);
  TRY_STATUS(PersistLocked(next, seeds_));
  jobs_ = std::move(next);
  return {};
}

base::Result<Job> Store::Update(
    std::string_view id, const std::function<base::Status(Job&)>& updater) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return base::Fail(ErrJobNotFound());
  Job changed = it->second;
  TRY_STATUS(updater(changed));
  JobMap next = jobs_;
  next.insert_or_assign(std::string(id), changed);
  TRY_STATUS(PersistLocked(next, seeds_));
  jobs_ = std::move(next);
  return changed;
}

base::Result<Job> Store::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return base::Fail(ErrJobNotFound());
  // Copied before the swap below, which destroys the map node that `it` points to.
  Job removed = it->second;
  JobMap next = jobs_;
  next.erase(removed.id);
  TRY_STATUS(PersistLocked(next, seeds_));
  jobs_ = std::move(next);
  return removed;
}

base::Status Store::ReplaceAll(const std::vector<Job>& jobs) {
  std::unique_lock lock(mu_);
  JobMap next;
  for (const Job& job : jobs) {
    // With duplicate ids the later job wins, where ApplySeed refuses the list.
    if (!BlankID(job)) next.insert_or_assign(job.id, job);
  }
  TRY_STATUS(PersistLocked(next, seeds_));
  jobs_ = std::move(next);
  return {};
}

base::Result<bool> Store::ApplySeed(std::string_view seed_id,
                                    const std::vector<Job>& jobs) {
  std::string id = base::TrimmedUnicodeSpace(seed_id);
  if (id.empty()) return base::Fail("seed is required");
  std::unique_lock lock(mu_);
  // Comes before the id check, so repeating a seed gives false even when its jobs' ids are taken.
  if (seeds_.contains(id)) return false;
  JobMap next = jobs_;
  for (const Job& job : jobs) {
    if (BlankID(job)) continue;
    // `next` already holds the earlier jobs of this list, so an id used twice within the seed is
    // refused as well.
    if (next.contains(job.id)) return base::Fail(ErrJobAlreadyExists());
    next.emplace(job.id, job);
  }
  std::set<std::string> seeds = seeds_;
  seeds.insert(id);
  // Jobs and seed mark go out in one write; with two, a crash in between could leave the jobs
  // without the mark, and the next attempt would fail on their ids.
  TRY_STATUS(PersistLocked(next, seeds));
  jobs_ = std::move(next);
  seeds_ = std::move(seeds);
  return true;
}

}  // namespace halvorn::scheduler
