/*
 * Decides whether one of the configured ports answers with JSON whose code is 200. IsInternalUser
 * tries the sticky flag, then the timed cache, then starts or joins a single probe and waits on
 * its condition variable. The probe's thread asks each port from a thread of its own, takes
 * answers from a channel until the first yes, and fills the cache before it wakes the waiters. mu_
 * guards the cache, the sticky flag and the running probe; a probe's own mutex guards its done and
 * result.
 */
#include "halvorn/infra/marrowin/marrowin.h"

#include "base/channel.h"
#include "base/curl/curl.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/thread.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::infra::marrowin {

namespace {

constexpr size_t kMaxBody = 2048;

// Go's text form of a duration, for the probe's log line: 800ms, 1.5s, 1m0s.
std::string DurationText(base::Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms < 60000) {
    // 1500 ms gives 1.500, trimmed to 1.5s; 2000 ms gives 2.000, then 2. and at last 2s.
    std::string s = fmt::format("{:.3f}", ms / 1000.0);
    while (s.ends_with('0')) s.pop_back();
    if (s.ends_with('.')) s.pop_back();
    return s + "s";
  }
  // Whole seconds only: 61500 ms reads 1m1s.
  return fmt::format("{}m{}s", ms / 60000, (ms % 60000) / 1000);
}

std::string PortsText(const std::vector<int>& ports) {
  return fmt::format("[{}]", fmt::join(ports, " "));
}

std::string ContextErrorText(const base::Context& ctx) {
  auto err = ctx.Err();
  return err ? err->message() : "context canceled";
}

// truncated lets queryDeviceInfo tell OnBody's deliberate stop from a real write failure.
struct Body {
  std::string data;
  bool truncated = false;
};

size_t OnBody(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  // Cannot wrap, as data never exceeds kMaxBody. With 2000 bytes held, a chunk of 100 has room for
  // 48: those are kept, and returning 0 makes curl end the transfer with a write error.
  size_t room = kMaxBody - body->data.size();
  if (len <= room) {
    body->data.append(ptr, len);
    return len;
  }
  // Only the first bytes are of interest; stop the transfer here.
  body->data.append(ptr, room);
  body->truncated = true;
  return 0;
}

}  // namespace

const std::string& AgentHost() {
  static const std::string host = HALVORN_MARROWIN_HOST;
  return host;
}

const std::string& AgentOrigin() {
  static const std::string origin = HALVORN_MARROWIN_ORIGIN;
  return origin;
}

std::string DefaultURL(int port) {
  return fmt::format("https://{}:{}{}", AgentHost(), port, kDeviceInfoPath);
}

Client::Client(ClientOptions options)
    : opts_(std::move(options)),
      // Each port is asked once a minute at most: no connection is kept.
      pool_(std::make_shared<base::curl::SlotPool>(
          base::curl::SlotPool::Options{.max_idle_per_key = 0})) {
  std::tie(life_, end_life_) =
      base::Context::WithCancel(base::Context::Background());
}

// Canceling life_ first cuts the probe short. Its thread is joined when task goes out of scope,
// after mu_ is released: the probe locks mu_ in finishProbe, so a join under the lock would
// deadlock.
Client::~Client() {
  end_life_();
  std::jthread task;
  {
    std::unique_lock lock(mu_);
    task = std::move(probe_task_);
  }
}

