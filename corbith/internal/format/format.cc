/*
 * Turns string lists and JSON values into message text, and JSON values into JSON text. Value
 * hands an empty string to AppendValue, which switches on the value's type, recurses into arrays
 * and objects and appends each piece to that one string, with floating-point numbers going through
 * Real. The Json overloads and JsonString leave ordering and escaping to base::DumpJsonHTMLSafe.
 */
#include "corbith/internal/format/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace corbith::internal::format {

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

namespace {

// Shortest round-trip digits, switching to exponent form when the exponent
// is below -4 or at least 6 (as %v prints reals).
std::string Real(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto end =
      std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific)
          .ptr;
  std::string sci(buf, end);  // "-1.5e+06": at least two exponent digits
  // stoi accepts the sign after the 'e': 123456.0 gives "1.23456e+05", so exp is 5 and the fixed
  // form "123456" follows, while 1e6 gives 6 and stays "1e+06". NaN and infinities have no
  // exponent part, so they have to return before this.
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  if (exp < -4 || exp >= 6) return sci;
  auto end2 =
      std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed).ptr;
  return std::string(buf, end2);
}

// Appends without clearing out, so nested values land inside their parent's brackets. Texts get no
// quotes or escapes, so ["a b"] and ["a","b"] both read "[a b]".
void AppendValue(const base::Json& v, std::string& out) {
  switch (v.type()) {
    case base::Json::value_t::null:
      out += "<nil>";
      return;
    case base::Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case base::Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case base::Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case base::Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case base::Json::value_t::number_float:
      out += Real(v.get<double>());
      return;
    case base::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        AppendValue(item, out);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendValue(item, out);
      }
      out += ']';
      return;
    }
    default:
      out += base::DumpJson(v);
  }
}

}  // namespace

std::string Value(const base::Json& v) {
  if (v.is_null()) return "<nil>";
  std::string out;
  AppendValue(v, out);
  return out;
}

std::string Json(const base::Json& v) { return base::DumpJsonHTMLSafe(v); }

std::string Json(const base::OrderedJson& v, int indent) {
  return base::DumpJsonHTMLSafe(v, indent);
}

std::string JsonString(std::string_view s) {
  return Json(base::Json(std::string(s)));
}

}  // namespace corbith::internal::format
