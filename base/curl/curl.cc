/*
 * Runs libcurl exchanges on the caller's thread, each on a multi handle borrowed from a keyed
 * pool. A transfer takes its slot when constructed; after set-up, Start claims a place at the peer
 * gate and joins the multi handle. Perform or Act then moves the bytes, and noteProgress turns
 * libcurl's reports into a result and gives the place back. Finish unwinds this in a fixed order
 * and decides whether the slot is pooled again. The pool's map and the waker's pointer each have a
 * mutex, since other threads may reach them.
 */
#include "base/curl/curl.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/strings.h"

namespace base::curl {

void GlobalInit() {
  // Threads that make their first slots together wait here until the one initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- Slots ---

Slot::Slot() {
  // Here rather than in the pool: clients made at start bind no libcurl
  // until their first transfer.
  GlobalInit();
  multi = curl_multi_init();
  easy = curl_easy_init();
}

Slot::~Slot() {
  // The easy handle goes first, as libcurl asks; cleaning up the multi handle then closes its
  // cached connections. Either is null if its init failed.
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

SlotPool::SlotPool(Options options) : options_(options) {}

SlotPool::~SlotPool() = default;

std::unique_ptr<Slot> SlotPool::Acquire(const std::string& key) {
  std::vector<std::unique_ptr<Slot>> expired;  // freed outside the lock
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      auto& slots = it->second;
      auto now = Clock::now();
      // Tries the back first, where Release appends. With a 60 s timeout, a slot idle for 90 s is
      // set aside and the next is tried; one idle for exactly 60 s is still used.
      while (!slots.empty() && !slot) {
        auto candidate = std::move(slots.back());
        slots.pop_back();
        if (options_.idle_timeout &&
            now - candidate->idle_since > *options_.idle_timeout) {
          expired.push_back(std::move(candidate));
        } else {
          slot = std::move(candidate);
        }
      }
      // Without this the map would keep an empty vector for a key whose slots are used up.
      if (slots.empty()) idle_.erase(it);
    }
  }
  // Built after the lock is released, so making handles holds up no other caller. The slot may
  // still lack a handle, which is why users test ok().
  if (!slot) {
    slot = std::make_unique<Slot>();
    if (slot->multi && options_.max_connects > 0)
      curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS,
                        options_.max_connects);
  }
  // Release files the slot under this key.
  slot->key = key;
  return slot;
}

void SlotPool::Release(std::unique_ptr<Slot> slot) {
  if (!slot || !slot->ok() || options_.max_idle_per_key == 0) return;
  // The handle must not point at a finished transfer's buffers while idle.
  curl_easy_reset(slot->easy);
  slot->idle_since = Clock::now();
  // Declared before the lock and so destroyed after it: closing connections does not keep other
  // threads waiting.
  std::vector<std::unique_ptr<Slot>> expired;
  std::lock_guard lock(mu_);
  if (options_.idle_timeout) {
    // Sweeps every key, not just this slot's, so slots of a peer that is no longer called also
    // expire.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& slots = it->second;
      auto keep = std::partition(slots.begin(), slots.end(), [&](auto& s) {
        return slot->idle_since - s->idle_since <= *options_.idle_timeout;
      });
      for (auto i = keep; i != slots.end(); ++i)
        expired.push_back(std::move(*i));
      slots.erase(keep, slots.end());
      it = slots.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  auto& slots = idle_[slot->key];
  // With a limit of 16, a seventeenth slot stays in the parameter and is destroyed with it, once
  // the lock is gone.
  if (slots.size() < options_.max_idle_per_key)
    slots.push_back(std::move(slot));
}

void SlotPool::Clear() {
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> drop;
  std::lock_guard lock(mu_);
  // The map is emptied by a swap, and the old slots die after the lock, which was declared later.
  drop.swap(idle_);
}

size_t SlotPool::Idle() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [key, slots] : idle_) n += slots.size();
  return n;
}

