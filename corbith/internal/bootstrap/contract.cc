/*
 * Turns the command line into a Contract and checks it in two stages. ParseContract binds the
 * options to the contract's fields, notes which were given, picks the mode and rejects values that
 * are wrong in any mode. It accepts missing options, since defaults fill them. The two Validate
 * methods, called afterwards, demand that the settings were spelled out, using the Has... fields
 * that parsing recorded.
 */
#include "corbith/internal/bootstrap/contract.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/flags.h"
#include "base/strings.h"
#include "corbith/internal/format/format.h"

namespace corbith::internal::bootstrap {

namespace {

// Reads the /proc link to the running program, so the answer does not depend on how it was started
// or on the current folder.
base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(ec.message());
  return p.string();
}

// The options that must be given explicitly, in the order they are listed
// when missing.
std::vector<std::string> MissingFlags(const Contract& c, bool need_serve) {
  std::vector<std::string> missing;
  // Tests whether the option was given, not its value, so --serve=false satisfies this.
  if (need_serve && !c.HasServeFlag) missing.push_back("--serve");
  if (!c.HasTaskPathFlag) missing.push_back("--task-path");
  if (!c.HasTaskNameFlag) missing.push_back("--task-name");
  if (!c.HasPipePathFlag) missing.push_back("--pipe-path");
  if (!c.HasLogFileFlag) missing.push_back("--log-file");
  if (!c.HasBootstrapContractVersionFlag) {
    missing.push_back("--bootstrap-contract-version");
  }
  if (!c.HasManagerProtocolVersionFlag) {
    missing.push_back("--manager-protocol-version");
  }
  return missing;
}

}  // namespace

namespace {

// The mode switches, apart from the contract they decide.
struct ModeFlags {
  bool serve = false, helper = false, precheck = false, query_task = false;
};

// Shared by parsing and the usage text, so the two cannot drift apart. The flag set writes through
// pointers into `c` and `m`, which must outlive its use.
void DefineFlags(base::FlagSet& flags, Contract& c, ModeFlags& m) {
  std::string pipe_default = kDefaultPipePath;
  // An empty PIPE_PATH counts as unset. The variable changes the default alone: --pipe-path still
  // wins, and HasPipePathFlag stays false without it.
  if (const char* env = std::getenv("PIPE_PATH"); env && *env) {
    pipe_default = env;
  }
  flags.Bool("serve", &m.serve, false, "run in serve mode");
  flags.Bool("helper", &m.helper, false, "run in helper mode");
  flags.Bool("precheck", &m.precheck, false, "run in precheck mode");
  flags.Bool("query-task", &m.query_task, false, "run in task query mode");
  flags.String("task-path", &c.TaskPath, "\\", "scheduled task path");
  flags.String("task-name", &c.TaskName, "Corbith", "scheduled task name");
  flags.String("pipe-path", &c.PipePath, pipe_default, "named pipe path");
  flags.String("log-file", &c.LogFile, "", "manager log file path");
  flags.String("result-file", &c.ResultFile, "", "helper result file path");
  flags.String("transaction-kind", &c.TransactionKind, "",
               "helper transaction kind");
  flags.Int("bootstrap-contract-version", &c.BootstrapContractVersion, 1,
            "bootstrap contract version");
  flags.Int("manager-protocol-version", &c.ManagerProtocolVersion, 2,
            "manager protocol version");
  flags.String("manager-path", &c.ManagerPath, "", "manager executable path");
}

}  // namespace

std::string ContractUsage() {
  Contract c;
  ModeFlags m;
  base::FlagSet flags("corbith");
  DefineFlags(flags, c, m);
  return flags.Usage();
}

