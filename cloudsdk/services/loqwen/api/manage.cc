/*
 * Turns each management call into one HTTP request and its JSON answer into a typed record. A
 * public function picks a constant Operation row and passes it, with path, query and body values,
 * to Send, Whole, Part or Text, which all go through Run. Run fills the path, lets SetQuery add
 * the parameters, sends, and walks the row's result keys down the parsed answer. The wrapper must
 * fit the row: Send for rows built by Op, Part or Text for rows with result keys, Whole for rows
 * that return the entire document.
 */
#include "cloudsdk/services/loqwen/api/manage.h"

#include <array>
#include <charconv>
#include <initializer_list>
#include <vector>

#include "cloudsdk/util/io.h"

namespace cloudsdk::services::loqwen::api {

namespace {

// Selects the one branch of SetQuery that runs for an operation. A new rule needs its own case
// there, and any new value it reads needs a member in QueryValues.
enum class QueryRule {
  kNone,
  kProject,            // project, always
  kProjectConditions,  // project, then the list conditions
  kFastQuery,          // project and logStoreName when set, then conditions
  kShipper,            // the shipper condition's ten fields
  kShipperRecord,      // sinceHours, pageNo, pageSize when above 0
  kPull,               // project, then the pull arguments
  kQuery,              // project, then the query arguments
};
// Run only tells kNone from the other two: under kNone a supplied body is dropped, otherwise a
// non-null body is attached. A null body under kRequired is still sent as a request without a
// body.
enum class BodyRule { kNone, kOptional, kRequired };

// An aggregate filled by position in Op and Read, so reordering these members means changing both
// helpers too.
struct Operation {
  std::string_view method;
  std::string_view path;  // "{}" marks each path value, in order
  QueryRule query;
  BodyRule body;
  // Where the result sits: no keys, the whole answer; kNoResult, nothing is
  // read.
  std::array<std::string_view, 2> result;
  // This flag, not an empty result array, decides whether the answer is parsed; an empty array
  // with reads set means the whole document.
  bool reads = true;
};

// Run stops at the first empty key, so two empty keys select the document itself and one key
// followed by "" goes a single level down.
constexpr std::array<std::string_view, 2> kWhole{};
constexpr std::array<std::string_view, 2> kResult{"result", ""};

// Builds a row whose answer is not parsed. The kWhole it stores is never looked at, because Run
// returns before the key walk when reads is false.
constexpr Operation Op(std::string_view m, std::string_view p, QueryRule q,
                       BodyRule b) {
  return {m, p, q, b, kWhole, false};
}
// Builds a row whose answer is parsed. Leaving out the last argument selects the entire document,
// which is what Whole expects.
constexpr Operation Read(std::string_view m, std::string_view p, QueryRule q,
                         BodyRule b,
                         std::array<std::string_view, 2> at = kWhole) {
  return {m, p, q, b, at, true};
}

using Q = QueryRule;
using B = BodyRule;

// The operations, one row each.
constexpr Operation kCreateProject =
    Op("POST", "/v1/project", Q::kNone, B::kOptional);
// The path has no placeholder, so the project to change is named only inside the body, by the uuid
// key of UpdateProjectRequest.
constexpr Operation kUpdateProject =
    Op("PUT", "/v1/project", Q::kNone, B::kRequired);
// Two levels down: from {"result":{"project":{...}}} Run returns the inner object, and if either
// key is missing or null the caller gets nullopt.
constexpr Operation kDescribeProject =
    Read("GET", "/v1/project/{}", Q::kNone, B::kNone, {"result", "project"});
constexpr Operation kDeleteProject =
    Op("DELETE", "/v1/project/{}", Q::kNone, B::kNone);
constexpr Operation kListProject =
    Read("POST", "/v1/project/list", Q::kNone, B::kOptional, kResult);
constexpr Operation kCreateLogStore =
    Op("POST", "/v1/logstore", Q::kNone, B::kOptional);
// The store name goes into the path while the project goes into the query string; the other rows
// that use Q::kProject split the two the same way.
constexpr Operation kUpdateLogStore =
    Op("PUT", "/v1/logstore/{}", Q::kProject, B::kRequired);
constexpr Operation kDescribeLogStore =
    Read("GET", "/v1/logstore/{}", Q::kProject, B::kNone);
constexpr Operation kDeleteLogStore =
    Op("DELETE", "/v1/logstore/{}", Q::kProject, B::kNone);
constexpr Operation kListLogStore =
    Read("GET", "/v1/logstore", Q::kProjectConditions, B::kNone);
// Unlike the row above, the project and list conditions travel in the POST body, so SetQuery's
// rules for leaving out empty values do not apply.
constexpr Operation kListLogStoreV2 =
    Read("POST", "/v2/logstore/list", Q::kNone, B::kOptional);
constexpr Operation kGetLogStoreByProjects =
    Read("POST", "/v1/logstore/batch", Q::kNone, B::kOptional);
constexpr Operation kBindResource =
    Op("POST", "/v1/logstore/bind", Q::kNone, B::kOptional);
constexpr Operation kUnBindResource =
    Op("POST", "/v1/logstore/unbind", Q::kNone, B::kOptional);
constexpr Operation kListLogStream =
    Read("GET", "/v1/logstore/{}/logstream", Q::kProjectConditions, B::kNone);
constexpr Operation kPullLogRecord =
    Read("GET", "/v1/logstore/{}/logrecord", Q::kPull, B::kNone);
// Same method and path as kPullLogRecord; only the query parameters tell the two requests apart,
// which is why each has its own rule.
constexpr Operation kQueryLogRecord =
    Read("GET", "/v1/logstore/{}/logrecord", Q::kQuery, B::kNone);
constexpr Operation kCreateIndex =
    Op("POST", "/v1/logstore/{}/index", Q::kProject, B::kRequired);
constexpr Operation kUpdateIndex =
    Op("PUT", "/v1/logstore/{}/index", Q::kProject, B::kRequired);
constexpr Operation kDeleteIndex =
    Op("DELETE", "/v1/logstore/{}/index", Q::kProject, B::kNone);
constexpr Operation kDescribeIndex =
    Read("GET", "/v1/logstore/{}/index", Q::kProject, B::kNone);
constexpr Operation kCreateFastQuery =
    Op("POST", "/v1/fastquery", Q::kNone, B::kRequired);
constexpr Operation kDescribeFastQuery =
    Read("GET", "/v1/fastquery/{}", Q::kNone, B::kNone);
constexpr Operation kUpdateFastQuery =
    Op("PUT", "/v1/fastquery/{}", Q::kNone, B::kRequired);
constexpr Operation kDeleteFastQuery =
    Op("DELETE", "/v1/fastquery/{}", Q::kNone, B::kNone);
constexpr Operation kListFastQuery =
    Read("GET", "/v1/fastquery", Q::kFastQuery, B::kNone);
// The ID is read from the top level of the answer, not from under "result" as the download task's
// uuid is.
constexpr Operation kCreateLogShipper = Read(
    "POST", "/v1/logshipper", Q::kNone, B::kOptional, {"logShipperID", ""});
constexpr Operation kUpdateLogShipper =
    Op("PUT", "/v1/logshipper/{}", Q::kNone, B::kRequired);
constexpr Operation kGetLogShipper =
    Read("GET", "/v1/logshipper/{}", Q::kNone, B::kNone);
constexpr Operation kListLogShipper =
    Read("GET", "/v1/logshipper", Q::kShipper, B::kNone);
constexpr Operation kListLogShipperRecord =
    Read("GET", "/v1/logshipper/{}/record", Q::kShipperRecord, B::kNone);
constexpr Operation kDeleteSingleLogShipper =
    Op("DELETE", "/v1/logshipper/{}", Q::kNone, B::kNone);
// A DELETE that carries a body: the IDs are listed there, and the path is the bare collection
// without a placeholder.
constexpr Operation kBulkDeleteLogShipper =
    Op("DELETE", "/v1/logshipper", Q::kNone, B::kRequired);
constexpr Operation kSetSingleLogShipperStatus =
    Op("PUT", "/v1/logshipper/{}/status", Q::kNone, B::kRequired);
constexpr Operation kBulkSetLogShipperStatus =
    Op("PUT", "/v1/logshipper/status/batch", Q::kNone, B::kRequired);
constexpr Operation kCreateDownloadTask =
    Read("POST", "/v2/logstore/download", Q::kNone, B::kOptional,
         {"result", "uuid"});
constexpr Operation kDescribeDownloadTask = Read(
    "GET", "/v2/logstore/download/{}", Q::kNone, B::kNone, {"result", "task"});
// The id follows a fixed "link" segment, so this path is not the describe path with a suffix
// added.
constexpr Operation kGetDownloadTaskLink =
    Read("GET", "/v2/logstore/download/link/{}", Q::kNone, B::kNone, kResult);
constexpr Operation kDeleteDownloadTask =
    Op("DELETE", "/v2/logstore/download/{}", Q::kNone, B::kNone);
constexpr Operation kListDownloadTask =
    Read("POST", "/v2/logstore/download/list", Q::kNone, B::kOptional, kResult);

// Values for the query rules; each operation fills what its rule reads.
struct QueryValues {
  // Callers fill this with designated initializers, which C++ accepts only in declaration order;
  // moving a member can break calls such as {.project = ..., .conditions = ...}.
  std::string project{};
  std::string logStoreName{};
  // The pointers are borrowed from the caller and read only while SetQuery runs. Null means that
  // the whole group of parameters is left out.
  const QueryConditions* conditions = nullptr;
  const ListLogShipperCondition* shipper = nullptr;
  const ListShipperRecordCondition* record = nullptr;
  const PullLogRecordArgs* pull = nullptr;
  const QueryLogRecordArgs* query = nullptr;
};

// The shortest plain decimal that reads back to `v`.
std::string PlainDecimal(double v) {
  // Fixed notation can be long: 1.7e308 takes 309 digits and 5e-324 takes 326 characters, so 400
  // bytes hold every finite double.
  char buf[400];
  auto [p, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Without a precision argument to_chars gives the shortest form, so 0.1 becomes "0.1" and 1e-7
  // becomes "0.0000001" with no exponent. The to_string fallback would round to six decimals.
  return ec == std::errc() ? std::string(buf, p) : std::to_string(v);
}

// Values pass through two filters, text and positive, which leave out unset ones. Where a case
// calls SetParam directly, the parameter is sent even if its value is empty.
void SetQuery(nimbra::NimbraRequest& req, QueryRule rule,
              const QueryValues& v) {
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) req.SetParam(k, s);
  };
  // Zero is the default of the number fields and counts as unset, so neither 0 nor a negative
  // number can be sent through this helper.
  auto positive = [&](const char* k, int64_t n) {
    if (n > 0) req.SetParam(k, std::to_string(n));
  };
  auto conditions = [&] {
    if (!v.conditions) return;
    text("namePattern", v.conditions->NamePattern);
    text("order", v.conditions->Order);
    text("orderBy", v.conditions->OrderBy);
    positive("pageNo", v.conditions->PageNo);
    positive("pageSize", v.conditions->PageSize);
  };
  switch (rule) {
    case QueryRule::kNone:
      return;
    case QueryRule::kProject:
      // Sent even when empty, in contrast to kFastQuery, where an empty project leaves the
      // parameter out.
      req.SetParam("project", v.project);
      return;
    case QueryRule::kProjectConditions:
      req.SetParam("project", v.project);
      conditions();
      return;
    case QueryRule::kFastQuery:
      text("project", v.project);
      text("logStoreName", v.logStoreName);
      conditions();
      return;
    case QueryRule::kShipper:
      if (const auto* c = v.shipper) {
        text("logShipperID", c->LogShipperID);
        text("logShipperName", c->LogShipperName);
        text("project", c->Project);
        text("logStoreName", c->LogStoreName);
        text("destType", c->DestType);
        text("status", c->Status);
        text("order", c->Order);
        text("orderBy", c->OrderBy);
        positive("pageNo", c->PageNo);
        positive("pageSize", c->PageSize);
      }
      return;
    case QueryRule::kShipperRecord:
      if (const auto* c = v.record) {
        positive("sinceHours", c->SinceHours);
        positive("pageNo", c->PageNo);
        positive("pageSize", c->PageSize);
      }
      return;
    case QueryRule::kPull:
      req.SetParam("project", v.project);
      if (const auto* a = v.pull) {
        text("logStreamName", a->LogStreamName);
        text("startDateTime", a->StartDateTime);
        text("endDateTime", a->EndDateTime);
        // A limit outside 1 to 1000 is dropped, not clamped: 1000 is sent as "1000", while 0 and
        // 1001 both send no limit at all.
        if (a->Limit >= 1 && a->Limit <= 1000)
          req.SetParam("limit", std::to_string(a->Limit));
        text("marker", a->Marker);
      }
      return;
    case QueryRule::kQuery:
      req.SetParam("project", v.project);
      if (const auto* a = v.query) {
        // These four go out even when empty, whereas the pull rule skips an empty stream name or
        // time.
        req.SetParam("logStreamName", a->LogStreamName);
        req.SetParam("query", a->Query);
        req.SetParam("startDateTime", a->StartDateTime);
        req.SetParam("endDateTime", a->EndDateTime);
        // Only the lower bound is applied here; a limit of 5000 is sent as it stands, although the
        // pull rule would drop it.
        positive("limit", a->Limit);
        text("sort", a->Sort);
        text("marker", a->Marker);
        // PlainDecimal keeps small percentages out of exponent form. The comparison is false for
        // zero, negative numbers and NaN, so none of them is sent.
        if (a->SamplePercentage > 0)
          req.SetParam("samplePercentage", PlainDecimal(a->SamplePercentage));
        positive("sampleSeed", a->SampleSeed);
      }
      return;
  }
}

// Copies the template and replaces each "{}" with the next value: "/v1/logstore/{}/index" with
// "app" gives "/v1/logstore/app/index". Surplus values are ignored, and a placeholder without a
// value stays in the path as text.
std::string FillPath(std::string_view tmpl,
                     std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // At the last character compare looks at just the one that is left, so it cannot match "{}" or
    // read past the end.
    if (tmpl.compare(i, 2, "{}") == 0 && value != values.end()) {
      out.append(*value++);
      // Steps over the closing brace; the loop's own increment steps over the opening one.
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// Runs one row: the answer's part named by the row (nullopt when absent),
// or nothing for a row without a result.
base::Result<std::optional<base::Json>> Run(
    Client& cli, const Operation& op,
    std::initializer_list<std::string_view> path_values,
    const QueryValues& query = {}, BodyPtr body = nullptr) {
  nimbra::NimbraRequest req;
  req.SetUri(FillPath(op.path, path_values));
  req.SetMethod(std::string(op.method));
  SetQuery(req, op.query, query);
  // A body given to a row with kNone is ignored without an error.
  if (op.body != BodyRule::kNone && body) req.SetBody(std::move(body));

  nimbra::NimbraResponse resp;
  TRY_STATUS(cli.SendRequest(&req, &resp));
  if (!op.reads) {
    // Nothing will read this body, so it is closed here. The result of closing is discarded, and
    // the operation still counts as successful.
    if (auto b = resp.Body()) (void)util::CloseIfCloser(b.get());
    return std::optional<base::Json>();
  }
  base::Json answer;
  TRY_STATUS(resp.ParseJsonBody(&answer));
  // Points into answer while walking, so nothing is copied until the final return.
  const base::Json* at = &answer;
  for (std::string_view key : op.result) {
    if (key.empty()) break;
    // A scalar or an array where an object is needed counts as absent, not as an error. The same
    // holds for a missing key and for an explicit null.
    if (!at->is_object()) return std::optional<base::Json>();
    auto it = at->find(key);
    if (it == at->end() || it->is_null()) return std::optional<base::Json>();
    at = &*it;
  }
  // The part has to be copied out because answer is destroyed when Run returns.
  return std::optional<base::Json>(*at);
}

// Keeps only success or failure. The operations that use it have rows made by Op, for which Run
// returns an empty optional.
base::Status Send(Client& cli, const Operation& op,
                  std::initializer_list<std::string_view> path_values,
                  const QueryValues& query = {}, BodyPtr body = nullptr) {
  TRY_STATUS(Run(cli, op, path_values, query, std::move(body)));
  return {};
}

// A whole-answer result: an absent answer reads as the empty record.
template <typename R>
base::Result<R> Whole(Client& cli, const Operation& op,
                      std::initializer_list<std::string_view> path_values,
                      const QueryValues& query = {}, BodyPtr body = nullptr) {
  TRY(auto part, Run(cli, op, path_values, query, std::move(body)));
  // Run returns no part only for rows with reads unset or with result keys, so for a kWhole row
  // this branch is not taken.
  if (!part) return R{};
  return ReadRecord<R>(*part);
}

// A result inside the envelope: absent without an error when missing.
template <typename R>
base::Result<std::optional<R>> Part(
    Client& cli, const Operation& op,
    std::initializer_list<std::string_view> path_values,
    const QueryValues& query = {}, BodyPtr body = nullptr) {
  TRY(auto part, Run(cli, op, path_values, query, std::move(body)));
  // Keeps "the service named no such object" apart from a failure: the first is a successful
  // nullopt, while a part that cannot be decoded is an error.
  if (!part) return std::optional<R>();
  TRY(R r, ReadRecord<R>(*part));
  return std::optional<R>(std::move(r));
}

// For answers whose result is one string, such as a new ID. A missing or null value gives an empty
// string with success, so callers must check for empty; a number or an object gives an error.
base::Result<std::string> Text(Client& cli, const Operation& op, BodyPtr body) {
  TRY(auto part, Run(cli, op, {}, {}, std::move(body)));
  if (!part) return std::string();
  if (!part->is_string())
    return base::Failf("json: cannot read a {} as a text", part->type_name());
  return part->get<std::string>();
}

}  // namespace

// Not the same as a null BodyPtr: this sends the four characters null, whereas Run attaches
// nothing for a null pointer.
base::Result<BodyPtr> NullBody() { return nimbra::NewBodyFromString("null"); }

base::Status CreateProject(Client& c, BodyPtr b) {
  return Send(c, kCreateProject, {}, {}, std::move(b));
}
base::Status UpdateProject(Client& c, BodyPtr b) {
  return Send(c, kUpdateProject, {}, {}, std::move(b));
}
base::Result<std::optional<Project>> DescribeProject(Client& c,
                                                     const std::string& uuid) {
  return Part<Project>(c, kDescribeProject, {uuid});
}
base::Status DeleteProject(Client& c, const std::string& uuid) {
  return Send(c, kDeleteProject, {uuid});
}
// An answer without "result" gives nullopt, which a caller can tell from a list that is present
// but has no projects.
base::Result<std::optional<ListProjectResult>> ListProject(Client& c,
                                                           BodyPtr b) {
  return Part<ListProjectResult>(c, kListProject, {}, {}, std::move(b));
}

base::Status CreateLogStore(Client& c, BodyPtr b) {
  return Send(c, kCreateLogStore, {}, {}, std::move(b));
}
base::Status UpdateLogStore(Client& c, const std::string& project,
                            const std::string& store, BodyPtr b) {
  return Send(c, kUpdateLogStore, {store}, {.project = project}, std::move(b));
}
base::Result<LogStore> DescribeLogStore(Client& c, const std::string& project,
                                        const std::string& store) {
  return Whole<LogStore>(c, kDescribeLogStore, {store}, {.project = project});
}
base::Status DeleteLogStore(Client& c, const std::string& project,
                            const std::string& store) {
  return Send(c, kDeleteLogStore, {store}, {.project = project});
}
// A null cond sends the project alone, without paging or ordering parameters.
base::Result<ListLogStoreResult> ListLogStore(Client& c,
                                              const std::string& project,
                                              const QueryConditions* cond) {
  return Whole<ListLogStoreResult>(c, kListLogStore, {},
                                   {.project = project, .conditions = cond});
}
base::Result<ListLogStoreResult> ListLogStoreV2(Client& c, BodyPtr b) {
  return Whole<ListLogStoreResult>(c, kListLogStoreV2, {}, {}, std::move(b));
}
base::Result<BatchLogStoreResult> GetLogStoreByProjects(Client& c, BodyPtr b) {
  return Whole<BatchLogStoreResult>(c, kGetLogStoreByProjects, {}, {},
                                    std::move(b));
}
base::Status BindResource(Client& c, BodyPtr b) {
  return Send(c, kBindResource, {}, {}, std::move(b));
}
base::Status UnBindResource(Client& c, BodyPtr b) {
  return Send(c, kUnBindResource, {}, {}, std::move(b));
}

base::Result<ListLogStreamResult> ListLogStream(Client& c,
                                                const std::string& project,
                                                const std::string& store,
                                                const QueryConditions* cond) {
  return Whole<ListLogStreamResult>(c, kListLogStream, {store},
                                    {.project = project, .conditions = cond});
}
base::Result<PullLogRecordResult> PullLogRecord(Client& c,
                                                const std::string& project,
                                                const std::string& store,
                                                const PullLogRecordArgs* args) {
  return Whole<PullLogRecordResult>(c, kPullLogRecord, {store},
                                    {.project = project, .pull = args});
}
// With null args only the project is sent; with args present, the stream name, query and both
// times are sent even if blank.
base::Result<QueryLogResult> QueryLogRecord(Client& c,
                                            const std::string& project,
                                            const std::string& store,
                                            const QueryLogRecordArgs* args) {
  return Whole<QueryLogResult>(c, kQueryLogRecord, {store},
                               {.project = project, .query = args});
}

base::Status CreateIndex(Client& c, const std::string& project,
                         const std::string& store, BodyPtr b) {
  return Send(c, kCreateIndex, {store}, {.project = project}, std::move(b));
}
base::Status UpdateIndex(Client& c, const std::string& project,
                         const std::string& store, BodyPtr b) {
  return Send(c, kUpdateIndex, {store}, {.project = project}, std::move(b));
}
base::Status DeleteIndex(Client& c, const std::string& project,
                         const std::string& store) {
  return Send(c, kDeleteIndex, {store}, {.project = project});
}
base::Result<IndexFields> DescribeIndex(Client& c, const std::string& project,
                                        const std::string& store) {
  return Whole<IndexFields>(c, kDescribeIndex, {store}, {.project = project});
}

base::Status CreateFastQuery(Client& c, BodyPtr b) {
  return Send(c, kCreateFastQuery, {}, {}, std::move(b));
}
base::Result<FastQuery> DescribeFastQuery(Client& c, const std::string& name) {
  return Whole<FastQuery>(c, kDescribeFastQuery, {name});
}
// The body comes before the name here, while SetSingleLogShipperStatus takes the ID first.
base::Status UpdateFastQuery(Client& c, BodyPtr b, const std::string& name) {
  return Send(c, kUpdateFastQuery, {name}, {}, std::move(b));
}
base::Status DeleteFastQuery(Client& c, const std::string& name) {
  return Send(c, kDeleteFastQuery, {name});
}
// With an empty project and store and a null cond, the request has no query parameters at all.
base::Result<ListFastQueryResult> ListFastQuery(Client& c,
                                                const std::string& project,
                                                const std::string& store,
                                                const QueryConditions* cond) {
  return Whole<ListFastQueryResult>(
      c, kListFastQuery, {},
      {.project = project, .logStoreName = store, .conditions = cond});
}

base::Result<std::string> CreateLogShipper(Client& c, BodyPtr b) {
  return Text(c, kCreateLogShipper, std::move(b));
}
base::Status UpdateLogShipper(Client& c, BodyPtr b, const std::string& id) {
  return Send(c, kUpdateLogShipper, {id}, {}, std::move(b));
}
base::Result<LogShipper> GetLogShipper(Client& c, const std::string& id) {
  return Whole<LogShipper>(c, kGetLogShipper, {id});
}
base::Result<ListShipperResult> ListLogShipper(
    Client& c, const ListLogShipperCondition* cond) {
  return Whole<ListShipperResult>(c, kListLogShipper, {}, {.shipper = cond});
}
base::Result<ListShipperRecordResult> ListLogShipperRecord(
    Client& c, const std::string& id, const ListShipperRecordCondition* cond) {
  return Whole<ListShipperRecordResult>(c, kListLogShipperRecord, {id},
                                        {.record = cond});
}
base::Status DeleteSingleLogShipper(Client& c, const std::string& id) {
  return Send(c, kDeleteSingleLogShipper, {id});
}
base::Status BulkDeleteLogShipper(Client& c, BodyPtr b) {
  return Send(c, kBulkDeleteLogShipper, {}, {}, std::move(b));
}
base::Status SetSingleLogShipperStatus(Client& c, const std::string& id,
                                       BodyPtr b) {
  return Send(c, kSetSingleLogShipperStatus, {id}, {}, std::move(b));
}
base::Status BulkSetLogShipperStatus(Client& c, BodyPtr b) {
  return Send(c, kBulkSetLogShipperStatus, {}, {}, std::move(b));
}

// Returns the new task's uuid, the value DescribeDownloadTask, GetDownloadTaskLink and
// DeleteDownloadTask put in their paths.
base::Result<std::string> CreateDownloadTask(Client& c, BodyPtr b) {
  return Text(c, kCreateDownloadTask, std::move(b));
}
base::Result<std::optional<DownloadTask>> DescribeDownloadTask(
    Client& c, const std::string& uuid) {
  return Part<DownloadTask>(c, kDescribeDownloadTask, {uuid});
}
base::Result<std::optional<GetDownloadTaskLinkResult>> GetDownloadTaskLink(
    Client& c, const std::string& uuid) {
  return Part<GetDownloadTaskLinkResult>(c, kGetDownloadTaskLink, {uuid});
}
base::Status DeleteDownloadTask(Client& c, const std::string& uuid) {
  return Send(c, kDeleteDownloadTask, {uuid});
}
base::Result<std::optional<ListDownloadTaskResult>> ListDownloadTask(
    Client& c, BodyPtr b) {
  return Part<ListDownloadTaskResult>(c, kListDownloadTask, {}, {},
                                      std::move(b));
}

}  // namespace cloudsdk::services::loqwen::api
