// The log service's typed client. Two facades end in the same operation
// functions of services/loqwen/api: a fixed-project one (project "default")
// and a request-record one whose requests name their project.
//
//   auto cli = NewClient(ak, sk, "logs.example:443").value();
//   PushLogRecordRequest req{"proj", "store", "stream", "JSON", records};
//   if (auto st = cli->PushLogRecordV2(req); !st) { ... }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/loqwen/api/api.h"
#include "cloudsdk/services/loqwen/api/manage.h"

namespace cloudsdk::services::loqwen {

using api::LogRecord;
// The records of the management operations.
using api::BatchLogStoreRequest;
using api::BatchLogStoreResult;
using api::BindResourceRequest;
using api::BulkDeleteLogShipperRequest;
using api::BulkDeleteShipperCondition;
using api::BulkSetShipperStatusCondition;
using api::BulkUpdateLogShipperStatusRequest;
using api::CreateDownloadTaskRequest;
using api::CreateFastQueryBody;
using api::CreateFastQueryRequest;
using api::CreateIndexRequest;
using api::CreateLogShipperBody;
using api::CreateLogShipperRequest;
using api::CreateLogStoreRequest;
using api::CreateProjectRequest;
using api::DeleteDownloadTaskRequest;
using api::DeleteFastQueryRequest;
using api::DeleteIndexRequest;
using api::DeleteLogShipperRequest;
using api::DeleteLogStoreRequest;
using api::DeleteProjectRequest;
using api::DescribeDownloadRequest;
using api::DescribeFastQueryRequest;
using api::DescribeIndexRequest;
using api::DescribeLogStoreRequest;
using api::DescribeProjectRequest;
using api::DownloadTask;
using api::FastQuery;
using api::GetDownloadTaskLinkRequest;
using api::GetDownloadTaskLinkResult;
using api::GetLogShipperRequest;
using api::IndexFields;
using api::ListDownloadTaskRequest;
using api::ListDownloadTaskResult;
using api::ListFastQueryRequest;
using api::ListFastQueryResult;
using api::ListLogShipperCondition;
using api::ListLogShipperRequest;
using api::ListLogStoreRequest;
using api::ListLogStoreResult;
using api::ListLogStreamRequest;
using api::ListLogStreamResult;
using api::ListProjectRequest;
using api::ListProjectResult;
using api::ListShipperRecordCondition;
using api::ListShipperRecordRequest;
using api::ListShipperRecordResult;
using api::ListShipperResult;
using api::LogField;
using api::LogShipper;
using api::LogStore;
using api::Project;
using api::PullLogRecordArgs;
using api::PullLogRecordRequest;
using api::PullLogRecordResult;
using api::QueryConditions;
using api::QueryLogRecordArgs;
using api::QueryLogRecordRequest;
using api::QueryLogResult;
using api::SetSingleShipperStatusCondition;
using api::TagModel;
using api::UpdateFastQueryBody;
using api::UpdateFastQueryRequest;
using api::UpdateIndexRequest;
using api::UpdateLogShipperBody;
using api::UpdateLogShipperRequest;
using api::UpdateLogShipperStatusRequest;
using api::UpdateLogStoreRequest;
using api::UpdateProjectRequest;

// An aggregate whose field order matters: NewClient fills it by position with key, secret and
// endpoint. All three are strings, so a changed order would still compile and would put the secret
// in the wrong field.
struct LoqwenClientConfiguration {
  // An empty value makes construction fail with "accessKeyId should not be empty". This is
  // reported ahead of an empty Sk, so with both empty only the Ak message is seen.
  std::string Ak;
  std::string Sk;  // never shown in any text
  // Empty: KESTOV_ENDPOINT_LOQWEN, else DEFAULT_ENDPOINT().
  std::string Endpoint;
};

// The log service's public endpoint in the default region, a build setting.
const std::string& DEFAULT_ENDPOINT();

// Also filled by position, as in {"proj", "store", "stream", "JSON", records}. The first four
// fields are strings, so swapping two of them compiles and sends the records to the wrong place.
// An empty Project is not replaced by "default": it goes out as a bare "?project".
struct PushLogRecordRequest {
  std::string Project;        // query "project"
  std::string LogStoreName;   // path
  std::string LogStreamName;  // body "logStreamName"
  std::string LogType;        // body "type"
  // May be empty; the body then carries "logRecords" as an empty array, and the push is still
  // sent.
  std::vector<LogRecord> LogRecords;
};

// Stateless apart from its core client: shareable across tasks, never closed.
class Client : public nimbra::Client {
 public:
  // The core must not be null: the overrides below dereference it without a check.
  // NewClientWithConfig passes one only after its creation has succeeded. Several clients may be
  // built on the same core, since ownership is shared.
  explicit Client(std::shared_ptr<nimbra::NimbraClient> core)
      : core_(std::move(core)) {}

