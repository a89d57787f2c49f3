/*
 * Pins the gateway relay helpers with fixed inputs and exact results: request rewriting, stream
 * detection, finish reasons, stream logging and upstream error parsing. The rewrite is checked
 * twice, first against literal JSON and then, for a body arriving in small reads, against a plain
 * parse-edit-dump reference that must agree on both the text and the error messages. The stream
 * recorder gets one event stream in several chunk sizes and is then pushed past its text limit and
 * its raw-byte limit. The tests share no state, so they can run in any order.
 */
#include "halvorn/mods/llmbase/llmbase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/json/json.h"
#include "base/strings.h"

namespace halvorn::mods::llmbase {
namespace {

TEST(OverwriteLLMRequestTest, KeepsOrderAndReplacesExtraParameters) {
  const std::string body =
      R"({"model":"m","stream":true,"extra_parameters":{"mine":1},"messages":[{"role":"user","content":"hi"}]})";
  // An empty target model leaves "model" as the client sent it. The client's own extra_parameters
  // are dropped, and the gateway's object takes their place between "stream" and "messages".
  auto same = OverwriteLLMRequest(body, "", "dom-1");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(
      *same,
      R"({"model":"m","stream":true,"extra_parameters":{"request_source":"orvane-desk","user_domain_id":"dom-1"},"messages":[{"role":"user","content":"hi"}]})");

  auto swapped = OverwriteLLMRequest(body, "own-model", "g");
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(swapped->starts_with(R"({"model":"own-model","stream":true,)"))
      << *swapped;

  // Two "model" members collapse into one, which holds the target model; extra_parameters, absent
  // from this body, goes to the end.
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
    // Compared as a prefix, so "" accepts any message: where the wording is left open, only the
    // refusal counts. The last body is balanced but nested 10000 deep, so it also shows that such
    // depth ends in an error and not in a crash.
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

// The rewrite on a whole tree, as the body's text would be read whole: the
// reference for the rewrite made while the body is read.
base::Result<std::string> treeRewrite(std::string_view body,
                                      std::string_view model,
                                      std::string_view domain) {
  // Blank input is caught before the parse, so that it gets this message and not a syntax error
  // from the parser.
  if (base::TrimSpace(body).empty()) return base::Fail("request body is empty");
  TRY(base::OrderedJson j, base::ParseOrderedJson(body));
  if (!j.is_object()) {
    return base::Failf("json: cannot unmarshal {} into an object",
                       j.type_name());
  }
  // Assignment overwrites a member where it stands and appends a missing one. Setting the model
  // first therefore puts it ahead of extra_parameters when the body has neither, an order the
  // streamed rewrite has to reproduce.
  if (!model.empty()) j["model"] = std::string(model);
  j["extra_parameters"] = base::OrderedJson{{"request_source", "orvane-desk"},
                                            {"user_domain_id", domain}};
  return base::DumpJson(j);
}

// The body in parts of `part` bytes, as a connection would hand it over.
BodySource inParts(const std::string& body, size_t part, size_t* at) {
  // Holds the body by reference and the position by pointer, so both must outlive the returned
  // source. With a 10-byte body, parts of 7 and a large enough buffer, the calls return 7, 3 and
  // then 0, which marks the end.
  return [&body, part, at](char* buf, size_t size) -> base::Result<size_t> {
    size_t n = std::min({size, part, body.size() - *at});
    std::memcpy(buf, body.data() + *at, n);
    *at += n;
    return n;
  };
}

TEST(OverwriteLLMRequestTest, ReadInPartsMatchesTheTreeRewrite) {
  // Chosen for the places where a rewrite on the fly could drift from a tree: odd spacing, number
  // forms at the edge of 64 bits and beyond a double (1e400), escapes, keys repeated at the top
  // and in nested objects, an extra_parameters value to skip, non-objects, trailing or missing
  // text, and brackets inside strings. The two bodies with a NUL carry explicit lengths, since a
  // plain literal would end at that byte.
  const std::string bodies[] = {
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})",
      " {\n  \"messages\" : [ {\"b\":1, \"a\":[1, 2.50, -0, 1e2, 1.5e-7, "
      "18446744073709551615, -9223372036854775808, 1e400]} ] ,\n"
      "  \"extra_parameters\": {\"x\": {\"deep\": [true, false, null]}}, "
      "\"tail\": {} , \"empty\": [] } \n",
      R"({"s":"\u00e9\/\"\\\n\t\u0001\ud83d\ude00 caf\u00c3 ü","k\"ey":"v"})",
      R"({"model":"x","messages":[],"model":"y"})",
      R"({"a":{"k":1,"k":2,"j":[{"q":1,"q":{"r":2}}]},"extra_parameters":1,"extra_parameters":{"z":1}})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"a":11})",
      R"({"extra_parameters":[{"skipped":{"model":"no"}}],"model":null})",
      R"({})",
      "[1,2]",
      "\"text\"",
      "3.5",
      "null",
      R"({"a":1}x)",
      R"({"a":[1,2})",
      R"({"a":"unterminated)",
      "",
      " \t\r\n",
      std::string("{\"a\":\"b\"}\0", 10),
      std::string("{\"a\":\0}", 7),
      std::string(600, '[') + std::string(600, ']'),
      "{\"a\":" + std::string(600, '{') + "x",
      "x" + std::string(600, '['),
      R"({"a":"[[[[[[","b":"\"{{{"})",
  };
  for (const std::string& body : bodies) {
    for (std::string_view model : {"", "own-model"}) {
      auto want = treeRewrite(body, model, "dom-1");
      // One byte splits every token, seven moves the cuts to other places, and 1 MiB exceeds all
      // the bodies, so only the reader's buffer limits a read.
      for (size_t part : {size_t{1}, size_t{7}, size_t{1} << 20}) {
        // Starts again at zero for each run; a position left at the end would make the next source
        // look like an empty body.
        size_t at = 0;
        auto got = OverwriteLLMRequest(inParts(body, part, &at), body.size(),
                                       model, "dom-1");
        // Stops here on a mismatch, because the checks below dereference the result or read its
        // error.
        ASSERT_EQ(got.has_value(), want.has_value())
            << body << " part " << part << ": "
            << (got ? *got : got.error().message());
        if (want) {
          EXPECT_EQ(*got, *want) << body << " part " << part;
        } else {
          EXPECT_EQ(got.error().message(), want.error().message())
              << body << " part " << part;
        }
      }
    }
  }
}

TEST(OverwriteLLMRequestTest, ReadFailureIsTheSourcesError) {
  // Breaks off inside the array, so the rewrite could also complain of truncated JSON; the
  // source's own error has to win.
  const std::string body = R"({"model":"m","messages":[)";
  size_t calls = 0;
  BodySource broken = [&](char* buf, size_t size) -> base::Result<size_t> {
    if (calls++ > 0) return base::Fail("failed to read request body: reset");
    size_t n = std::min(size, body.size());
    std::memcpy(buf, body.data(), n);
    return n;
  };
  auto got = OverwriteLLMRequest(broken, std::nullopt, "", "d");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to read request body: reset");
}

TEST(IsStreamingResponseTest, ContentTypeOrChunked) {
  const std::vector<std::string> chunked = {"chunked"};
  const std::vector<std::string> gzip_chunked = {"gzip, chunked"};
  const std::vector<std::string> upper = {"Chunked"};
  EXPECT_TRUE(IsStreamingResponse("text/event-stream; charset=utf-8", nullptr));
  EXPECT_TRUE(IsStreamingResponse("application/octet-stream", nullptr));
  EXPECT_TRUE(IsStreamingResponse("application/json", &chunked));
  EXPECT_TRUE(IsStreamingResponse("application/json", &upper));
  // The entry is compared as a whole, so a combined "gzip, chunked" does not count, while letter
  // case in "Chunked" does not matter.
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
  // A null reason, an empty choices list and text that is not JSON all read as "", so callers get
  // no separate error.
  EXPECT_EQ(ParseFinishReason(R"({"choices":[{"finish_reason":null}]})"), "");
  EXPECT_EQ(ParseFinishReason("garbage"), "");
}

TEST(StreamRecordTest, AggregatesTextAcrossChunkBoundaries) {
  // Mixes what a recorder meets in practice: a comment line, an event name, both line endings, one
  // JSON value spread over two data lines, events that are not JSON, and a last event without its
  // blank line.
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
    // "Hel", "lo", the reasoning "!" and " tail" join up in order. LogBytes is called first
    // because the unterminated last event still has to be counted, whereas FinishReason only
    // returns what is stored.
    EXPECT_EQ(r.LogBytes(), "Hello! tail") << step;
    EXPECT_EQ(r.FinishReason(), "stop");
    EXPECT_EQ(r.Size(), stream.size());
  }
  // Past the text that is kept, the finish reason is still found.
  StreamRecord long_stream;
  const std::string piece(1000, 'x');
  // 65536 / 1000 is 65 and the bound is inclusive, so 66 pieces (66000 bytes) go in. The last one
  // crosses the limit and only 536 bytes of it are kept.
  for (size_t n = 0; n <= StreamRecord::kKeepText / piece.size(); ++n) {
    long_stream.Add(R"(data: {"choices":[{"delta":{"content":")" + piece +
                    "\"}}]}\n\n");
  }
  long_stream.Add(
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\" : "
      "\"length\"}]}\n\n");
  EXPECT_EQ(long_stream.FinishReason(), "length");
  EXPECT_EQ(long_stream.TextAggregated().size(), StreamRecord::kKeepText);

  // A finish reason whose colon and value follow on the event's next data
  // line, past the kept text.
  long_stream.Add(
      "data: {\"choices\":[{\"finish_reason\"\ndata: :\"tool_calls\"}]}\n\n");
  // Replaces the earlier "length": the last reason seen is the one reported.
  EXPECT_EQ(long_stream.FinishReason(), "tool_calls");

  // Without text the raw bytes are what is logged, kept up to kKeep.
  StreamRecord plain;
  plain.Add("no events here");
  EXPECT_EQ(plain.LogBytes(), "no events here");
  StreamRecord textless;
  // 16 bytes, so kKeep falls exactly between two events, and the text runs 1008 bytes past it.
  const std::string event = "data: {\"id\":1}\n\n";
  std::string all;
  while (all.size() < StreamRecord::kKeep + 1000) all += event;
  for (size_t i = 0; i < all.size(); i += 4096) {
    textless.Add(std::string_view(all).substr(i, 4096));
  }
  EXPECT_EQ(textless.Bytes(), all.substr(0, StreamRecord::kKeep));
  // Size goes on counting after the kept bytes have stopped growing.
  EXPECT_EQ(textless.Size(), all.size());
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
  // A lone integer "code" is enough for the platform form, even with an empty error code. A string
  // "code" is not, so that body falls through to its "error" object, whose type alone makes it the
  // OpenAI form with an empty code.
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
