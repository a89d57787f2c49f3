// A command-line flag parser with the usual single-process conventions:
// "-name value", "--name=value", switches set by their name alone, parsing
// stops at the first non-flag argument or after "--". The programs take no
// other arguments, so anything left after the flags is an error: a stray word
// would otherwise silently drop every flag after it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, std::string def,
              std::string help);
  void Int(const std::string& name, int64_t* target, int64_t def,
           std::string help);
  // Decimal (or prefixed) without a sign; a negative value is refused.
  void Uint(const std::string& name, uint64_t* target, uint64_t def,
            std::string help);
  void Bool(const std::string& name, bool* target, bool def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // for kError, without the usage
    // The arguments from the first one that is not a flag on: any makes
    // the outcome kError, with the shared parser's wording in `error`.
    std::vector<std::string> rest;
  };
  // `args` excludes the program name.
  ParseResult Parse(const std::vector<std::string>& args);

  // Each flag with its type, help text and non-zero default, sorted by name.
  std::string Usage() const;
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const { return set_.contains(name); }

 private:
  enum class Kind { kString, kInt, kUint, kBool };
  struct Flag {
    Kind kind;
    void* target;
    std::string def_text;
    bool def_is_zero;
    std::string help;
  };
  bool Assign(const std::string& name, Flag& f, const std::string& value,
              std::string* err);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
};

}  // namespace base
