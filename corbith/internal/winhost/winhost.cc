/*
 * Answers questions about a Windows host from JSON files in the folder named by CORBITH_SIM_DIR,
 * and describes a healthy host wherever those files are silent. Each query reads its file afresh,
 * so an edit shows in the next call. Starting a service or changing its start type is written back
 * to services.json; commands are logged, then answered by a matching rule or by the caller's own
 * effect. Without a folder the defaults hold and changes are not kept. HostInstance builds this
 * host on first use unless SetHost has put another in place.
 */
#include "corbith/internal/winhost/winhost.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace corbith::internal::winhost {

namespace fs = std::filesystem;

namespace {

using base::Json;

// Keys and file names compare without regard to letter case, as on the
// platform.
bool SameName(std::string_view a, std::string_view b) {
  return base::EqualFold(a, b);
}

// "*" matches any run of characters; letter case is ignored.
bool WildMatch(std::string_view pattern, std::string_view text) {
  // `star` is the place of the last "*" and `mark` the text position where its run ends. On a
  // mismatch the run grows by one character and matching resumes behind the star. With "a*c" and
  // "abcc", the star first takes "b", the first "c" matches but text is left over, so the star
  // takes "bc" and the last "c" matches.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() &&
               std::tolower(static_cast<unsigned char>(pattern[p])) ==
                   std::tolower(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty run; anything else left in the pattern means the text ended too
  // soon.
  return p == pattern.size();
}

// The registry of a healthy host with Hyper-V installed.
Json DefaultRegistry() {
  // An empty object is a key that exists without values: RegistrySubKeys on the Packages key lists
  // the Hyper-V package, while RegistryValue on the package itself reports not found.
  return Json{
      {R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager)",
       Json::object()},
      {R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Component Based Servicing\Packages\Microsoft-Hyper-V-Package~31bf3856ad364e35~amd64~~10.0.1.0)",
       Json::object()},
      {R"(HKEY_CLASSES_ROOT\CLSID\{752073A1-23F2-4396-85F0-8FDB879ED0ED}\InprocServer32)",
       Json{{"", R"(%SystemRoot%\System32\CbsCore.dll)"}}},
  };
}

class SimulatedHost final : public Host {
 public:
  explicit SimulatedHost(std::string dir) : dir_(std::move(dir)) {}

  base::Result<bool> IsProcessorFeaturePresent(int feature) override {
    TRY(Json host, Fixture("host.json"));
    return Flag(host, "processorFeatures", std::to_string(feature));
  }

  base::Result<bool> LoadSystemLibrary(std::string_view name) override {
    TRY(Json host, Fixture("host.json"));
    return Flag(host, "libraries", name);
  }

  base::Result<bool> FileExists(std::string_view path) override {
    TRY(Json host, Fixture("host.json"));
    return Flag(host, "files", path);
  }

  base::Result<std::vector<std::string>> Glob(
      std::string_view pattern) override {
    TRY(Json host, Fixture("host.json"));
    std::vector<std::string> out;
    // Set by a match even when the file is marked false, so that a file listed as missing does not
    // bring in the fallback below: with "C:\a.dll" false, C:\*.dll gives an empty list, and with
    // no match it gives the pattern itself.
    bool listed = false;
    if (auto it = host.find("files"); it != host.end() && it->is_object()) {
      for (const auto& [path, present] : it->items()) {
        if (!WildMatch(pattern, path)) continue;
        listed = true;
        // A value that is not a boolean is unequal to true and is left out here, whereas Flag
        // fails on it.
        if (present == true) out.push_back(path);
      }
    }
    // A healthy host has the files that nothing lists as missing.
    if (!listed) out.emplace_back(pattern);
    return out;
  }

  base::Result<Json> RegistryValue(std::string_view key,
                                   std::string_view name) override {
    TRY(Json reg, Registry());
    for (const auto& [k, values] : reg.items()) {
      if (!SameName(k, key)) continue;
      for (const auto& [n, v] : values.items()) {
        if (SameName(n, name)) return v;
      }
      return base::Fail("The system cannot find the file specified.",
                        &base::kNotFound);
    }
    return base::Fail("The system cannot find the file specified.",
                      &base::kNotFound);
  }

