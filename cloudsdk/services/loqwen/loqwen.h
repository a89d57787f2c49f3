// The log service's typed client. Two facades end in the same operation
// functions of services/loqwen/api: a fixed-project one (project "default")
// and a request-record one whose requests name their project.
//
//   auto cli = NewClient(ak, sk, "logs.example:443").value();
//   PushLogRecordRequest req{"proj", "store", "stream", "JSON", records};
//   if (auto st = cli->PushLogRecordV2(req); !st) { ... }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/loqwen/api/api.h"

namespace cloudsdk::services::loqwen {

using api::LogRecord;

struct LoqwenClientConfiguration {
  std::string Ak;
  std::string Sk;  // never shown in any text
  // Empty: KESTOV_ENDPOINT_LOQWEN, else DEFAULT_ENDPOINT().
  std::string Endpoint;
};

// The log service's public endpoint in the default region, a build setting.
const std::string& DEFAULT_ENDPOINT();

struct PushLogRecordRequest {
  std::string Project;        // query "project"
  std::string LogStoreName;   // path
  std::string LogStreamName;  // body "logStreamName"
  std::string LogType;        // body "type"
  std::vector<LogRecord> LogRecords;
};

// Stateless apart from its core client: shareable across tasks, never closed.
class Client : public nimbra::Client {
 public:
  explicit Client(std::shared_ptr<nimbra::NimbraClient> core)
      : core_(std::move(core)) {}

  const nimbra::NimbraClientConfiguration& GetNimbraClientConfig()
      const override {
    return core_->GetNimbraClientConfig();
  }
  base::Status SendRequest(nimbra::NimbraRequest* request,
                           nimbra::NimbraResponse* response) override {
    return core_->SendRequest(request, response);
  }
  base::Status SendRequestFromBytes(nimbra::NimbraRequest* request,
                                    nimbra::NimbraResponse* response,
                                    std::string_view bytes) override {
    return core_->SendRequestFromBytes(request, response, bytes);
  }
  base::Status SendRequestV2(nimbra::NimbraRequest* request,
                             nimbra::NimbraResponse* response) override {
    return core_->SendRequestV2(request, response);
  }

  // Request-record facade.
  base::Status PushLogRecordV2(const PushLogRecordRequest& request);
  // The same, bounded by `ctx`: a done context ends the exchange and the
  // retries.
  base::Status PushLogRecordV2(const base::Context& ctx,
                               const PushLogRecordRequest& request);

  // Fixed-project facade: the same push to the project "default".
  base::Status PushLogRecord(const std::string& logStoreName,
                             const std::string& logStreamName,
                             const std::string& logType,
                             const std::vector<LogRecord>& logRecords);

  const std::shared_ptr<nimbra::NimbraClient>& Core() const { return core_; }

 private:
  base::Status push(const std::optional<base::Context>& ctx,
                    const std::string& project, const std::string& logStore,
                    const std::string& logStream, const std::string& logType,
                    const std::vector<LogRecord>& records);

  std::shared_ptr<nimbra::NimbraClient> core_;
};

base::Result<std::shared_ptr<Client>> NewClient(std::string ak, std::string sk,
                                                std::string endpoint);
base::Result<std::shared_ptr<Client>> NewClientWithConfig(
    LoqwenClientConfiguration config);

}  // namespace cloudsdk::services::loqwen
