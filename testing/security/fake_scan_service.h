// A test double of the skill security-scan service on loopback. It keeps
// stored verdicts (looked up by slug, version and source, or by content
// fingerprint), takes multipart zip uploads as new scan tasks (answered with
// code "success") and answers the state of each task, which a test then
// moves on:
//
//   FakeScanService scan;
//   setenv("KESTOV_TREVIK_SECURITY_BASE_URL", scan.URL().c_str(), 1);
//   scan.AddResult({{"slug", "pdf"}, {"sha256", fp}, {"jw_confidence",
//   "safe"}});
//   ... upload ...; scan.FinishTask(scan.Uploads()[0].task_id, "done", {...});
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/rererora/fake_server.h"

namespace testing_support::security {

class FakeScanService : public rererora::FakeServer {
 public:
  FakeScanService();
  ~FakeScanService() override;

  // One upload as received.
  struct Upload {
    std::string task_id;
    std::string file_field;  // the file part's field name
    std::string file_name;
    std::string file_content;
    std::map<std::string, std::string> fields;  // text fields
    std::string caller;                         // X-Caller
    uint64_t body_size = 0;                     // the whole multipart body
    std::string content_length;  // as sent; "" for a chunked body
  };

  // Upload bodies are from now on only counted (Upload::body_size), never
  // held or taken apart: for tests of large uploads, whose own memory they
  // would blur. Each still becomes a task.
  void CountUploadsOnly();

  // A stored verdict (SecurityResult keys).
  void AddResult(nlohmann::json result);
  std::vector<Upload> Uploads() const;
  // Sets a task's status and results.
  void FinishTask(const std::string& task_id, std::string status,
                  nlohmann::json results = nlohmann::json::array());

  // The parts of a multipart/form-data body: name -> (file name, content).
  struct Part {
    std::string name, file_name, content;
  };
  static std::vector<Part> ParseMultipart(const std::string& content_type,
                                          const std::string& body);

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> results_;
  std::vector<Upload> uploads_;
  std::map<std::string, nlohmann::json> tasks_;
};

}  // namespace testing_support::security