  base::Result<std::vector<std::string>> RegistrySubKeys(
      std::string_view key) override {
    TRY(Json reg, Registry());
    // The closing backslash keeps a sibling such as "Packages2" from passing as a child of
    // "Packages".
    std::string prefix = base::ToLower(key) + "\\";
    bool found = false;
    std::vector<std::string> out;
    for (const auto& [k, values] : reg.items()) {
      std::string lower = base::ToLower(k);
      // The key itself counts as found, so a key without children gives an empty list, not an
      // error.
      if (lower + "\\" == prefix) found = true;
      if (lower.compare(0, prefix.size(), prefix) != 0) continue;
      found = true;
      // Cut from `k`, not `lower`, to keep the letter case of the name.
      std::string child = k.substr(prefix.size());
      child = child.substr(0, child.find('\\'));
      // Keys are stored as full paths, so A\B\C and A\B\D both yield B for A; it is listed once.
      if (std::find(out.begin(), out.end(), child) == out.end())
        out.push_back(child);
    }
    if (!found)
      return base::Fail("The system cannot find the file specified.",
                        &base::kNotFound);
    return out;
  }

  base::Status ConnectServiceManager() override {
    TRY(Json s, Fixture("services.json"));
    if (auto it = s.find("connectError"); it != s.end() && it->is_string())
      return base::Fail(it->get<std::string>());
    return base::Ok();
  }

  base::Status OpenService(std::string_view name) override {
    TRY(Json svc, Service(name));
    return Fault(svc, "openError");
  }

  base::Result<int> QueryServiceStartType(std::string_view name) override {
    TRY(Json svc, Service(name));
    TRY_STATUS(Fault(svc, "configError"));
    return svc.value("startType", kServiceDemandStart);
  }

  base::Status SetServiceStartType(std::string_view name,
                                   int start_type) override {
    // Looked up before the change so that a service marked null fails here and Update does not
    // create an entry for it.
    TRY(Json svc, Service(name));
    TRY_STATUS(Fault(svc, "setConfigError"));
    return Update(name, "startType", start_type);
  }

  base::Result<int> QueryServiceState(std::string_view name) override {
    TRY(Json svc, Service(name));
    TRY_STATUS(Fault(svc, "queryError"));
    return svc.value("state", kServiceRunning);
  }

  base::Status StartService(std::string_view name) override {
    TRY(Json svc, Service(name));
    TRY_STATUS(Fault(svc, "startError"));
    // A fixture can set stateAfterStart to make the start succeed and yet leave the service in
    // another state, which QueryServiceState then reports.
    return Update(name, "state", svc.value("stateAfterStart", kServiceRunning));
  }

