// The main of every test binary.
//
// Tests start daemons that detach from them. One that a test fails to stop
// keeps the test's output pipe open, and ctest waits for the end of that
// output for ever. So before it exits, the binary ends every other process
// still holding its output pipe, and says which it was: that names the test
// that leaked it without hanging the whole run.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/files.h"

namespace {

std::string Link(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A file of /proc, empty if it cannot be read: its process may end between
// open and read (ESRCH).
std::string ReadProcFile(const std::string& path) {
  return base::ReadFile(path).value_or(std::string());
}

std::string CommandLine(pid_t pid) {
  std::string s = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// Only pipes count: a terminal or a file is shared with the user's shell.
std::set<std::string> OutputPipes() {
  std::set<std::string> pipes;
  for (int fd : {1, 2}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      pipes.insert(Link("/proc/self/fd/" + std::to_string(fd)));
    }
  }
  return pipes;
}

// Readers (ctest itself, or a tee the user piped into) are left alone.
bool Writes(const std::string& fdinfo) {
  std::istringstream in(ReadProcFile(fdinfo));
  std::string key;
  unsigned long flags = 0;
  while (in >> key) {
    if (key == "flags:") {
      in >> std::oct >> flags;
      return (flags & O_ACCMODE) != O_RDONLY;
    }
  }
  return false;
}

// The start time of a process in clock ticks since boot (0 if unknown).
unsigned long long StartTime(const std::string& pid) {
  const std::string stat = ReadProcFile("/proc/" + pid + "/stat");
  // The command name may hold spaces: fields count from its closing ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long start = 0;
  rest >> start;
  return start;
}

// Only processes started after this one count: whoever started the tests
// (a shell, `timeout`, a sibling in a pipeline) may share the pipe too.
pid_t ParentOf(pid_t pid) {
  const std::string stat =
      ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::set<pid_t> Ancestors() {
  std::set<pid_t> out;
  for (pid_t p = ::getppid(); p > 1 && out.insert(p).second; p = ParentOf(p)) {
  }
  return out;
}

std::set<pid_t> Holders(const std::set<std::string>& pipes) {
  std::set<pid_t> found;
  const std::set<pid_t> ancestors = Ancestors();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  const unsigned long long self_start = StartTime("self");
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    if (ancestors.contains(pid_t(pid)) || StartTime(e->d_name) < self_start)
      continue;
    const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (dirent* f = ::readdir(dir)) {
      if (f->d_name[0] != '.' && pipes.contains(Link(fds + "/" + f->d_name)) &&
          Writes("/proc/" + std::string(e->d_name) + "/fdinfo/" + f->d_name)) {
        found.insert(static_cast<pid_t>(pid));
        break;
      }
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return found;
}

void EndLeftoverHolders() {
  const std::set<std::string> pipes = OutputPipes();
  if (pipes.empty()) return;
  for (int round = 0; round < 3; ++round) {
    const std::set<pid_t> holders = Holders(pipes);
    if (holders.empty()) return;
    for (pid_t pid : holders) {
      std::fprintf(stderr,
                   "test main: process %d (%s) was left running; killing it\n",
                   pid, CommandLine(pid).c_str());
      ::kill(pid, SIGKILL);
    }
    ::usleep(50 * 1000);
  }
}

// Tests share a process (a shard of them per run): what one test sets in the
// environment (HOME, XDG_*) is put back before the next one starts.
class EnvironmentRestorer : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { saved_ = Snapshot(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::map<std::string, std::string> now = Snapshot();
    for (const auto& [name, value] : now) {
      if (!saved_.contains(name)) ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : saved_) {
      auto it = now.find(name);
      if (it == now.end() || it->second != value) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }

 private:
  static std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return vars;
  }
  std::map<std::string, std::string> saved_;
};

}  // namespace

int main(int argc, char** argv) {
  // Descriptors the runner's own caller left open (a CI wrapper's pipe) must
  // not reach the programs the tests start.
  base::CloseDescriptorsFrom(3, base::CloseMode::kOnExec);
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new EnvironmentRestorer);
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  EndLeftoverHolders();
  return rc;
}