bool Client::IsInternalUser(const base::Context& ctx) {
  if (persistedInternalUser(ctx)) return true;
  {
    std::shared_lock lock(mu_);
    bool value = false;
    if (cachedResultLocked(&value)) {
      dlog::APP(ctx).Debugf("[marrowin] IsInternalUser cache hit, value={}",
                            value);
      return value;
    }
  }
  dlog::APP(ctx).Debug("[marrowin] IsInternalUser cache miss, starting probe");

  bool cached = false, value = false;
  auto probe = beginProbe(ctx, &cached, &value);
  if (cached) return value;

  // Wake on the probe's end or on the caller's.
  auto wake = ctx.OnDone([probe] {
    // Without this lock the wake-up could fall between the waiter's test of ctx.Done() and its
    // sleep, and be lost.
    std::lock_guard l(probe->mu);
    probe->cv.notify_all();
  });
  std::unique_lock l(probe->mu);
  probe->cv.wait(l, [&] { return probe->done || ctx.Done(); });
  // A finished probe wins even if the caller's context has ended too.
  if (probe->done) {
    bool result = probe->result;
    l.unlock();
    dlog::APP(ctx).Infof("[marrowin] IsInternalUser probe done, result={}",
                         result);
    return result;
  }
  l.unlock();
  dlog::APP(ctx).Warnf(
      "[marrowin] IsInternalUser ctx cancelled before probe done: {}",
      ContextErrorText(ctx));
  return false;
}

// Only a yes is remembered; after a no or a failed load, the next call asks the hook again. The
// hook runs without mu_, so callers may load at the same time, which is harmless as they can only
// set the flag to true.
bool Client::persistedInternalUser(const base::Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (persistent_flag_value_) {
      dlog::APP(ctx).Debug("[marrowin] IsInternalUser persistent flag hit");
      return true;
    }
  }
  if (!opts_.load_persisted_internal_user) return false;
  auto flag = opts_.load_persisted_internal_user();
  if (!flag) {
    dlog::APP(ctx).Warnf("[marrowin] load internal-user flag failed: {}",
                         flag.error().message());
    return false;
  }
  if (!*flag) return false;
  std::unique_lock lock(mu_);
  persistent_flag_value_ = true;
  return true;
}

// The caller holds mu_, shared or exclusive. An answer stored with a 60 s lifetime is a hit at 59
// s and a miss at exactly 60 s; on a miss *value is left alone.
bool Client::cachedResultLocked(bool* value) const {
  if (cache_ready_ && opts_.now() < cache_expires_at_) {
    *value = cache_value_;
    return true;
  }
  return false;
}

std::shared_ptr<Client::InFlightProbe> Client::beginProbe(
    const base::Context& ctx, bool* cached, bool* value) {
  std::jthread finished;  // the previous probe's task, joined outside the lock
  std::shared_ptr<InFlightProbe> probe;
  {
    std::unique_lock lock(mu_);
    // Looked up again under the exclusive lock, since another probe may have ended after the
    // caller's first look.
    if (cachedResultLocked(value)) {
      *cached = true;
      lock.unlock();
      dlog::APP(ctx).Debugf(
          "[marrowin] IsInternalUser got cached result from beginProbe, "
          "value={}",
          *value);
      return nullptr;
    }
    if (in_flight_) return in_flight_;
    probe = std::make_shared<InFlightProbe>();
    // mu_ stays held until in_flight_ is set, so even a probe that ends at once waits in
    // finishProbe. Otherwise it would find nothing to clear, and later callers would keep joining
    // a finished probe.
    auto task = base::StartThread(
        [this, log_ctx = ctx, probe] { runProbe(log_ctx, probe); });
    if (task) {
      in_flight_ = probe;
      // Assigning over probe_task_ directly would join the old thread with mu_ held and stall
      // other callers.
      finished = std::move(probe_task_);
      probe_task_ = std::move(*task);
      return probe;
    }
    lock.unlock();
    // This caller gets "no" without caching it; the next one probes again.
    dlog::APP(ctx).Warnf("[marrowin] probe not started: {}",
                         task.error().message());
  }
  // This probe never became in_flight_, so only its creator sees it; done with the default false
  // result ends that caller's wait at once.
  std::lock_guard l(probe->mu);
  probe->done = true;
  return probe;
}

