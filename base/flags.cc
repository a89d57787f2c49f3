/*
 * Registers typed command-line flags and parses an argument list into the variables they point at.
 * Registration writes the default through the caller's pointer and keeps that pointer, so the
 * target must outlive any later parse. Parse splits an argument into name and value, looks the
 * name up and hands the text to Assign, which converts it by the recorded type. The first failure
 * ends the parse, and values stored by earlier arguments stay in place.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

namespace base {
namespace {

// The result says whether the spelling was recognised, not what it means; the meaning goes to out.
// Matching is exact, so "yes" or "tRUE" fails and leaves out untouched.
bool ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (s == t) return *out = true, true;
  for (const char* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

// Decimal, or with a 0x, 0o, 0b or leading-0 (octal) prefix; optional sign.
bool ParseInt(const std::string& s, int64_t* out, std::string* why) {
  std::string body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  int base = 10;
  // A lone "0" has no second character and stays decimal. "0x10" becomes "10" in base 16, which is
  // 16, while "010" becomes "10" in base 8, which is 8.
  if (body.size() > 1 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X')
      base = 16, body.erase(0, 2);
    else if (p == 'o' || p == 'O')
      base = 8, body.erase(0, 2);
    else if (p == 'b' || p == 'B')
      base = 2, body.erase(0, 2);
    else
      base = 8, body.erase(0, 1);
  }
  // Catches an empty value, a bare sign and a bare prefix such as "0x". strtoull would turn an
  // empty body into 0 and leave end on the terminator, so the later check would pass it.
  if (body.empty()) return *why = "parse error", false;
  // strtoull by itself skips leading spaces and accepts another sign or 0x, so "--5" would get
  // through without this filter. A digit too large for the base, such as 9 in octal, passes here
  // but stops strtoull early.
  for (char c : body) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return *why = "parse error", false;
  }
  // strtoull does not reset errno on success, so an old ERANGE would look like an overflow of this
  // value.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(body.c_str(), &end, base);
  if (*end != '\0') return *why = "parse error", false;
  // The negative side reaches one further. For -9223372036854775808 the magnitude equals this
  // limit, and the unsigned 0 - v below avoids the overflow that negating a signed value would
  // cause.
  const unsigned long long limit =
      neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (errno == ERANGE || v > limit) return *why = "value out of range", false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target,
                     std::string def, std::string help) {
  *target = def;
  // Registering a name again replaces its entry, so Parse then writes only to the newer target.
  flags_[name] = Flag{Kind::kString, target, fmt::format("\"{}\"", def),
                      def.empty(), std::move(help)};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def,
                  std::string help) {
  *target = def;
  flags_[name] =
      Flag{Kind::kInt, target, std::to_string(def), def == 0, std::move(help)};
}

void FlagSet::Uint(const std::string& name, uint64_t* target, uint64_t def,
                   std::string help) {
  *target = def;
  flags_[name] =
      Flag{Kind::kUint, target, std::to_string(def), def == 0, std::move(help)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def,
                   std::string help) {
  *target = def;
  flags_[name] =
      Flag{Kind::kBool, target, def ? "true" : "false", !def, std::move(help)};
}

// The casts rely on each registration method storing a kind that matches its pointer type. On
// failure the target keeps its previous value, because the parsers write only on success.
bool FlagSet::Assign(const std::string& name, Flag& f, const std::string& value,
                     std::string* err) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::kInt: {
      std::string why;
      if (!ParseInt(value, static_cast<int64_t*>(f.target), &why)) {
        *err = fmt::format("invalid value \"{}\" for flag -{}: {}", value, name,
                           why);
        return false;
      }
      return true;
    }
    case Kind::kUint: {
      // Preset because an empty value or a leading sign skips ParseInt, which would otherwise
      // supply the reason.
      std::string why = "parse error";
      int64_t v = 0;
      // Parsed as signed, so a sign or a value past int64 is refused too.
      if (value.empty() || value[0] == '-' || value[0] == '+' ||
          !ParseInt(value, &v, &why)) {
        *err = fmt::format("invalid value \"{}\" for flag -{}: {}", value, name,
                           why);
        return false;
      }
      *static_cast<uint64_t*>(f.target) = static_cast<uint64_t>(v);
      return true;
    }
    case Kind::kBool:
      if (!ParseBool(value, static_cast<bool*>(f.target))) {
        *err = fmt::format("invalid boolean value \"{}\" for -{}: parse error",
                           value, name);
        return false;
      }
      return true;
  }
  return false;
}

// Nothing here clears set_, so a second call on the same object adds to what IsSet already
// reports.
FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  // The switch given by its name alone at args[i - 1], if any.
  std::string switch_before;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as non-flags and end the loop.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        switch_before.clear();
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = Outcome::kError;
      r.error = "bad flag syntax: " + arg;
      return r;
    }
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-c=a=b" gives "a=b". "-c=" supplies an empty value rather
    // than taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // The lookup comes before the help check, so a registered flag named h or help takes
    // precedence.
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      r.outcome = Outcome::kError;
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
    Flag& f = it->second;
    switch_before.clear();
    if (f.kind == Kind::kBool && !has_value) {
      value = "true";
      has_value = true;
      switch_before = name;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        r.outcome = Outcome::kError;
        r.error = "flag needs an argument: -" + name;
        return r;
      }
      // The next argument is taken whatever it looks like, which lets "-port -5" store -5 but also
      // makes "-c --" store "--".
      value = args[++i];
    }
    if (!Assign(name, f, value, &r.error)) {
      r.outcome = Outcome::kError;
      return r;
    }
    set_[name] = true;
  }
  if (i < args.size()) {
    r.outcome = Outcome::kError;
    r.error = fmt::format("unexpected argument {:?}", args[i]);
    r.rest.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
    // "-log-stdout false": a switch never takes the next argument.
    if (bool b; !switch_before.empty() && ParseBool(args[i], &b))
      r.error += fmt::format(" (a switch takes its value as -{}={})",
                             switch_before, args[i]);
  }
  return r;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    // Two spaces, a dash and one letter make 4 characters, so a one-letter switch keeps its help
    // on the same line; "  -n uint" is already 9.
    std::string line = "  -" + name;
    if (f.kind == Kind::kString) line += " string";
    if (f.kind == Kind::kInt) line += " int";
    if (f.kind == Kind::kUint) line += " uint";
    // Short names fit on the same line as their help text.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (!f.def_is_zero) line += fmt::format(" (default {})", f.def_text);
    out += line + "\n";
  }
  return out;
}

}  // namespace base
