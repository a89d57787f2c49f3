/*
 * Turns the JSON body of an error reply into one of three typed errors, and a typed error into a
 * base::Error. Each decoder parses through ParseObjectOrNull, then picks out fields by key and
 * fails at the first one of the wrong type; a body of plain null gives an error with default
 * fields. AsError fixes the text by calling the detail's Error() and attaches the detail.
 * GoValueString serves the bad-request text when the reply holds nothing but a list of errors.
 */
#include "halvorn/clients/rererora/client/errors.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "base/strings.h"

namespace halvorn::clients::rererora::client {

namespace {

// A missing key and an explicit null both succeed and leave `out` as it was, so the caller's
// default stands.
base::Status WantString(const base::Json& obj, const char* key,
                        std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Failf("json: {} is not a string", key);
  out = it->get<std::string>();
  return {};
}

base::Status WantBool(const base::Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Failf("json: {} is not a boolean", key);
  out = it->get<bool>();
  return {};
}

base::Result<base::Json> ParseObjectOrNull(std::string_view body) {
  TRY(base::Json j, base::ParseJson(body));
  if (!j.is_object() && !j.is_null())
    return base::Fail("json: reply is not an object");
  return j;
}

// The scientific form is made first because its exponent decides the layout: 1000000 gives
// "1e+06", exponent 6, and is returned as it is, while 100000 gives "1e+05", exponent 5, and is
// printed again as "100000".
std::string GoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto r =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = s.find('e');
  // stoi accepts the leading plus of "+06"; std::from_chars would reject it.
  int exp = std::stoi(std::string(s.substr(e + 1)));
  // %v of a float64 is %g with the shortest digits: exponent form below
  // 1e-4 and from 1e6 on.
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[400];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, static_cast<size_t>(r.ptr - fixed));
}

}  // namespace

std::string GoValueString(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      return "<nil>";
    case base::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::Json::value_t::string:
      return v.get<std::string>();
    // Integers go through double as well, since Go decodes a JSON number into an untyped value as
    // float64; 1000000 therefore prints as "1e+06".
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      return GoFloat(v.get<double>());
    case base::Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += GoValueString(e);
      }
      return out + "]";
    }
    case base::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] :
           v.items()) {  // nlohmann objects iterate in key order
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += GoValueString(e);
      }
      return out + "]";
    }
    case base::Json::value_t::binary:
      return "[]";
  }
  return "";
}

// The first non-blank text wins: "error", then "message", then data.message, which is returned
// untrimmed unlike the other two. Failing those, Errors is printed whole, so one entry {"a":1}
// gives "bad request: [map[a:1]]".
std::string BadRequestError::Error() const {
  if (auto e = base::TrimSpace(ErrorMessage); !e.empty()) return std::string(e);
  if (auto m = base::TrimSpace(Message); !m.empty()) return std::string(m);
  if (Data.is_object()) {
    auto it = Data.find("message");
    if (it != Data.end() && it->is_string() &&
        !base::TrimSpace(it->get_ref<const std::string&>()).empty()) {
      return it->get<std::string>();
    }
  }
  if (Errors.empty()) return "bad request";
  return "bad request: " + GoValueString(base::Json(Errors));
}

std::string NotFoundError::Error() const {
  return "not found: " + Data.Message;
}

base::Result<BadRequestError> DecodeBadRequestError(std::string_view body) {
  TRY(base::Json j, ParseObjectOrNull(body));
  BadRequestError e;
  if (j.is_null()) return e;
  if (auto it = j.find("data"); it != j.end()) e.Data = *it;
  if (auto it = j.find("errors"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: errors is not a list");
    for (const auto& item : *it) {
      if (!item.is_object() && !item.is_null()) {
        return base::Fail("json: errors holds a non-object");
      }
      // Null entries are kept, and show up as "<nil>" in the error text.
      e.Errors.push_back(item);
    }
  }
  TRY_STATUS(WantBool(j, "success", e.Success));
  TRY_STATUS(WantBool(j, "ok", e.OK));
  TRY_STATUS(WantString(j, "error", e.ErrorMessage));
  TRY_STATUS(WantString(j, "message", e.Message));
  return e;
}

base::Result<NotFoundError> DecodeNotFoundError(std::string_view body) {
  TRY(base::Json j, ParseObjectOrNull(body));
  NotFoundError e;
  if (j.is_null()) return e;
  TRY_STATUS(WantString(j, "name", e.Name));
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: data is not an object");
    TRY_STATUS(WantString(*it, "message", e.Data.Message));
  }
  return e;
}

base::Result<RereroraError> DecodeRereroraError(std::string_view body) {
  TRY(base::Json j, ParseObjectOrNull(body));
  RereroraError e;
  if (j.is_null()) return e;
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    // This test must come first: nlohmann's is_number_integer() is also true for unsigned values,
    // and reading 9223372036854775808 as int64_t would wrap negative instead of failing. A float
    // such as 404.0 matches neither branch and is refused.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() >
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Fail("json: code out of range");
      }
      e.Code = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      e.Code = it->get<int64_t>();
    } else {
      return base::Fail("json: code is not an integer");
    }
  }
  TRY_STATUS(WantString(j, "error", e.Message));
  return e;
}

base::Error AsError(BadRequestError e) {
  // The text is built before `e` is moved into the shared detail; inside the call below, the order
  // of argument evaluation would not be guaranteed.
  std::string text = e.Error();
  return base::Error(std::move(text), nullptr,
                     std::make_shared<BadRequestError>(std::move(e)));
}

base::Error AsError(NotFoundError e) {
  std::string text = e.Error();
  return base::Error(std::move(text), nullptr,
                     std::make_shared<NotFoundError>(std::move(e)));
}

base::Error AsError(RereroraError e) {
  std::string text = e.Error();
  return base::Error(std::move(text), nullptr,
                     std::make_shared<RereroraError>(std::move(e)));
}

}  // namespace halvorn::clients::rererora::client