// --- Transfers ---

// Lets a context callback wake the transfer loop without ever touching a
// multi handle that has gone back to the pool.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}
  void Wake() {
    // Held across the wake-up, so Disarm cannot return while another thread is still using the
    // handle.
    std::lock_guard lock(mu_);
    if (multi_) curl_multi_wakeup(multi_);
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }

 private:
  std::mutex mu_;
  CURLM* multi_;
};

namespace {

Status MultiFailure(CURLMcode mc) {
  return Fail(fmt::format("curl: {}", curl_multi_strerror(mc)), &kIo);
}

// libcurl makes its sockets without close-on-exec; here they are made with
// it, so that no program the process starts holds a peer connection.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  // Setting the flag at creation leaves no gap in which another thread could start a program that
  // inherits the socket.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace

// pool_ is declared before slot_, so it is already set when the slot is acquired. The pool must
// not be null.
Transfer::Transfer(std::shared_ptr<SlotPool> pool, const std::string& key)
    : pool_(std::move(pool)), slot_(pool_->Acquire(key)) {}

Transfer::~Transfer() { Finish(false); }

Status Transfer::Configure(const Policy& policy) {
  if (!ok()) return Fail("curl: out of memory", &kIo);
  // libcurl keeps this pointer into the object until the easy handle is reset or cleaned up.
  if (curl_easy_setopt(slot_->easy, CURLOPT_ERRORBUFFER, errbuf_) != CURLE_OK)
    return Fail("curl: cannot set the error buffer", &kIo);
  if (curl_easy_setopt(slot_->easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket) !=
      CURLE_OK)
    return Fail("curl: cannot set the socket opener", &kIo);
  proxy_ = policy.proxy;
  gate_ = policy.peer_gate;
  // With no redirects to follow, the place taken by Start is enough and the hook is not needed.
  if (policy.max_redirects > 0 &&
      (curl_easy_setopt(slot_->easy, CURLOPT_PREREQFUNCTION,
                        &Transfer::BeforeRequest) != CURLE_OK ||
       curl_easy_setopt(slot_->easy, CURLOPT_PREREQDATA, this) != CURLE_OK))
    return Fail("curl: cannot set the request hook", &kIo);
  return Apply(slot_->easy, policy, &resolve_);
}

// Runs inside Perform or Act. It can only tell libcurl to go on or abort, so the reason for a
// refusal is left in refused_ for noteProgress.
int Transfer::BeforeRequest(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  long redirects = 0;
  curl_easy_getinfo(t->slot_->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == t->hop_) return CURL_PREREQFUNC_OK;  // Start counted it
  // A redirect's hop: the place of the hop before (given back once its
  // answer began, unless it began in this same round) goes to the peer
  // dialled now.
  t->waiting_.reset();
  t->hop_ = redirects;
  // The status code stays the redirect's until the next head arrives, so the byte count tells them
  // apart. If the 302's head took 80 bytes, the new place is held until the count passes 80.
  t->hop_head_start_ = t->head_bytes();
  const char* url = nullptr;
  curl_easy_getinfo(t->slot_->easy, CURLINFO_EFFECTIVE_URL, &url);
  PeerGate& gate = t->gate_ ? *t->gate_ : PeerGate::Process();
  // The earlier place must be free by now: with a bound of 1, a redirect back to the same peer
  // would otherwise be refused because of its own last hop.
  auto ticket = gate.Enter(t->proxy_.empty() ? (url ? url : "") : t->proxy_);
  if (!ticket) {
    t->refused_ = Error(ticket.error().Text(), &kPeerBusy);
    return CURL_PREREQFUNC_ABORT;
  }
  t->waiting_.emplace(std::move(*ticket));
  return CURL_PREREQFUNC_OK;
}

long Transfer::head_bytes() const {
  long n = 0;
  if (ok()) curl_easy_getinfo(slot_->easy, CURLINFO_HEADER_SIZE, &n);
  return n;
}

Status Transfer::SetURL(const std::string& url) {
  if (!ok()) return Fail("curl: out of memory", &kIo);
  if (curl_easy_setopt(slot_->easy, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return Fail("curl: cannot set the URL", &kIo);
  // libcurl has its own copy; this one names the peer for the gate in Start.
  url_ = url;
  return {};
}

Status Transfer::AddHeader(const std::string& line) {
  // On failure the old list is untouched and still owned by headers_, hence the separate variable.
  curl_slist* next = curl_slist_append(headers_, line.c_str());
  if (!next) return Fail("curl: out of memory", &kIo);
  headers_ = next;
  return {};
}

Status Transfer::UseHeaders() {
  // libcurl stores the list's pointer without copying the lines, so they must live until Finish.
  // Called before any AddHeader it installs null, and lines added later are not sent.
  if (curl_easy_setopt(slot_->easy, CURLOPT_HTTPHEADER, headers_) != CURLE_OK)
    return Fail("curl: cannot set the request headers", &kIo);
  return {};
}

void Transfer::BindContext(const Context& ctx) {
  if (!ok()) return;
  if (!waker_) waker_ = std::make_shared<Waker>(slot_->multi);
  // Holding the waker keeps its lock alive should the callback race Finish.
  on_done_ = ctx.OnDone([w = waker_] { w->Wake(); });
}

Status Transfer::Start() {
  if (!ok()) return Fail("curl: out of memory", &kIo);
  // Lets RunToEnd follow an explicit Start without taking a second place at the gate.
  if (added_) return {};
  if (url_.empty()) return Fail("curl: no URL set", &kIo);
  PeerGate& gate = gate_ ? *gate_ : PeerGate::Process();
  auto ticket = gate.Enter(proxy_.empty() ? url_ : proxy_);
  if (!ticket) return Fail(ticket.error().Text(), &kPeerBusy);
  waiting_.emplace(std::move(*ticket));
  CURLMcode mc = curl_multi_add_handle(slot_->multi, slot_->easy);
  if (mc != CURLM_OK) {
    // The transfer will not run, so its place must not count against the peer.
    waiting_.reset();
    return MultiFailure(mc);
  }
  added_ = true;
  return {};
}

Status Transfer::Perform() {
  // added_ is true only while the slot is held, so this also stops a call after Finish from
  // reaching a null slot.
  if (!added_) return Fail("curl: transfer not started", &kIo);
  int running = 0;
  CURLMcode mc = curl_multi_perform(slot_->multi, &running);
  if (mc != CURLM_OK) return MultiFailure(mc);
  return noteProgress();
}

Status Transfer::Act(curl_socket_t fd, int ev_bitmask) {
  if (!added_) return Fail("curl: transfer not started", &kIo);
  int running = 0;
  CURLMcode mc =
      curl_multi_socket_action(slot_->multi, fd, ev_bitmask, &running);
  if (mc != CURLM_OK) return MultiFailure(mc);
  return noteProgress();
}

Status Transfer::noteProgress() {
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(slot_->multi, &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == slot_->easy) {
      // A failed exchange is no error of Perform: it returns success, and the caller must look at
      // result().
      finished_ = true;
      result_ = m->data.result;
    }
  }
  // The abort also ends the transfer with a general libcurl code; returning this first gives the
  // caller kPeerBusy and the peer's name instead.
  if (refused_) return Fail(*refused_);
  // libcurl notes the code as it reads a status line; 1xx answers are
  // interim, the call still waits. After a redirect the code is the last
  // hop's until the current one's head starts arriving.
  if (waiting_ &&
      (finished_ || (response_code() >= 200 && head_bytes() > hop_head_start_)))
    waiting_.reset();
  return {};
}

Status Transfer::Wait(std::chrono::milliseconds limit) {
  long wait_ms = static_cast<long>(std::max<int64_t>(0, limit.count()));
  long curl_ms = -1;
  CURLMcode mc = curl_multi_timeout(slot_->multi, &curl_ms);
  if (mc != CURLM_OK) return MultiFailure(mc);
  // A negative value means libcurl has no timer. With a limit of 1000 ms and a timer due in 200 ms
  // the wait is 200 ms; a timer already due skips the wait.
  if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
  if (wait_ms == 0) return {};
  mc = curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(wait_ms),
                       nullptr);
  if (mc != CURLM_OK) return MultiFailure(mc);
  return {};
}

Status Transfer::RunToEnd(const Context& ctx,
                          const std::function<bool()>& after_perform) {
  TRY_STATUS(Start());
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    TRY_STATUS(Perform());
    // Runs before the finished test, so the caller also sees the data of the last round.
    if (after_perform && !after_perform()) return {};
    if (finished_) return {};
    // The bound context wakes the wait; the limit only caps a lost wake-up.
    TRY_STATUS(Wait(std::chrono::seconds(1)));
  }
}

