/*
 * Encodes JSON as text, writes it to disk under a parent directory made on demand, and offers two
 * Unicode text helpers.
 */
#include "halvorn/mods/skill/jsonfile.h"

#include <utf8proc.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace halvorn::mods::skill::internal {

std::string EncodeIndented(const base::OrderedJson& j) {
  return base::DumpJsonHTMLSafe(j, 2);
}

std::string EncodeIndented(const base::Json& j) {
  // Non-ASCII text stays as it is, and invalid UTF-8 is replaced, as dump() would throw on it by
  // default.
  return base::EscapeHTMLInJson(
      j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Status WriteJsonFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, and creating an empty path would fail.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::Fail(base::PathError("mkdir", parent, ec.value()));
  }
  return base::WriteFileAtomic(path, text, 0644);
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  // An estimate: lower-casing can change the length, as Ⱥ takes two bytes and ⱥ three.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) {  // not UTF-8: keep the byte
      out += s[i];
      ++i;
      continue;
    }
    base::AppendUtf8(out, static_cast<uint32_t>(utf8proc_tolower(cp)));
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string Trim(std::string_view s) {
  return std::string(base::TrimUnicodeSpace(s));
}

}  // namespace halvorn::mods::skill::internal
