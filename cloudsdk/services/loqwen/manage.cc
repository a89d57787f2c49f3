// The log-service client's management facades: each builds the body its
// operation takes and calls that operation with the client itself.
#include "cloudsdk/services/loqwen/loqwen.h"

namespace cloudsdk::services::loqwen {

namespace {

// Sent as the project argument of the fixed-project calls on log stores, streams, records and
// indexes, and it travels as the query text project=default. Fast query and shipper calls do not
// pass it, and creating a log store does not either.
constexpr char kDefaultProject[] = "default";

// An absent record of the fixed-project facade is sent as null.
template <typename T>
base::Result<api::BodyPtr> BodyOf(const T* record) {
  // The null case is JSON null, not an empty object and not a missing body.
  // CreateFastQuery(nullptr) therefore still sends a non-empty body.
  if (!record) return api::NullBody();
  return api::JsonBody(*record);
}

// Packs the paging and name filter of a V2 request into the record that the list operations take
// by pointer. The initialiser is positional and order and orderBy are both strings, so swapping
// them would compile and send each under the other's name.
QueryConditions Conditions(const std::string& namePattern,
                           const std::string& order, const std::string& orderBy,
                           int64_t pageNo, int64_t pageSize) {
  return {namePattern, order, orderBy, pageNo, pageSize};
}

// Picks out the index settings and leaves the project and log store names behind, since those are
// passed as separate arguments. The order must follow the declaration of IndexFields.
// UpdateIndexV2 hands its own request to this function too, so that type has to stay usable as a
// CreateIndexRequest.
IndexFields IndexOf(const CreateIndexRequest& r) {
  return {r.Fulltext, r.CaseSensitive, r.Separators, r.IncludeChinese,
          r.Fields};
}

}  // namespace

// --- Fixed-project facade ---

base::Status Client::CreateLogStore(const std::string& logStoreName,
                                    int64_t retention) {
  // An empty tag list leaves the tags key out of the body altogether, so this sends the same
  // request as creating a store without tags.
  return CreateLogStoreWithTags(logStoreName, retention, {});
}

base::Status Client::CreateLogStoreWithTags(const std::string& logStoreName,
                                            int64_t retention,
                                            const std::vector<TagModel>& tags) {
  // Project is left unset here, so the body carries "project":"" and the request has no project
  // query parameter. This differs from the update, describe and delete calls below, which pass
  // kDefaultProject.
  LogStore store;
  store.LogStoreName = logStoreName;
  store.Retention = retention;
  store.Tags = tags;
  // A record that cannot be encoded returns its error from this line, before any request is made.
  // The body is moved into the operation and must not be used after that call.
  TRY(auto body, api::JsonBody(store));
  return api::CreateLogStore(*this, std::move(body));
}

base::Status Client::UpdateLogStore(const std::string& logStoreName,
                                    int64_t retention) {
  // Only the retention is filled in. The store name goes into the path, so the body has
  // "logStoreName":"" and also sends the untouched settings at their defaults, such as
  // "shardCount":0 and "enableHotRetention":false.
  LogStore store;
  store.Retention = retention;
  TRY(auto body, api::JsonBody(store));
  return api::UpdateLogStore(*this, kDefaultProject, logStoreName,
                             std::move(body));
}

base::Result<LogStore> Client::DescribeLogStore(
    const std::string& logStoreName) {
  // Both a refusal by the service and an answer that does not decode come back as an error. A
  // retention of "seven", for example, fails even with status 200.
  return api::DescribeLogStore(*this, kDefaultProject, logStoreName);
}

base::Status Client::DeleteLogStore(const std::string& logStoreName) {
  return api::DeleteLogStore(*this, kDefaultProject, logStoreName);
}

base::Result<ListLogStoreResult> Client::ListLogStore(
    const QueryConditions* conditions) {
  return api::ListLogStore(*this, kDefaultProject, conditions);
}

base::Result<ListLogStreamResult> Client::ListLogStream(
    const std::string& logStoreName, const QueryConditions* conditions) {
  return api::ListLogStream(*this, kDefaultProject, logStoreName, conditions);
}

base::Result<PullLogRecordResult> Client::PullLogRecord(
    const std::string& logStoreName, const PullLogRecordArgs* args) {
  // Unlike the V2 form, this passes the caller's pointer straight on, so args may be null. The
  // operation sends a limit of 1000 but drops 1001, 0 and -1 without failing the call.
  return api::PullLogRecord(*this, kDefaultProject, logStoreName, args);
}

base::Result<QueryLogResult> Client::QueryLogRecord(
    const std::string& logStoreName, const QueryLogRecordArgs* args) {
  // With null args the query is just project=default. With an empty record, logStreamName, query,
  // startDateTime and endDateTime are also sent, each with an empty value, so the two calls are
  // not the same request.
  return api::QueryLogRecord(*this, kDefaultProject, logStoreName, args);
}

base::Status Client::CreateIndex(
    const std::string& logStoreName, bool fulltext,
    const std::map<std::string, LogField>& fields) {
  // Case sensitivity, separators and Chinese handling cannot be set through this call and go out
  // at their defaults. CreateIndexV2 is the way to choose them.
  IndexFields index;
  index.FullText = fulltext;
  index.Fields = fields;
  TRY(auto body, api::JsonBody(index));
  return api::CreateIndex(*this, kDefaultProject, logStoreName,
                          std::move(body));
}

base::Status Client::UpdateIndex(
    const std::string& logStoreName, bool fulltext,
    const std::map<std::string, LogField>& fields) {
  IndexFields index;
  index.FullText = fulltext;
  index.Fields = fields;
  TRY(auto body, api::JsonBody(index));
  return api::UpdateIndex(*this, kDefaultProject, logStoreName,
                          std::move(body));
}

base::Status Client::DeleteIndex(const std::string& logStoreName) {
  return api::DeleteIndex(*this, kDefaultProject, logStoreName);
}

base::Result<IndexFields> Client::DescribeIndex(
    const std::string& logStoreName) {
  return api::DescribeIndex(*this, kDefaultProject, logStoreName);
}

base::Status Client::CreateFastQuery(const CreateFastQueryBody* body) {
  // The encoded form is called b because body already names the caller's record.
  TRY(auto b, BodyOf(body));
  return api::CreateFastQuery(*this, std::move(b));
}

base::Result<FastQuery> Client::DescribeFastQuery(
    const std::string& fastQueryName) {
  return api::DescribeFastQuery(*this, fastQueryName);
}

base::Status Client::UpdateFastQuery(const std::string& fastQueryName,
                                     const UpdateFastQueryBody* body) {
  TRY(auto b, BodyOf(body));
  // The body comes before the name here, while SetSingleLogShipperStatus takes the id first. Check
  // the order for each operation when adding a call.
  return api::UpdateFastQuery(*this, std::move(b), fastQueryName);
}

base::Status Client::DeleteFastQuery(const std::string& fastQueryName) {
  return api::DeleteFastQuery(*this, fastQueryName);
}

base::Result<ListFastQueryResult> Client::ListFastQuery(
    const QueryConditions* conditions) {
  // The two blank arguments are the places where ListFastQueryV2 passes the project and the log
  // store. Left blank, neither parameter appears in the query, so the list is not narrowed by
  // them.
  return api::ListFastQuery(*this, "", "", conditions);
}

base::Result<ListShipperResult> Client::ListLogShipper(
    const ListLogShipperCondition* condition) {
  return api::ListLogShipper(*this, condition);
}

base::Result<std::string> Client::CreateLogShipper(
    const CreateLogShipperBody* body) {
  // The string returned on success is the new shipper's id, read from logShipperID in the answer.
  TRY(auto b, BodyOf(body));
  return api::CreateLogShipper(*this, std::move(b));
}

base::Status Client::UpdateLogShipper(const std::string& logShipperID,
                                      const UpdateLogShipperBody* body) {
  TRY(auto b, BodyOf(body));
  return api::UpdateLogShipper(*this, std::move(b), logShipperID);
}

base::Result<LogShipper> Client::GetLogShipper(
    const std::string& logShipperID) {
  return api::GetLogShipper(*this, logShipperID);
}

base::Result<ListShipperRecordResult> Client::ListLogShipperRecord(
    const std::string& logShipperID,
    const ListShipperRecordCondition* condition) {
  return api::ListLogShipperRecord(*this, logShipperID, condition);
}

base::Status Client::DeleteSingleLogShipper(const std::string& logShipperID) {
  return api::DeleteSingleLogShipper(*this, logShipperID);
}

base::Status Client::BulkDeleteLogShipper(
    const BulkDeleteShipperCondition* body) {
  // The shippers to delete are named in the body of a DELETE on /v1/logshipper, with no id in the
  // path. A null record sends null there.
  TRY(auto b, BodyOf(body));
  return api::BulkDeleteLogShipper(*this, std::move(b));
}

base::Status Client::SetSingleLogShipperStatus(
    const std::string& logShipperID,
    const SetSingleShipperStatusCondition* body) {
  TRY(auto b, BodyOf(body));
  // The body holds the single key desiredStatus, for example {"desiredStatus":"stopped"}, and the
  // id appears only in the path. UpdateLogShipperStatusV2 reaches the same path with different
  // keys.
  return api::SetSingleLogShipperStatus(*this, logShipperID, std::move(b));
}

base::Status Client::BulkSetLogShipperStatus(
    const BulkSetShipperStatusCondition* body) {
  TRY(auto b, BodyOf(body));
  return api::BulkSetLogShipperStatus(*this, std::move(b));
}

// --- Request-record facade ---

base::Status Client::CreateProject(CreateProjectRequest r) {
  // The request record is itself the body: its JSON form decides the keys, so a field added to the
  // record's encoding changes what is sent.
  TRY(auto b, api::JsonBody(r));
  return api::CreateProject(*this, std::move(b));
}

base::Status Client::UpdateProject(UpdateProjectRequest r) {
  TRY(auto b, api::JsonBody(r));
  return api::UpdateProject(*this, std::move(b));
}

base::Result<std::optional<Project>> Client::DescribeProject(
    DescribeProjectRequest r) {
  // Success does not mean that a project was found. An answer with status 200 and no project in
  // its result gives an empty optional, so callers must test both the result and the optional.
  return api::DescribeProject(*this, r.UUID);
}

base::Status Client::DeleteProject(DeleteProjectRequest r) {
  return api::DeleteProject(*this, r.UUID);
}

base::Result<std::optional<ListProjectResult>> Client::ListProject(
    ListProjectRequest r) {
  // Listing here is a POST with its filters in the body, and like DescribeProject it can succeed
  // with an empty optional.
  TRY(auto b, api::JsonBody(r));
  return api::ListProject(*this, std::move(b));
}

base::Status Client::CreateLogStoreV2(CreateLogStoreRequest r) {
  // The values are positional and must follow the field order of LogStore. The two leading blanks
  // are the creation and last-modified times, which the caller does not supply. An unset index is
  // left out of the body.
  LogStore store{"",
                 "",
                 r.Project,
                 r.LogStoreName,
                 r.Retention,
                 r.EnableHotRetention,
                 r.HotRetention,
                 r.Tags,
                 r.ShardCount,
                 r.DisableShardAutoSplit,
                 r.Index};
  TRY(auto b, api::JsonBody(store));
  return api::CreateLogStore(*this, std::move(b));
}

base::Status Client::UpdateLogStoreV2(UpdateLogStoreRequest r) {
  // Fields are set by name because only some apply. Project and LogStoreName are passed as
  // arguments below and stay blank in the body, and Index stays unset.
  LogStore store;
  store.Retention = r.Retention;
  store.EnableHotRetention = r.EnableHotRetention;
  store.HotRetention = r.HotRetention;
  store.Tags = r.Tags;
  store.ShardCount = r.ShardCount;
  store.DisableShardAutoSplit = r.DisableShardAutoSplit;
  TRY(auto b, api::JsonBody(store));
  return api::UpdateLogStore(*this, r.Project, r.LogStoreName, std::move(b));
}

base::Result<LogStore> Client::DescribeLogStoreV2(DescribeLogStoreRequest r) {
  return api::DescribeLogStore(*this, r.Project, r.LogStoreName);
}

base::Status Client::DeleteLogStoreV2(DeleteLogStoreRequest r) {
  return api::DeleteLogStore(*this, r.Project, r.LogStoreName);
}

base::Result<ListLogStoreResult> Client::ListLogStoreV2(ListLogStoreRequest r) {
  // The filters go in a POST body to /v2/logstore/list, whereas ListLogStore sends a GET with
  // query parameters.
  TRY(auto b, api::JsonBody(r));
  return api::ListLogStoreV2(*this, std::move(b));
}

base::Result<ListLogStreamResult> Client::ListLogStreamV2(
    ListLogStreamRequest r) {
  // The record lives on this stack frame and is passed by address, so the operation may use it
  // only until it returns. The same holds for the other V2 calls that build a local record.
  auto c = Conditions(r.NamePattern, r.Order, r.OrderBy, r.PageNo, r.PageSize);
  return api::ListLogStream(*this, r.Project, r.LogStoreName, &c);
}

base::Result<BatchLogStoreResult> Client::GetLogStoreByProjects(
    BatchLogStoreRequest r) {
  TRY(auto b, api::JsonBody(r));
  return api::GetLogStoreByProjects(*this, std::move(b));
}

base::Result<PullLogRecordResult> Client::PullLogRecordV2(
    PullLogRecordRequest r) {
  PullLogRecordArgs a{r.LogStreamName, r.StartDateTime, r.EndDateTime, r.Limit,
                      r.Marker};
  return api::PullLogRecord(*this, r.Project, r.LogStoreName, &a);
}

base::Result<QueryLogResult> Client::QueryLogRecordV2(QueryLogRecordRequest r) {
  // Nine positional values, several of them strings, so the order must match QueryLogRecordArgs
  // exactly. Since a record is always passed, even a blank request sends the empty time range and
  // query parameters.
  QueryLogRecordArgs a{
      r.LogStreamName, r.Query, r.StartDateTime,    r.EndDateTime, r.Limit,
      r.Marker,        r.Sort,  r.SamplePercentage, r.SampleSeed};
  return api::QueryLogRecord(*this, r.Project, r.LogStoreName, &a);
}

base::Status Client::CreateFastQueryV2(CreateFastQueryRequest r) {
  TRY(auto b, api::JsonBody(r));
  return api::CreateFastQuery(*this, std::move(b));
}

base::Status Client::UpdateFastQueryV2(UpdateFastQueryRequest r) {
  TRY(auto b, api::JsonBody(r));
  // The name is used twice: as it stands in the body and escaped in the path, so "my query"
  // becomes /v1/fastquery/my%20query. Encoding only reads r, which leaves the name intact for the
  // second use.
  return api::UpdateFastQuery(*this, std::move(b), r.FastQueryName);
}

base::Result<FastQuery> Client::DescribeFastQueryV2(
    DescribeFastQueryRequest r) {
  return api::DescribeFastQuery(*this, r.FastQueryName);
}

base::Status Client::DeleteFastQueryV2(DeleteFastQueryRequest r) {
  return api::DeleteFastQuery(*this, r.FastQueryName);
}

base::Result<ListFastQueryResult> Client::ListFastQueryV2(
    ListFastQueryRequest r) {
  auto c = Conditions(r.NamePattern, r.Order, r.OrderBy, r.PageNo, r.PageSize);
  return api::ListFastQuery(*this, r.Project, r.LogStoreName, &c);
}

base::Status Client::CreateIndexV2(CreateIndexRequest r) {
  // Project and log store are kept out of the body, which holds just what IndexOf selects.
  TRY(auto b, api::JsonBody(IndexOf(r)));
  return api::CreateIndex(*this, r.Project, r.LogStoreName, std::move(b));
}

base::Status Client::UpdateIndexV2(UpdateIndexRequest r) {
  TRY(auto b, api::JsonBody(IndexOf(r)));
  return api::UpdateIndex(*this, r.Project, r.LogStoreName, std::move(b));
}

base::Status Client::DeleteIndexV2(DeleteIndexRequest r) {
  return api::DeleteIndex(*this, r.Project, r.LogStoreName);
}

base::Result<IndexFields> Client::DescribeIndexV2(DescribeIndexRequest r) {
  return api::DescribeIndex(*this, r.Project, r.LogStoreName);
}

base::Result<std::string> Client::CreateLogShipperV2(
    CreateLogShipperRequest r) {
  TRY(auto b, api::JsonBody(r));
  return api::CreateLogShipper(*this, std::move(b));
}

base::Status Client::UpdateLogShipperV2(UpdateLogShipperRequest r) {
  TRY(auto b, api::JsonBody(r));
  // The id is part of the encoded request as well as the path, as with the fast query update
  // above.
  return api::UpdateLogShipper(*this, std::move(b), r.LogShipperID);
}

base::Result<LogShipper> Client::GetLogShipperV2(GetLogShipperRequest r) {
  return api::GetLogShipper(*this, r.LogShipperID);
}

base::Status Client::DeleteLogShipperV2(DeleteLogShipperRequest r) {
  return api::DeleteSingleLogShipper(*this, r.LogShipperID);
}

base::Status Client::BulkDeleteLogShipperV2(BulkDeleteLogShipperRequest r) {
  TRY(auto b, api::JsonBody(r));
  return api::BulkDeleteLogShipper(*this, std::move(b));
}

base::Status Client::UpdateLogShipperStatusV2(UpdateLogShipperStatusRequest r) {
  TRY(auto b, api::JsonBody(r));
  // The body repeats the id and names the state status, for example
  // {"logShipperID":"i1","status":"running"}.
  return api::SetSingleLogShipperStatus(*this, r.LogShipperID, std::move(b));
}

base::Status Client::BulkUpdateLogShipperStatusV2(
    BulkUpdateLogShipperStatusRequest r) {
  TRY(auto b, api::JsonBody(r));
  return api::BulkSetLogShipperStatus(*this, std::move(b));
}

base::Result<ListShipperResult> Client::ListLogShipperV2(
    ListLogShipperRequest r) {
  // The request is passed as the condition itself, with no copying of fields, so its type must
  // remain usable as a ListLogShipperCondition. The pointer stays valid for the call because r is
  // a by-value parameter.
  return api::ListLogShipper(*this, &r);
}

base::Result<ListShipperRecordResult> Client::ListLogShipperRecordV2(
    ListShipperRecordRequest r) {
  // Only the time window and paging become query conditions; the shipper id selects the path.
  ListShipperRecordCondition c{r.SinceHours, r.PageNo, r.PageSize};
  return api::ListLogShipperRecord(*this, r.LogShipperID, &c);
}

base::Result<std::string> Client::CreateDownloadTask(
    CreateDownloadTaskRequest r) {
  // An answer without a task id still counts as success and gives an empty string, so callers
  // should check the string before using it as a UUID.
  TRY(auto b, api::JsonBody(r));
  return api::CreateDownloadTask(*this, std::move(b));
}

base::Result<std::optional<DownloadTask>> Client::DescribeDownloadTask(
    DescribeDownloadRequest r) {
  // As with projects, the optional is empty when the answer holds no task.
  return api::DescribeDownloadTask(*this, r.UUID);
}

base::Result<std::optional<GetDownloadTaskLinkResult>>
Client::GetDownloadTaskLink(GetDownloadTaskLinkRequest r) {
  return api::GetDownloadTaskLink(*this, r.UUID);
}

base::Status Client::DeleteDownloadTask(DeleteDownloadTaskRequest r) {
  return api::DeleteDownloadTask(*this, r.UUID);
}

base::Result<std::optional<ListDownloadTaskResult>> Client::ListDownloadTask(
    ListDownloadTaskRequest r) {
  TRY(auto b, api::JsonBody(r));
  return api::ListDownloadTask(*this, std::move(b));
}

base::Status Client::BindResource(BindResourceRequest r) {
  TRY(auto b, api::JsonBody(r));
  return api::BindResource(*this, std::move(b));
}

base::Status Client::UnBindResource(BindResourceRequest r) {
  // Unbinding takes the same record as binding; only the operation, and so the path, differs.
  TRY(auto b, api::JsonBody(r));
  return api::UnBindResource(*this, std::move(b));
}

}  // namespace cloudsdk::services::loqwen