  // This override and the three below make the class a nimbra::Client, which is why push can hand
  // *this to an api function as the sender. They add nothing of their own, so settings, signing
  // and retries are the core's concern and a change there reaches every client that shares it.
  const nimbra::NimbraClientConfiguration& GetNimbraClientConfig()
      const override {
    return core_->GetNimbraClientConfig();
  }
  // Both pointers are passed on as they are; this class neither keeps nor frees them, and the
  // core's status is returned unchanged.
  base::Status SendRequest(nimbra::NimbraRequest* request,
                           nimbra::NimbraResponse* response) override {
    return core_->SendRequest(request, response);
  }
  // The view does not own its bytes, so the caller must keep the buffer alive at least until the
  // call returns.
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

  // --- Management, fixed-project facade (project "default") ---
  base::Status CreateLogStore(const std::string& logStoreName,
                              int64_t retention);
  // The tags have a method of their own here because CreateLogStore has no parameter for them; the
  // two have different names, so neither is an overload of the other.
  base::Status CreateLogStoreWithTags(const std::string& logStoreName,
                                      int64_t retention,
                                      const std::vector<TagModel>& tags);
  // Takes the retention alone: the tags given to CreateLogStoreWithTags have no parameter here.
  base::Status UpdateLogStore(const std::string& logStoreName,
                              int64_t retention);
  base::Result<LogStore> DescribeLogStore(const std::string& logStoreName);
  base::Status DeleteLogStore(const std::string& logStoreName);
  // As in the other methods of this facade that take a pointer, the conditions are const and stay
  // the caller's own; nothing in the signature passes ownership.
  base::Result<ListLogStoreResult> ListLogStore(
      const QueryConditions* conditions);
  base::Result<ListLogStreamResult> ListLogStream(
      const std::string& logStoreName, const QueryConditions* conditions);
  // The store name stands apart from the arguments here, while PullLogRecordV2 takes one request
  // record for the whole call. QueryLogRecord and QueryLogRecordV2 split in the same way.
  base::Result<PullLogRecordResult> PullLogRecord(
      const std::string& logStoreName, const PullLogRecordArgs* args);
  base::Result<QueryLogResult> QueryLogRecord(const std::string& logStoreName,
                                              const QueryLogRecordArgs* args);
  // The map is keyed by string, so a name can occur once only, and its entries are walked in
  // sorted order whatever the order of insertion: adding "b" and then "a" yields "a" first.
  base::Status CreateIndex(const std::string& logStoreName, bool fulltext,
                           const std::map<std::string, LogField>& fields);
  base::Status UpdateIndex(const std::string& logStoreName, bool fulltext,
                           const std::map<std::string, LogField>& fields);
  base::Status DeleteIndex(const std::string& logStoreName);
  base::Result<IndexFields> DescribeIndex(const std::string& logStoreName);
  base::Status CreateFastQuery(const CreateFastQueryBody* body);
  base::Result<FastQuery> DescribeFastQuery(const std::string& fastQueryName);
  base::Status UpdateFastQuery(const std::string& fastQueryName,
                               const UpdateFastQueryBody* body);
  base::Status DeleteFastQuery(const std::string& fastQueryName);
  base::Result<ListFastQueryResult> ListFastQuery(
      const QueryConditions* conditions);
  base::Result<ListShipperResult> ListLogShipper(
      const ListLogShipperCondition* condition);
  // Success yields a plain string, not a LogShipper; the record itself is the result type of
  // GetLogShipper.
  base::Result<std::string> CreateLogShipper(const CreateLogShipperBody* body);
  base::Status UpdateLogShipper(const std::string& logShipperID,
                                const UpdateLogShipperBody* body);
  base::Result<LogShipper> GetLogShipper(const std::string& logShipperID);
  base::Result<ListShipperRecordResult> ListLogShipperRecord(
      const std::string& logShipperID,
      const ListShipperRecordCondition* condition);
  // The suffix rule does not lead to the request-record method here: that one is
  // DeleteLogShipperV2, without "Single".
  base::Status DeleteSingleLogShipper(const std::string& logShipperID);
  base::Status BulkDeleteLogShipper(const BulkDeleteShipperCondition* body);
  // The request-record methods say "Update" where this facade says "Set": UpdateLogShipperStatusV2
  // stands beside this one, and BulkUpdateLogShipperStatusV2 beside BulkSetLogShipperStatus.
  base::Status SetSingleLogShipperStatus(
      const std::string& logShipperID,
      const SetSingleShipperStatusCondition* body);
  base::Status BulkSetLogShipperStatus(
      const BulkSetShipperStatusCondition* body);

