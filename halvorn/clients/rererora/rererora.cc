/*
 * Builds one Client whose services share a BaseClient, publishes it for the whole process and
 * caches session titles fetched through it. Startup and ResetForTest change the process state
 * under a mutex, while readers take the client through an atomic pointer and need no lock. A title
 * request tries the cache first, then the agent, and stores the cleaned text; a background task on
 * the start-up context drops old entries. ResetForTest and the exit hook join that task.
 */
#include "halvorn/clients/rererora/rererora.h"

#include <atomic>
#include <mutex>

#include "base/strings.h"
#include "base/task_group.h"
#include "tallix/pkg/h/h.h"

namespace halvorn::clients::rererora {

namespace {

constexpr char kNotInitialized[] = "rererora client not initialized";

struct ProcessState {
  std::mutex startup_mu;  // serialises Startup and ResetForTest
  // `owned` holds the client and `client` is the pointer to it that readers load; both change
  // together under `startup_mu`. The sweeper uses `titles`, which has its own lock.
  std::unique_ptr<Client> owned;
  std::atomic<const Client*> client{nullptr};
  SessionTitleCache titles;
  std::unique_ptr<base::TaskGroup> sweeper;
};

// Never destroyed: request tasks may read the client until the very end.
ProcessState& State() {
  static ProcessState* state = new ProcessState;
  return *state;
}

// Joins the sweeper at exit, so its thread never outlives main.
struct SweeperJoiner {
  ~SweeperJoiner() {
    std::lock_guard lock(State().startup_mu);
    State().sweeper.reset();
  }
};

}  // namespace

Client CreateRereroraClient(client::Config config) {
  auto base = std::make_shared<const client::BaseClient>(std::move(config));
  Client c;
  c.Global = {base};
  c.Project = {base};
  c.Pty = {base};
  c.Config = {base};
  c.Tool = {base};
  c.Instance = {base};
  c.Path = {base};
  c.Vcs = {base};
  c.Session = {base};
  c.Command = {base};
  // The inner braces fill the nested service (OAuth here, Auth under Mcp, Control under Tui),
  // which needs the BaseClient as well.
  c.Provider = {base, {base}};
  c.Find = {base};
  c.File = {base};
  c.App = {base};
  c.Mcp = {base, {base}};
  c.Lsp = {base};
  c.Formatter = {base};
  c.Tui = {base, {base}};
  c.Auth = {base};
  c.Event = {base};
  c.Permission = {base};
  c.Question = {base};
  c.Part = {base};
  c.CLI = {base};
  c.Proxy = base;
  return c;
}

const Client* RereroraClient() {
  return State().client.load(std::memory_order_acquire);
}

base::Status Startup(const base::Context& ctx, client::Config config) {
  static SweeperJoiner joiner;
  ProcessState& st = State();
  std::lock_guard lock(st.startup_mu);
  if (st.owned) return {};
  st.owned = std::make_unique<Client>(CreateRereroraClient(std::move(config)));
  st.client.store(st.owned.get(), std::memory_order_release);
  st.sweeper = std::make_unique<base::TaskGroup>(ctx);
  if (auto started =
          st.sweeper->Go([&titles = st.titles](const base::Context& task_ctx) {
            titles.RunSweeper(task_ctx);
          });
      !started) {
    // Undone in full, since a leftover `owned` would make the next Startup return success with no
    // sweeper running.
    st.sweeper.reset();
    st.client.store(nullptr, std::memory_order_release);
    st.owned.reset();
    return base::Fail(
        base::Wrap(std::move(started).error(), "start session title sweeper"));
  }
  return {};
}

base::Result<std::string> GetSessionTitleCached(const base::Context& ctx,
                                                std::string_view session_id) {
  return State().titles.Get(ctx, RereroraClient(), session_id);
}

base::Result<std::string> LookupSessionDirectory(const base::Context& ctx,
                                                 const std::string& session_id,
                                                 const std::string& workspace) {
  const Client* c = RereroraClient();
  if (c == nullptr || !c->Session.Client) return base::Fail(kNotInitialized);
  model::ListOptions scope;
  scope.workspace = workspace;
  TRY(model::Session session, c->Session.Get(ctx, session_id, &scope));
  return std::move(session.directory);
}

// The sweeper goes first, so no sweep runs while the rest is cleared. Pointers taken from
// RereroraClient earlier dangle once `owned` is reset.
void ResetForTest() {
  ProcessState& st = State();
  std::lock_guard lock(st.startup_mu);
  st.sweeper.reset();  // stops and joins
  st.client.store(nullptr, std::memory_order_release);
  st.owned.reset();
  st.titles.Clear();
}

// ---- SessionTitleCache

SessionTitleCache::SessionTitleCache(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {}

base::Result<std::string> SessionTitleCache::Get(const base::Context& ctx,
                                                 const Client* client,
                                                 std::string_view session_id) {
  if (session_id.empty()) return std::string();
  {
    std::shared_lock lock(mu_);
    // An entry can be empty when cleaning removed the whole title; it counts as a miss and the
    // agent is asked again.
    if (auto it = items_.find(session_id);
        it != items_.end() && !it->second.title.empty()) {
      return it->second.title;
    }
  }
  // Checked after the cache, so a cached title is served even without a client.
  if (client == nullptr || !client->Session.Client)
    return base::Fail(kNotInitialized);
  // No lock held across the agent call: concurrent misses both ask, and the
  // later store wins.
  TRY(model::Session session, client->Session.Get(ctx, session_id));
  // Not cached, so a title given later shows up on the next call.
  if (session.title.empty()) return std::string();
  // The log-safe form resolves \u escapes after removing control
  // characters, so strip again: the title goes into a request header.
  std::string title = base::StripControl(
      tallix::pkg::h::LogTextFriendly2(session.title, kTitleLimit));
  std::unique_lock lock(mu_);
  items_.insert_or_assign(std::string(session_id), Entry{title, now_()});
  return title;
}

void SessionTitleCache::Sweep() {
  // Read before the lock is taken: an entry stored in between may be newer than `now`, which gives
  // a negative age and keeps it.
  const Clock::time_point now = now_();
  std::unique_lock lock(mu_);
  std::erase_if(items_, [&](const auto& kv) {
    return now - kv.second.created_at > kMaxAge;
  });
}

// The first sweep comes after one full wait. With 30 s steps, an entry stored at second 10 is 50 s
// old at second 60 and stays, then 80 s old at second 90 and goes.
void SessionTitleCache::RunSweeper(const base::Context& ctx,
                                   Clock::duration every) {
  while (!ctx.WaitFor(every)) Sweep();
}

size_t SessionTitleCache::size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

void SessionTitleCache::Clear() {
  std::unique_lock lock(mu_);
  items_.clear();
}

}  // namespace halvorn::clients::rererora
