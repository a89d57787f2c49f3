// Plexor's command line: the foreground relay, background instances per port
// (start, stop, restart, status, list) and the log viewer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plexor::cmd {

inline constexpr int kDefaultPort = 19228;

std::filesystem::path getPidDir();
std::filesystem::path getPidFile(int port);
std::filesystem::path getLogDir(int port);
std::filesystem::path getLogFile(int port);

std::string getEnv(const char* name, const std::string& def);
// The decimal integer at the start of the variable's value (after blanks
// and a sign; what follows it is ignored), `def` when unset or empty;
// nullopt when the value does not start with a number that fits.
std::optional<int64_t> getEnvInt(const char* name, int64_t def);
bool getEnvBool(const char* name);

// The options of every command, read by one parser (base::FlagSet): each
// flag with one or two hyphens, its value after "=" or as the next argument,
// defaults from the environment. Each command accepts its own set.
enum class OptionSet {
  kForeground,  // bind, port, new-tab, debug, help
  kStart,       // bind, port, new-tab, debug (start, restart)
  kPort,        // port (stop, status, logs clear)
  kLogs,        // port, n (lines), c/category
};

struct Options {
  std::string bind;
  int64_t port = kDefaultPort;
  bool new_tab = false;
  bool debug = false;
  bool help = false;
  int64_t lines = 20;
  std::string category = "relay";
};

// Parses `args` (after the command word) into `out`. Returns the exit code
// to end with when parsing ends the program (2 on a bad option or port, 0
// after printing the option list for -h where the set has no help), else
// nullopt. `set_name` names the set in the option list.
std::optional<int> ParseOptions(const std::vector<std::string>& args,
                                OptionSet set, const std::string& set_name,
                                Options& out);

struct DaemonInfo {
  int pid = 0;
  std::string host;
  int port = 0;
  bool new_tab = false;
};
std::optional<DaemonInfo> readPidFile(const std::filesystem::path& path);
std::string EncodeDaemonInfo(const DaemonInfo& info);

// Last `n` non-empty lines of a file, in file order.
std::vector<std::string> readLastLines(int fd, int n);

void printHelp();

// The program entry; returns the exit code.
int Main(const std::vector<std::string>& args);

}  // namespace plexor::cmd