  // --- Management, request-record facade ---
  base::Status CreateProject(CreateProjectRequest request);
  // The management methods of this facade take their request by value. A caller who still needs
  // the record passes it as an lvalue and keeps an unchanged copy; one who does not can move it
  // in.
  base::Status UpdateProject(UpdateProjectRequest request);
  // Two checks are needed before the project is read: first that the Result holds a value and not
  // an error, then that the optional inside is filled. A successful call alone does not promise a
  // Project. The same holds for the other methods here that return an optional within a Result.
  base::Result<std::optional<Project>> DescribeProject(
      DescribeProjectRequest request);
  base::Status DeleteProject(DeleteProjectRequest request);
  base::Result<std::optional<ListProjectResult>> ListProject(
      ListProjectRequest request);
  // The V2 suffix keeps this apart from the fixed-project method of the same name. Methods in this
  // section without the suffix, such as CreateProject or BindResource, have no such namesake.
  base::Status CreateLogStoreV2(CreateLogStoreRequest request);
  base::Status UpdateLogStoreV2(UpdateLogStoreRequest request);
  // No inner optional here, unlike DescribeProject: a successful Result holds the LogStore
  // directly.
  base::Result<LogStore> DescribeLogStoreV2(DescribeLogStoreRequest request);
  base::Status DeleteLogStoreV2(DeleteLogStoreRequest request);
  base::Result<ListLogStoreResult> ListLogStoreV2(ListLogStoreRequest request);
  base::Result<ListLogStreamResult> ListLogStreamV2(
      ListLogStreamRequest request);
  // Has no fixed-project counterpart above.
  base::Result<BatchLogStoreResult> GetLogStoreByProjects(
      BatchLogStoreRequest request);
  base::Result<PullLogRecordResult> PullLogRecordV2(
      PullLogRecordRequest request);
  base::Result<QueryLogResult> QueryLogRecordV2(QueryLogRecordRequest request);
  base::Status CreateFastQueryV2(CreateFastQueryRequest request);
  base::Status UpdateFastQueryV2(UpdateFastQueryRequest request);
  base::Result<FastQuery> DescribeFastQueryV2(DescribeFastQueryRequest request);
  base::Status DeleteFastQueryV2(DeleteFastQueryRequest request);
  base::Result<ListFastQueryResult> ListFastQueryV2(
      ListFastQueryRequest request);
  base::Status CreateIndexV2(CreateIndexRequest request);
  base::Status UpdateIndexV2(UpdateIndexRequest request);
  base::Status DeleteIndexV2(DeleteIndexRequest request);
  base::Result<IndexFields> DescribeIndexV2(DescribeIndexRequest request);
  base::Result<std::string> CreateLogShipperV2(CreateLogShipperRequest request);
  base::Status UpdateLogShipperV2(UpdateLogShipperRequest request);
  base::Result<LogShipper> GetLogShipperV2(GetLogShipperRequest request);
  base::Status DeleteLogShipperV2(DeleteLogShipperRequest request);
  base::Status BulkDeleteLogShipperV2(BulkDeleteLogShipperRequest request);
  base::Status UpdateLogShipperStatusV2(UpdateLogShipperStatusRequest request);
  base::Status BulkUpdateLogShipperStatusV2(
      BulkUpdateLogShipperStatusRequest request);
  base::Result<ListShipperResult> ListLogShipperV2(
      ListLogShipperRequest request);
  base::Result<ListShipperRecordResult> ListLogShipperRecordV2(
      ListShipperRecordRequest request);
  // None of the management methods, this one included, has a parameter for a Context; among the
  // typed operations only PushLogRecordV2 has an overload that takes one.
  base::Result<std::string> CreateDownloadTask(
      CreateDownloadTaskRequest request);
  base::Result<std::optional<DownloadTask>> DescribeDownloadTask(
      DescribeDownloadRequest request);
  base::Result<std::optional<GetDownloadTaskLinkResult>> GetDownloadTaskLink(
      GetDownloadTaskLinkRequest request);
  base::Status DeleteDownloadTask(DeleteDownloadTaskRequest request);
  base::Result<std::optional<ListDownloadTaskResult>> ListDownloadTask(
      ListDownloadTaskRequest request);
  base::Status BindResource(BindResourceRequest request);
  // Shares its request type with BindResource, so one record can serve for binding and later for
  // unbinding; only the method called tells the two apart.
  base::Status UnBindResource(BindResourceRequest request);

  // Returns a reference to the member itself. Copy the pointer to keep the core alive beyond this
  // client, or pass it to the constructor to make another client on the same core.
  const std::shared_ptr<nimbra::NimbraClient>& Core() const { return core_; }

 private:
  // The single path for all pushes. An empty ctx means that the caller sets no bound of its own.
  // Project, store, stream and type are four adjacent strings, so the compiler will not notice two
  // of them swapped in a call.
  base::Status push(const std::optional<base::Context>& ctx,
                    const std::string& project, const std::string& logStore,
                    const std::string& logStream, const std::string& logType,
                    const std::vector<LogRecord>& records);

  // Set in the constructor and not replaced by the inline methods. Copying a Client copies this
  // pointer, so both copies use the same core.
  std::shared_ptr<nimbra::NimbraClient> core_;
};

// An empty endpoint selects the default, as in the configuration record. Failures such as an empty
// key come back in the Result, so test it before dereferencing the pointer.
base::Result<std::shared_ptr<Client>> NewClient(std::string ak, std::string sk,
                                                std::string endpoint);
base::Result<std::shared_ptr<Client>> NewClientWithConfig(
    LoqwenClientConfiguration config);

}  // namespace cloudsdk::services::loqwen
