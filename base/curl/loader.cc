/*
 * Gives a program its own definitions of the libcurl functions it calls, each of which fetches a
 * pointer from one process-wide table and forwards to it. Curl() fills that table on first use
 * through Bind, which takes the whole function list or nothing, so the pointers are either all set
 * or all null. When they are null, calls return an error code, null or a fixed text instead of
 * crashing. A BindingHold delays the first binding on other threads, through a shared list of
 * holder thread ids; once binding has been tried, holds no longer matter.
 */
#include "base/curl/loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

// Every libcurl function this code calls.
#define KESTOV_CURL_FUNCTIONS(X) \
  X(curl_global_init)            \
  X(curl_free)                   \
  X(curl_slist_append)           \
  X(curl_slist_free_all)         \
  X(curl_easy_init)              \
  X(curl_easy_cleanup)           \
  X(curl_easy_reset)             \
  X(curl_easy_setopt)            \
  X(curl_easy_getinfo)           \
  X(curl_easy_perform)           \
  X(curl_easy_pause)             \
  X(curl_easy_strerror)          \
  X(curl_multi_init)             \
  X(curl_multi_cleanup)          \
  X(curl_multi_setopt)           \
  X(curl_multi_add_handle)       \
  X(curl_multi_remove_handle)    \
  X(curl_multi_perform)          \
  X(curl_multi_poll)             \
  X(curl_multi_wakeup)           \
  X(curl_multi_timeout)          \
  X(curl_multi_info_read)        \
  X(curl_multi_socket_action)    \
  X(curl_multi_assign)           \
  X(curl_multi_strerror)         \
  X(curl_url)                    \
  X(curl_url_cleanup)            \
  X(curl_url_set)                \
  X(curl_url_get)                \
  X(curl_url_strerror)

