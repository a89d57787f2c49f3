// "logs" and "logs clear": show and follow a port's category logs, or delete
// them. They only read and delete files; a running relay is not asked.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "plexor/cmd/cli.h"
#include "plexor/pkg/extension/log.h"

namespace plexor::cmd {

namespace fs = std::filesystem;

namespace {

// Prints the end of one or more log files and then keeps printing what is appended, or deletes the
// files. viewLogs picks the latest file of each wanted category and hands it to tailFile or
// tailMultipleFiles. Both print history through readLastLines, then call Follower::Poll about ten
// times a second until Ctrl-C. The handler and the loops share one flag, which InterruptScope
// resets before each loop. Missing folders, missing files and unknown categories are reported on
// standard output and still return 0; only option parsing supplies another code.
constexpr size_t kMaxLineBytes = 64 * 1024;
// Also the order in which "all" shows the files, and the full set of categories that clearing
// touches.
constexpr const char* kViewable[] = {"relay", "session", "command", "event"};

std::atomic<bool> g_interrupted{false};
// Runs as a signal handler, so it only sets the flag; printing and cleanup are left to the loop
// that reads it.
void onInterrupt(int) { g_interrupted.store(true); }

// Polls a file for appended lines. Starts at the current end, survives the
// file being deleted and created again (and being truncated).
class Follower {
 public:
  // Remembers the file's identity and size without opening it. On failure err holds the reason and
  // nothing is returned.
  static std::optional<Follower> Start(const fs::path& path, std::string& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      err = fmt::format("stat {}: {}", path.string(), std::strerror(errno));
      return std::nullopt;
    }
    Follower f;
    f.path_ = path;
    f.ino_ = st.st_ino;
    f.offset_ = st.st_size;
    return f;
  }

  // Complete lines appended since the last call.
  std::vector<std::string> Poll() {
    std::vector<std::string> out;
    struct stat st {};
    // The old inode and offset are kept, so the check below can tell whether the file that comes
    // back is a new one.
    if (::stat(path_.c_str(), &st) != 0) return out;  // gone for now
    // Another inode means the file was replaced, a smaller size that it was cut. With offset 500
    // and a size of 120, reading restarts at 0. The held fragment belongs to the old content and
    // must not be joined to the new.
    if (st.st_ino != ino_ || st.st_size < offset_) {
      ino_ = st.st_ino;
      offset_ = 0;
      partial_.clear();
    }
    if (st.st_size == offset_) return out;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, offset_);
      if (n <= 0) break;
      offset_ += n;
      partial_.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string line = partial_.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(std::move(line));
    }
    // Keeps an unfinished last line for the next call: "ab\ncd" yields "ab" and holds "cd"; a
    // later "e\n" then yields "cde".
    partial_.erase(0, start);
    return out;
  }

 private:
  fs::path path_;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string partial_;
};

// Routes SIGINT to the flag for the life of the object and then restores the previous handler. The
// flag is cleared before the handler is installed; the other order could wipe out an early Ctrl-C.
struct InterruptScope {
  struct sigaction old {};
  InterruptScope() {
    g_interrupted.store(false);
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old);
  }
  ~InterruptScope() { ::sigaction(SIGINT, &old, nullptr); }
};

std::string labelOf(const fs::path& p) {
  std::string name = p.filename().string();
  // Drops the last four characters, so "abc.log" becomes "abc"; names of four characters or fewer
  // stay whole.
  return name.size() > 4 ? name.substr(0, name.size() - 4) : name;
}

