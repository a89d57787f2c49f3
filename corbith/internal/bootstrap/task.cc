/*
 * Keeps the manager's scheduled task as the contract wants it, and starts and stops the manager.
 * The wanted registration is built from the contract, the existing one is read back from a task
 * record, and a field-by-field comparison decides whether to register again. Each operation pairs
 * a PowerShell script with an effect that does the same work on this host, using tasks.json and
 * /proc, and gives both to runPowerShell. Script, stored record and wanted registration describe
 * the same settings, so a change to one must be made in all three or a fresh task will show as
 * drifted.
 */
#include "corbith/internal/bootstrap/task.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/strings.h"
#include "corbith/internal/bootstrap/cmdline.h"
#include "corbith/internal/bootstrap/precheck.h"
#include "corbith/internal/winhost/winhost.h"
#include "fmt/format.h"

namespace corbith::internal::bootstrap {

namespace fs = std::filesystem;
using base::Json;
using base::OrderedJson;

namespace {

// The position is the link to the drift flags: entry 3, "pipe-path", names flags[3] as set by
// classifyScheduledTaskDrift. Reordering one list without the other gives wrong reasons.
const char* const kReasons[14] = {"task-path",
                                  "task-name",
                                  "execute",
                                  "pipe-path",
                                  "log-file",
                                  "bootstrap-contract-version",
                                  "manager-protocol-version",
                                  "run-level",
                                  "logon-type",
                                  "principal",
                                  "disallow-start-if-on-batteries",
                                  "stop-if-going-on-batteries",
                                  "start-when-available",
                                  "malformed-action"};

// ---- The task store of this host (D/tasks.json) ----

base::Result<fs::path> StorePath() {
  // Read again on each call; an empty value counts as unset.
  const char* dir = std::getenv("CORBITH_SIM_DIR");
  if (!dir || !*dir) {
    return base::Fail("no task scheduler on this host (set CORBITH_SIM_DIR)");
  }
  return fs::path(dir) / "tasks.json";
}

base::Result<Json> LoadStore() {
  TRY(fs::path path, StorePath());
  // Both arrays exist from the start, so callers can walk store["tasks"] even when there is no
  // file yet or it lacks a key.
  Json store = {{"folders", Json::array()}, {"tasks", Json::array()}};
  std::error_code ec;
  if (!fs::exists(path, ec)) return store;
  TRY(std::string text, base::ReadFile(path));
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(base::Wrap(j.error(), path.string()));
  // A missing key passes as an empty array; a key of another type is refused before a caller tries
  // to iterate over it.
  if (!j->is_object() || !j->value("tasks", Json::array()).is_array() ||
      !j->value("folders", Json::array()).is_array()) {
    return base::Failf("{}: expected {{\"folders\": [...], \"tasks\": [...]}}",
                       path.string());
  }
  // Only these two keys are carried over, so the next SaveStore drops anything else at the top
  // level of the file.
  if (j->contains("tasks")) store["tasks"] = (*j)["tasks"];
  if (j->contains("folders")) store["folders"] = (*j)["folders"];
  return store;
}

base::Status SaveStore(const Json& store) {
  TRY(fs::path path, StorePath());
  return base::WriteFileAtomic(path, store.dump(2) + "\n");
}

bool SameTask(const Json& t, const std::string& path, const std::string& name) {
  // Names match without regard to case. Only the path asked for is normalized here, so records
  // must be stored with a normalized taskPath, as RegisterOrUpdateTask does. The is_object test
  // comes first because value() needs an object.
  return t.is_object() &&
         base::EqualFold(t.value("taskPath", ""), normalizeTaskPath(path)) &&
         base::EqualFold(t.value("taskName", ""), name);
}

// Gives the same keys as the object printed by queryTaskScript, so QueryTask decodes both with one
// piece of code. Missing keys become empty text or false.
std::string RecordJson(const Json& t) {
  auto text = [&](const char* k) { return t.value(k, std::string()); };
  auto flag = [&](const char* k) { return t.value(k, false); };
  OrderedJson rec = {
      {"taskPath", text("taskPath")},
      {"taskName", text("taskName")},
      {"execute", text("execute")},
      {"arguments", text("arguments")},
      {"userId", text("userId")},
      {"runLevel", text("runLevel")},
      {"logonType", text("logonType")},
      {"disallowStartIfOnBatteries", flag("disallowStartIfOnBatteries")},
      {"stopIfGoingOnBatteries", flag("stopIfGoingOnBatteries")},
      {"startWhenAvailable", flag("startWhenAvailable")}};
  return rec.dump();
}

// Starts `exe` with `args` in a session of its own; nothing waits for it.
base::Status SpawnDetached(const std::string& exe,
                           const std::vector<std::string>& args) {
  // Tested before forking because this is the last point where the caller can be told: a later
  // execv failure ends in a detached process whose exit code nobody here collects.
  if (::access(exe.c_str(), X_OK) != 0) {
    return base::Failf("The system cannot find the file specified: {}", exe);
  }
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_s, which must not change or go away before execv.
  // Building the list before the fork also spares the child from allocating memory.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return base::Fail("fork failed");
  if (child == 0) {
    ::setsid();
    // The middle process exits at once, so the program is handed to another parent and leaves no
    // zombie here. Not being the session leader, it also cannot pick up a controlling terminal by
    // opening one.
    if (::fork() != 0) ::_exit(0);
    // dup2 does not copy the close-on-exec flag, so descriptors 0 to 2 survive execv while this
    // one closes.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Nothing of this process reaches the program, whatever its flags, and
    // it gets the descriptor limit this process was given.
    base::CloseDescriptorsFrom(3, base::CloseMode::kOnExec);
    base::RestoreGivenDescriptorLimit();
    base::DefaultBrokenPipe();
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  // Reaps the middle process, which has exited or is about to, so the wait is short. The Ok that
  // follows does not say that the program itself started.
  int status = 0;
  ::waitpid(child, &status, 0);
  return base::Ok();
}

std::string Stem(const std::string& path) {
  return fs::path(path).stem().string();
}

// ---- SIDs and accounts ----

bool ParseSID(std::string_view s, std::string* canonical) {
  // Text that is no SID returns false and leaves *canonical untouched, so the caller can go on to
  // treat it as an account name.
  if (s.size() < 4 || !base::EqualFold(s.substr(0, 2), "S-")) return false;
  std::vector<std::string> parts = base::Split(s.substr(2), "-");
  if (parts.size() < 2) return false;
  std::string out = "S";
  for (const auto& p : parts) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull below
    // cannot overflow. Empty parts, as in "S-1--5", are refused too.
    if (p.empty() || p.size() > 19 ||
        p.find_first_not_of("0123456789") != std::string::npos)
      return false;
    // Going through a number drops leading zeros: "s-1-05-018" becomes "S-1-5-18", so spellings of
    // one SID compare equal.
    out += "-" + std::to_string(std::stoull(p));
  }
  if (parts[0] != "1") return false;
  *canonical = out;
  return true;
}

base::Result<std::string> LookupAccountImpl(const std::string& account) {
  std::string name = account.substr(account.rfind('\\') + 1);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return base::Failf(
        "No mapping between account names and security IDs "
        "was done: {}",
        account);
  }
  // The current user must get the same SID that taskRegistrationFromContract asks for; otherwise a
  // task stored under the account name would show as principal drift.
  if (found->pw_uid == ::geteuid()) return currentUserSID();
  // Other accounts get a made-up SID that differs for each uid: 1000 gives S-1-5-21-0-0-0-1000.
  return fmt::format("S-1-5-21-0-0-0-{}", found->pw_uid);
}

TaskSlots DefaultTaskSlots() {
  return {QueryTask,          RegisterOrUpdateTask, EnsureScheduledTask,
          StartScheduledTask, StopResidentManagers, LookupAccountImpl};
}

// UTF-8 to UTF-16LE code units; a byte that is not valid UTF-8 becomes
// U+FFFD.
std::string Utf16LE(std::string_view s) {
  std::string out;
  // Writes one code unit, low byte first: the letter A (0x41) becomes the bytes 41 00.
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    // The leading bits give the length of the sequence: 0xC3 >> 5 is 6, so two bytes. Zero marks a
    // byte that cannot start one, such as a stray continuation byte.
    size_t n = c < 0x80         ? 1
               : (c >> 5) == 6  ? 2
               : (c >> 4) == 14 ? 3
               : (c >> 3) == 30 ? 4
                                : 0;
    if (n == 1) {
      cp = c;
    } else if (n > 1 && i + n <= s.size()) {
      // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
      // four bytes. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
      cp = c & (0x7F >> n);
      bool ok = true;
      for (size_t k = 1; k < n; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Steps over the lead byte alone, so that a valid character right after it is still decoded.
      if (!ok) cp = 0xFFFD, n = 1;
    } else {
      // Also reached when the text ends in the middle of a sequence; cp is still U+FFFD.
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed. U+1F600 leaves 0xF600, whose upper part 0x3D
      // gives D83D and whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

// The operations call each other through this table too, so replacing QueryTask also changes what
// EnsureScheduledTask and QueryScheduledTaskState see.
TaskSlots& TaskSteps() {
  static TaskSlots slots = DefaultTaskSlots();
  return slots;
}

std::vector<std::string> scheduledTaskDrift::QueryReasons() const {
  std::vector<std::string> out;
  for (int i = 0; i < 14; ++i) {
    if (flags[i]) out.emplace_back(kReasons[i]);
  }
  return out;
}

bool scheduledTaskDrift::NeedsTaskUpdate() const {
  for (bool f : flags) {
    if (f) return true;
  }
  return false;
}

// In a single-quoted PowerShell string a quote is written twice and $ is not expanded: it's
// becomes 'it''s'. Values from the contract enter the scripts through here.
std::string psQuote(std::string_view v) {
  return "'" + base::ReplaceAll(v, "'", "''") + "'";
}

std::string normalizeTaskFolderPath(std::string_view path) {
  std::string p = normalizeTaskPath(path);
  if (p == "\\") return p;
  return p.substr(0, p.size() - 1);
}

base::Result<TaskRegistration> taskRegistrationFromContract(const Contract& c) {
  // Validation comes first, so an unfit contract fails before a script is built or the store is
  // touched.
  TRY_STATUS(c.ValidateTaskRegistrationContract());
  TRY(std::string sid, PrecheckSteps().currentUserSID());
  TaskRegistration r;
  r.TaskPath = c.TaskPath;
  r.TaskName = c.TaskName;
  r.Execute = c.ManagerPath;
  r.UserID = sid;
  // Written in the lower-case short forms that taskRegistrationFromScheduledTaskRecord produces,
  // because the two sides are compared as plain text.
  r.RunLevel = "highest";
  r.LogonType = "interactive";
  r.PipePath = c.PipePath;
  r.LogFile = c.LogFile;
  r.BootstrapContractVersion = c.BootstrapContractVersion;
  r.ManagerProtocolVersion = c.ManagerProtocolVersion;
  r.DisallowStartIfOnBatteries = false;
  r.StopIfGoingOnBatteries = false;
  r.StartWhenAvailable = true;
  return r;
}

// The manager is started with this list, and taskRegistrationFromScheduledTaskRecord parses it
// back. Leaving out --serve, --task-path, --task-name or --pipe-path would make the stored action
// count as malformed and the task as drifted on each query.
std::vector<std::string> argumentsList(const TaskRegistration& r) {
  std::vector<std::string> a = {
      "--serve",
      "--task-path=" + r.TaskPath,
      "--task-name=" + r.TaskName,
      "--pipe-path=" + r.PipePath,
      "--bootstrap-contract-version=" +
          std::to_string(r.BootstrapContractVersion),
      "--manager-protocol-version=" + std::to_string(r.ManagerProtocolVersion)};
  if (!r.LogFile.empty()) a.push_back("--log-file=" + r.LogFile);
  return a;
}

std::string Arguments(const TaskRegistration& r) {
  return JoinArgs(argumentsList(r));
}

// Tries a SID first, then an account lookup. A name that cannot be resolved is returned trimmed
// but otherwise as it was, so it shows up as principal drift and the task is registered again
// instead of the query failing.
std::string canonicalizeTaskUserID(std::string_view user) {
  std::string t(base::TrimSpace(user));
  if (t.empty()) return t;
  std::string sid;
  if (ParseSID(t, &sid)) return sid;
  if (auto looked = TaskSteps().LookupAccount(t); looked) return *looked;
  return t;
}

TaskRegistration taskRegistrationFromScheduledTaskRecord(
    const scheduledTaskRecord& rec) {
  TaskRegistration r;
  r.TaskPath = normalizeTaskPath(rec.taskPath);
  r.TaskName = rec.taskName;
  r.Execute = rec.execute;
  r.UserID = canonicalizeTaskUserID(rec.userId);
  r.RunLevel = base::ToLower(base::TrimSpace(rec.runLevel));
  // Folds different spellings into one: "Highest" and "HighestAvailable" both end as "highest", so
  // a task is not registered again over wording alone.
  if (r.RunLevel == "highestavailable") r.RunLevel = "highest";
  if (r.RunLevel == "lua") r.RunLevel = "leastprivilege";
  r.LogonType = base::ToLower(base::TrimSpace(rec.logonType));
  if (r.LogonType == "interactivetoken") r.LogonType = "interactive";
  r.DisallowStartIfOnBatteries = rec.disallowStartIfOnBatteries;
  r.StopIfGoingOnBatteries = rec.stopIfGoingOnBatteries;
  r.StartWhenAvailable = rec.startWhenAvailable;

  auto parsed = ParseContract(SplitCommandLine(rec.arguments));
  // Parsing alone is not enough: the mode must be serve and the flags must have been given, so a
  // value filled in by default cannot pass for a registered one.
  if (parsed && parsed->Mode == kModeServe && parsed->HasServeFlag &&
      parsed->HasTaskPathFlag && parsed->HasTaskNameFlag &&
      parsed->HasPipePathFlag) {
    r.PipePath = parsed->PipePath;
    r.LogFile = parsed->LogFile;
    r.BootstrapContractVersion = parsed->BootstrapContractVersion;
    r.ManagerProtocolVersion = parsed->ManagerProtocolVersion;
  } else {
    // The pipe, log and version fields keep their defaults here. The flag alone is enough to force
    // an update, whatever those fields compare to.
    r.ActionMalformed = true;
  }
  return r;
}

scheduledTaskDrift classifyScheduledTaskDrift(const TaskRegistration& got,
                                              const TaskRegistration& want) {
  scheduledTaskDrift d;
  d.flags[0] = got.TaskPath != want.TaskPath;
  // Compared exactly, although SameTask finds records without regard to case: a task stored as
  // "corbith" when "Corbith" is wanted is found, counts as drift and is rewritten.
  d.flags[1] = got.TaskName != want.TaskName;
  d.flags[2] = got.Execute != want.Execute;
  d.flags[3] = got.PipePath != want.PipePath;
  d.flags[4] = got.LogFile != want.LogFile;
  d.flags[5] = got.BootstrapContractVersion != want.BootstrapContractVersion;
  d.flags[6] = got.ManagerProtocolVersion != want.ManagerProtocolVersion;
  d.flags[7] = got.RunLevel != want.RunLevel;
  d.flags[8] = got.LogonType != want.LogonType;
  d.flags[9] = got.UserID != want.UserID;
  d.flags[10] =
      got.DisallowStartIfOnBatteries != want.DisallowStartIfOnBatteries;
  d.flags[11] = got.StopIfGoingOnBatteries != want.StopIfGoingOnBatteries;
  d.flags[12] = got.StartWhenAvailable != want.StartWhenAvailable;
  // Looks at the found task alone, since a registration built from the contract does not set this
  // flag.
  d.flags[13] = got.ActionMalformed;
  return d;
}

// ---- Scripts ----

std::string queryTaskScript(const std::string& path, const std::string& name) {
  // A missing task prints nothing and exits with 0, which QueryTask reads as "not found" and not
  // as an error. Doubled braces are fmt's way to write one brace.
  return fmt::format(
      "$ProgressPreference = 'SilentlyContinue'\n"
      "$task = Get-ScheduledTask -TaskPath {} -TaskName {} -ErrorAction "
      "SilentlyContinue\n"
      "if ($null -eq $task) {{ exit 0 }}\n"
      "$action = $task.Actions | Select-Object -First 1\n"
      "[pscustomobject]@{{\n"
      "  taskPath = [string]$task.TaskPath\n"
      "  taskName = [string]$task.TaskName\n"
      "  execute = [string]$action.Execute\n"
      "  arguments = [string]$action.Arguments\n"
      "  userId = [string]$task.Principal.UserId\n"
      "  runLevel = [string]$task.Principal.RunLevel\n"
      "  logonType = [string]$task.Principal.LogonType\n"
      "  disallowStartIfOnBatteries = "
      "[bool]$task.Settings.DisallowStartIfOnBatteries\n"
      "  stopIfGoingOnBatteries = [bool]$task.Settings.StopIfGoingOnBatteries\n"
      "  startWhenAvailable = [bool]$task.Settings.StartWhenAvailable\n"
      "}} | ConvertTo-Json -Compress\n",
      psQuote(normalizeTaskPath(path)), psQuote(name));
}

std::string registerTaskScript(const TaskRegistration& r) {
  // Turns errors that PowerShell would print and pass over into ones that end the script, so a
  // failed registration is not reported as done.
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  std::string folder = normalizeTaskFolderPath(r.TaskPath);
  // The root folder needs no creating. For other folders the catch lets "already exists" pass,
  // known by code or by message, and throws anything else again.
  if (folder != "\\") {
    script += fmt::format(
        "$service = New-Object -ComObject 'Schedule.Service'\n"
        "$service.Connect()\n"
        "$root = $service.GetFolder('\\')\n"
        "try {{ $null = $root.CreateFolder({}) }} catch {{\n"
        "  if ($_.Exception.HResult -ne -2147024713 -and $_.Exception.Message "
        "-notmatch 'Cannot create a file when that file already exists') "
        "{{ throw }}\n"
        "}}\n",
        psQuote(folder));
  }
  // The settings are spelled out here and again in the record that RegisterOrUpdateTask stores.
  // -Force replaces a task of the same name, so one script serves both registering and updating.
  script += fmt::format(
      "$action = New-ScheduledTaskAction -Execute {} -Argument {}\n"
      "$principal = New-ScheduledTaskPrincipal -UserId {} -LogonType "
      "Interactive -RunLevel Highest\n"
      "$settings = New-ScheduledTaskSettingsSet -MultipleInstances IgnoreNew\n"
      "$settings.DisallowStartIfOnBatteries = $false\n"
      "$settings.StopIfGoingOnBatteries = $false\n"
      "$settings.StartWhenAvailable = $true\n"
      "Register-ScheduledTask -TaskPath {} -TaskName {} -Action $action "
      "-Principal $principal -Settings $settings -Force | Out-Null\n",
      psQuote(r.Execute), psQuote(Arguments(r)), psQuote(r.UserID),
      psQuote(normalizeTaskPath(r.TaskPath)), psQuote(r.TaskName));
  return script;
}

std::string startTaskScript(const std::string& path, const std::string& name) {
  return fmt::format("Start-ScheduledTask -TaskPath {} -TaskName {}\n",
                     psQuote(normalizeTaskPath(path)), psQuote(name));
}

std::string stopManagersScript(const std::vector<std::string>& paths,
                               pid_t self) {
  std::string list;
  for (const auto& p : paths) {
    // An empty entry would put '' into the path list. Two paths come out as 'a', 'b' inside @( ).
    if (p.empty()) continue;
    if (!list.empty()) list += ", ";
    list += psQuote(p);
  }
  return fmt::format(
      "$ProgressPreference = 'SilentlyContinue'\n"
      "$paths = @({})\n"
      "Get-Process -Name 'Corbith' -ErrorAction SilentlyContinue | "
      "Where-Object {{ $_.Path -and ($paths -contains $_.Path) -and $_.Id -ne "
      "{} }} | Stop-Process -Force -ErrorAction SilentlyContinue\n",
      list, self);
}

// ---- PowerShell ----

std::string encodePowerShellCommand(std::string_view script) {
  // The form that -EncodedCommand expects, which also keeps quotes and line breaks in the script
  // away from command-line parsing: the script A gives the bytes 41 00 and so QQA=.
  return base::Base64Encode(Utf16LE(script));
}

base::Result<std::string> runPowerShell(
    const std::string& script,
    std::function<base::Result<std::string>()> effect) {
  winhost::RunOptions opts;
  opts.script = script;
  if (effect) {
    // An error of the effect is turned into exit code 1 with its message as error output, so it
    // takes the same path below as a script that failed. The lambda holds its own copy of effect.
    opts.effect = [effect]() -> base::Result<winhost::CommandResult> {
      auto out = effect();
      if (!out) return winhost::CommandResult{1, "", out.error().message()};
      return winhost::CommandResult{0, *out, ""};
    };
  }
  auto r = winhost::HostInstance().Run(
      "powershell.exe",
      {"-NoProfile", "-NonInteractive", "-EncodedCommand",
       encodePowerShellCommand(script)},
      opts);
  if (!r) {
    // The command could not be run at all; a script that ran and failed is handled by the exit
    // code test below.
    return base::Fail(base::WrapAs(
        r.error(),
        fmt::format("powershell failed: {}: ", r.error().message())));
  }
  // Both streams are joined so that a failure message carries what the script wrote to either.
  // Stray error text would therefore also spoil the JSON that QueryTask parses.
  std::string out = base::TrimmedSpace(r->output + r->errors);
  if (r->exit_code != 0) {
    return base::Failf("powershell failed: exit status {}: {}", r->exit_code,
                       out);
  }
  return out;
}

// ---- Operations ----

base::Result<TaskQuery> QueryTask(const std::string& path,
                                  const std::string& name) {
  TRY(std::string out, runPowerShell(queryTaskScript(path, name),
                                     [&]() -> base::Result<std::string> {
                                       TRY(Json store, LoadStore());
                                       for (const auto& t : store["tasks"]) {
                                         if (SameTask(t, path, name))
                                           return RecordJson(t);
                                       }
                                       return std::string();
                                     }));
  // No output means no such task, and found stays false.
  if (out.empty()) return TaskQuery{};
  auto j = base::ParseJson(out);
  if (!j || !j->is_object()) {
    return base::Fail(base::WrapAs(
        j ? base::Error("expected a JSON object") : j.error(),
        fmt::format("decode scheduled task query: {}",
                    j ? "expected a JSON object" : j.error().message())));
  }
  scheduledTaskRecord rec;
  // value() covers a missing key with its default but throws when a key holds another type; the
  // catch turns that into an error for the caller.
  try {
    rec.taskPath = j->value("taskPath", "");
    rec.taskName = j->value("taskName", "");
    rec.execute = j->value("execute", "");
    rec.arguments = j->value("arguments", "");
    rec.userId = j->value("userId", "");
    rec.runLevel = j->value("runLevel", "");
    rec.logonType = j->value("logonType", "");
    rec.disallowStartIfOnBatteries =
        j->value("disallowStartIfOnBatteries", false);
    rec.stopIfGoingOnBatteries = j->value("stopIfGoingOnBatteries", false);
    rec.startWhenAvailable = j->value("startWhenAvailable", false);
  } catch (const std::exception& e) {
    return base::Failf("decode scheduled task query: {}", e.what());
  }
  return TaskQuery{true, taskRegistrationFromScheduledTaskRecord(rec)};
}

// Changes nothing. "missing" means no such task, "drift" at least one differing field, "healthy"
// none, by the same comparison that EnsureScheduledTask acts on.
base::Result<std::string> QueryScheduledTaskState(const Contract& c) {
  TRY(TaskRegistration want, taskRegistrationFromContract(c));
  TRY(TaskQuery got, TaskSteps().QueryTask(want.TaskPath, want.TaskName));
  if (!got.found) return std::string("missing");
  return std::string(
      classifyScheduledTaskDrift(got.registration, want).NeedsTaskUpdate()
          ? "drift"
          : "healthy");
}

int RunQueryTask(const Contract& c) {
  auto state = QueryScheduledTaskState(c);
  if (!state) {
    std::fprintf(stderr, "query scheduled task state: %s\n",
                 state.error().message().c_str());
    return 1;
  }
  std::string text =
      base::DumpJsonHTMLSafe(OrderedJson{{"state", *state}}) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "write query task result: %s\n", "short write");
    return 1;
  }
  return 0;
}

base::Result<EnsureTaskResult> EnsureScheduledTask(const Contract& c) {
  TRY(TaskRegistration want, taskRegistrationFromContract(c));
  TRY(TaskQuery got, TaskSteps().QueryTask(want.TaskPath, want.TaskName));
  EnsureTaskResult r;
  if (got.found &&
      !classifyScheduledTaskDrift(got.registration, want).NeedsTaskUpdate()) {
    // Leaves the result untouched, so changed does not get set and RunHelper lets the running
    // manager be, unless a repair was asked for.
    return r;
  }
  TRY_STATUS(TaskSteps().RegisterOrUpdateTask(want));
  r.registered = true;
  r.changed = true;
  // Taken from the query made before the update, as the store now holds the new path. RunHelper
  // needs it to stop a manager still running from the old executable; it stays empty when there
  // was no task.
  if (got.found) r.previousPath = got.registration.Execute;
  return r;
}

base::Status RegisterOrUpdateTask(const TaskRegistration& r) {
  auto out =
      runPowerShell(registerTaskScript(r), [&]() -> base::Result<std::string> {
        TRY(Json store, LoadStore());
        std::string folder = normalizeTaskFolderPath(r.TaskPath);
        if (folder != "\\") {
          bool known = false;
          for (const auto& f : store["folders"]) {
            // Compared without regard to case, so a folder known under another spelling is not
            // added a second time.
            known = known || (f.is_string() &&
                              base::EqualFold(f.get<std::string>(), folder));
          }
          if (!known) store["folders"].push_back(folder);
        }
        // The path is normalized because SameTask compares it as stored. "Highest" and
        // "Interactive" are lowered again when the record is read, so they match the wanted
        // registration.
        Json record = {{"taskPath", normalizeTaskPath(r.TaskPath)},
                       {"taskName", r.TaskName},
                       {"execute", r.Execute},
                       {"arguments", Arguments(r)},
                       {"userId", r.UserID},
                       {"runLevel", "Highest"},
                       {"logonType", "Interactive"},
                       {"disallowStartIfOnBatteries", false},
                       {"stopIfGoingOnBatteries", false},
                       {"startWhenAvailable", true}};
        Json& tasks = store["tasks"];
        bool replaced = false;
        for (auto& t : tasks) {
          if (SameTask(t, r.TaskPath, r.TaskName)) {
            // Replaces the entry where it stands, so its old settings do not linger and
            // registering twice leaves one entry.
            t = record;
            replaced = true;
          }
        }
        if (!replaced) tasks.push_back(record);
        // The changes above were made to a copy in memory; a failure before this point leaves the
        // file as it was.
        TRY_STATUS(SaveStore(store));
        return std::string();
      });
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Status StartScheduledTask(const std::string& path,
                                const std::string& name) {
  auto out = runPowerShell(
      startTaskScript(path, name), [&]() -> base::Result<std::string> {
        TRY(Json store, LoadStore());
        for (const auto& t : store["tasks"]) {
          if (!SameTask(t, path, name)) continue;
          // The stored arguments are one string, made by JoinArgs, and are split back into a list
          // because the program is run without a shell.
          TRY_STATUS(SpawnDetached(t.value("execute", ""),
                                   SplitCommandLine(t.value("arguments", ""))));
          return std::string();
        }
        return base::Failf(
            "Start-ScheduledTask : The system cannot find the "
            "file specified. ({}{})",
            normalizeTaskPath(path), name);
      });
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Status StopResidentManagers(const std::vector<std::string>& paths,
                                  pid_t self) {
  std::vector<std::string> wanted;
  for (const auto& p : paths) {
    if (!p.empty()) wanted.push_back(p);
  }
  // With no path to match there is nothing to stop, so no script is run.
  if (wanted.empty()) return base::Ok();
  auto out = runPowerShell(
      stopManagersScript(wanted, self), [&]() -> base::Result<std::string> {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
          std::string pid_text = entry.path().filename().string();
          // /proc also holds entries such as meminfo; the all-digit names are the processes, and
          // stol needs digits.
          if (pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
          pid_t pid = static_cast<pid_t>(std::stol(pid_text));
          if (pid == self) continue;
          std::error_code lec;
          std::string exe =
              fs::read_symlink(entry.path() / "exe", lec).string();
          // The link cannot be read when the process has just ended or belongs to someone this
          // user may not inspect; such entries are passed over. The name test mirrors the -Name
          // filter of the script.
          if (lec || !base::EqualFold(Stem(exe), "corbith")) continue;
          for (const auto& p : wanted) {
            // The full path must match, so a manager installed elsewhere is left alone. The signal
            // is sent without waiting for the process to end, which is why RunHelper polls the
            // pipe afterwards.
            if (exe == p) ::kill(pid, SIGKILL);  // errors are ignored
          }
        }
        return std::string();
      });
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

}  // namespace corbith::internal::bootstrap
