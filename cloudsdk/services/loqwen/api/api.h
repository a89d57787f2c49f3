// REST operations of the log service. Each builds one NimbraRequest, sends it
// through the SDK's Client interface and, where the operation has a result,
// decodes the JSON answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/nimbra/json.h"

namespace cloudsdk::services::loqwen::api {

// One log record; passed through as the caller set it.
struct LogRecord {
  std::string Message;    // "message"
  int64_t Timestamp = 0;  // "timestamp"
  int64_t Sequence = 0;   // "sequence"

  bool operator==(const LogRecord&) const = default;
};

// The JSON body of a push.
struct PushLogRecordBody {
  std::string LogStreamName;          // "logStreamName"
  std::string Type;                   // "type"
  std::vector<LogRecord> LogRecords;  // "logRecords"
};

base::OrderedJson ToJson(const LogRecord& r);
base::OrderedJson ToJson(const PushLogRecordBody& b);

// Compact JSON as the service expects it (the SDK's one encoder).
using nimbra::Marshal;

// POST /v1/logstore/{logStoreName}/logrecord?project={project} with `body`.
// The log-store name goes into the path unchanged. Any status below 400
// counts as success; the answer's body is not read. `ctx`, when given,
// bounds the exchange and ends the retries once it is done.
base::Status PushLogRecord(nimbra::Client& cli, std::string_view project,
                           std::string_view logStoreName,
                           std::shared_ptr<nimbra::Body> body,
                           const std::optional<base::Context>& ctx = {});

}  // namespace cloudsdk::services::loqwen::api
