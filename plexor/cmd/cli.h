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
int64_t getEnvInt(const char* name, int64_t def);
bool getEnvBool(const char* name);

// "-p"/"--port" followed by its value; the last wins; default 19228; a value
// that is not a number gives 0.
int parsePortFromArgs(const std::vector<std::string>& args);

struct Options {
  std::string bind;
  int64_t port = kDefaultPort;
  bool new_tab = false;
  bool debug = false;
  bool help = false;
};

// Parses the foreground options ("kestov-plexor", with help) or the start
// options ("start", without). Returns the exit code to end with when parsing
// ends the program (2 on error, 0 for help in "start"), else nullopt.
std::optional<int> ParseOptions(const std::vector<std::string>& args,
                                bool with_help, const std::string& set_name,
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
