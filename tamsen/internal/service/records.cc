/*
 * Turns the JSON params of a request into typed records, or into one error that names the record
 * and member at fault. Each public function hands Decode a small function that lists the members
 * to read. Decode deals with the outer value and passes a Reader, which copies the members into
 * the record and remembers the first fault. After a fault the remaining reads do nothing, so the
 * members can be listed without a check after each one.
 */
#include "tamsen/internal/service/records.h"

#include <limits>

namespace tamsen::service {
namespace {

using base::Json;

// Reads the members of one object; the first fault is kept.
class Reader {
 public:
  // Only a reference to the object is kept, so the JSON must outlive the Reader.
  Reader(const Json& j, std::string record)
      : j_(j), record_(std::move(record)) {}

  // An absent or null member leaves *out as it was, so the record's own default stands. The other
  // readers do the same.
  void Text(const char* key, std::string* out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "string");
    *out = v->get<std::string>();
  }

  void TextList(const char* key, std::vector<std::string>* out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, *v, "[]string");
    for (const Json& e : *v) {
      // A null element becomes an empty string instead of being skipped, so later elements keep
      // their index.
      if (e.is_null()) {
        out->emplace_back();
      } else if (e.is_string()) {
        out->push_back(e.get<std::string>());
      } else {
        return Mismatch(key, e, "string");
      }
    }
  }

  void Uint32(const char* key, uint32_t* out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
      *out = static_cast<uint32_t>(v->get<uint64_t>());
      return;
    }
    // Numbers that do not fit, such as -1, 1.5 or 4294967296, get a message with the number
    // itself. Other types fall through to the general mismatch.
    if (v->is_number()) {
      Fault(fmt::format("cannot decode number {} into {}.{} of type uint32",
                        v->dump(), record_, key));
      return;
    }
    Mismatch(key, *v, "uint32");
  }

  void MountItems(const char* key, std::vector<MountPathItem>* out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, *v, "[]MountPathItem");
    for (const Json& e : *v) {
      MountPathItem item;
      if (!e.is_null()) {
        if (!e.is_object()) return Mismatch(key, e, "MountPathItem");
        // The item has a Reader of its own, so a fault inside it is named after the item, as in
        // MountPathItem.path, and is passed on unchanged. A null item skips this and is added with
        // its defaults.
        Reader r(e, "MountPathItem");
        r.Text("path", &item.path);
        r.Text("perm", &item.perm);
        r.Text("share_path", &item.share_path);
        if (!r.ok()) return Fault(r.error());
      }
      out->push_back(std::move(item));
    }
  }

  // An empty text stands for no fault, so a message given to Fault must not be empty.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json* Find(const char* key) const {
    // Once a fault is kept, each member looks absent, which turns the later reads into no-ops.
    if (!error_.empty()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Mismatch(const char* key, const Json& v, const char* want) {
    Fault(fmt::format("cannot decode {} into {}.{} of type {}",
                      base::JsonKindName(v.type()), record_, key, want));
  }
  void Fault(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  const Json& j_;
  std::string record_;
  std::string error_;
};

// Absent params fail; null decodes to the empty record; anything but an
// object is a type fault.
template <typename T, typename Fill>
base::Result<T> Decode(const Json* params, const char* record, Fill fill) {
  if (params == nullptr)
    return base::Fail("unexpected end of JSON input", &base::kInvalidArgument);
  T out;
  if (params->is_null()) return out;
  if (!params->is_object())
    return base::Fail(fmt::format("cannot decode {} into {}",
                                  base::JsonKindName(params->type()), record),
                      &base::kInvalidArgument);
  Reader r(*params, record);
  fill(r, out);
  // A record filled in part before the fault is dropped here; the caller sees only the error.
  if (!r.ok()) return base::Fail(r.error(), &base::kInvalidArgument);
  return out;
}

}  // namespace

// The order of the reads decides which fault is reported: with both path and args of the wrong
// type, the message is about path.
base::Result<ProcessSpawnRequest> DecodeProcessSpawn(const Json* params) {
  return Decode<ProcessSpawnRequest>(
      params, "ProcessSpawnRequest", [](Reader& r, ProcessSpawnRequest& out) {
        r.Text("path", &out.path);
        r.TextList("args", &out.args);
        r.TextList("env", &out.env);
        r.Text("session_id", &out.session_id);
        r.Text("home_dir", &out.home_dir);
        r.MountItems("mount_paths", &out.mount_paths);
      });
}

// A missing pid stays 0, which decodes without error; refusing it is left to the handler.
base::Result<ProcessKillRequest> DecodeProcessKill(const Json* params) {
  return Decode<ProcessKillRequest>(params, "ProcessKillRequest",
                                    [](Reader& r, ProcessKillRequest& out) {
                                      r.Uint32("pid", &out.pid);
                                      r.Text("signal", &out.signal);
                                    });
}

base::Result<MountRequest> DecodeMount(const Json* params) {
  return Decode<MountRequest>(params, "MountRequest",
                              [](Reader& r, MountRequest& out) {
                                r.Uint32("pid", &out.pid);
                                r.Text("home_dir", &out.home_dir);
                                r.MountItems("mount_paths", &out.mount_paths);
                              });
}

}  // namespace tamsen::service