void tailFile(const fs::path& path, int n) {
  std::string err;
  auto follower = Follower::Start(path, err);
  if (!follower) {
    std::fprintf(stderr, "Failed to tail log file: %s\n", err.c_str());
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    for (const auto& line : readLastLines(fd, n))
      std::printf("%s\n", line.c_str());
    ::close(fd);
  }
  // Shows the history before the wait begins, even when standard output is a buffered pipe.
  std::fflush(stdout);
  InterruptScope scope;
  while (!g_interrupted.load()) {
    for (const auto& line : follower->Poll()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("\n");
}

void tailMultipleFiles(const std::vector<fs::path>& paths, int n) {
  std::vector<std::pair<std::string, Follower>> followed;
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened is left out, and the others are still followed.
    if (fd < 0) continue;
    std::string label = labelOf(p);
    for (const auto& line : readLastLines(fd, n)) {
      std::printf("[%s] %s\n", label.c_str(), line.c_str());
    }
    ::close(fd);
    std::string err;
    if (auto f = Follower::Start(p, err))
      followed.emplace_back(label, std::move(*f));
  }
  std::fflush(stdout);
  InterruptScope scope;
  while (!g_interrupted.load()) {
    // Files are polled in turn, so lines arriving in the same round are grouped by file, not
    // ordered by time.
    for (auto& [label, f] : followed) {
      for (const auto& line : f.Poll())
        std::printf("[%s] %s\n", label.c_str(), line.c_str());
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("\n");
}

}  // namespace

// Loads the whole file with pread, which leaves the descriptor's own position alone. Blank lines
// count towards n but are not returned: for "a\n\nb\n" and n = 2 the result is just "b".
std::vector<std::string> readLastLines(int fd, int n) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return out;
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::pread(fd, data.data() + got, data.size() - got,
                        static_cast<off_t>(got));
    // The file may have shrunk since fstat; the buffer is then cut to what was read.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  if (data.empty()) return out;
  // Where the last n lines begin: a line feed that is the last byte does not
  // start another line.
  size_t start = 0;
  // For "a\nb\nc\n" and n = 2, the final line feed is passed over, the ones at 3 and 1 are
  // counted, and start becomes 2, giving "b" and "c". With fewer than n lines start stays 0.
  int seen = 0;
  for (size_t i = data.size(); i-- > 0;) {
    if (data[i] != '\n' || i == data.size() - 1) continue;
    if (++seen == n) {
      start = i + 1;
      break;
    }
  }
  size_t pos = start;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string::npos ? data.size() : nl;
    // Lines already collected are returned, but nothing after the overlong one is.
    if (end - pos > kMaxLineBytes) break;  // the line reader stops here
    std::string line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

int viewLogs(const std::vector<std::string>& args) {
  Options o;
  if (auto code = ParseOptions(args, OptionSet::kLogs, "logs", o)) return *code;
  int port = static_cast<int>(o.port);
  // A negative count becomes 0, which shows new lines only; a huge one is capped so the cast to
  // int cannot change it.
  int lines = static_cast<int>(std::clamp<int64_t>(o.lines, 0, INT32_MAX));
  const std::string& category = o.category;
  fs::path dir = getLogDir(port);
  if (category == "all") {
    std::error_code ec;
    // With an error code passed, a failed check does not throw and counts as an absent folder.
    if (!fs::exists(dir, ec)) {
      std::printf("Log directory does not exist for port %d: %s\n", port,
                  dir.c_str());
      return 0;
    }
    std::vector<fs::path> files;
    for (const char* c : kViewable) {
      std::string f = extension::FindLatestLog(dir, c);
      if (!f.empty()) files.push_back(f);
    }
    if (files.empty()) {
      std::printf("No log files found in %s\n", dir.c_str());
      return 0;
    }
    tailMultipleFiles(files, lines);
    return 0;
  }
  bool known = false;
  for (const char* c : kViewable) known = known || category == c;
  if (!known) {
    std::printf("Unknown log category: %s\n", category.c_str());
    std::printf("Valid categories: relay, session, command, event, all\n");
    return 0;
  }
  std::string f = extension::FindLatestLog(dir, category);
  if (f.empty()) {
    std::printf("No log files found for category '%s' in %s\n",
                category.c_str(), dir.c_str());
    return 0;
  }
  tailFile(f, lines);
  return 0;
}

int clearLogs(const std::vector<std::string>& args) {
  Options o;
  if (auto code = ParseOptions(args, OptionSet::kPort, "logs clear", o))
    return *code;
  int port = static_cast<int>(o.port);
  fs::path dir = getLogDir(port);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    std::printf("Log directory does not exist for port %d: %s\n", port,
                dir.c_str());
    return 0;
  }
  int count = 0;
  for (const char* c : kViewable) {
    for (const auto& f : extension::ListCategoryFiles(dir, c)) {
      // remove returns false for a file that is already gone or cannot be deleted, so count holds
      // real deletions only.
      if (fs::remove(f, ec)) ++count;
    }
  }
  std::printf("Cleared %d log files in %s\n", count, dir.c_str());
  return 0;
}

}  // namespace plexor::cmd