void Client::runProbe(const base::Context& log_ctx,
                      std::shared_ptr<InFlightProbe> probe) {
  // Not the caller's context: a caller that gives up does not end the probe.
  auto [ctx, cancel] = base::Context::WithTimeout(life_, opts_.probe_timeout);
  dlog::APP(log_ctx).Infof("[marrowin] probe started, timeout={}, ports={}",
                           DurationText(opts_.probe_timeout),
                           PortsText(opts_.ports));
  std::vector<std::jthread> workers;
  bool result = detectInternalUser(log_ctx, ctx, workers);
  // Comes before finishProbe, so the time the save hook takes adds to the waiters' wait.
  if (result) persistInternalUserDetected(log_ctx);
  dlog::APP(log_ctx).Infof("[marrowin] probe finished, result={}", result);
  // Waiters are released before the port threads are joined, so a slow one does not delay them.
  finishProbe(probe, result);
  cancel();
  workers.clear();  // joins the port tasks, which end soon after the cancel
}

bool Client::detectInternalUser(const base::Context& log_ctx,
                                const base::Context& ctx,
                                std::vector<std::jthread>& workers) {
  if (opts_.ports.empty()) return false;
  auto [port_ctx, cancel] = base::Context::WithCancel(ctx);
  // Room for every answer, so no port task blocks once the probe decided.
  auto answers = std::make_shared<base::Channel<bool>>(opts_.ports.size());
  for (int port : opts_.ports) {
    // Each thread shares ownership of the channel, which must outlive this function when an early
    // yes ends it.
    auto worker =
        base::StartThread([this, log_ctx, port_ctx = port_ctx, answers, port] {
          answers->TrySend(queryDeviceInfo(log_ctx, port_ctx, port));
        });
    if (!worker) {
      // A port that cannot be asked counts as one that said no.
      dlog::APP(log_ctx).Warnf("[marrowin] port {} not probed: {}", port,
                               worker.error().message());
      answers->TrySend(false);
      continue;
    }
    workers.push_back(std::move(*worker));
  }
  bool result = false;
  // Answers come in order of arrival, not of port: a yes from the last port decides without
  // waiting for slower ones.
  for (size_t i = 0; i < opts_.ports.size(); ++i) {
    auto answer = answers->Recv(ctx);
    if (!answer) break;  // the probe's time is up
    if (*answer) {
      result = true;
      break;
    }
  }
  cancel();
  return result;
}

