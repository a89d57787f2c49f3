// The platform's command-line rules: quoting an argument so that the
// standard splitting gives it back unchanged, and that splitting itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corbith::internal::bootstrap {

std::string EscapeArg(std::string_view arg);
std::string JoinArgs(const std::vector<std::string>& args);
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace corbith::internal::bootstrap
