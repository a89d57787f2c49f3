/*
 * Pins down what clients see for different handler results under the three processors. Small
 * handlers return plain, coded, wrapped and busy errors, no value, objects and a list; one table
 * pairs them with a processor and the exact status and body. The table's routes go on one engine,
 * a test server then serves it, and each route is fetched once. Bodies are compared as text, so
 * the order of JSON keys counts. A separate death test covers a verb that cannot be registered.
 */
#include "halvorn/apis/webservice/core/core.h"

#include <gtest/gtest.h>

#include "base/curl/peer_gate.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/apis/webservice/testutil/testutil.h"

namespace halvorn::apis::webservice::core {
namespace {

// The expected bodies have "enabled" before "name", the sorted key order, although it is declared
// second.
struct SkillRecord {
  std::string name;
  bool enabled = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SkillRecord, name, enabled)

struct JobRecord {
  std::string name;
  int every = 0;
};
// Keeps the declared order: "name" comes before "every" in the plain and enveloped bodies. Under
// SkillAPIProcess, which puts success into the object itself, the keys come out sorted.
HALVORN_ORDERED_TO_JSON(JobRecord, name, every)

APIResult plainError(RequestContext&) { return base::Fail("boom"); }
APIResult codedError(RequestContext&) {
  // The empty message makes the APIError fall back on its cause, so "cause text" is what the
  // bodies show.
  return error::FailAPI("SKILL_004", "", base::Error("cause text"));
}
APIResult wrappedCoded(RequestContext&) {
  // The whole text is "load job: job missing", yet the envelope carries only the APIError's own
  // "job missing".
  return std::unexpected(
      base::Wrap(error::NewAPIError("SCHED_1", "job missing"), "load job"));
}
// A call its client refused: too many wait on the peer already.
APIResult peerBusy(RequestContext&) {
  // The kind is on the inner error; the expected 503 depends on finding it through the wrap.
  return std::unexpected(
      base::Wrap(base::Error("2 calls already wait for an answer of http://p:1",
                             &base::curl::kPeerBusy),
                 "http request failed"));
}
APIResult nothing(RequestContext&) { return std::nullopt; }
APIResult empty(RequestContext&) { return {}; }
APIResult job(RequestContext&) { return JobRecord{"daily", 60}; }
APIResult record(RequestContext&) { return SkillRecord{"pdf", true}; }
// An array has no place for a success key: under SkillAPIProcess the list is dropped and only
// {"success":true} is left.
APIResult list(RequestContext&) { return base::Json::array({1, 2}); }
// Under SkillAPIProcess the handler's own false gives way to true, while n is kept.
APIResult claimsFailure(RequestContext&) {
  return base::Json{{"success", false}, {"n", 1}};
}
// Writes an event stream itself; with Abort() the processor adds nothing.
APIHandler streams(bool abort, bool fail) {
  return [abort, fail](RequestContext& c) -> APIResult {
    // Header and status go before the first Write; a failure after it can no longer change the
    // 200.
    c.Header("Content-Type", "text/event-stream");
    c.Status(200);
    (void)c.Write("data: x\n\n");
    (void)c.Flush();
    if (abort) c.Abort();
    if (fail) return base::Fail("upstream closed");
    return std::nullopt;
  };
}

TEST(ProcessorsTest, Envelopes) {
  Engine engine;
  struct Route {
    std::string path;
    APIHandler handler;
    APIProcessor processor;
    long status;
    std::string body;
  };
  const std::vector<Route> routes = {
      // apiProcess (also the default for a null processor)
      {"/a/plain-error", plainError, nullptr, 400,
       R"({"success":false,"message":"boom"})"},
      {"/a/coded-error", codedError, apiProcess, 400,
       R"({"success":false,"message":"cause text"})"},
      {"/a/busy", peerBusy, nullptr, 503,
       R"({"success":false,"message":"http request failed: 2 calls already wait for an answer of http://p:1"})"},
      {"/a/record", record, nullptr, 200, R"({"enabled":true,"name":"pdf"})"},
      {"/a/nothing", nothing, nullptr, 200, "null"},
      {"/a/empty", empty, nullptr, 200, "null"},
      {"/a/job", job, nullptr, 200, R"({"name":"daily","every":60})"},
      {"/a/list", list, nullptr, 200, "[1,2]"},
      // ApiResponseProcess
      {"/r/plain-error", plainError, ApiResponseProcess, 400,
       R"({"success":false,"code":"Error","message":"boom"})"},
      {"/r/coded-error", codedError, ApiResponseProcess, 400,
       R"({"success":false,"code":"SKILL_004","message":"cause text"})"},
      {"/r/wrapped", wrappedCoded, ApiResponseProcess, 400,
       R"({"success":false,"code":"SCHED_1","message":"job missing"})"},
      {"/r/busy", peerBusy, ApiResponseProcess, 503,
       R"({"success":false,"code":"Error","message":"http request failed: 2 calls already wait for an answer of http://p:1"})"},
      {"/r/nothing", nothing, ApiResponseProcess, 200,
       R"({"success":true,"result":{}})"},
      {"/r/record", record, ApiResponseProcess, 200,
       R"({"success":true,"result":{"enabled":true,"name":"pdf"}})"},
      {"/r/job", job, ApiResponseProcess, 200,
       R"({"success":true,"result":{"name":"daily","every":60}})"},
      // SkillAPIProcess
      {"/s/coded-error", codedError, SkillAPIProcess, 200,
       R"({"success":false,"code":"SKILL_004","message":"cause text"})"},
      {"/s/busy", peerBusy, SkillAPIProcess, 503,
       R"({"success":false,"code":"Error","message":"http request failed: 2 calls already wait for an answer of http://p:1"})"},
      {"/s/record", record, SkillAPIProcess, 200,
       R"({"enabled":true,"name":"pdf","success":true})"},
      {"/s/list", list, SkillAPIProcess, 200, R"({"success":true})"},
      {"/s/nothing", nothing, SkillAPIProcess, 200, R"({"success":true})"},
      {"/s/job", job, SkillAPIProcess, 200,
       R"({"every":60,"name":"daily","success":true})"},
      {"/s/claims-failure", claimsFailure, SkillAPIProcess, 200,
       R"({"n":1,"success":true})"},
      // Streams: stopped chain -> nothing appended; otherwise the
      // processor's JSON follows the stream and the status stays.
      {"/stream/aborted", streams(true, false), nullptr, 200, "data: x\n\n"},
      {"/stream/ends", streams(false, false), nullptr, 200, "data: x\n\nnull"},
      {"/stream/fails", streams(false, true), nullptr, 200,
       "data: x\n\n{\"success\":false,\"message\":\"upstream closed\"}"},
  };
  for (const auto& r : routes) {
    AddRouterWithProcessor(engine, "GET", r.path, r.handler, r.processor);
  }
  testutil::TestServer server(engine);
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    auto resp = testutil::Get(server.URL(r.path));
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.body, r.body);
    // A busy peer's refusal says when to try again.
    EXPECT_EQ(resp.headers.contains("retry-after"), r.status == 503);
  }
}

TEST(ProcessorsDeathTest, InvalidVerbIsFatal) {
  // The threadsafe style executes the test binary afresh for the child process, so the child does
  // not depend on threads that earlier tests may have started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call must end the child with code 1 and print the message; returning normally fails the
  // test.
  EXPECT_EXIT(
      {
        Engine engine;
        AddRouterWithProcessor(engine, "HEAD", "/x", nothing);
      },
      ::testing::ExitedWithCode(1), "Invalid HTTP verb");
}

}  // namespace
}  // namespace halvorn::apis::webservice::core