base::Result<Contract> ParseContract(const std::vector<std::string>& args) {
  Contract c;
  ModeFlags m;
  base::FlagSet flags("corbith");
  DefineFlags(flags, c, m);

  auto parsed = flags.Parse(args);
  // Help comes before the other checks, so a request for it is answered with its own error kind
  // and not as a fault.
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    return base::Fail("help requested", &kHelpRequested);
  }
  // The launcher's own words for arguments left over, the parser's for
  // every other fault.
  if (!parsed.rest.empty()) {
    return base::Fail(fmt::format("unexpected arguments: [{}]",
                                  base::Join(parsed.rest, " ")));
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    return base::Fail(parsed.error);
  }

  // Recorded apart from the values, because a default and the same value given by hand look alike
  // in the fields.
  c.HasTaskPathFlag = flags.IsSet("task-path");
  c.HasTaskNameFlag = flags.IsSet("task-name");
  c.HasServeFlag = flags.IsSet("serve");
  c.HasPipePathFlag = flags.IsSet("pipe-path");
  c.HasLogFileFlag = flags.IsSet("log-file");
  c.HasBootstrapContractVersionFlag = flags.IsSet("bootstrap-contract-version");
  c.HasManagerProtocolVersionFlag = flags.IsSet("manager-protocol-version");

  // Counts the switches that are true. None gives serve mode, so an empty command line and
  // --serve=false both end there.
  int modes =
      int(m.serve) + int(m.helper) + int(m.precheck) + int(m.query_task);
  if (modes > 1) return base::Fail("exactly one mode may be specified");
  c.Mode = m.helper       ? kModeHelper
           : m.precheck   ? kModePrecheck
           : m.query_task ? kModeQueryTask
                          : kModeServe;

  c.TaskPath = normalizeTaskPath(c.TaskPath);
  // Catches an explicit --pipe-path= with nothing after it; the default is never empty.
  if (c.PipePath.empty()) return base::Fail("pipe path must not be empty");
  if (c.BootstrapContractVersion <= 0) {
    return base::Fail("bootstrap contract version must be positive");
  }
  if (c.ManagerProtocolVersion <= 0) {
    return base::Fail("manager protocol version must be positive");
  }
  // Filled in last, so the link is read only when the other values have passed and no
  // --manager-path was given.
  if (c.ManagerPath.empty()) {
    auto exe = ExecutablePath();
    if (!exe) {
      return base::Fail(base::Wrap(exe.error(), "resolve executable path"));
    }
    c.ManagerPath = *exe;
  }
  return c;
}

base::Status Contract::ValidateServeContract() const {
  if (Mode == kModePrecheck) return base::Ok();
  // --serve is demanded in serve mode alone, which can also be reached by default; the other modes
  // cannot be chosen without their switch.
  auto missing = MissingFlags(*this, Mode == kModeServe);
  if (!missing.empty()) {
    return base::Failf("{} mode requires explicit CLI flags: {}", Mode,
                       format::List(missing));
  }
  // An explicit but empty --log-file= passes the check above, so the value is tested too.
  if (LogFile.empty()) {
    return base::Failf("{} mode requires a non-empty --log-file", Mode);
  }
  return base::Ok();
}

// Unlike ValidateServeContract, this has no exception for precheck and never asks for --serve.
base::Status Contract::ValidateTaskRegistrationContract() const {
  auto missing = MissingFlags(*this, false);
  if (!missing.empty()) {
    return base::Fail("task registration requires explicit CLI flags: " +
                      format::List(missing));
  }
  if (LogFile.empty()) {
    return base::Fail("task registration requires a non-empty --log-file");
  }
  return base::Ok();
}

// Trims spaces, turns slashes into backslashes and puts one backslash at each end: "  Foo/Bar  "
// gives "\Foo\Bar\". Doubled separators inside the path stay: "A\\B" gives "\A\\B\".
std::string normalizeTaskPath(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty() || t == "\\") return "\\";
  std::string s = base::ReplaceAll(t, "/", "\\");
  size_t b = s.find_first_not_of('\\');
  // Nothing but separators, such as "/", means the root folder.
  if (b == std::string::npos) return "\\";
  size_t e = s.find_last_not_of('\\');
  return "\\" + s.substr(b, e - b + 1) + "\\";
}

}  // namespace corbith::internal::bootstrap
