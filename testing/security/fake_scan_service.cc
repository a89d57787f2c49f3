/*
 * Plays a skill scan service: an upload is parsed, recorded and given a task that stays pending
 * until the test finishes it, and a scan request returns that task's current record. Stored
 * results are looked up separately by query parameters and are not linked to uploads. Handlers and
 * test calls share the results, uploads and tasks under mu_.
 */
#include "testing/security/fake_scan_service.h"

namespace testing_support::security {

using rererora::Reply;
using rererora::Request;

namespace {

nlohmann::json Envelope(nlohmann::json data, const char* code = "0") {
  return {
      {"code", code}, {"message", "ok"}, {"ts", 1700000000000}, {"data", data}};
}

constexpr char kUploadPath[] = "/v1/skill/security/upload";

std::string HeaderParam(const std::string& header, const std::string& key) {
  const std::string needle = key + "=\"";
  auto at = header.find(needle);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + needle.size(); i < header.size(); ++i) {
    // A backslash makes the next character literal, so a\"b is read as a"b and does not end at the
    // inner quote.
    if (header[i] == '\\' && i + 1 < header.size()) {
      out += header[++i];
    } else if (header[i] == '"') {
      break;
    } else {
      out += header[i];
    }
  }
  return out;
}

}  // namespace

std::vector<FakeScanService::Part> FakeScanService::ParseMultipart(
    const std::string& content_type, const std::string& body) {
  std::vector<Part> parts;
  auto b = content_type.find("boundary=");
  if (b == std::string::npos) return parts;
  // Skips the 9 characters of "boundary=" and takes the whole rest of the header, so the boundary
  // has to come last and unquoted.
  const std::string delim = "--" + content_type.substr(b + 9);
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // A delimiter followed by "--" closes the body. Parts cut short before their next delimiter
    // are dropped by the breaks below.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    parts.push_back({HeaderParam(head, "name"), HeaderParam(head, "filename"),
                     body.substr(head_end + 4, next - head_end - 4)});
    // Steps over the CRLF that belongs to the delimiter, not to the content, so pos is again at
    // the start of a delimiter as the loop expects.
    pos = next + 2;
  }
  return parts;
}

// Its handlers read its members: none may run once they go.
FakeScanService::~FakeScanService() { StopServing(); }

FakeScanService::FakeScanService() {
  On("GET", "/v1/skill/security/results", [this](const Request& r) {
    std::lock_guard l(mu_);
    nlohmann::json data = nlohmann::json::array();
    for (const auto& res : results_) {
      auto matches = [&](const char* key) {
        // A parameter the request leaves out does not restrict the results.
        return !r.HasQuery(key) || res.value(key, "") == r.Query(key);
      };
      // Without a slug or a sha256 nothing is returned, even if version or source would match.
      if (!r.HasQuery("slug") && !r.HasQuery("sha256")) continue;
      if (matches("slug") && matches("version") && matches("source") &&
          matches("sha256")) {
        data.push_back(res);
      }
    }
    return Reply::Json(Envelope(data));
  });
  On("POST", kUploadPath, [this](const Request& r) {
    Upload up;
    up.caller = r.Header("x-caller");
    up.content_length = r.Header("content-length");
    // After CountUploadsOnly the body is empty and its size arrives in body_size instead.
    up.body_size = r.body.empty() ? r.body_size : r.body.size();
    // A body only counted has no parts to look into.
    const bool counted = r.body.empty() && r.body_size > 0;
    for (auto& p : ParseMultipart(r.Header("content-type"), r.body)) {
      if (!p.file_name.empty()) {
        up.file_field = p.name;
        up.file_name = p.file_name;
        up.file_content = p.content;
      } else {
        up.fields[p.name] = p.content;
      }
    }
    // A counted upload is accepted without its file name, which cannot be known.
    if (!counted && up.file_name.empty())
      return Reply::Error(400, "file is required");
    std::lock_guard l(mu_);
    // The number comes from the list's size, so it must be taken under the same lock as the
    // push_back below; otherwise two uploads at once could both become task-1.
    up.task_id = "task-" + std::to_string(uploads_.size() + 1);
    tasks_[up.task_id] = {{"task_id", up.task_id},
                          {"status", "pending"},
                          {"results", nlohmann::json::array()}};
    uploads_.push_back(up);
    return Reply::Json(Envelope({{"task_id", up.task_id},
                                 {"status", "pending"},
                                 {"created_at", 1700000000000}},
                                "success"));
  });
  On("GET", "/v1/skill/security/scan/{id}", [this](const Request& r) {
    std::lock_guard l(mu_);
    auto it = tasks_.find(r.Param("id"));
    if (it == tasks_.end())
      return Reply::Raw(404, R"({"code":"404","message":"task not found"})");
    return Reply::Json(Envelope(it->second));
  });
}

// Uploads recorded this way have a size and headers but no file name, content or fields.
void FakeScanService::CountUploadsOnly() { StreamBodies("POST", kUploadPath); }

void FakeScanService::AddResult(nlohmann::json result) {
  std::lock_guard l(mu_);
  results_.push_back(std::move(result));
}

std::vector<FakeScanService::Upload> FakeScanService::Uploads() const {
  std::lock_guard l(mu_);
  return uploads_;
}

void FakeScanService::FinishTask(const std::string& task_id, std::string status,
                                 nlohmann::json results) {
  std::lock_guard l(mu_);
  // Replaces the whole record, and creates one for an id that was never uploaded, so a test can
  // prepare a task directly.
  tasks_[task_id] = {
      {"task_id", task_id}, {"status", status}, {"results", results}};
}

}  // namespace testing_support::security
