/*
 * Builds the JSON of a log push and posts a prepared body to one log store, whose name is part of
 * the path while the project goes in as a parameter.
 */
#include "cloudsdk/services/loqwen/api/api.h"

#include "cloudsdk/util/io.h"

namespace cloudsdk::services::loqwen::api {

base::OrderedJson ToJson(const LogRecord& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["message"] = r.Message;
  j["timestamp"] = r.Timestamp;
  j["sequence"] = r.Sequence;
  return j;
}

base::OrderedJson ToJson(const PushLogRecordBody& b) {
  base::OrderedJson records = base::OrderedJson::array();
  // Records keep the caller's order, and none at all gives an empty array.
  for (const auto& r : b.LogRecords) records.push_back(ToJson(r));
  base::OrderedJson j = base::OrderedJson::object();
  j["logStreamName"] = b.LogStreamName;
  j["type"] = b.Type;
  j["logRecords"] = std::move(records);
  return j;
}

base::Status PushLogRecord(nimbra::Client& cli, std::string_view project,
                           std::string_view logStoreName,
                           std::shared_ptr<nimbra::Body> body,
                           const std::optional<base::Context>& ctx) {
  nimbra::NimbraRequest req;
  req.SetUri("/v1/logstore/" + std::string(logStoreName) + "/logrecord");
  req.SetParam("project", std::string(project));
  req.SetMethod("POST");
  req.SetBody(std::move(body));
  if (ctx) req.SetContext(*ctx);

  nimbra::NimbraResponse resp;
  TRY_STATUS(cli.SendRequest(&req, &resp));
  // The answer's body is closed unread; the push has already succeeded by now, so a failed close
  // is ignored rather than reported.
  if (auto b = resp.Body()) (void)util::CloseIfCloser(b.get());
  return {};
}

}  // namespace cloudsdk::services::loqwen::api
