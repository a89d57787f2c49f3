#include "halvorn/mods/llmbase/llmbase.h"

#include <gtest/gtest.h>

namespace halvorn::mods::llmbase {
namespace {

TEST(OverwriteLLMRequestTest, KeepsOrderAndReplacesExtraParameters) {
  const std::string body =
      R"({"model":"m","stream":true,"extra_parameters":{"mine":1},"messages":[{"role":"user","content":"hi"}]})";
  auto same = OverwriteLLMRequest(body, "", "dom-1");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(
      *same,
      R"({"model":"m","stream":true,"extra_parameters":{"request_source":"orvane-desk","user_domain_id":"dom-1"},"messages":[{"role":"user","content":"hi"}]})");

  auto swapped = OverwriteLLMRequest(body, "own-model", "g");
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(swapped->starts_with(R"({"model":"own-model","stream":true,)"))
      << *swapped;

  auto appended = OverwriteLLMRequest(
      R"({"messages":[],"model":"x","model":"y"})", "p", "g");
  ASSERT_TRUE(appended);
  EXPECT_EQ(
      *appended,
      R"({"messages":[],"model":"p","extra_parameters":{"request_source":"orvane-desk","user_domain_id":"g"}})");
  auto added = OverwriteLLMRequest(R"({"messages":[]})", "p", "g");
  ASSERT_TRUE(added);
  EXPECT_TRUE(
      added->starts_with(R"({"messages":[],"model":"p","extra_parameters":)"))
      << *added;
}

TEST(OverwriteLLMRequestTest, RefusesWhatIsNotAnObject) {
  struct Case {
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"", "request body is empty"},
      {"  \n", "request body is empty"},
      {"[1,2]", "json: cannot unmarshal array"},
      {"not json", ""},
      {std::string(10000, '[') + std::string(10000, ']'), ""},
  };
  for (const auto& c : cases) {
    auto r = OverwriteLLMRequest(c.body, "m", "g");
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix))
        << r.error().message();
  }
}

TEST(IsStreamingResponseTest, ContentTypeOrChunked) {
  const std::vector<std::string> chunked = {"chunked"};
  const std::vector<std::string> gzip_chunked = {"gzip, chunked"};
  const std::vector<std::string> upper = {"Chunked"};
  EXPECT_TRUE(IsStreamingResponse("text/event-stream; charset=utf-8", nullptr));
  EXPECT_TRUE(IsStreamingResponse("application/octet-stream", nullptr));
  EXPECT_TRUE(IsStreamingResponse("application/json", &chunked));
  EXPECT_TRUE(IsStreamingResponse("application/json", &upper));
  EXPECT_FALSE(IsStreamingResponse("application/json", &gzip_chunked));
  EXPECT_FALSE(IsStreamingResponse("application/json", nullptr));
  EXPECT_FALSE(IsStreamingResponse("Text/Event-Stream", nullptr));
}

TEST(ParseFinishReasonTest, FirstChoiceOnly) {
  EXPECT_EQ(
      ParseFinishReason(
          R"({"choices":[{"finish_reason":"length"},{"finish_reason":"stop"}]})"),
      "length");
  EXPECT_EQ(ParseFinishReason(R"({"choices":[]})"), "");
  EXPECT_EQ(ParseFinishReason(R"({"choices":[{"finish_reason":null}]})"), "");
  EXPECT_EQ(ParseFinishReason("garbage"), "");
}

TEST(StreamRecordTest, AggregatesTextAcrossChunkBoundaries) {
  const std::string stream =
      ": keep-alive\r\n"
      "event: message\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"content\":\"lo\",\"reasoning_content\":\"!"
      "\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{},\n"
      "data: \"finish_reason\":\"stop\"}]}\n\n"
      "data: not json\n\n"
      "data: [DONE]\n\n"
      "data: {\"choices\":[{\"message\":{\"content\":\" tail\"}}]}";
  // Fed one byte at a time and whole: the result is the same.
  for (size_t step : {size_t{1}, size_t{7}, stream.size()}) {
    StreamRecord r;
    for (size_t i = 0; i < stream.size(); i += step) {
      r.Add(std::string_view(stream).substr(i, step));
    }
    EXPECT_EQ(r.LogBytes(), "Hello! tail") << step;
    EXPECT_EQ(r.FinishReason(), "stop");
    EXPECT_EQ(r.Bytes(), stream);
    EXPECT_EQ(r.Size(), stream.size());
  }
  // Past the text that is kept, the finish reason is still found.
  StreamRecord long_stream;
  const std::string piece(1000, 'x');
  for (size_t n = 0; n <= StreamRecord::kKeepText / piece.size(); ++n) {
    long_stream.Add(R"(data: {"choices":[{"delta":{"content":")" + piece +
                    "\"}}]}\n\n");
  }
  long_stream.Add(
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\" : "
      "\"length\"}]}\n\n");
  EXPECT_EQ(long_stream.FinishReason(), "length");
  EXPECT_EQ(long_stream.TextAggregated().size(), StreamRecord::kKeepText);

  StreamRecord plain;
  plain.Add("no events here");
  EXPECT_EQ(plain.LogBytes(), "no events here");
}

TEST(NewLLMErrorRespTest, RecognisesBothForms) {
  struct Case {
    std::string body;
    std::string kind;  // "platform", "openai" or "" for unrecognised
    std::string code;
  } cases[] = {
      {R"({"code":500,"error_code":"x","message":"boom"})", "platform", "x"},
      {R"({"code":429})", "platform", ""},
      {R"({"error":{"code":"points_exceeded","message":"m"}})", "openai",
       "points_exceeded"},
      {R"({"code":"points_exceeded","error":{"type":"t"}})", "openai", ""},
      {R"({"error":{}})", "", ""},
      {R"({"other":1})", "", ""},
      {"not json", "", ""},
  };
  for (const auto& c : cases) {
    auto r = NewLLMErrorResp(c.body);
    if (c.kind.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(),
                "unrecognized llm error response: " + c.body);
      continue;
    }
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ((*r)->Code(), c.code) << c.body;
    const bool platform =
        dynamic_cast<LLMErrorResponseOrvaneweb*>(r->get()) != nullptr;
    EXPECT_EQ(platform, c.kind == "platform") << c.body;
  }
}

}  // namespace
}  // namespace halvorn::mods::llmbase