bool Client::queryDeviceInfo(const base::Context& log_ctx,
                             const base::Context& ctx, int port) {
  auto log = dlog::APP(log_ctx);
  std::string url = opts_.build_url(port);
  auto ms = [](base::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  base::curl::Policy policy{.total_timeout = ms(opts_.request_timeout)};
  // Curl matches such an entry by host and port, so the pin works only if build_url uses this same
  // host and port.
  if (opts_.pin_host_to_loopback && !opts_.host.empty())
    policy.resolve.push_back(fmt::format("{}:{}:127.0.0.1", opts_.host, port));
  base::curl::Transfer t(pool_);
  Body body;
  // Each step runs only if those before it succeeded, so set keeps the first failure for the log.
  base::Status set = t.Configure(policy);
  if (set) set = t.AddHeader("Origin: " + opts_.origin);
  if (set) set = t.AddHeader("Host: " + opts_.host);
  if (set) set = t.UseHeaders();
  if (set) set = t.SetURL(url);
  if (set) {
    CURL* e = t.easy();
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  }
  if (!set) {
    log.Warnf("[marrowin] port {}: failed to create request: {}", port,
              set.error().message());
    return false;
  }

  // Ending the probe wakes the transfer at once instead of at its limit.
  t.BindContext(ctx);
  base::Status run = t.RunToEnd(ctx);
  const CURLcode result = t.result();
  const long status = t.response_code();
  const std::string reason =
      base::curl::FailureReason(result, t.error_buffer());
  t.Finish(false);

  if (!run) {
    log.Debugf("[marrowin] port {}: request failed: {}", port,
               ctx.Done() ? ContextErrorText(ctx) : run.error().message());
    return false;
  }
  // OnBody's own stop is no failure: the first 2048 bytes still go to the parser.
  bool cut_short = result == CURLE_WRITE_ERROR && body.truncated;
  // Status 0 means no HTTP response came, as when nothing listens on the port.
  if (status == 0 && result != CURLE_OK) {
    log.Debugf("[marrowin] port {}: request failed: {}", port, reason);
    return false;
  }
  if (status != 200) {
    log.Debugf("[marrowin] port {}: unexpected status code {}", port, status);
    return false;
  }
  if (result != CURLE_OK && !cut_short) {
    log.Warnf("[marrowin] port {}: failed to read response body: {}", port,
              reason);
    return false;
  }
  auto doc = base::ParseJson(body.data);
  std::string problem;
  int64_t code = 0;
  if (!doc) {
    // The parser's text quotes what it read; the body is logged once below.
    problem = doc.error().message();
    // Without that marker find gives npos, and substr keeps the whole text.
    problem = problem.substr(0, problem.find("; last read"));
  } else if (doc->is_object()) {
    auto it = doc->find("code");
    // A missing or null code stays 0 and so reads as no, without a warning; "200" or 200.0 is a
    // type problem.
    if (it != doc->end() && !it->is_null()) {
      if (it->is_number_integer()) {
        code = it->get<int64_t>();
      } else {
        problem = fmt::format("cannot unmarshal {} into field code of type int",
                              it->type_name());
      }
    }
  } else if (!doc->is_null()) {
    problem = fmt::format("cannot unmarshal {} into a response object",
                          doc->type_name());
  }
  if (!problem.empty()) {
    // The body comes from whoever listens on the port: no control characters
    // reach the log.
    log.Warnf("[marrowin] port {}: failed to unmarshal response: {}, body={}",
              port, problem, base::StripControl(body.data));
    return false;
  }
  bool ok = code == 200;
  log.Debugf("[marrowin] port {}: response code={}, ok={}", port, code, ok);
  return ok;
}

// The flag is set only after a successful save, so a failed one is tried again by the next
// positive probe. With no hook the answer lives in the cache alone.
void Client::persistInternalUserDetected(const base::Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (persistent_flag_value_) return;
  }
  if (!opts_.persist_internal_user) return;
  if (auto st = opts_.persist_internal_user(); !st) {
    dlog::APP(ctx).Warnf("[marrowin] persist internal-user flag failed: {}",
                         st.error().message());
    return;
  }
  std::unique_lock lock(mu_);
  persistent_flag_value_ = true;
}

// The cache is filled and in_flight_ cleared under one lock, so no caller can find the probe gone
// but its answer not yet stored. A no caused by a timeout is cached like any other.
void Client::finishProbe(const std::shared_ptr<InFlightProbe>& probe,
                         bool result) {
  {
    std::unique_lock lock(mu_);
    cache_value_ = result;
    cache_expires_at_ = opts_.now() + opts_.cache_ttl;
    cache_ready_ = true;
    if (in_flight_ == probe) in_flight_.reset();
  }
  std::lock_guard l(probe->mu);
  probe->result = result;
  probe->done = true;
  probe->cv.notify_all();
}

namespace {
std::mutex g_persistence_mu;
std::function<base::Result<bool>()> g_load;
std::function<base::Status()> g_save;
}  // namespace

// Has to run before the first DefaultClient call, which copies the hooks once; later changes do
// not reach that client.
void SetDefaultPersistence(std::function<base::Result<bool>()> load,
                           std::function<base::Status()> save) {
  std::lock_guard lock(g_persistence_mu);
  g_load = std::move(load);
  g_save = std::move(save);
}

Client& DefaultClient() {
  static Client client([] {
    std::lock_guard lock(g_persistence_mu);
    ClientOptions o;
    o.load_persisted_internal_user = g_load;
    o.persist_internal_user = g_save;
    return o;
  }());
  return client;
}

bool IsInternalUser(const base::Context& ctx) {
  return DefaultClient().IsInternalUser(ctx);
}

}  // namespace halvorn::infra::marrowin
