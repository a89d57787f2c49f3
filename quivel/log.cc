/*
 * Stamps each message with local time and hands it, under one mutex, to the installed sink or else
 * to standard error. A background task retries until the log folder exists, then installs a sink
 * that appends to a file named for the local day. That sink shares ownership of its writer, which
 * therefore lives until the sink is replaced.
 */
#include "quivel/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "base/thread.h"

namespace quivel {
namespace {

std::mutex g_mu;
// Called with g_mu held, so a sink must not itself call LogLine or SetLogOutput: the mutex is not
// recursive.
std::function<void(std::string_view)> g_sink;  // guarded by g_mu

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

fs::path LogDir() {
  constexpr std::string_view kDir =
      "/mnt/.virtiofs-root/Library/Application "
      "Support/orvane-desktop-app/log/vmmgr";
  const char* root = std::getenv("TAMSEN_ROOT");
  if (root == nullptr || *root == '\0') return fs::path(kDir);
  // The leading slash is dropped because joining an absolute path would discard root: "/tmp/x"
  // gives "/tmp/x/mnt/...".
  return fs::path(root) / kDir.substr(1);
}

dailyFileWriter::dailyFileWriter(
    fs::path dir, std::function<std::chrono::system_clock::time_point()> now)
    : dir_(std::move(dir)), now_(std::move(now)) {}

dailyFileWriter::~dailyFileWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string dailyFileWriter::today() const {
  std::tm tm = localTime(now_());
  // tm counts years from 1900 and months from 0, so 124, 2, 9 becomes "2024-03-09".
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

fs::path dailyFileWriter::pathFor(const std::string& date) const {
  return dir_ / ("transparent-proxy." + date + ".log");
}

fs::path dailyFileWriter::CurrentPath() const { return pathFor(today()); }

base::Status dailyFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string today = this->today();
  if (today != date_) {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    fs::path path = pathFor(today);
    // O_APPEND keeps what an earlier run wrote that day; O_NOFOLLOW makes the open fail if the
    // file name is a symbolic link.
    int fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
      return base::Fail(
          fmt::format("open {}: {}", path.string(), std::strerror(errno)));
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
      ::close(fd);
      return base::Fail(fmt::format("open {}: out of memory", path.string()));
    }
    // Set only once the stream is open: after a failed open the date still differs from today's,
    // so the next write that day tries again.
    date_ = today;
  }
  // Unbuffered in effect: each line reaches the file before Write returns.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() ||
      std::fflush(file_) != 0)
    return base::Fail(fmt::format("write: {}", std::strerror(errno)));
  return {};
}

void LogLine(std::string_view message) {
  std::tm tm = localTime(std::chrono::system_clock::now());
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void SetLogOutput(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

std::jthread setupFileLog(fs::path dir) {
  // The task takes its own copy of dir, as it outlives this call.
  auto task = base::StartThread([dir](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (!ec && fs::is_directory(dir, ec)) break;
      std::mutex m;
      std::unique_lock l(m);
      // Nothing notifies this condition variable; it serves as a one-second sleep that a stop
      // request cuts short.
      std::condition_variable_any().wait_for(l, stop, std::chrono::seconds(1),
                                             [] { return false; });
    }
    if (stop.stop_requested()) return;
    // Shared because std::function needs a copyable callable and the writer cannot be copied.
    auto writer = std::make_shared<dailyFileWriter>(dir);
    // The last line on standard error: a refused host relay, say, is told
    // there from now on.
    LogLine("logging to " + writer->CurrentPath().string());
    // A line that cannot be written is lost, as the sink has no one to tell.
    SetLogOutput(
        [writer](std::string_view line) { (void)writer->Write(line); });
    LogLine("log dir ready: " + dir.string());
  });
  if (!task) {
    LogLine("log dir " + dir.string() + " not used: " + task.error().message());
    // An empty jthread: logging stays on standard error.
    return {};
  }
  return std::move(*task);
}

}  // namespace quivel
