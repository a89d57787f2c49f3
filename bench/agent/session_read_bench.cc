// Reading large session data through SessionService from the agent double
// on loopback: a session with 1,000 messages (what the session API's message
// route and the scheduler's polling read) and a list of 1,000 sessions. The
// double answers with prepared bytes, so the figure is the client's: request,
// transfer, and decoding into the wire model. Target: under 10 ms per read.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/model/model.h"
#include "halvorn/clients/rererora/service/session_service.h"
#include "testing/rererora/fake_agent.h"

namespace {

namespace client = halvorn::clients::rererora::client;
namespace service = halvorn::clients::rererora::service;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::Reply;

constexpr int kItems = 1000;

// A realistic message: a user prompt or an assistant reply with a text part
// and a finished tool call.
nlohmann::json Message(int i) {
  const std::string sid = "ses_bench";
  const std::string id = "msg_" + std::to_string(i);
  if (i % 2 == 0) {
    return FakeAgent::MakeUserMessage(
        sid, id,
        "Please look at file number " + std::to_string(i) +
            " and summarise what it does in two sentences.");
  }
  nlohmann::json m = FakeAgent::MakeAssistantMessage(
      sid, id, "msg_" + std::to_string(i - 1),
      std::string(400, 'a') + " reply " + std::to_string(i), true);
  m["parts"].push_back(
      {{"id", "prt_tool_" + std::to_string(i)},
       {"sessionID", sid},
       {"messageID", id},
       {"type", "tool"},
       {"callID", "call_" + std::to_string(i)},
       {"tool", "read"},
       {"state",
        {{"status", "completed"},
         {"input", {{"filePath", "/home/u/work/src/file.cc"}}},
         {"output", std::string(300, 'o')},
         {"title", "src/file.cc"},
         {"metadata", {{"lines", 120}}},
         {"time", {{"start", 1.7e12}, {"end", 1.7e12 + 5}}}}}});
  return m;
}

class Fixture {
 public:
  Fixture() {
    nlohmann::json messages = nlohmann::json::array();
    nlohmann::json sessions = nlohmann::json::array();
    for (int i = 0; i < kItems; ++i) {
      messages.push_back(Message(i));
      sessions.push_back(FakeAgent::MakeSession(
          "ses_" + std::to_string(i), "/home/u/work/project",
          "Session number " + std::to_string(i), 1.7e12 + i));
    }
    agent_.PutSession(FakeAgent::MakeSession("ses_bench", "/home/u/work"));
    messages_text_ = messages.dump();
    agent_.Answer("GET", "/session/{id}/message", Reply::Json(messages));
    agent_.Answer("GET", "/session", Reply::Json(sessions));
    client::Config cfg;
    cfg.BaseURL = agent_.URL();
    cfg.Directory = "/home/u/work";
    cfg.DeviceID = [] { return base::Result<std::string>("bench"); };
    sessions_.Client = std::make_shared<client::BaseClient>(cfg);
  }
  const service::SessionService& sessions() const { return sessions_; }
  const std::string& messages_text() const { return messages_text_; }

 private:
  std::string messages_text_;
  FakeAgent agent_;
  service::SessionService sessions_;
};

Fixture& Shared() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_SessionMessages1000(benchmark::State& state) {
  const auto& svc = Shared().sessions();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto list = svc.Messages(ctx, "ses_bench");
    if (!list || list->size() != kItems) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SessionMessages1000)->Unit(benchmark::kMillisecond);

// The decoding share of the read above: the same reply body, no transfer.
void BM_DecodeMessages1000(benchmark::State& state) {
  const std::string& text = Shared().messages_text();
  namespace model = halvorn::clients::rererora::model;
  for (auto _ : state) {
    auto list = model::Decode<model::List<model::MessageWithParts>>(text);
    if (!list || list->size() != kItems) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeMessages1000)->Unit(benchmark::kMillisecond);

void BM_SessionList1000(benchmark::State& state) {
  const auto& svc = Shared().sessions();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto list = svc.List(ctx);
    if (!list || list->size() != kItems) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SessionList1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
