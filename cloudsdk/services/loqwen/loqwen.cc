/*
 * Builds log service clients and turns a push into a signed-client call. The public push methods
 * differ only in where the project and the context come from; they all meet in push, which
 * marshals the records and calls the api operation with this client as the sender. Construction
 * runs from NewClient through NewClientWithConfig, which settles the endpoint before it creates
 * the core client.
 */
#include "cloudsdk/services/loqwen/loqwen.h"

#include "base/endpoint.h"

namespace cloudsdk::services::loqwen {

const std::string& DEFAULT_ENDPOINT() {
  // A bare host in the build setting means HTTPS.
  static const std::string v = [] {
    std::string e = CLOUDSDK_LOQWEN_DEFAULT_ENDPOINT;
    return e.find("://") == std::string::npos ? "https://" + e : e;
  }();
  return v;
}

base::Status Client::push(const std::optional<base::Context>& ctx,
                          const std::string& project,
                          const std::string& logStore,
                          const std::string& logStream,
                          const std::string& logType,
                          const std::vector<LogRecord>& records) {
  api::PushLogRecordBody body{logStream, logType, records};
  // A failure here or in building the payload returns at once, before the operation is called.
  TRY(std::string text, api::Marshal(api::ToJson(body)));
  TRY(auto payload, nimbra::NewBodyFromString(std::move(text)));
  return api::PushLogRecord(*this, project, logStore, std::move(payload), ctx);
}

base::Status Client::PushLogRecordV2(const PushLogRecordRequest& r) {
  return push(std::nullopt, r.Project, r.LogStoreName, r.LogStreamName,
              r.LogType, r.LogRecords);
}

base::Status Client::PushLogRecordV2(const base::Context& ctx,
                                     const PushLogRecordRequest& r) {
  return push(ctx, r.Project, r.LogStoreName, r.LogStreamName, r.LogType,
              r.LogRecords);
}

base::Status Client::PushLogRecord(const std::string& logStoreName,
                                   const std::string& logStreamName,
                                   const std::string& logType,
                                   const std::vector<LogRecord>& logRecords) {
  return push(std::nullopt, "default", logStoreName, logStreamName, logType,
              logRecords);
}

base::Result<std::shared_ptr<Client>> NewClient(std::string ak, std::string sk,
                                                std::string endpoint) {
  return NewClientWithConfig(
      {std::move(ak), std::move(sk), std::move(endpoint)});
}

base::Result<std::shared_ptr<Client>> NewClientWithConfig(
    LoqwenClientConfiguration config) {
  std::string endpoint = std::move(config.Endpoint);
  if (endpoint.empty()) {
    // Only an empty Endpoint reaches this lookup, and its failure is returned before the keys are
    // handed on.
    TRY(base::Origin o, base::OutsideEndpoint("LOQWEN", DEFAULT_ENDPOINT()));
    endpoint = o.origin;
  }
  TRY(auto core,
      nimbra::NewNimbraClientWithAkSk(
          std::move(config.Ak), std::move(config.Sk), std::move(endpoint)));
  return std::make_shared<Client>(std::move(core));
}

}  // namespace cloudsdk::services::loqwen