long Transfer::os_errno() const {
  long n = 0;
  if (ok()) curl_easy_getinfo(slot_->easy, CURLINFO_OS_ERRNO, &n);
  return n;
}

long Transfer::response_code() const {
  long n = 0;
  if (ok()) curl_easy_getinfo(slot_->easy, CURLINFO_RESPONSE_CODE, &n);
  return n;
}

void Transfer::Finish(bool reusable) {
  waiting_.reset();
  // The callback is dropped and the waker disarmed before the slot moves on, since its next user
  // may be another transfer.
  on_done_.Reset();
  if (waker_) waker_->Disarm();
  if (slot_) {
    // The easy handle must leave the multi handle before it is reset or cleaned up.
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
    if (reusable) {
      pool_->Release(std::move(slot_));
    } else {
      slot_.reset();
    }
  }
  // Freed only now because the easy handle may point at these lists until the slot is released or
  // destroyed. A second Finish finds null pointers and does nothing.
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  curl_slist_free_all(resolve_);
  resolve_ = nullptr;
}

// --- Texts ---

std::string_view StripEol(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string MethodWord(std::string_view method) {
  std::string out = ToLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
    // Lower and upper case letters lie 32 apart in ASCII: "POST" becomes "post", then 'p' (112)
    // becomes 'P' (80).
    out[0] = static_cast<char>(out[0] - 32);
  }
  return out;
}

