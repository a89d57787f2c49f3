// Tamsen's entry: the first argument selects a child mode, anything else is
// the daemon with its flags.
#pragma once

namespace tamsen::cmd {

int Main(int argc, char** argv);

}  // namespace tamsen::cmd
