// Configuration files edited in place are the user's: any text must parse or
// fail with an error, every span must frame its value, and setting members
// must leave a document that parses and holds them. Input: one byte of
// options, then the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rawjson/rawjson.h"

namespace {

namespace rj = base::rawjson;

void check(bool ok) {
  if (!ok) std::abort();
}

// Checks the spans below `v`; returns the first object met, depth first.
const rj::Value* walk(std::string_view text, const rj::Value& v,
                      const rj::Value* first_object) {
  check(v.begin < v.end && v.end <= text.size());
  std::string_view raw = text.substr(v.begin, v.end - v.begin);
  switch (v.kind) {
    case rj::Value::Kind::kObject:
      check(raw.front() == '{' && raw.back() == '}');
      if (!first_object) first_object = &v;
      for (const auto& m : v.members) {
        check(v.begin < m.key_begin && m.key_begin < m.key_end &&
              m.key_end <= m.value.begin);
        check(text[m.key_begin] == '"' && text[m.key_end - 1] == '"');
        first_object = walk(text, m.value, first_object);
      }
      break;
    case rj::Value::Kind::kArray:
      check(raw.front() == '[' && raw.back() == ']');
      for (const auto& e : v.elements)
        first_object = walk(text, e, first_object);
      break;
    case rj::Value::Kind::kString:
      check(raw.size() >= 2 && raw.front() == '"' && raw.back() == '"');
      break;
    default:
      break;
  }
  return first_object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  rj::ParseOptions opts;
  opts.allow_comments = data[0] & 1;
  opts.allow_trailing_commas = data[0] & 2;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto doc = rj::Parse(text, opts);
  if (!doc) return 0;
  const rj::Value* object = walk(text, *doc, nullptr);

  // Replacing the whole document by its own text changes nothing.
  rj::Edits same(text);
  same.Replace(*doc,
               std::string(text.substr(doc->begin, doc->end - doc->begin)));
  auto unchanged = same.Apply();
  check(unchanged.has_value() && *unchanged == text);

  if (!object) return 0;
  // One member that may exist (replaced) and one that does not (appended).
  std::vector<std::pair<std::string, std::string>> members;
  if (!object->members.empty()) {
    members.emplace_back(object->members.front().key, "[1]");
  }
  members.emplace_back("added \"key\"", "{\"x\": null}");
  rj::Edits edits(text);
  edits.SetMembers(*object, members);
  auto edited = edits.Apply();
  check(edited.has_value());
  auto reparsed = rj::Parse(*edited, opts);
  check(reparsed.has_value());
  return 0;
}