  base::Result<CommandResult> Run(const std::string& program,
                                  const std::vector<std::string>& args,
                                  const RunOptions& options) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    if (!dir_.empty()) {
      // Logged before the rules are read, so commands that fail or time out are recorded too. The
      // lock keeps the lines of concurrent runs apart and is released before the rules are read.
      std::lock_guard l(mu_);
      if (!base::AppendFile(fs::path(dir_) / "commands.log", line + "\n"))
        return base::Fail("record command: cannot write commands.log");
    }
    TRY(Json rules, Fixture("commands.json", Json::array()));
    if (!rules.is_array())
      return base::Fail(FixturePath("commands.json") +
                        ": expected an array of rules");
    // The first matching rule decides, so a narrow rule must stand before a broad one for the same
    // program.
    for (const auto& rule : rules) {
      if (!rule.is_object())
        return base::Fail(FixturePath("commands.json") +
                          ": every rule must be an object");
      if (!Matches(rule, program, args, options.script)) continue;
      if (auto it = rule.find("startError"); it != rule.end())
        return base::Fail(it->is_string() ? it->get<std::string>()
                                          : "cannot start " + program);
      if (rule.value("timeout", false))
        return base::Fail("time limit reached", &kCommandTimedOut);
      CommandResult r;
      r.exit_code = rule.value("exit", 0);
      r.output = rule.value("output", "");
      r.errors = rule.value("stderr", "");
      return r;
    }
    // Reached when no rule matched: a matching rule replaces the effect, it does not add to it.
    if (options.effect) return options.effect();
    return CommandResult{};
  }

  // Finds malformed fixtures up front, where Flag would notice a bad entry only when asked for
  // that name. Single service entries and single rules are still checked when Service and Run meet
  // them.
  base::Status Validate() override {
    TRY(Json host, Fixture("host.json"));
    for (const char* section : {"processorFeatures", "libraries", "files"}) {
      auto it = host.find(section);
      if (it == host.end()) continue;
      if (!it->is_object()) {
        return base::Failf("{}: \"{}\" must be an object",
                           FixturePath("host.json"), section);
      }
      for (const auto& [k, v] : it->items()) {
        if (!v.is_boolean()) {
          return base::Failf("{}: \"{}\" of \"{}\" must be true or false",
                             FixturePath("host.json"), k, section);
        }
      }
    }
    if (auto registry = Registry(); !registry) {
      return base::Fail(std::move(registry).error());
    }
    TRY(Json services, Fixture("services.json"));
    if (auto it = services.find("services");
        it != services.end() && !it->is_object()) {
      return base::Failf("{}: \"services\" must be an object",
                         FixturePath("services.json"));
    }
    TRY(Json rules, Fixture("commands.json", Json::array()));
    if (!rules.is_array()) {
      return base::Fail(FixturePath("commands.json") +
                        ": expected an array of rules");
    }
    return base::Ok();
  }

 private:
  std::string FixturePath(const char* name) const {
    return (fs::path(dir_) / name).string();
  }

  // The file's JSON, or `fallback` (an empty object) when it is missing.
  base::Result<Json> Fixture(const char* name, Json fallback = Json::object()) {
    if (dir_.empty()) return fallback;
    fs::path path = fs::path(dir_) / name;
    std::error_code ec;
    if (!fs::exists(path, ec)) return fallback;
    auto text = base::ReadFile(path);
    if (!text) return base::Fail(base::Wrap(text.error(), path.string()));
    auto j = base::ParseJson(*text);
    if (!j) return base::Fail(base::Wrap(j.error(), path.string()));
    // The fallback's type sets what is demanded of the file. With an array fallback nothing is
    // checked here, so callers reading commands.json test for an array themselves.
    if (fallback.is_object() && !j->is_object())
      return base::Failf("{}: expected a JSON object", path.string());
    return *j;
  }

  // A truth value under host.json's `section`; absent means true.
  base::Result<bool> Flag(const Json& host, const char* section,
                          std::string_view name) {
    auto it = host.find(section);
    if (it == host.end()) return true;
    if (!it->is_object())
      return base::Failf("{}: \"{}\" must be an object",
                         FixturePath("host.json"), section);
    for (const auto& [k, v] : it->items()) {
      if (!SameName(k, name)) continue;
      if (!v.is_boolean())
        return base::Failf("{}: \"{}\" of \"{}\" must be true or false",
                           FixturePath("host.json"), k, section);
      return v.get<bool>();
    }
    return true;
  }

  // The default registry with registry.json's keys laid over it (a key
  // whose value is null is removed).
  base::Result<Json> Registry() {
    TRY(Json file, Fixture("registry.json"));
    Json reg = DefaultRegistry();
    for (const auto& [k, v] : file.items()) {
      // Drops the default under whatever letter case it has, since a plain assignment would leave
      // two spellings of one key. The file's entry then replaces the key whole; values are not
      // merged.
      for (auto it = reg.begin(); it != reg.end();) {
        it = SameName(it.key(), k) ? reg.erase(it) : std::next(it);
      }
      // The erase above has already done the removal. Only this exact path goes: keys below it are
      // separate entries and stay.
      if (v.is_null()) continue;
      if (!v.is_object())
        return base::Failf("{}: key \"{}\" must map value names to values",
                           FixturePath("registry.json"), k);
      reg[k] = v;
    }
    return reg;
  }

  // One service's entry; unlisted services are installed and running.
  base::Result<Json> Service(std::string_view name) {
    TRY(Json s, Fixture("services.json"));
    auto services = s.find("services");
    if (services == s.end()) return Json::object();
    if (!services->is_object())
      return base::Failf("{}: \"services\" must be an object",
                         FixturePath("services.json"));
    for (const auto& [k, v] : services->items()) {
      if (!SameName(k, name)) continue;
      if (v.is_null())
        return base::Fail(std::string(kServiceDoesNotExist.name),
                          &kServiceDoesNotExist);
      if (!v.is_object())
        return base::Failf("{}: service \"{}\" must be an object or null",
                           FixturePath("services.json"), k);
      return v;
    }
    return Json::object();
  }

  // Any value but null counts as a fault; one that is not text is reported as its JSON, so 5 fails
  // with "5".
  static base::Status Fault(const Json& svc, const char* key) {
    auto it = svc.find(key);
    if (it == svc.end() || it->is_null()) return base::Ok();
    return base::Fail(it->is_string() ? it->get<std::string>() : it->dump());
  }

  // Keeps a service change in services.json, so that it outlives the call.
  base::Status Update(std::string_view name, const char* field, int value) {
    if (dir_.empty()) return base::Ok();
    // Held from the read to the write, or two updates at once could each save a copy without the
    // other's change. Fixture takes no lock, so calling it here cannot deadlock.
    std::lock_guard l(mu_);
    TRY(Json s, Fixture("services.json"));
    Json& services = s["services"];
    if (!services.is_object()) services = Json::object();
    // Reuses the spelling already in the file; a second entry differing in letter case would leave
    // Service reading whichever comes first.
    std::string key(name);
    for (const auto& [k, v] : services.items()) {
      if (SameName(k, name)) key = k;
    }
    services[key][field] = value;
    return base::WriteFileAtomic(fs::path(dir_) / "services.json",
                                 s.dump(2) + "\n");
  }

  // A rule's args need only be a prefix: ["a"] matches the arguments "a b", and a rule without
  // args matches them all. "contains" searches the script, not the arguments. Program and
  // arguments compare with letter case.
  static bool Matches(const Json& rule, const std::string& program,
                      const std::vector<std::string>& args,
                      const std::string& script) {
    if (rule.value("program", "") != program) return false;
    if (auto it = rule.find("args"); it != rule.end() && it->is_array()) {
      if (it->size() > args.size()) return false;
      for (size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_string() || (*it)[i].get<std::string>() != args[i])
          return false;
      }
    }
    if (auto it = rule.find("contains"); it != rule.end() && it->is_string()) {
      if (script.find(it->get<std::string>()) == std::string::npos)
        return false;
    }
    return true;
  }

  std::string dir_;
  std::mutex mu_;
};

std::mutex host_mu;
std::shared_ptr<Host> host;

}  // namespace

// The folder is read from the environment once, when the host is built; a later change of the
// variable has no effect on that host.
Host& HostInstance() {
  std::lock_guard l(host_mu);
  if (!host) {
    const char* dir = std::getenv("CORBITH_SIM_DIR");
    host = std::make_shared<SimulatedHost>(dir ? dir : "");
  }
  return *host;
}

// Null makes the next HostInstance call build a simulated host anew. The replaced host is freed
// unless someone else shares it, so references from HostInstance last no longer than that.
void SetHost(std::shared_ptr<Host> h) {
  std::lock_guard l(host_mu);
  host = std::move(h);
}

// An empty SystemRoot is treated like an unset one.
std::string SystemFolder() {
  const char* root = std::getenv("SystemRoot");
  return root && *root ? root : R"(C:\Windows)";
}

}  // namespace corbith::internal::winhost
