/*
 * Reads process facts from /proc and picks the data directory from the environment, afresh on each
 * call with no state kept. Identity is judged by executable path, then file name, then argv[0].
 */
#include "plexor/pkg/extension/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace plexor::extension {

namespace fs = std::filesystem;

namespace {
// Unset and empty variables both come back empty, so callers pass over either.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// readlink of /proc/<pid>/exe without the " (deleted)" mark a rebuilt binary
// gets.
std::string exeOf(const std::string& proc_entry) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fs::path("/proc") / proc_entry / "exe", ec);
  if (ec) return "";
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/x (deleted)" becomes "/opt/x", so a process whose binary was replaced still matches by
  // path.
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}
}  // namespace

fs::path getBaseDir() {
  for (const char* name : {"XDG_DATA_HOME", "LOCALAPPDATA", "TEMP"}) {
    std::string v = envOr(name);
    if (!v.empty()) return v;
  }
  std::string home = envOr("HOME");
  if (!home.empty()) return fs::path(home) / ".local" / "share";
  return "/tmp";
}

bool isProcessRunning(int pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests existence; EPERM means the process exists but may not
  // be signalled.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::string& line = *stat;
  // The state follows the parenthesised command name, which may hold spaces.
  auto close = line.rfind(')');
  // In "7 (a b) S 1" close is 6 and the state is at 8; a line ending sooner counts as not running.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

fs::path selfExecutable() { return exeOf("self"); }

bool isPlexorProcess(int pid) {
  if (pid <= 0) return false;
  std::string exe = exeOf(std::to_string(pid));
  if (!exe.empty()) {
    std::string self = selfExecutable().string();
    if (exe == self) return true;
    if (fs::path(exe).filename() == fs::path(self).filename()) return true;
  }
  // A process we may not inspect through exe: fall back to argv[0].
  auto cmd = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmd) return false;
  // Arguments end in NUL; with none, find gives npos and the whole text is kept.
  std::string argv0 = cmd->substr(0, cmd->find('\0'));
  if (argv0.empty()) return false;
  return fs::path(argv0).filename() == selfExecutable().filename();
}

}  // namespace plexor::extension
