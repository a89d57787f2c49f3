// The log service's management operations: projects, log stores and their
// bindings, log streams, record pull and query, indexes, fast queries, log
// shippers and download tasks. Every operation is one row of a table
// (method, path, query rule, body rule, where its result sits in the answer)
// run by one routine; the functions here only name the row and its values.
// Path values are inserted unchanged; nothing is checked before sending.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/loqwen/api/model.h"

namespace cloudsdk::services::loqwen::api {

using BodyPtr = std::shared_ptr<nimbra::Body>;
using nimbra::Client;

// Compact JSON of a record in the service's encoding, as a body.
template <typename T>
base::Result<BodyPtr> JsonBody(const T& record) {
  TRY(std::string text, Marshal(Encode(record)));
  return nimbra::NewBodyFromString(std::move(text));
}
// The JSON literal null as a body (an absent record of the facades).
base::Result<BodyPtr> NullBody();

// Projects.
base::Status CreateProject(Client& cli, BodyPtr body);
base::Status UpdateProject(Client& cli, BodyPtr body);
base::Result<std::optional<Project>> DescribeProject(Client& cli,
                                                     const std::string& uuid);
base::Status DeleteProject(Client& cli, const std::string& uuid);
base::Result<std::optional<ListProjectResult>> ListProject(Client& cli,
                                                           BodyPtr body);

// Log stores.
base::Status CreateLogStore(Client& cli, BodyPtr body);
base::Status UpdateLogStore(Client& cli, const std::string& project,
                            const std::string& logStoreName, BodyPtr body);
base::Result<LogStore> DescribeLogStore(Client& cli, const std::string& project,
                                        const std::string& logStoreName);
base::Status DeleteLogStore(Client& cli, const std::string& project,
                            const std::string& logStoreName);
base::Result<ListLogStoreResult> ListLogStore(
    Client& cli, const std::string& project, const QueryConditions* conditions);
base::Result<ListLogStoreResult> ListLogStoreV2(Client& cli, BodyPtr body);
base::Result<BatchLogStoreResult> GetLogStoreByProjects(Client& cli,
                                                        BodyPtr body);
base::Status BindResource(Client& cli, BodyPtr body);
base::Status UnBindResource(Client& cli, BodyPtr body);

// Log streams and records.
base::Result<ListLogStreamResult> ListLogStream(
    Client& cli, const std::string& project, const std::string& logStoreName,
    const QueryConditions* conditions);
base::Result<PullLogRecordResult> PullLogRecord(Client& cli,
                                                const std::string& project,
                                                const std::string& logStoreName,
                                                const PullLogRecordArgs* args);
base::Result<QueryLogResult> QueryLogRecord(Client& cli,
                                            const std::string& project,
                                            const std::string& logStoreName,
                                            const QueryLogRecordArgs* args);

// Indexes.
base::Status CreateIndex(Client& cli, const std::string& project,
                         const std::string& logStoreName, BodyPtr body);
base::Status UpdateIndex(Client& cli, const std::string& project,
                         const std::string& logStoreName, BodyPtr body);
base::Status DeleteIndex(Client& cli, const std::string& project,
                         const std::string& logStoreName);
base::Result<IndexFields> DescribeIndex(Client& cli, const std::string& project,
                                        const std::string& logStoreName);

// Fast queries.
base::Status CreateFastQuery(Client& cli, BodyPtr body);
base::Result<FastQuery> DescribeFastQuery(Client& cli,
                                          const std::string& fastQueryName);
base::Status UpdateFastQuery(Client& cli, BodyPtr body,
                             const std::string& fastQueryName);
base::Status DeleteFastQuery(Client& cli, const std::string& fastQueryName);
// project and logStoreName are sent only when not empty.
base::Result<ListFastQueryResult> ListFastQuery(
    Client& cli, const std::string& project, const std::string& logStoreName,
    const QueryConditions* conditions);

// Log shippers.
base::Result<std::string> CreateLogShipper(Client& cli, BodyPtr body);
base::Status UpdateLogShipper(Client& cli, BodyPtr body,
                              const std::string& logShipperID);
base::Result<LogShipper> GetLogShipper(Client& cli,
                                       const std::string& logShipperID);
base::Result<ListShipperResult> ListLogShipper(
    Client& cli, const ListLogShipperCondition* condition);
base::Result<ListShipperRecordResult> ListLogShipperRecord(
    Client& cli, const std::string& logShipperID,
    const ListShipperRecordCondition* condition);
base::Status DeleteSingleLogShipper(Client& cli,
                                    const std::string& logShipperID);
base::Status BulkDeleteLogShipper(Client& cli, BodyPtr body);
base::Status SetSingleLogShipperStatus(Client& cli,
                                       const std::string& logShipperID,
                                       BodyPtr body);
base::Status BulkSetLogShipperStatus(Client& cli, BodyPtr body);

// Download tasks.
base::Result<std::string> CreateDownloadTask(Client& cli, BodyPtr body);
base::Result<std::optional<DownloadTask>> DescribeDownloadTask(
    Client& cli, const std::string& uuid);
base::Result<std::optional<GetDownloadTaskLinkResult>> GetDownloadTaskLink(
    Client& cli, const std::string& uuid);
base::Status DeleteDownloadTask(Client& cli, const std::string& uuid);
base::Result<std::optional<ListDownloadTaskResult>> ListDownloadTask(
    Client& cli, BodyPtr body);

}  // namespace cloudsdk::services::loqwen::api
