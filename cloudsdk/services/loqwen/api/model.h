// Records of the log service's management operations. Each lists its fields
// once, in declaration order with their JSON keys, in its Visit function.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cloudsdk/services/loqwen/api/api.h"
#include "cloudsdk/services/loqwen/api/codec.h"

namespace cloudsdk::services::loqwen::api {

using DateTime = std::string;

// LogRecord is the push's record (api.h).
template <class V>
void Visit(V& v, LogRecord& r) {
  // The record is taken by mutable reference, so a visitor can fill the fields as well as read
  // them, and one list serves both directions.
  v("message", r.Message);
  v("timestamp", r.Timestamp);
  v("sequence", r.Sequence);
}

// A key and value pair, used in the Tags lists of the log store records. ResultSet::Tags is a
// different type, a list of string maps.
struct TagModel {
  std::string TagKey, TagValue;
};
template <class V>
void Visit(V& v, TagModel& r) {
  v("tagKey", r.TagKey);
  v("tagValue", r.TagValue);
}

// Query parameters of the list operations.
struct QueryConditions {
  // Each member left at its default is not sent: SetQuery skips empty strings and numbers that are
  // not above zero. These become URL parameters, so the parameter names live in SetQuery and not
  // in a Visit.
  std::string NamePattern, Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0;
};

// --- Projects ---

struct Project {
  // Times are plain strings under the DateTime alias; nothing here parses them or checks their
  // form.
  DateTime CreatedTime, UpdatedTime;
  std::string UUID, Name, Description;
  bool Top = false;
};
template <class V>
void Visit(V& v, Project& r) {
  v("createdTime", r.CreatedTime);
  v("updatedTime", r.UpdatedTime);
  v("uuid", r.UUID);
  v("name", r.Name);
  v("description", r.Description);
  v("top", r.Top);
}

// Has no UUID, since the project does not exist yet; CreateProject returns only a status, so the
// UUID has to be learned from a later read such as ListProject.
struct CreateProjectRequest {
  std::string Name, Description;
};
template <class V>
void Visit(V& v, CreateProjectRequest& r) {
  v("name", r.Name);
  v("description", r.Description);
}

struct UpdateProjectRequest {
  std::string UUID, Description;
  // A plain bool cannot express "leave unchanged": a caller who sets only Description hands over
  // Top as false.
  bool Top = false;
};
template <class V>
void Visit(V& v, UpdateProjectRequest& r) {
  v("uuid", r.UUID);
  v("description", r.Description);
  v("top", r.Top);
}

// Holds just the value that goes into the path. The delete request below is an alias, hence the
// same type, so the two cannot be told apart by overloading.
struct DescribeProjectRequest {
  std::string UUID;
};
using DeleteProjectRequest = DescribeProjectRequest;

// Encoded as the body of a POST, so the query-string rule that drops zero page numbers and empty
// strings does not apply to it.
struct ListProjectRequest {
  std::string Name, Description, Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0;
};
template <class V>
void Visit(V& v, ListProjectRequest& r) {
  v("name", r.Name);
  v("description", r.Description);
  v("order", r.Order);
  v("orderBy", r.OrderBy);
  v("pageNo", r.PageNo);
  v("pageSize", r.PageSize);
}

struct ListProjectResult {
  std::string Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0, TotalCount = 0;
  // Held by value, so an answer without "default" cannot be told from one whose default project is
  // blank; an empty UUID is the sign to look for.
  Project DefaultProject;
  std::vector<Project> Projects;
};
template <class V>
void Visit(V& v, ListProjectResult& r) {
  v("order", r.Order);
  v("orderBy", r.OrderBy);
  v("pageNo", r.PageNo);
  v("pageSize", r.PageSize);
  v("totalCount", r.TotalCount);
  // The key is "default", a reserved word in C++, so the member has to carry another name.
  v("default", r.DefaultProject);
  v("projects", r.Projects);
}

// --- Indexes ---

struct LogField {
  std::string Type;
  bool CaseSensitive = false;
  std::string Separators;
  bool IncludeChinese = false;
  // The nested values live in the map's own nodes, which is what lets a LogField contain further
  // LogFields. Visiting one level leads to the next through this map.
  std::map<std::string, LogField> Fields;  // nests to any depth
  bool DynamicMapping = false;
};
template <class V>
void Visit(V& v, LogField& r) {
  v("type", r.Type);
  v("caseSensitive", r.CaseSensitive);
  v("separators", r.Separators);
  v("includeChinese", r.IncludeChinese);
  // These last two carry Empty::kOmit, while IndexFields lists its own map without it. Adding or
  // removing the policy changes how an empty value is treated on the wire.
  v("fields", r.Fields, Empty::kOmit);
  v("dynamicMapping", r.DynamicMapping, Empty::kOmit);
}

// Serves as the answer of DescribeIndex and as the optional index inside a LogStore, so a changed
// key affects both.
struct IndexFields {
  bool FullText = false, CaseSensitive = false;
  std::string Separators;
  bool IncludeChinese = false;
  std::map<std::string, LogField> Fields;
};
template <class V>
void Visit(V& v, IndexFields& r) {
  // The key is all lower case although the member is FullText; the codec matches keys exactly.
  v("fulltext", r.FullText);
  v("caseSensitive", r.CaseSensitive);
  v("separators", r.Separators);
  v("includeChinese", r.IncludeChinese);
  v("fields", r.Fields);
}

// Flattens the store's address and the index settings into one record. DescribeIndex returns the
// settings as IndexFields, whose member is FullText and not Fulltext, so copying goes field by
// field.
struct CreateIndexRequest {
  std::string Project, LogStoreName;
  bool Fulltext = false, CaseSensitive = false;
  std::string Separators;
  bool IncludeChinese = false;
  std::map<std::string, LogField> Fields;
};
using UpdateIndexRequest = CreateIndexRequest;

// --- Log stores ---

struct LogStore {
  DateTime CreationDateTime, LastModifiedTime;
  std::string Project, LogStoreName;
  int64_t Retention = 0;
  bool EnableHotRetention = false;
  // Narrower than Retention: 32 bits against 64, so a value copied from a wider integer has to
  // fit.
  int32_t HotRetention = 0;
  std::vector<TagModel> Tags;
  int64_t ShardCount = 0;
  bool DisableShardAutoSplit = false;
  // Empty when no index is given, which differs from an index that is present with every setting
  // at its default.
  std::optional<IndexFields> Index;
};
template <class V>
void Visit(V& v, LogStore& r) {
  v("creationDateTime", r.CreationDateTime);
  v("lastModifiedTime", r.LastModifiedTime);
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("retention", r.Retention);
  v("enableHotRetention", r.EnableHotRetention);
  v("hotRetention", r.HotRetention);
  v("tags", r.Tags, Empty::kOmit);
  v("shardCount", r.ShardCount);
  v("disableShardAutoSplit", r.DisableShardAutoSplit);
  v("index", r.Index, Empty::kOmit);
}

// Project is a string here and hides the Project record inside this struct; the other records with
// a Project member do the same.
struct CreateLogStoreRequest {
  std::string Project, LogStoreName;
  int64_t Retention = 0;
  bool EnableHotRetention = false;
  int32_t HotRetention = 0;
  std::vector<TagModel> Tags;
  int64_t ShardCount = 0;
  bool DisableShardAutoSplit = false;
  std::optional<IndexFields> Index;
};

// The creation record without Index; an index is changed through UpdateIndex instead.
// UpdateLogStore takes the project and store name as separate arguments for the query string and
// the path.
struct UpdateLogStoreRequest {
  std::string Project, LogStoreName;
  int64_t Retention = 0;
  bool EnableHotRetention = false;
  int32_t HotRetention = 0;
  std::vector<TagModel> Tags;
  int64_t ShardCount = 0;
  bool DisableShardAutoSplit = false;
};

// The address of one store. All four aliases below are this same type, so a field added for one of
// them appears in the other three.
struct LogStoreRef {
  std::string Project, LogStoreName;
};
using DescribeLogStoreRequest = LogStoreRef;
using DeleteLogStoreRequest = LogStoreRef;
using DescribeIndexRequest = LogStoreRef;
using DeleteIndexRequest = LogStoreRef;

struct BindingResource {
  std::string Scope;
};
template <class V>
void Visit(V& v, BindingResource& r) {
  v("scope", r.Scope);
}

// The body form of the list conditions: it repeats the members of QueryConditions and adds the
// project and the binding resources, which QueryConditions cannot carry.
struct ListLogStoreRequest {
  std::string Project, NamePattern, Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0;
  std::vector<BindingResource> BindingResources;
};
template <class V>
void Visit(V& v, ListLogStoreRequest& r) {
  v("project", r.Project);
  v("namePattern", r.NamePattern);
  v("order", r.Order);
  v("orderBy", r.OrderBy);
  v("pageNo", r.PageNo);
  v("pageSize", r.PageSize);
  v("bindingResources", r.BindingResources);
}

// Shared by ListLogStore and ListLogStoreV2, so a change here affects both. TotalCount is a
// separate number from the size of Result and need not equal it.
struct ListLogStoreResult {
  std::string Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0, TotalCount = 0;
  std::vector<LogStore> Result;
};
template <class V>
void Visit(V& v, ListLogStoreResult& r) {
  v("order", r.Order);
  v("orderBy", r.OrderBy);
  v("pageNo", r.PageNo);
  v("pageSize", r.PageSize);
  v("totalCount", r.TotalCount);
  v("result", r.Result);
}

struct BaseLogStore {
  std::string LogStoreName, Project;
};
template <class V>
void Visit(V& v, BaseLogStore& r) {
  v("logStoreName", r.LogStoreName);
  v("project", r.Project);
}

// Names stores by pairs of store and project, so one batch can reach across several projects.
struct BatchLogStoreRequest {
  std::vector<BaseLogStore> LogStores;
};
template <class V>
void Visit(V& v, BatchLogStoreRequest& r) {
  v("logStores", r.LogStores);
}

struct BatchLogStoreResult {
  std::vector<LogStore> Result;
  std::string Code;
  // Only decoded, never acted on: GetLogStoreByProjects returns success with this flag false, so
  // the caller has to check it along with Code.
  bool Success = false;
};
template <class V>
void Visit(V& v, BatchLogStoreResult& r) {
  v("result", r.Result);
  v("code", r.Code);
  v("success", r.Success);
}

// Every member is a plain string, so one that was never set looks the same as one set to empty.
struct BindResourceRequest {
  std::string Project, UserID, LogStoreName, ID, Scope, SubScope;
};
template <class V>
void Visit(V& v, BindResourceRequest& r) {
  v("project", r.Project);
  v("userID", r.UserID);
  v("logStoreName", r.LogStoreName);
  v("id", r.ID);
  v("scope", r.Scope);
  v("subScope", r.SubScope);
}

// --- Log streams ---

struct LogStream {
  DateTime CreationDateTime;
  std::string LogStreamName;
};
template <class V>
void Visit(V& v, LogStream& r) {
  v("creationDateTime", r.CreationDateTime);
  v("logStreamName", r.LogStreamName);
}

// LogStoreName fills the path and Project goes into the query string. The remaining members match
// QueryConditions, which is what ListLogStream takes.
struct ListLogStreamRequest {
  std::string Project, LogStoreName, NamePattern, Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0;
};

struct ListLogStreamResult {
  std::string Order, OrderBy;
  int64_t PageNumber = 0, PageSize = 0, TotalCount = 0;
  std::vector<LogStream> Result;
};
template <class V>
void Visit(V& v, ListLogStreamResult& r) {
  v("order", r.Order);
  v("orderBy", r.OrderBy);
  // The member is PageNumber, but the key is "pageNo" like that of the other lists.
  v("pageNo", r.PageNumber);
  v("pageSize", r.PageSize);
  v("totalCount", r.TotalCount);
  v("result", r.Result);
}

// --- Record pull and query ---

struct PullLogRecordArgs {
  std::string LogStreamName;
  DateTime StartDateTime, EndDateTime;
  // The default 0 lies outside the 1 to 1000 that the pull rule sends, so leaving it alone means
  // that no limit parameter goes out.
  int64_t Limit = 0;
  std::string Marker;
};

// The pull arguments plus the store's address in one record. PullLogRecord takes them apart:
// project, store name and a PullLogRecordArgs.
struct PullLogRecordRequest {
  std::string Project, LogStoreName, LogStreamName, StartDateTime, EndDateTime;
  int64_t Limit = 0;
  std::string Marker;
};

struct PullLogRecordResult {
  std::vector<LogRecord> Result;
  bool IsTruncated = false;
  // Two separate values: the answer's own marker and the next one. PullLogRecordArgs::Marker is
  // sent only when it is not empty.
  std::string Marker, NextMarker;
};
template <class V>
void Visit(V& v, PullLogRecordResult& r) {
  v("result", r.Result);
  v("isTruncated", r.IsTruncated);
  v("marker", r.Marker);
  v("nextMarker", r.NextMarker);
}

// The stream name, query and both times are sent even when empty; the other members are skipped at
// their defaults. A SampleSeed of 0 therefore cannot be requested explicitly.
struct QueryLogRecordArgs {
  std::string LogStreamName, Query;
  DateTime StartDateTime, EndDateTime;
  int64_t Limit = 0;
  std::string Marker, Sort;
  // A double, so fractions such as 0.5 are possible; it is written in plain decimal notation and
  // sent only when above zero.
  double SamplePercentage = 0;
  int64_t SampleSeed = 0;
};

struct QueryLogRecordRequest {
  std::string Project, LogStoreName, LogStreamName, Query, StartDateTime,
      EndDateTime;
  int64_t Limit = 0;
  std::string Marker, Sort;
  double SamplePercentage = 0;
  int64_t SampleSeed = 0;
};

struct ResultSet {
  std::string QueryType;
  std::vector<std::string> Columns, ColumnTypes;
  // Cells stay as raw JSON, so one row can mix strings, numbers and nulls. Code that reads a cell
  // has to check its type first.
  std::vector<std::vector<base::Json>> Rows;
  std::vector<std::map<std::string, std::string>> Tags;
  bool IsTruncated = false;
  std::string TruncatedReason;
};
template <class V>
void Visit(V& v, ResultSet& r) {
  v("queryType", r.QueryType);
  v("columns", r.Columns);
  v("columnTypes", r.ColumnTypes);
  v("rows", r.Rows);
  // The one field of this record with Empty::kOmit.
  v("tags", r.Tags, Empty::kOmit);
  v("isTruncated", r.IsTruncated);
  v("truncatedReason", r.TruncatedReason);
}

struct Histogram {
  int64_t Interval = 0;
  DateTime StartDateTime, EndDateTime;
  std::vector<int64_t> Counts;
};
template <class V>
void Visit(V& v, Histogram& r) {
  v("interval", r.Interval);
  // This key has a lower-case t in "time" while the next one has a capital. Keys are matched
  // exactly, so making the two alike would change what is read.
  v("startDatetime", r.StartDateTime);
  v("endDateTime", r.EndDateTime);
  v("counts", r.Counts);
}

struct Statistics {
  int64_t ExecutionTimeInMs = 0, ScanCount = 0;
  // The trailing underscore keeps the member from taking the name of its own type, which C++ does
  // not allow once that name has been used in the class. Statistics_, ResultSet_ and
  // DataSetScanInfo_ have it for the same reason.
  std::optional<Histogram> Histogram_;
};
template <class V>
void Visit(V& v, Statistics& r) {
  v("executionTimeInMs", r.ExecutionTimeInMs);
  v("scanCount", r.ScanCount);
  v("histogram", r.Histogram_);
}

// Has its own truncation flag and reason, separate from the pair in ResultSet, so a caller may
// need to look at both.
struct DataSetScanInfo {
  bool IsTruncated = false;
  std::string TruncatedReason;
  std::optional<Statistics> Statistics_;
};
template <class V>
void Visit(V& v, DataSetScanInfo& r) {
  v("isTruncated", r.IsTruncated);
  v("truncatedReason", r.TruncatedReason);
  v("statistics", r.Statistics_);
}

struct QueryLogResult {
  // Either part can be absent independently, so test each optional before reading it; an answer
  // may bring a marker and nothing else.
  std::optional<ResultSet> ResultSet_;
  std::optional<DataSetScanInfo> DataSetScanInfo_;
  std::string NextMarker;
};
template <class V>
void Visit(V& v, QueryLogResult& r) {
  v("resultSet", r.ResultSet_);
  // Note the lower-case s in "datasetScanInfo", which differs from the member's spelling.
  v("datasetScanInfo", r.DataSetScanInfo_);
  v("nextMarker", r.NextMarker);
}

// --- Fast queries ---

struct FastQuery {
  DateTime CreationDateTime, LastModifiedTime;
  std::string FastQueryName, Description, Query, Project, LogStoreName,
      LogStreamName;
  DateTime StartDateTime, EndDateTime;
};
template <class V>
void Visit(V& v, FastQuery& r) {
  v("creationDateTime", r.CreationDateTime);
  v("lastModifiedTime", r.LastModifiedTime);
  v("fastQueryName", r.FastQueryName);
  v("description", r.Description);
  v("query", r.Query);
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("logStreamName", r.LogStreamName);
  v("startDateTime", r.StartDateTime);
  v("endDateTime", r.EndDateTime);
}

// Narrower than CreateFastQueryRequest: it has no project and no time range, so those cannot be
// sent with this record.
struct CreateFastQueryBody {
  std::string FastQueryName, Query, Description, LogStoreName, LogStreamName;
};
template <class V>
void Visit(V& v, CreateFastQueryBody& r) {
  v("fastQueryName", r.FastQueryName);
  v("query", r.Query);
  v("description", r.Description);
  v("logStoreName", r.LogStoreName);
  v("logStreamName", r.LogStreamName);
}

// Has no name member, because UpdateFastQuery takes the name as a path value.
struct UpdateFastQueryBody {
  std::string Query, Description, LogStoreName, LogStreamName;
};
template <class V>
void Visit(V& v, UpdateFastQueryBody& r) {
  v("query", r.Query);
  v("description", r.Description);
  v("logStoreName", r.LogStoreName);
  v("logStreamName", r.LogStreamName);
}

// Also serves as UpdateFastQueryRequest through the alias below, so a key added for creating a
// query is present when updating one too.
struct CreateFastQueryRequest {
  std::string FastQueryName, Query, Description, Project, LogStoreName,
      LogStreamName, StartDateTime, EndDateTime;
};
template <class V>
void Visit(V& v, CreateFastQueryRequest& r) {
  v("fastQueryName", r.FastQueryName);
  v("query", r.Query);
  v("description", r.Description);
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("logStreamName", r.LogStreamName);
  v("startDateTime", r.StartDateTime);
  v("endDateTime", r.EndDateTime);
}
using UpdateFastQueryRequest = CreateFastQueryRequest;

struct FastQueryRef {
  std::string FastQueryName;
};
using DescribeFastQueryRequest = FastQueryRef;
using DeleteFastQueryRequest = FastQueryRef;

// Project and LogStoreName are optional filters here: ListFastQuery leaves either one out of the
// query string when it is empty.
struct ListFastQueryRequest {
  std::string Project, LogStoreName, NamePattern, Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0;
};

struct ListFastQueryResult {
  std::string Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0, TotalCount = 0;
  std::vector<FastQuery> Result;
};
template <class V>
void Visit(V& v, ListFastQueryResult& r) {
  v("order", r.Order);
  v("orderBy", r.OrderBy);
  v("pageNo", r.PageNo);
  v("pageSize", r.PageSize);
  v("totalCount", r.TotalCount);
  v("result", r.Result);
}

// --- Log shippers ---

struct ShipperDestConfig {
  // One flat record for all the destination settings. The CSV members are always there, whatever
  // StorageFormat says, and nothing here ties them to it.
  std::string STOVIKPath, PartitionFormatTS;
  bool PartitionFormatLogStream = false;
  int64_t MaxObjectSize = 0;
  std::string CompressType;
  int64_t DeliverInterval = 0;
  std::string StorageFormat, ShipperType;
  bool CsvHeadline = false;
  std::string CsvDelimiter, CsvQuote, NullIdentifier, SelectedColumnName,
      SelectedColumnType;
};
template <class V>
void Visit(V& v, ShipperDestConfig& r) {
  // The key begins with capitals, unlike the other keys of this record, and has to be kept that
  // way.
  v("STOVIKPath", r.STOVIKPath);
  v("partitionFormatTS", r.PartitionFormatTS);
  v("partitionFormatLogStream", r.PartitionFormatLogStream);
  v("maxObjectSize", r.MaxObjectSize);
  v("compressType", r.CompressType);
  v("deliverInterval", r.DeliverInterval);
  v("storageFormat", r.StorageFormat);
  v("shipperType", r.ShipperType);
  v("csvHeadline", r.CsvHeadline);
  v("csvDelimiter", r.CsvDelimiter);
  v("csvQuote", r.CsvQuote);
  v("nullIdentifier", r.NullIdentifier);
  v("selectedColumnName", r.SelectedColumnName);
  v("selectedColumnType", r.SelectedColumnType);
}

// The same as CreateLogShipperRequest but without Project. DestConfig is optional in both, so an
// unset configuration stays distinct from a blank one.
struct CreateLogShipperBody {
  std::string LogShipperName, LogStoreName, StartTime, DestType;
  std::optional<ShipperDestConfig> DestConfig;
};
template <class V>
void Visit(V& v, CreateLogShipperBody& r) {
  v("logShipperName", r.LogShipperName);
  v("logStoreName", r.LogStoreName);
  v("startTime", r.StartTime);
  v("destType", r.DestType);
  v("destConfig", r.DestConfig);
}

struct CreateLogShipperRequest {
  std::string LogShipperName, Project, LogStoreName, StartTime, DestType;
  std::optional<ShipperDestConfig> DestConfig;
};
template <class V>
void Visit(V& v, CreateLogShipperRequest& r) {
  v("logShipperName", r.LogShipperName);
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("startTime", r.StartTime);
  v("destType", r.DestType);
  v("destConfig", r.DestConfig);
}

// CreateLogShipper does not decode this record; it takes the "logShipperID" string straight from
// the answer and returns it.
struct CreateLogShipperResponse {
  std::string LogShipperID;
};
template <class V>
void Visit(V& v, CreateLogShipperResponse& r) {
  v("logShipperID", r.LogShipperID);
}

// Leaves out the ID, which UpdateLogShipper takes as a path value; UpdateLogShipperRequest holds
// both together.
struct UpdateLogShipperBody {
  std::string LogShipperName;
  std::optional<ShipperDestConfig> DestConfig;
};
template <class V>
void Visit(V& v, UpdateLogShipperBody& r) {
  v("logShipperName", r.LogShipperName);
  v("destConfig", r.DestConfig);
}

struct UpdateLogShipperRequest {
  std::string LogShipperID, LogShipperName;
  std::optional<ShipperDestConfig> DestConfig;
};
template <class V>
void Visit(V& v, UpdateLogShipperRequest& r) {
  v("logShipperID", r.LogShipperID);
  v("logShipperName", r.LogShipperName);
  v("destConfig", r.DestConfig);
}

// Has no ID member: GetLogShipper is called with the ID, so the caller already holds it.
// ShipperSummary, used in lists, does carry one.
struct LogShipper {
  std::string Status, LogShipperName, Project, LogStoreName, StartTime,
      DestType;
  std::optional<ShipperDestConfig> DestConfig;
};
template <class V>
void Visit(V& v, LogShipper& r) {
  v("status", r.Status);
  v("logShipperName", r.LogShipperName);
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("startTime", r.StartTime);
  v("destType", r.DestType);
  v("destConfig", r.DestConfig);
}

struct ShipperSummary {
  std::string LogShipperID, LogShipperName, Project, LogStoreName, DestType,
      Status, ErrMessage, CreateDateTime;
};
template <class V>
void Visit(V& v, ShipperSummary& r) {
  v("logShipperID", r.LogShipperID);
  v("logShipperName", r.LogShipperName);
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("destType", r.DestType);
  v("status", r.Status);
  v("errMessage", r.ErrMessage);
  // Spelled "createDateTime", while log stores, streams and fast queries use "creationDateTime".
  v("createDateTime", r.CreateDateTime);
}

struct ListShipperResult {
  int64_t TotalCount = 0;
  std::vector<ShipperSummary> Result;
};
template <class V>
void Visit(V& v, ListShipperResult& r) {
  v("totalCount", r.TotalCount);
  v("result", r.Result);
}

// Sent as query parameters by the shipper rule. The ten members are all filters or paging values,
// and a default one is left out, so a fresh record asks for an unfiltered list.
struct ListLogShipperCondition {
  std::string LogShipperID, LogShipperName, Project, LogStoreName, DestType,
      Status, Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0;
};
using ListLogShipperRequest = ListLogShipperCondition;

struct LogShipperRecord {
  std::string StartTime, EndTime;
  int64_t FinishedCount = 0;
};
template <class V>
void Visit(V& v, LogShipperRecord& r) {
  v("startTime", r.StartTime);
  v("endTime", r.EndTime);
  v("finishedCount", r.FinishedCount);
}

struct ListShipperRecordResult {
  int64_t TotalCount = 0;
  std::vector<LogShipperRecord> Result;
};
template <class V>
void Visit(V& v, ListShipperRecordResult& r) {
  v("totalCount", r.TotalCount);
  v("result", r.Result);
}

struct ListShipperRecordCondition {
  // All three go out only when above zero, so the default record adds no parameters.
  int64_t SinceHours = 0, PageNo = 0, PageSize = 0;
};

struct ListShipperRecordRequest {
  std::string LogShipperID;
  int64_t SinceHours = 0, PageNo = 0, PageSize = 0;
};

struct SetSingleShipperStatusCondition {
  std::string DesiredStatus;
};
template <class V>
void Visit(V& v, SetSingleShipperStatusCondition& r) {
  v("desiredStatus", r.DesiredStatus);
}

struct UpdateLogShipperStatusRequest {
  std::string LogShipperID, DesiredStatus;
};
template <class V>
void Visit(V& v, UpdateLogShipperStatusRequest& r) {
  v("logShipperID", r.LogShipperID);
  // The key here is "status", whereas the single and bulk condition records use "desiredStatus"
  // for a member of the same name. The records are not interchangeable as bodies.
  v("status", r.DesiredStatus);
}

// One status for the whole list of IDs; giving shippers different statuses takes several calls.
struct BulkSetShipperStatusCondition {
  std::vector<std::string> LogShipperIDs;
  std::string DesiredStatus;
};
template <class V>
void Visit(V& v, BulkSetShipperStatusCondition& r) {
  v("logShipperIDs", r.LogShipperIDs);
  v("desiredStatus", r.DesiredStatus);
}
using BulkUpdateLogShipperStatusRequest = BulkSetShipperStatusCondition;

struct BulkDeleteShipperCondition {
  std::vector<std::string> LogShipperIDs;
};
template <class V>
void Visit(V& v, BulkDeleteShipperCondition& r) {
  v("logShipperIDs", r.LogShipperIDs);
}
using BulkDeleteLogShipperRequest = BulkDeleteShipperCondition;

struct LogShipperRef {
  std::string LogShipperID;
};
using GetLogShipperRequest = LogShipperRef;
using DeleteLogShipperRequest = LogShipperRef;

// --- Download tasks ---

struct CreateDownloadTaskRequest {
  std::string Name, Project, LogStoreName, LogStreamName, Query, QueryStartTime,
      QueryEndTime, Format;
  // Travels in the body, so the 1 to 1000 check that the pull rule makes on its limit does not
  // apply.
  int64_t Limit = 0;
  std::string Order, FileDir;
};
template <class V>
void Visit(V& v, CreateDownloadTaskRequest& r) {
  v("name", r.Name);
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("logStreamName", r.LogStreamName);
  v("query", r.Query);
  v("queryStartTime", r.QueryStartTime);
  v("queryEndTime", r.QueryEndTime);
  v("format", r.Format);
  v("limit", r.Limit);
  v("order", r.Order);
  v("fileDir", r.FileDir);
}

struct DownloadTask {
  std::string UUID, Name, Project, LogStoreName, LogStreamName, Query,
      QueryStartTime, QueryEndTime, Format;
  int64_t Limit = 0;
  // OrderBy and Order are separate keys in the answer, although CreateDownloadTaskRequest has only
  // Order. State and the failure texts are plain strings that nothing here interprets.
  std::string OrderBy, Order, State, FailedCode, FailedMessage;
  int64_t Retry = 0, WrittenRows = 0;
  std::string FileDir, FileName, ExecStartTime, ExecEndTime, CreatedTime,
      UpdatedTime;
};
template <class V>
void Visit(V& v, DownloadTask& r) {
  v("uuid", r.UUID);
  v("name", r.Name);
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("logStreamName", r.LogStreamName);
  v("query", r.Query);
  v("queryStartTime", r.QueryStartTime);
  v("queryEndTime", r.QueryEndTime);
  v("format", r.Format);
  v("limit", r.Limit);
  v("orderBy", r.OrderBy);
  v("order", r.Order);
  v("state", r.State);
  v("failedCode", r.FailedCode);
  v("failedMessage", r.FailedMessage);
  v("retry", r.Retry);
  v("writtenRows", r.WrittenRows);
  v("fileDir", r.FileDir);
  v("fileName", r.FileName);
  v("execStartTime", r.ExecStartTime);
  v("execEndTime", r.ExecEndTime);
  v("createdTime", r.CreatedTime);
  v("updatedTime", r.UpdatedTime);
}

// Read from under "result"; when that is missing GetDownloadTaskLink gives nullopt and not a
// record with an empty Link.
struct GetDownloadTaskLinkResult {
  std::string FileDir, FileName, Link;
};
template <class V>
void Visit(V& v, GetDownloadTaskLinkResult& r) {
  v("fileDir", r.FileDir);
  v("fileName", r.FileName);
  v("link", r.Link);
}

struct ListDownloadTaskRequest {
  std::string Project, LogStoreName, Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0;
};
template <class V>
void Visit(V& v, ListDownloadTaskRequest& r) {
  v("project", r.Project);
  v("logStoreName", r.LogStoreName);
  v("order", r.Order);
  v("orderBy", r.OrderBy);
  v("pageNo", r.PageNo);
  v("pageSize", r.PageSize);
}

struct ListDownloadTaskResult {
  std::string Order, OrderBy;
  int64_t PageNo = 0, PageSize = 0, Total = 0;
  std::vector<DownloadTask> Tasks;
};
template <class V>
void Visit(V& v, ListDownloadTaskResult& r) {
  v("order", r.Order);
  v("orderBy", r.OrderBy);
  v("pageNo", r.PageNo);
  v("pageSize", r.PageSize);
  // The count's key is "total" here, not "totalCount" as in the other list results, and the items
  // come under "tasks".
  v("total", r.Total);
  v("tasks", r.Tasks);
}

// Holds the uuid that CreateDownloadTask returns; the three aliases are one type, and each request
// uses the value in its path.
struct DownloadTaskRef {
  std::string UUID;
};
using DescribeDownloadRequest = DownloadTaskRef;
using GetDownloadTaskLinkRequest = DownloadTaskRef;
using DeleteDownloadTaskRequest = DownloadTaskRef;

}  // namespace cloudsdk::services::loqwen::api
