// Process and directory helpers shared by the relay and the command line.
#pragma once

#include <filesystem>
#include <string>

namespace plexor::extension {

// The base directory of every Plexor file: XDG_DATA_HOME, else LOCALAPPDATA,
// else TEMP; when none is set, the XDG default $HOME/.local/share, and only
// without HOME the shared "/tmp".
std::filesystem::path getBaseDir();

// True only while a process with this id exists and has not exited (a zombie
// counts as gone).
bool isProcessRunning(int pid);

// True when `pid` runs a Plexor executable: the same binary as this process,
// or one with the same file name. Guards against signalling a recycled pid.
bool isPlexorProcess(int pid);

// The path of this process's executable.
std::filesystem::path selfExecutable();

}  // namespace plexor::extension