namespace base::curl {
namespace {

// One pointer per listed function, each with the type that curl.h declares, so a trampoline that
// passes wrong arguments does not compile. The :: is needed because the member has the same name
// as the function.
struct Functions {
#define KESTOV_CURL_POINTER(name) decltype(&::name) name = nullptr;
  KESTOV_CURL_FUNCTIONS(KESTOV_CURL_POINTER)
#undef KESTOV_CURL_POINTER
};

// Fills `out` only when the library and every function are there; the
// library stays open on success.
std::string Bind(const char* soname, Functions& out, void** handle) {
  // RTLD_NOW makes missing dependencies or symbols fail here, where they can be reported, rather
  // than in the middle of a later call. RTLD_LOCAL keeps libcurl's names out of the global scope.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return std::string("cannot load ") + soname + ": " +
           (why ? why : "unknown error");
  }
  // Resolved into a local first, so that a failure halfway through the list leaves the caller's
  // table untouched.
  Functions found;
// Stops at the first missing function. The message is built before dlclose, because dlclose may
// overwrite the text that dlerror returned.
#define KESTOV_CURL_RESOLVE(name)                                         \
  found.name = reinterpret_cast<decltype(found.name)>(dlsym(lib, #name)); \
  if (!found.name) {                                                      \
    const char* why = dlerror();                                          \
    std::string error = std::string("cannot load ") + soname + ": " +     \
                        (why ? why : "no " #name);                        \
    dlclose(lib);                                                         \
    return error;                                                         \
  }
  KESTOV_CURL_FUNCTIONS(KESTOV_CURL_RESOLVE)
#undef KESTOV_CURL_RESOLVE
  out = found;
  *handle = lib;
  return {};
}

// Never destroyed: threads may still wait on it while the process exits.
struct Holds {
  // Mirrors whether holders is non-empty, so that the common case without a hold needs no lock.
  // Written only with mu held.
  std::atomic<bool> any{false};
  std::mutex mu;
  std::condition_variable released;
  // One entry per unreleased hold, not per thread: a thread with two holds is listed twice and
  // remains a holder until both are released.
  std::vector<std::thread::id> holders;
};
Holds& TheHolds() {
  static Holds& holds = *new Holds();
  return holds;
}

// Returns at once without a hold, or when the calling thread is itself a holder. Otherwise it
// sleeps until the last hold is released or the time is up; the outcome is not reported, since the
// caller goes on to bind either way.
void WaitWhileHeld() {
  Holds& holds = TheHolds();
  if (!holds.any.load(std::memory_order_acquire)) return;
  std::unique_lock lock(holds.mu);
  // Bounded: a holder that ends up waiting on such a thread is slowed, not
  // stuck.
  holds.released.wait_for(lock, std::chrono::seconds(5), [&] {
    // Both conditions are read under mu. The thread's own id counts even if other threads hold
    // too, so two holders do not block each other.
    return holds.holders.empty() ||
           std::ranges::find(holds.holders, std::this_thread::get_id()) !=
               holds.holders.end();
  });
}

// Set once binding has been attempted, whether or not it succeeded. From then on Curl() skips the
// wait, and a hold taken later delays nothing.
std::atomic<bool> g_bound{false};

// The process's binding, made by the first call (a function-local static:
// thread-safe, once). On failure every pointer stays null.
const Functions& Curl() {
  // Outside the static's initialisation, which would otherwise keep the
  // holding thread waiting too.
  if (!g_bound.load(std::memory_order_acquire)) WaitWhileHeld();
  // Threads that arrive together block here until the first has finished binding. The result is
  // final: after a failure the library is not tried again in this process.
  static const Functions functions = [] {
    Functions f;
    // The handle is dropped on purpose after success: the library must stay mapped as long as the
    // pointers into it are used, which is until the process ends.
    void* lib = nullptr;
    std::string error = Bind(kLibcurlSoname, f, &lib);
    if (!error.empty())
      std::fprintf(stderr, "libcurl: %s; outbound HTTP is unavailable\n",
                   error.c_str());
    g_bound.store(true, std::memory_order_release);
    return f;
  }();
  return functions;
}

// The text of every error while libcurl is missing.
constexpr char kUnavailable[] = "libcurl could not be loaded";

// libcurl reads an option's one argument by the type that the option's
// number range names; forward exactly that.
template <typename Result, typename Handle, typename Option>
Result ForwardOption(Result (*fn)(Handle, Option, ...), Handle handle,
                     Option option, va_list args) {
  using FunctionPointer = void (*)();
  // For example, CURLOPT_TIMEOUT_MS is 155 and is read as a long, CURLOPT_URL is 10002 and is read
  // as a pointer, and CURLOPT_WRITEFUNCTION is 20011 and is read as a function pointer. The tests
  // must stay in ascending order, as each checks only the upper end of its range. Multi options
  // are numbered the same way, so both setopt trampolines share this.
  const long number = option;
  if (number < CURLOPTTYPE_OBJECTPOINT)
    return fn(handle, option, va_arg(args, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT)
    return fn(handle, option, va_arg(args, void*));
  if (number < CURLOPTTYPE_OFF_T)
    return fn(handle, option, va_arg(args, FunctionPointer));
  if (number < CURLOPTTYPE_BLOB)
    return fn(handle, option, va_arg(args, curl_off_t));
  // Blob options take a pointer to a curl_blob.
  return fn(handle, option, va_arg(args, void*));
}

}  // namespace

// Records the constructing thread as the holder, even if another thread releases the hold later.
// The flag is raised under the lock, so it cannot disagree with the list.
BindingHold::BindingHold() : holder_(std::this_thread::get_id()) {
  Holds& holds = TheHolds();
  std::lock_guard lock(holds.mu);
  holds.holders.push_back(holder_);
  holds.any.store(true, std::memory_order_release);
}

void BindingHold::Release() {
  // Makes a second call do nothing, so an explicit Release followed by the destructor removes one
  // entry only.
  if (!std::exchange(held_, false)) return;
  Holds& holds = TheHolds();
  {
    std::lock_guard lock(holds.mu);
    // Removes a single entry, so another hold of the same thread stays in force. The entry is
    // there because the constructor added it and held_ lets this run once.
    holds.holders.erase(std::ranges::find(holds.holders, holder_));
    holds.any.store(!holds.holders.empty(), std::memory_order_release);
  }
  // Wakes all waiters even if other holds remain; each checks the list again and sleeps on if it
  // must.
  holds.released.notify_all();
}

// Uses a table of its own: it neither fills the one behind Curl() nor waits for a hold. If the
// trampolines have already bound the same library, dlclose only drops the extra reference.
std::string ProbeLibcurl(const char* soname) {
  Functions f;
  void* lib = nullptr;
  std::string error = Bind(soname, f, &lib);
  if (lib) dlclose(lib);
  return error;
}

}  // namespace base::curl

// The trampolines. Hidden: they never enter a program's dynamic symbol
// table, so libcurl's own calls between its functions cannot bind to them.
#define KESTOV_CURL_EXPORT extern "C" __attribute__((visibility("hidden")))

using base::curl::Curl;
using base::curl::kUnavailable;

KESTOV_CURL_EXPORT CURLcode curl_global_init(long flags) {
  auto fn = Curl().curl_global_init;
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

// Goes through Curl() even for a null pointer, so this too can be the call that binds libcurl.
KESTOV_CURL_EXPORT void curl_free(void* p) {
  if (auto fn = Curl().curl_free) fn(p);
}

KESTOV_CURL_EXPORT curl_slist* curl_slist_append(curl_slist* list,
                                                 const char* text) {
  auto fn = Curl().curl_slist_append;
  return fn ? fn(list, text) : nullptr;
}

KESTOV_CURL_EXPORT void curl_slist_free_all(curl_slist* list) {
  if (auto fn = Curl().curl_slist_free_all) fn(list);
}

KESTOV_CURL_EXPORT CURL* curl_easy_init() {
  auto fn = Curl().curl_easy_init;
  return fn ? fn() : nullptr;
}

KESTOV_CURL_EXPORT void curl_easy_cleanup(CURL* easy) {
  if (auto fn = Curl().curl_easy_cleanup) fn(easy);
}

KESTOV_CURL_EXPORT void curl_easy_reset(CURL* easy) {
  if (auto fn = Curl().curl_easy_reset) fn(easy);
}

// A variadic call cannot be passed on as it stands, so the argument is read with its proper type
// and handed over again. Callers must pass exactly the type the option expects, such as 1L rather
// than 1.
KESTOV_CURL_EXPORT CURLcode curl_easy_setopt(CURL* easy, CURLoption option,
                                             ...) {
  auto fn = Curl().curl_easy_setopt;
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc = base::curl::ForwardOption(fn, easy, option, args);
  va_end(args);
  return rc;
}

KESTOV_CURL_EXPORT CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  auto fn = Curl().curl_easy_getinfo;
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // Every getinfo argument is a pointer to where the result goes, so one type serves for all.
  CURLcode rc = fn(easy, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

KESTOV_CURL_EXPORT CURLcode curl_easy_perform(CURL* easy) {
  auto fn = Curl().curl_easy_perform;
  return fn ? fn(easy) : CURLE_FAILED_INIT;
}

KESTOV_CURL_EXPORT CURLcode curl_easy_pause(CURL* easy, int bitmask) {
  auto fn = Curl().curl_easy_pause;
  return fn ? fn(easy, bitmask) : CURLE_FAILED_INIT;
}

KESTOV_CURL_EXPORT const char* curl_easy_strerror(CURLcode code) {
  auto fn = Curl().curl_easy_strerror;
  return fn ? fn(code) : kUnavailable;
}

KESTOV_CURL_EXPORT CURLM* curl_multi_init() {
  auto fn = Curl().curl_multi_init;
  return fn ? fn() : nullptr;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto fn = Curl().curl_multi_cleanup;
  return fn ? fn(multi) : CURLM_BAD_HANDLE;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option,
                                               ...) {
  auto fn = Curl().curl_multi_setopt;
  if (!fn) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  CURLMcode rc = base::curl::ForwardOption(fn, multi, option, args);
  va_end(args);
  return rc;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  auto fn = Curl().curl_multi_add_handle;
  return fn ? fn(multi, easy) : CURLM_BAD_HANDLE;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_remove_handle(CURLM* multi,
                                                      CURL* easy) {
  auto fn = Curl().curl_multi_remove_handle;
  return fn ? fn(multi, easy) : CURLM_BAD_HANDLE;
}

// On CURLM_BAD_HANDLE from a missing library, running is not written; callers must check the code
// before reading it.
KESTOV_CURL_EXPORT CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto fn = Curl().curl_multi_perform;
  return fn ? fn(multi, running) : CURLM_BAD_HANDLE;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra,
                                             unsigned int extra_count,
                                             int timeout_ms, int* numfds) {
  auto fn = Curl().curl_multi_poll;
  return fn ? fn(multi, extra, extra_count, timeout_ms, numfds)
            : CURLM_BAD_HANDLE;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto fn = Curl().curl_multi_wakeup;
  return fn ? fn(multi) : CURLM_BAD_HANDLE;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_timeout(CURLM* multi, long* ms) {
  auto fn = Curl().curl_multi_timeout;
  return fn ? fn(multi, ms) : CURLM_BAD_HANDLE;
}

KESTOV_CURL_EXPORT CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  auto fn = Curl().curl_multi_info_read;
  if (fn) return fn(multi, left);
  // Reports an empty queue, so a loop that drains messages ends and does not read an unset count.
  if (left) *left = 0;
  return nullptr;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_socket_action(CURLM* multi,
                                                      curl_socket_t fd,
                                                      int ev_bitmask,
                                                      int* running) {
  auto fn = Curl().curl_multi_socket_action;
  return fn ? fn(multi, fd, ev_bitmask, running) : CURLM_BAD_HANDLE;
}

KESTOV_CURL_EXPORT CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t fd,
                                               void* data) {
  auto fn = Curl().curl_multi_assign;
  return fn ? fn(multi, fd, data) : CURLM_BAD_HANDLE;
}

KESTOV_CURL_EXPORT const char* curl_multi_strerror(CURLMcode code) {
  auto fn = Curl().curl_multi_strerror;
  return fn ? fn(code) : kUnavailable;
}

KESTOV_CURL_EXPORT CURLU* curl_url() {
  auto fn = Curl().curl_url;
  return fn ? fn() : nullptr;
}

KESTOV_CURL_EXPORT void curl_url_cleanup(CURLU* url) {
  if (auto fn = Curl().curl_url_cleanup) fn(url);
}

KESTOV_CURL_EXPORT CURLUcode curl_url_set(CURLU* url, CURLUPart part,
                                          const char* content,
                                          unsigned int flags) {
  auto fn = Curl().curl_url_set;
  return fn ? fn(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

// Without the library, content is left unwritten, so it must not be read or freed unless the call
// returned CURLUE_OK.
KESTOV_CURL_EXPORT CURLUcode curl_url_get(CURLU* url, CURLUPart part,
                                          char** content, unsigned int flags) {
  auto fn = Curl().curl_url_get;
  return fn ? fn(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

KESTOV_CURL_EXPORT const char* curl_url_strerror(CURLUcode code) {
  auto fn = Curl().curl_url_strerror;
  return fn ? fn(code) : kUnavailable;
}