std::string FailureReason(CURLcode code, const char* error_buffer) {
  // These two codes get fixed texts even when libcurl filled the error buffer.
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (code == CURLE_GOT_NOTHING) return "EOF";
  if (error_buffer && *error_buffer) return std::string(StripEol(error_buffer));
  return curl_easy_strerror(code);
}

std::string Snippet(std::string_view body, size_t max) {
  if (body.size() <= max) return std::string(body);
  // Steps back while the first byte cut off continues a character. For "abcé" and a limit of 4,
  // byte 4 is the second half of "é", so n drops to 3 and the result is "abc...".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return std::string(body.substr(0, n)) + "...";
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  line = StripEol(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  StatusLine out;
  size_t sp = line.find(' ');
  // Without a space sp is npos and the whole line becomes the protocol. The views point into the
  // caller's line, which must outlive them.
  out.proto = line.substr(0, sp);
  if (sp == std::string_view::npos) return out;
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  out.status = rest;
  // Reads at most three digits and stops at the first other character: "404 Not Found" gives 4,
  // 40, 404, and "OK" leaves 0.
  for (size_t i = 0; i < rest.size() && i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') break;
    out.code = out.code * 10 + (rest[i] - '0');
  }
  return out;
}

std::optional<HeaderField> ParseHeaderLine(std::string_view line) {
  line = StripEol(line);
  // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderField{TrimSpace(line.substr(0, colon)),
                     TrimSpace(line.substr(colon + 1))};
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace base::curl
