// Decode and encode throughput of the agent wire model on list replies of
// realistic shape: a 1,000-session list and a 1,000-message list with parts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "halvorn/clients/rererora/model/model.h"

namespace model = halvorn::clients::rererora::model;

namespace {

// Builds a JSON array of n sessions; n = 0 gives "[]". Doubled braces are fmt's escape for a
// single one. For i = 18 the project is 18 % 17 = 1, the version 1.2.1 and the creation time
// 1700000018000.
std::string SessionListText(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    // In a raw string the doubled backslashes of the directory stay doubled, which is JSON's
    // escape for one, so decoding has to unescape this field.
    out += fmt::format(
        R"({{"id":"ses_{0:024d}","slug":"brave-otter-{0}","projectID":)"
        R"("prj_8f3a9c","directory":"C:\\Users\\dev\\work\\project-{1}",)"
        R"("title":"Refactor the build scripts and fix the flaky test {0}",)"
        R"("version":"1.2.{1}","time":{{"created":{2},"updated":{3}}},)"
        R"("summary":{{"additions":{1},"deletions":3,"files":2}},)"
        R"("permission":[{{"permission":"bash","pattern":"git *",)"
        R"("action":"allow"}},{{"permission":"edit","action":"ask"}}]}})",
        i, i % 17, 1700000000000LL + i * 1000, 1700000000500LL + i * 1000);
  }
  out += "]";
  return out;
}

// Alternates user messages of one part with assistant messages of four, so n = 1000 gives 500 +
// 2,000 = 2,500 parts.
std::string MessageListText(int n) {
  // Pasted into the JSON without escaping, so it must stay free of quotes, backslashes and line
  // breaks.
  const std::string prose(
      "Let me look at the build script first; the failing step seems to be "
      "the code generator, which runs before the test target is linked. ");
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    if (i % 2 == 0) {
      out += fmt::format(
          R"({{"info":{{"id":"msg_{0:020d}","sessionID":"ses_1","role":)"
          R"("user","time":{{"created":{1}}},"agent":"build","model":)"
          R"({{"providerID":"gateway","modelID":"model-large"}},)"
          R"("requestID":"req_{0}"}},"parts":[{{"id":"prt_{0}a",)"
          R"("sessionID":"ses_1","messageID":"msg_{0}","type":"text",)"
          R"("text":"Please fix test number {0} in the build."}}]}})",
          i, 1700000000000LL + i);
    } else {
      // Odd i only, so i - 1 is never negative and names the user message before it. For i = 1 the
      // parent is msg_0, created is 1700000000001 and completed is 4,000 ms later. The text part
      // holds the prose once, the tool output twice.
      out += fmt::format(
          R"({{"info":{{"id":"msg_{0:020d}","sessionID":"ses_1","role":)"
          R"("assistant","time":{{"created":{1},"completed":{2}}},)"
          R"("parentID":"msg_{3}","modelID":"model-large","providerID":)"
          R"("gateway","mode":"build","agent":"build","path":{{"cwd":)"
          R"("/work","root":"/work"}},"cost":0.0123,"tokens":{{"input":)"
          R"(1200,"output":340,"reasoning":0,"cache":{{"read":800,)"
          R"("write":0}}}},"finish":"stop"}},"parts":[)"
          R"({{"id":"prt_{0}a","sessionID":"ses_1","messageID":"msg_{0}",)"
          R"("type":"step-start","snapshot":"4b825dc6"}},)"
          R"({{"id":"prt_{0}b","sessionID":"ses_1","messageID":"msg_{0}",)"
          R"("type":"text","text":"{4}","time":{{"start":{1},"end":{2}}}}},)"
          R"({{"id":"prt_{0}c","sessionID":"ses_1","messageID":"msg_{0}",)"
          R"("type":"tool","callID":"call_{0}","tool":"read","state":)"
          R"({{"status":"completed","input":{{"filePath":"/work/build.sh",)"
          R"("limit":200}},"output":"{5}","title":"build.sh","metadata":)"
          R"({{"preview":"#!/bin/sh","truncated":false}},"time":{{"start":)"
          R"({1},"end":{2}}}}}}},)"
          R"({{"id":"prt_{0}d","sessionID":"ses_1","messageID":"msg_{0}",)"
          R"("type":"step-finish","reason":"stop","cost":0.0123,"tokens":)"
          R"({{"input":1200,"output":340,"reasoning":0,"cache":{{"read":800,)"
          R"("write":0}}}}}}]}})",
          i, 1700000000000LL + i, 1700000004000LL + i, i - 1, prose,
          prose + prose);
    }
  }
  out += "]";
  return out;
}

// Shared by the decode benchmarks: T is the type to decode into, and text must be valid JSON for
// it. The caller builds text beforehand, so only decoding is timed.
template <typename T>
void DecodeBench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // The result lives for one iteration, so the cost of destroying it is timed along with the
    // decoding.
    auto v = model::Decode<T>(text);
    // Marks the run as failed, so that no rate is reported for input the decoder refused.
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  // A plain counter, reported as the size of one input and not scaled by iterations.
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_DecodeSessionList(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the text is built only on the first call.
  static const std::string text = SessionListText(1000);
  DecodeBench<model::List<model::Session>>(state, text);
}
BENCHMARK(BM_DecodeSessionList)->Unit(benchmark::kMillisecond);

void BM_DecodeMessageList(benchmark::State& state) {
  static const std::string text = MessageListText(1000);
  DecodeBench<model::List<model::MessageWithParts>>(state, text);
}
BENCHMARK(BM_DecodeMessageList)->Unit(benchmark::kMillisecond);

void BM_EncodeMessageList(benchmark::State& state) {
  static const std::string text = MessageListText(1000);
  // Decoded once before the loop, so the timing covers encoding alone.
  auto list = model::Decode<model::List<model::MessageWithParts>>(text).value();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = model::Encode(list);
    // The size of the encoded output, which need not equal that of the input text. The list does
    // not change, so the last size stands for each iteration in the rate below.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeMessageList)->Unit(benchmark::kMillisecond);

// One small streamed event instead of a list, so the time shows the fixed cost per decode. No unit
// is set at registration, which leaves the library's default of nanoseconds.
void BM_DecodeGlobalEvent(benchmark::State& state) {
  static const std::string text =
      R"({"directory":"/work","payload":{"type":"message.part.delta",)"
      R"("properties":{"sessionID":"ses_1","messageID":"msg_2","partID":)"
      R"("prt_3","delta":"the next few words of the reply",)"
      R"("isFirstResponseToken":false,"requestID":"req_1"}}})";
  DecodeBench<model::GlobalEvent>(state, text);
}
BENCHMARK(BM_DecodeGlobalEvent);

}  // namespace

BENCHMARK_MAIN();
