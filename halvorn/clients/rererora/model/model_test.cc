/*
 * Tests the agent wire model by pushing JSON text through its readers and writers and comparing
 * the exact text or error message that comes out. Most checks are tables whose entries pair an
 * input with an expected result. The round-trip and error tables share one helper that decodes as
 * a chosen type and encodes again, wrapped so that entries of different types fit in one array.
 * The remaining tests call the codecs directly, to look at what was stored between reading and
 * writing or to write records built in memory. Expected strings are compared byte for byte, so a
 * change of key order, number form, spacing or error wording in the model shows up here.
 */
#include "halvorn/clients/rererora/model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace halvorn::clients::rererora::model {
namespace {

using Codec = std::function<base::Result<std::string>(std::string_view)>;

// Read as T, write back.
template <typename T>
base::Result<std::string> RoundTrip(std::string_view in) {
  // A failed read leaves here with its own error, which is how the error table sees the reader's
  // message unchanged. A failed write comes out through the return below.
  TRY(T v, Decode<T>(in));
  return Encode(v);
}

// Hides T behind the common Codec signature, so that a table can hold Via<Session>() next to
// Via<List<double>>() and its loop can call both alike.
template <typename T>
Codec Via() {
  return [](std::string_view in) { return RoundTrip<T>(in); };
}

// One input with the text it should turn into. Because an empty `want` means "same as `in`", a
// case cannot expect an empty output.
struct RoundTripCase {
  const char* name;
  Codec codec;
  std::string in;
  std::string want;  // empty: same as `in`
};

// Covers what is written after a read. A plain member marked omit is dropped at its zero value,
// while an optional that was present keeps even a zero: in the agent case "builtIn":false
// disappears but "topP":0 and "hidden":false stay. Members without omit are written even when the
// input lacks them, as "", 0 or null. Omitted lists vanish when empty too, as "hints":[] does in
// the command case.
TEST(ModelRoundTrip, WritesListedKeysInOrderByTheirRules) {
  const RoundTripCase cases[] = {
      {"session: absent optionals left out, unlisted keys dropped",
       Via<Session>(),
       R"({"time":{"updated":1700000000123.5,"created":1700000000000},)"
       R"("title":"t","version":"1","directory":"/d","projectID":"p",)"
       R"("id":"s1","extra":{"x":1}})",
       R"({"id":"s1","projectID":"p","directory":"/d","title":"t",)"
       R"("version":"1","time":{"created":1700000000000,)"
       R"("updated":1700000000123.5}})"},
      {"session: every field, written in listed order", Via<Session>(),
       R"({"revert":{"diff":"d","messageID":"m"},"permission":[{"action":)"
       R"("allow","permission":"bash"}],"time":{"archived":5,"created":1,)"
       R"("updated":2,"compacting":0},"version":"v","title":"T","share":)"
       R"({"url":"u"},"summary":{"files":1,"deletions":2,"additions":3,)"
       R"("diffs":[{"file":"f","before":"","after":"x","additions":1,)"
       R"("deletions":0}]},"parentID":"pa","directory":"/d",)"
       R"("workspaceID":"w","projectID":"p","slug":"sl","id":"i"})",
       R"({"id":"i","slug":"sl","projectID":"p","workspaceID":"w",)"
       R"("directory":"/d","parentID":"pa","summary":{"additions":3,)"
       R"("deletions":2,"files":1,"diffs":[{"file":"f","before":"",)"
       R"("after":"x","additions":1,"deletions":0}]},"share":{"url":"u"},)"
       R"("title":"T","version":"v","time":{"created":1,"updated":2,)"
       R"("compacting":0,"archived":5},"permission":[{"permission":"bash",)"
       R"("action":"allow"}],"revert":{"messageID":"m","diff":"d"}})"},
      {"session: missing nested record written as zeros", Via<Session>(),
       R"({"id":"s"})",
       R"({"id":"s","projectID":"","directory":"","title":"","version":"",)"
       R"("time":{"created":0,"updated":0}})"},
      {"global session: absent project written as null after the session",
       Via<GlobalSession>(), R"({"id":"s","time":{"created":1,"updated":2}})",
       R"({"id":"s","projectID":"","directory":"","title":"","version":"",)"
       R"("time":{"created":1,"updated":2},"project":null})"},
      {"global session: present project", Via<GlobalSession>(),
       R"({"project":{"worktree":"/w","id":"p"},"id":"s"})",
       R"({"id":"s","projectID":"","directory":"","title":"","version":"",)"
       R"("time":{"created":0,"updated":0},"project":{"id":"p",)"
       R"("worktree":"/w"}})"},
      {"prompt input: no parts is null, noReply false is written",
       Via<SessionPromptInput>(), R"({"noReply":false})",
       R"({"noReply":false,"parts":null})"},
      {"prompt input: empty parts stay an empty array",
       Via<SessionPromptInput>(), R"({"parts":[]})", R"({"parts":[]})"},
      {"prompt input: part inputs and output format", Via<SessionPromptInput>(),
       R"({"parts":[{"type":"text","text":"hi","synthetic":false},)"
       R"({"type":"file","url":"file:///a","mime":"text/plain","source":)"
       R"({"type":"file","path":"/a","text":{"value":"a","start":0,"end":1}}},)"
       R"({"type":"agent","name":"x","source":{"value":"@x","start":1,"end":3}},)"
       R"({"type":"skill","name":"s","description":"d"},{"type":"subtask",)"
       R"("prompt":"p","description":"d","agent":"a","model":"m"}],)"
       R"("format":{"type":"json_schema","schema":{"type":"object"},)"
       R"("retryCount":0},"model":{"modelID":"m","providerID":"p"},)"
       R"("tools":{"b":true,"a":false},"requestID":"r"})",
       R"({"requestID":"r","model":{"providerID":"p","modelID":"m"},)"
       R"("tools":{"a":false,"b":true},"format":{"type":"json_schema",)"
       R"("schema":{"type":"object"},"retryCount":0},"parts":[{"type":"text",)"
       R"("text":"hi","synthetic":false},{"type":"file","mime":"text/plain",)"
       R"("url":"file:///a","source":{"text":{"value":"a","start":0,"end":1},)"
       R"("type":"file","path":"/a"}},{"type":"agent","name":"x","source":)"
       R"({"value":"@x","start":1,"end":3}},{"type":"skill","name":"s",)"
       R"("description":"d"},{"type":"subtask","prompt":"p",)"
       R"("description":"d","agent":"a","model":"m"}]})"},
      {"update input: time present without archived is an empty object",
       Via<SessionUpdateInput>(), R"({"time":{"archived":null}})",
       R"({"time":{}})"},
      {"permission request: absent metadata and lists are null",
       Via<PermissionRequest>(), R"({"id":"p","display":null})",
       R"({"id":"p","sessionID":"","permission":"","patterns":null,)"
       R"("metadata":null,"always":null})"},
      {"permission request: any values sorted, numbers as doubles",
       Via<PermissionRequest>(),
       R"({"id":"p","metadata":{"b":1.0,"a":[1e2,-0.5,true,null,"x"],)"
       R"("c":{"z":1,"y":{"k":1E+1}}},"patterns":[],"always":["x"],)"
       R"("tool":{"callID":"c","messageID":"m"},"display":{"b":2,"a":1}})",
       R"({"id":"p","sessionID":"","permission":"","patterns":[],"metadata":)"
       R"({"a":[100,-0.5,true,null,"x"],"b":1,"c":{"y":{"k":10},"z":1}},)"
       R"("always":["x"],"tool":{"messageID":"m","callID":"c"},)"
       R"("display":{"a":1,"b":2}})"},
      {"provider model: absent options is null, zero-value omits",
       Via<ProviderListModel>(),
       R"({"id":"m","name":"M","release_date":"2025","attachment":true,)"
       R"("limit":{"context":1000,"output":10,"input":0},"cost":{"input":0,)"
       R"("output":1,"cache_read":0,"context_over_200k":{"input":1,)"
       R"("output":2}},"variants":{"high":{"effort":"high"}}})",
       R"({"id":"m","name":"M","release_date":"2025","attachment":true,)"
       R"("reasoning":false,"temperature":false,"tool_call":false,)"
       R"("cost":{"input":0,"output":1,"context_over_200k":{"input":1,)"
       R"("output":2}},"limit":{"context":1000,"output":10},)"
       R"("options":null,"variants":{"high":{"effort":"high"}}})"},
      {"provider list: default map", Via<ProviderListResponse>(),
       R"({"connected":["a"],"default":{"z":"1","a":"2"},"all":[]})",
       R"({"all":[],"default":{"a":"2","z":"1"},"connected":["a"]})"},
      {"agent: false builtIn left out, present zero optionals kept",
       Via<Agent>(),
       R"({"name":"a","mode":"primary","builtIn":false,"topP":0,)"
       R"("steps":0,"hidden":false})",
       R"({"name":"a","mode":"primary","hidden":false,"topP":0,"steps":0})"},
      {"command: template key", Via<Command>(),
       R"({"template":"x","name":"n","hints":[]})",
       R"({"name":"n","template":"x"})"},
      {"project: updated omitted at zero, initialized kept at zero",
       Via<Project>(),
       R"({"id":"p","worktree":"/w","time":{"created":1,"updated":0,)"
       R"("initialized":0},"icon":{"override":"o"}})",
       R"({"id":"p","worktree":"/w","icon":{"override":"o"},"time":)"
       R"({"created":1,"initialized":0}})"},
      {"config: raw members verbatim, unlisted keys dropped", Via<Config>(),
       R"({"zzz":1,"mcp":{"b":{"z":1, "a" : [1,2]},"a":null},)"
       R"("keybinds":{"x" : "y"},"permission":"ask","agent":{"build":)"
       R"({"permission":{ "edit":"deny" },"unknown":1},"off":null},)"
       R"("provider":{"p":{"options":{"apiKey":"k","timeout":false},)"
       R"("models":{"m":{"limit":{"context":1,"output":2}}}}},)"
       R"("experimental":{"hook":{"file_edited":{"*.go":[{"command":)"
       R"(["gofmt"]}]}}},"$schema":"s"})",
       R"({"$schema":"s","keybinds":{"x" : "y"},"agent":{"build":)"
       R"({"permission":{ "edit":"deny" }},"off":null},"provider":{"p":)"
       R"({"models":{"m":{"limit":{"context":1,"output":2}}},"options":)"
       R"({"apiKey":"k","timeout":false}}},"mcp":{"a":null,"b":{"z":1, )"
       R"("a" : [1,2]}},"permission":"ask","experimental":{"hook":)"
       R"({"file_edited":{"*.go":[{"command":["gofmt"]}]}}}})"},
      {"assistant message: cost 0 written, null error absent",
       Via<AssistantMessage>(),
       R"({"id":"a","role":"assistant","error":null,"cost":0,"tokens":)"
       R"({"input":1,"output":2,"reasoning":0,"cache":{"read":3,"write":4}}})",
       R"({"id":"a","sessionID":"","role":"assistant","time":{"created":0},)"
       R"("parentID":"","modelID":"","providerID":"","mode":"","path":)"
       R"({"cwd":"","root":""},"cost":0,"tokens":{"input":1,"output":2,)"
       R"("reasoning":0,"cache":{"read":3,"write":4}}})"},
      {"message: nested unions", Via<MessageWithParts>(),
       R"({"info":{"role":"assistant","id":"a","error":{"name":"APIError",)"
       R"("data":{"message":"m","isRetryable":true,"statusCode":0,)"
       R"("responseHeaders":{"b":"2","a":"1"}}},"structured":{"k":[1]}},)"
       R"("parts":[{"type":"tool","id":"p","callID":"c","tool":"read",)"
       R"("state":{"status":"completed","input":{"path":"/a"},"output":"o",)"
       R"("title":"t","time":{"start":1,"end":2},"attachments":[{"id":"f",)"
       R"("type":"file","mime":"m","url":"u","source":{"type":"symbol",)"
       R"("path":"/p","name":"n","kind":12,"text":{"value":"v","start":1,)"
       R"("end":2},"range":{"start":{"line":1,"character":2},"end":)"
       R"({"line":3,"character":4}}}}]}},{"type":"retry","id":"r",)"
       R"("attempt":2,"error":{"name":"APIError","data":{"message":"x"}},)"
       R"("time":{"created":5}}]})",
       R"({"info":{"id":"a","sessionID":"","role":"assistant","time":)"
       R"({"created":0},"error":{"name":"APIError","data":{"message":"m",)"
       R"("statusCode":0,"isRetryable":true,"responseHeaders":{"a":"1",)"
       R"("b":"2"}}},"parentID":"","modelID":"","providerID":"","mode":"",)"
       R"("path":{"cwd":"","root":""},"cost":0,"tokens":{"input":0,)"
       R"("output":0,"reasoning":0,"cache":{"read":0,"write":0}},)"
       R"("structured":{"k":[1]}},"parts":[{"id":"p","sessionID":"",)"
       R"("messageID":"","type":"tool","callID":"c","tool":"read","state":)"
       R"({"status":"completed","input":{"path":"/a"},"output":"o",)"
       R"("title":"t","metadata":null,"time":{"start":1,"end":2},)"
       R"("attachments":[{"id":"f","sessionID":"","messageID":"","type":)"
       R"("file","mime":"m","url":"u","source":{"text":{"value":"v",)"
       R"("start":1,"end":2},"type":"symbol","path":"/p","range":{"start":)"
       R"({"line":1,"character":2},"end":{"line":3,"character":4}},)"
       R"("name":"n","kind":12}}]}},{"id":"r","sessionID":"","messageID":"",)"
       R"("type":"retry","attempt":2,"error":{"name":"APIError","data":)"
       R"({"message":"x","isRetryable":false}},"time":{"created":5}}]})"},
      {"user message with format and summary", Via<Message>(),
       R"({"role":"user","id":"u","format":{"type":"text"},"summary":)"
       R"({"diffs":[]},"model":{"providerID":"p","modelID":"m"},)"
       R"("requestID":"q","time":{"created":3}})",
       R"({"id":"u","sessionID":"","role":"user","time":{"created":3},)"
       R"("format":{"type":"text"},"summary":{"diffs":[]},"agent":"",)"
       R"("model":{"providerID":"p","modelID":"m"},"requestID":"q"})"},
      {"part of an unknown type kept byte for byte", Via<Part>(),
       R"({"id":"p","type":"future-thing", "x" : [1, 2.50]})", ""},
      {"part null kept as null", Via<List<Part>>(), "[null]", ""},
      {"card: zero expiresAt omitted", Via<Part>(),
       R"({"type":"card","id":"c","expiresAt":0,"version":0,"data":{},)"
       R"("actions":[{"a":1}]})",
       R"({"id":"c","sessionID":"","messageID":"","type":"card",)"
       R"("cardType":"","data":{},"actions":[{"a":1}]})"},
      {"file export keeps its own type", Via<List<Part>>(),
       R"([{"type":"file-export","id":"x","files":[{"path":"/p",)"
       R"("filename":"f"}]},{"type":"file-import","id":"y"}])",
       R"([{"id":"x","sessionID":"","messageID":"","type":"file-export",)"
       R"("files":[{"filename":"f","path":"/p"}]},{"id":"y","sessionID":"",)"
       R"("messageID":"","type":"file-import","files":null}])"},
      {"sandbox part: status fields in place after time", Via<Part>(),
       R"({"type":"sandbox-status","elapsedMs":12,"phase":"boot",)"
       R"("status":"ok","message":"m","time":{"start":1},"id":"s"})",
       R"({"id":"s","sessionID":"","messageID":"","type":"sandbox-status",)"
       R"("time":{"start":1},"phase":"boot","status":"ok","message":"m",)"
       R"("elapsedMs":12})"},
      {"compaction part: auto", Via<Part>(),
       R"({"type":"compaction","auto":true,"overflow":false})",
       R"({"id":"","sessionID":"","messageID":"","type":"compaction",)"
       R"("auto":true,"overflow":false})"},
      {"session status map", Via<Map<SessionStatus>>(),
       R"({"s2":{"type":"retry","attempt":1,"message":"m","next":5},)"
       R"("s1":{"type":"busy"}})",
       R"({"s1":{"type":"busy"},"s2":{"type":"retry","attempt":1,)"
       R"("message":"m","next":5}})"},
      {"mcp status map", Via<Map<McpStatus>>(),
       R"({"a":{"status":"failed","error":"e"},"b":{"status":"needs_auth"}})",
       ""},
      {"auth methods map of lists", Via<Map<List<ProviderAuthMethod>>>(),
       R"({"p":[{"type":"oauth","label":"L"}],"q":null})", ""},
      {"question reply: list of lists", Via<QuestionReplyInput>(),
       R"({"answers":[["a","b"],[]]})", ""},
      {"strings: escapes resolved and re-escaped", Via<Todo>(),
       R"({"content":"a\"b\\c\/\n\t\u0001\u00e9\ud83d\ude00\ud800x",)"
       R"("status":"","priority":""})",
       "{\"content\":\"a\\\"b\\\\c/\\n\\t\\u0001\xC3\xA9\xF0\x9F\x98\x80"
       "\xEF\xBF\xBDx\",\"status\":\"\",\"priority\":\"\"}"},
      {"numbers: shortest form, exponent outside 1e-6..1e21",
       Via<List<double>>(),
       "[1e21,1e-7,0.000001,123456789012345680000,-0,1.5e300,0.1,2E-10,1e-400,"
       "1700000000123.5,-123.456,5e-324,1.7976931348623157e308,0.00001234,"
       "1.0,100e-2]",
       "[1e+21,1e-7,0.000001,123456789012345680000,-0,1.5e+300,0.1,2e-10,0,"
       "1700000000123.5,-123.456,5e-324,1.7976931348623157e+308,0.00001234,"
       "1,1]"},
      {"global event: payload verbatim", Via<GlobalEvent>(),
       R"({ "payload" : {"type":"session.idle", "properties":{"sessionID":"s",)"
       R"("x":1}}, "directory":"/d" })",
       R"({"directory":"/d","payload":{"type":"session.idle", )"
       R"("properties":{"sessionID":"s","x":1}}})"},
  };
  // The trace adds the case name to a failure, which would otherwise point only at the shared
  // lines of this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.codec(c.in);
    // A failed read or write ends the whole test here, since *got below needs a value; the later
    // cases then do not run. The error text is only fetched when the assertion fails.
    ASSERT_TRUE(got) << got.error().message();
    // Compares text rather than parsed JSON, so two outputs with the same meaning but other key
    // order or spacing count as different.
    EXPECT_EQ(*got, c.want.empty() ? c.in : c.want);
  }
}

// An input that must be refused, with the complete message expected. `want` is matched whole, not
// as a part of the message.
struct ErrorCase {
  const char* name;
  Codec codec;
  std::string in;
  std::string want;
};

// Two families of message are pinned here. An unknown union tag is reported by its value alone,
// however deep it sits, whereas a wrong type or range names the path to the value, such as
// [0].parts[1].time.start. A missing or null tag reads as empty, so its message ends after the
// colon and space.
TEST(ModelRead, FailsWithTheExactText) {
  // Offsets count bytes from 0: in "{} x" the x is at 3, and in "[tru ]" the space that breaks the
  // literal is at 4. The pid 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // can hold. 1e400 is refused because it exceeds the largest double, unlike the tiny 1e-400 in
  // the round-trip table, which reads as 0.
  const ErrorCase cases[] = {
      {"message role", Via<Message>(), R"({"role":"system"})",
       "unknown message role: system"},
      {"message role missing", Via<Message>(), R"({"id":"x"})",
       "unknown message role: "},
      {"message info null", Via<MessageWithParts>(),
       R"({"info":null,"parts":[]})", "unknown message role: "},
      {"tool status inside a message list, unchanged",
       Via<List<MessageWithParts>>(),
       R"([{"info":{"role":"user"},"parts":[{"type":"tool","state":)"
       R"({"status":"queued"}}]}])",
       "unknown tool state status: queued"},
      {"tool status inside a prompt answer", Via<SessionPromptResponse>(),
       R"({"parts":[{"type":"tool","state":{"status":"queued"}}]})",
       "unknown tool state status: queued"},
      {"error name", Via<AssistantMessage>(),
       R"({"error":{"name":"Bogus","data":{}}})", "unknown error name: Bogus"},
      {"part input type", Via<SessionPromptInput>(),
       R"({"parts":[{"type":"video"}]})", "unknown part input type: video"},
      {"session status", Via<Map<SessionStatus>>(), R"({"s":{"type":"x"}})",
       "unknown session status type: x"},
      {"session status null", Via<Map<SessionStatus>>(), R"({"s":null})",
       "unknown session status type: "},
      {"file part source", Via<Part>(),
       R"({"type":"file","source":{"type":"url"}})",
       "unknown file part source type: url"},
      {"mcp status", Via<McpStatus>(), R"({"status":"Connected"})",
       "unknown mcp status: Connected"},
      {"output format", Via<UserMessage>(), R"({"format":{"type":"xml"}})",
       "unknown output format type: xml"},
      {"empty text", Via<Session>(), "", "unexpected end of JSON input"},
      {"cut-off text", Via<Session>(), R"({"id":"s","time":{"crea)",
       "unexpected end of JSON input"},
      {"cut-off number", Via<List<double>>(), "[1.",
       "unexpected end of JSON input"},
      {"trailing text", Via<Session>(), "{} x",
       "invalid character 'x' after top-level value (offset 3)"},
      {"bad literal", Via<List<double>>(), "[tru ]",
       "invalid character ' ' in literal (offset 4)"},
      {"control character in string", Via<Todo>(), "{\"id\":\"a\nb\"}",
       "invalid character '\\x0a' in string literal (offset 8)"},
      {"wrong type, with its path", Via<List<MessageWithParts>>(),
       R"([{"info":{"role":"user"},"parts":[{"type":"text"},{"type":"text",)"
       R"("time":{"start":"x"}}]}])",
       R"(cannot read field "[0].parts[1].time.start": want number, got string)"},
      {"fraction for an integer", Via<Pty>(), R"({"pid":1.5})",
       R"(cannot read field "pid": number 1.5 is not a 64-bit integer)"},
      {"integer too large", Via<Pty>(), R"({"pid":9223372036854775808})",
       R"(cannot read field "pid": number 9223372036854775808 is not a )"
       R"(64-bit integer)"},
      {"double out of range", Via<TimeCreated>(), R"({"created":1e400})",
       R"(cannot read field "created": number 1e400 is out of range)"},
      {"any-value out of range", Via<Map<Any>>(), R"({"a":[1,-1e999]})",
       R"(cannot read field "a[1]": number -1e999 is out of range)"},
      {"tag that is no string", Via<Part>(), R"({"type":5})",
       R"(cannot read field "type": want string, got number)"},
      {"union that is no object", Via<Part>(), "[1]",
       "cannot read value: want object, got array"},
      {"list that is no array", Via<Pty>(), R"({"args":"a"})",
       R"(cannot read field "args": want array, got string)"},
      {"map that is no object", Via<Agent>(), R"({"tools":[true]})",
       R"(cannot read field "tools": want object, got array)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.codec(c.in);
    // An unexpected success prints the text that was produced. *got is evaluated only in that
    // case, when a value exists.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want);
    // Callers can tell bad input by this code without looking at the message, so syntax errors,
    // unknown tags and wrong types must all carry it.
    EXPECT_TRUE(got.error().Is(base::kInvalidArgument));
  }
}

// Covers both keys and values, since the replacement has to happen before map keys are ordered.
TEST(ModelRead, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // Each bad byte reads as U+FFFD, as a lone surrogate escape does, so what
  // is written back is in key order (read raw, "\xf0z" sorted before "\xf4y").
  auto m = Decode<Map<std::string>>(
      "{\"\xf0z\":\"a\xff\",\"\xf4y\":\"\\ud800\xc3\xa9\",\"ok\":"
      "\"\xe6\x96\x87\"}");
  // Bad bytes are replaced and do not fail the read, in contrast to a raw control character inside
  // a string, which the error table expects to be refused.
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Once replaced, both odd keys start with the bytes EF BF BD, so the letter after them decides
  // and y precedes z. "ok" comes first because 'o' is below EF. The valid multi-byte characters
  // pass through unchanged.
  EXPECT_EQ(
      Encode(*m).value(),
      "{\"ok\":\"\xe6\x96\x87\",\"\xEF\xBF\xBDy\":\"\xEF\xBF\xBD\xC3\xA9\","
      "\"\xEF\xBF\xBDz\":\"a\xEF\xBF\xBD\"}");
}

// When a key occurs twice the last one wins, and reading it must reset the union completely.
// Otherwise a filled alternative from the first value and the raw text of the second could exist
// side by side and leave it unclear which one describes the part.
TEST(ModelRead, ARepeatedUnionKeyLeavesNothingOfTheFirst) {
  // A part of an unknown type after a known one is kept as its own text...
  auto unknown_last = RoundTrip<EventMessagePartUpdated::Properties>(
      R"({"part":{"type":"text","id":"a","text":"x"},)"
      R"("part":{"type":"mystery","id":"b"}})");
  ASSERT_TRUE(unknown_last) << unknown_last.error().message();
  // Neither the id nor the text of the first part may appear; the output is the second object's
  // own text.
  EXPECT_EQ(*unknown_last, R"({"part":{"type":"mystery","id":"b"}})");
  // ... and a known one after an unknown one drops the text.
  auto known_last = Decode<EventMessagePartUpdated::Properties>(
      R"({"part":{"type":"mystery","id":"b"},)"
      R"("part":{"type":"text","id":"a","text":"x"}})");
  ASSERT_TRUE(known_last) << known_last.error().message();
  // The opposite order: the alternative is filled and the raw text of the earlier unknown part has
  // been cleared.
  EXPECT_NE(known_last->part.get<TextPart>(), nullptr);
  EXPECT_EQ(known_last->part.raw, "");

  // An event of an unknown kind after a known one fills no slot.
  auto ge = Decode<GlobalEvent>(
      R"({"payload":{"type":"session.idle","properties":{"sessionID":"s"}},)"
      R"("payload":{"type":"mystery"}})");
  ASSERT_TRUE(ge) << ge.error().message();
  // The tag, the slot and the text must all describe the second payload. Index 0 is
  // std::monostate, so the session.idle record of the first payload is gone even though the new
  // kind has no record to replace it.
  EXPECT_EQ(ge->payload.type, "mystery");
  EXPECT_EQ(ge->payload.value.index(), 0u);
  EXPECT_EQ(ge->payload.raw, R"({"type":"mystery"})");
}

// Tests both sides of the nesting limit: a text exactly at the limit is read and written back
// whole, and one level more gives an ordinary error instead of exhausting the stack.
TEST(ModelRead, DeepNestingIsRefusedNotCrashed) {
  // The expected message below spells the limit out as 1000, so changing the constant means
  // changing that text too.
  const size_t max = JsonDoc::kMaxDepth;
  // The any-value sits one level below the top object.
  std::string ok =
      "{\"a\":" + std::string(max - 1, '[') + std::string(max - 1, ']') + "}";
  // The object counts as one level and the arrays as max - 1, which makes exactly max: with a
  // limit of 1000, one object around 999 arrays.
  auto got = RoundTrip<Map<Any>>(ok);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ok);

  // One level past the limit, 1001 nested arrays when the limit is 1000. The brackets are
  // balanced, so depth is the only reason to refuse the text.
  std::string deep = std::string(max + 1, '[') + std::string(max + 1, ']');
  auto bad = Decode<Any>(deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exceeded max depth of 1000");
}

// Writing has to fail, not produce partial JSON, when a value has no valid JSON form. Besides
// empty unions this covers an event without its received text, a number that is not finite and raw
// text that does not parse.
TEST(ModelWrite, EmptyUnionsFailWithTheirName) {
  // Wraps each write in a function because the values have unrelated types and some need several
  // statements to set up.
  struct Case {
    std::function<base::Result<std::string>()> write;
    const char* want;
  };
  const Case cases[] = {
      {[] { return Message{}.MarshalJSON(); }, "empty Message union"},
      {[] { return AssistantMessageError{}.MarshalJSON(); },
       "empty AssistantMessageError union"},
      {[] { return Part{}.MarshalJSON(); }, "empty Part union"},
      {[] { return PartInput{}.MarshalJSON(); }, "empty PartInput union"},
      {[] { return ToolState{}.MarshalJSON(); }, "empty ToolState union"},
      {[] { return SessionStatus{}.MarshalJSON(); },
       "empty SessionStatus union"},
      {[] { return FilePartSource{}.MarshalJSON(); },
       "empty FilePartSource union"},
      {[] { return McpStatus{}.MarshalJSON(); }, "empty McpStatus union"},
      {[] { return OutputFormat{}.MarshalJSON(); }, "empty OutputFormat union"},
      {[] { return Event{}.MarshalJSON(); }, "empty Event union"},
      // A union nested in a record fails the whole record.
      {[] { return Encode(MessageWithParts{}); }, "empty Message union"},
      {[] {
         // Tag and slot are both filled here, yet the write fails: an Event is written from the
         // text it was read from, and this one was never read. To write an event built in memory,
         // encode the record itself, as the slot order test does with its delta event.
         Event ev;
         ev.type = "session.idle";
         ev.value = EventSessionIdle{"session.idle", {"s"}};
         return ev.MarshalJSON();
       },
       "empty Event union"},
      {[] {
         // JSON has no notation for NaN, so the writer reports it instead of emitting a token that
         // readers would reject.
         TimeCreated t{std::numeric_limits<double>::quiet_NaN()};
         return Encode(t);
       },
       "unsupported number: nan"},
      {[] {
         Config c;
         // Raw text can be stored without being complete JSON; the check happens on writing. The
         // message is the parser's own, here for an object cut off after its colon, behind a
         // prefix that names raw JSON as the source.
         c.keybinds = RawJson("{\"a\":");
         return Encode(c);
       },
       "invalid raw JSON: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the expected message serves as the label.
    SCOPED_TRACE(c.want);
    auto got = c.write();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Starts from default-constructed records instead of parsed text, which shows what a caller has to
// set itself.
TEST(ModelWrite, BuildsRecordsInMemory) {
  SessionPromptInput in;
  TextPartInput text;
  // The tag must be set on the alternative because that is the one written. Nothing fills it in
  // from the C++ type.
  text.type = "text";
  text.text = "hello";
  // The union's own tag is left empty on purpose, and the output still has "type":"text", taken
  // from the alternative.
  in.parts.push_back(PartInput{"", text});
  // A set false is written. Left unset, the key would be missing, as in the round-trip case that
  // has only "parts":[].
  in.no_reply = false;
  EXPECT_EQ(Encode(in).value(),
            R"({"noReply":false,"parts":[{"type":"text","text":"hello"}]})");

  // The alternative's own tag is written, not the union's.
  Message m;
  // A value that must not show up in the output; "role":"user" below comes from the UserMessage.
  m.role = "ignored";
  UserMessage user;
  user.id = "u";
  user.role = "user";
  m.value = user;
  EXPECT_EQ(m.MarshalJSON().value(),
            R"({"id":"u","sessionID":"","role":"user","time":{"created":0},)"
            R"("agent":"","model":{"providerID":"","modelID":""},)"
            R"("requestID":""})");

  PermissionRequest p;
  // nlohmann reads a braced list of pairs that each begin with a string as an object, so this is
  // {"z":1,"a":[1.5,"x"]}. The inner list begins with a number and therefore stays an array. On
  // writing, a comes before z.
  p.metadata = ToAnyMap(nlohmann::json{{"z", 1}, {"a", {1.5, "x"}}});
  // Empty() gives a list that is set but has no elements, written as []. `always` is left at its
  // default and is written as null in the same output.
  p.patterns = List<std::string>::Empty();
  // An any-value may be a bare number and need not be an object or array.
  p.display = Any(nlohmann::json(7));
  EXPECT_EQ(Encode(p).value(),
            R"({"id":"","sessionID":"","permission":"","patterns":[],)"
            R"("metadata":{"a":[1.5,"x"],"z":1},"always":null,"display":7})");
  // The conversion also works backwards, from the any-value map to an nlohmann object.
  EXPECT_EQ(ToJson(p.metadata)["z"], 1);

  // Text that is not UTF-8 is written as U+FFFD, never as broken JSON.
  Todo t;
  // FF can never start a character, and C3 announces a second byte that b is not, so each becomes
  // its own U+FFFD and the b survives. The b is a separate literal because "\xc3b" would be read
  // as one longer hex escape.
  t.content = std::string("a\xff\xc3") + "b";
  EXPECT_EQ(Encode(t).value(),
            "{\"content\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\",\"status\":\"\",\"priority\":\"\"}");
}

// Shows the two sides of an event: the typed slot is there for reading, while writing returns the
// text as received. The input has properties before type, uneven spacing and an unlisted key, all
// of which a rewrite from members would lose.
TEST(ModelEvent, KnownKindsFillTheirSlotAndWriteTheReceivedText) {
  const std::string text =
      R"({"properties": {"part":{"id":"p","type":"text","text":"hi",)"
      R"("sessionID":"s"},"delta":"hi"},  "type":"message.part.updated",)"
      R"("extra":[1 ,2]})";
  Event ev;
  ASSERT_TRUE(ev.UnmarshalJSON(text));
  EXPECT_EQ(ev.type, "message.part.updated");
  auto* upd = ev.get<EventMessagePartUpdated>();
  // Both pointers are asserted before use, since get() returns nullptr when another alternative,
  // or none, is filled.
  ASSERT_NE(upd, nullptr);
  ASSERT_NE(upd->properties.part.get<TextPart>(), nullptr);
  // common() reaches the shared id and session members without naming the part's type. It returns
  // nullptr for an empty union, which the assertion above rules out here.
  EXPECT_EQ(upd->properties.part.common()->session_id, "s");
  EXPECT_EQ(upd->properties.delta, "hi");

  // Changes to the slot are not written: the event is relayed as received.
  std::get<EventMessagePartUpdated>(ev.value).properties.delta = "changed";
  // Still equal to the input although the slot's delta has just been changed. Code that edits a
  // slot therefore cannot expect the edit to be sent.
  EXPECT_EQ(ev.MarshalJSON().value(), text);
}

// Kinds are compared with case, so session.IDLE is unknown. An unknown or missing kind is not an
// error, in contrast to an unknown message role: the slot stays empty and the event can still be
// passed on.
TEST(ModelEvent, KindsMatchExactly) {
  struct Case {
    const char* text;
    size_t slot;  // 0: none
  };
  // The slot numbers are positions in the variant, counted from 1 after std::monostate, and match
  // the list in the slot order test: installation.update-available is its 5th entry and
  // cli.updated its 48th.
  const Case cases[] = {
      {R"({"type":"foo.bar","properties":{"a":1}})", 0},
      {R"({"type":"session.IDLE","properties":{}})", 0},
      {R"({"properties":{}})", 0},
      {R"({"type":"installation.update-available",)"
       R"("properties":{"version":"2"}})",
       5},
      {R"({"type":"mcp.browser.open.failed","properties":{"url":"u"}})", 33},
      {R"({"type":"cli.updated","properties":{"info":{"id":"c",)"
       R"("requestID":"r","exitCode":0}}})",
       48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ev = Decode<Event>(c.text);
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(ev->value.index(), c.slot);
    // Holds for the cases without a slot as well, because writing depends on the received text and
    // not on the filled alternative.
    EXPECT_EQ(ev->MarshalJSON().value(), c.text);
  }
  // Picks the cli.updated case by its position, the sixth in the table, so inserting a case before
  // it means changing this index.
  auto cli = Decode<Event>(cases[5].text).value();
  EXPECT_EQ(cli.get<EventCliUpdated>()->properties.info.exit_code, 0);
}

TEST(ModelEvent, EachKindHasItsSlotInOrder) {
  // The order matters: each name must stand at the place its record has among the alternatives of
  // Event::value. A new kind has to be put at the same place in both.
  const char* kinds[] = {
      "server.instance.disposed",
      "server.connected",
      "global.disposed",
      "installation.updated",
      "installation.update-available",
      "project.updated",
      "lsp.client.diagnostics",
      "lsp.updated",
      "message.updated",
      "message.removed",
      "message.part.updated",
      "message.part.delta",
      "message.part.removed",
      "permission.asked",
      "permission.replied",
      "question.asked",
      "question.replied",
      "question.rejected",
      "session.status",
      "session.idle",
      "session.compacted",
      "file.edited",
      "todo.updated",
      "command.executed",
      "session.created",
      "session.updated",
      "session.deleted",
      "session.diff",
      "session.error",
      "file.watcher.updated",
      "vcs.branch.updated",
      "mcp.tools.changed",
      "mcp.browser.open.failed",
      "workspace.ready",
      "workspace.failed",
      "worktree.ready",
      "worktree.failed",
      "tui.prompt.append",
      "tui.command.execute",
      "tui.toast.show",
      "tui.session.select",
      "pty.created",
      "pty.updated",
      "pty.exited",
      "pty.deleted",
      "cli.created",
      "cli.part.updated",
      "cli.updated",
  };
  for (size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(kinds[i]);
    // Builds {"type":"<kind>","properties":{}}. Empty properties are enough because missing
    // members keep their defaults. That includes nested unions such as the status of
    // session.status: a union that is absent is not read, so its empty tag raises no error.
    auto ev = Decode<Event>(std::string(R"({"type":")") + kinds[i] +
                            R"(","properties":{}})");
    ASSERT_TRUE(ev) << ev.error().message();
    // Index 0 belongs to std::monostate, so the first name must land in slot 1 and the last in
    // slot 48.
    EXPECT_EQ(ev->value.index(), i + 1);
  }
  // The loop alone would not notice an alternative that has no name in the list. Comparing the
  // counts does: 48 names and std::monostate make 49.
  EXPECT_EQ(std::size(kinds) + 1, std::variant_size_v<decltype(Event::value)>);

  // Event records themselves have writers, for events built in memory.
  EventMessagePartDelta delta;
  delta.type = "message.part.delta";
  delta.properties.session_id = "s";
  delta.properties.is_first_response_token = true;
  // The record's writer works from its members, so it needs no received text, unlike
  // Event::MarshalJSON. Unset members such as partID are written as empty strings.
  EXPECT_EQ(Encode(delta).value(),
            R"({"type":"message.part.delta","properties":{"sessionID":"s",)"
            R"("messageID":"","partID":"","delta":"",)"
            R"("isFirstResponseToken":true,"requestID":""}})");
}

// Reading an event can fail in two ways, on valid JSON with an unknown nested tag and on text that
// is cut off. In both the received text stays available in `raw`, for instance for logging.
TEST(ModelEvent, KeepsTheTextWhenReadingFails) {
  // Well-formed JSON of a known event kind; the failure comes only from the tool state deep inside
  // the part.
  const std::string bad_state =
      R"({"type":"message.part.updated","properties":{"part":{"type":)"
      R"("tool","state":{"status":"queued"}}}})";
  Event ev;
  auto st = ev.UnmarshalJSON(bad_state);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown tool state status: queued");
  EXPECT_EQ(ev.raw, bad_state);

  // The closing brace is missing, so this is not valid JSON at all, yet the text is kept just the
  // same.
  Event cut;
  ASSERT_FALSE(cut.UnmarshalJSON(R"({"type":"session.idle")"));
  EXPECT_EQ(cut.raw, R"({"type":"session.idle")");
  // Never written out as broken JSON.
  EXPECT_FALSE(cut.MarshalJSON());

  // The envelope of a payload that fails is refused as a whole.
  auto ge =
      Decode<GlobalEvent>(R"({"directory":"/d","payload":)" + bad_state + "}");
  // An unreadable payload fails the whole decode, so a caller gets no half-filled GlobalEvent with
  // only the directory.
  EXPECT_FALSE(ge);
  auto null_payload =
      Decode<GlobalEvent>(R"({"directory":"/d","payload":null})");
  // A null payload is accepted and written back as null, whereas a null "info" in a message list
  // entry is an error.
  ASSERT_TRUE(null_payload);
  EXPECT_EQ(Encode(*null_payload).value(),
            R"({"directory":"/d","payload":null})");
}

// Follows unions nested inside event records: event kind to properties, then on to the status or
// error alternative.
TEST(ModelEvent, DecodesStatusAndSessionEvents) {
  auto ge = Decode<GlobalEvent>(
      R"({"directory":"/w","payload":{"type":"session.status","properties":)"
      R"({"sessionID":"s","status":{"type":"retry","attempt":2,)"
      R"("message":"rate","next":1700000000000}}}})");
  ASSERT_TRUE(ge) << ge.error().message();
  auto* st = ge->payload.get<EventSessionStatus>();
  // Guards the dereference in the next statement; the same holds for the checks on `retry` and the
  // optional error below.
  ASSERT_NE(st, nullptr);
  auto* retry = st->properties.status.get<SessionStatusRetry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->attempt, 2);
  // A millisecond value of this size does not fit in 32 bits but is exact in a double, so
  // comparing for equality is sound.
  EXPECT_EQ(retry->next, 1700000000000.0);

  auto err = Decode<Event>(
      R"({"type":"session.error","properties":{"error":{"name":)"
      R"("ProviderAuthError","data":{"providerID":"p","message":"no key"}}}})");
  ASSERT_TRUE(err);
  // Refers into the event held by `err`, which lives until the end of the test, so the reference
  // stays valid.
  const auto& e = err->get<EventSessionError>()->properties.error;
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->get<ProviderAuthError>()->data.message, "no key");
}

// Whether a parameter appears depends on its being set and not on its value, and values go into
// the query without trimming or range checks.
TEST(ModelQuery, EncodesPresentValuesOnly) {
  struct Case {
    const char* name;
    // Computed while the table is being built, so the option objects have to be filled in before
    // the table is declared.
    Query got;
    Query want;
  };
  SessionListOptions list;
  list.directory = "/d";
  list.search = " x ";
  // Zero is a set value and must give limit=0, distinct from leaving the limit out.
  list.limit = 0;
  GlobalSessionListOptions global;
  global.roots = "true";
  global.cursor = "c";
  // Passed on as "-5"; the options do not reject or clamp a negative limit.
  global.limit = -5;
  global.archived = false;
  SessionDiffOptions diff;
  diff.workspace = "w";
  diff.message_id = "m";
  SessionMessagesOptions messages;
  messages.limit = 20;
  ListOptions scope;
  scope.workspace = "w";
  // A null options pointer and an options object with nothing set both give an empty query. The
  // expected names are the wire names, so message_id appears as messageID.
  const Case cases[] = {
      {"absent options", ToQuery(static_cast<const ListOptions*>(nullptr)), {}},
      {"scope", ToQuery(&scope), {{"workspace", "w"}}},
      {"session list: limit 0 kept, values untrimmed",
       list.ToQuery(),
       {{"directory", "/d"}, {"search", " x "}, {"limit", "0"}}},
      {"global list: archived false",
       global.ToQuery(),
       {{"roots", "true"},
        {"cursor", "c"},
        {"limit", "-5"},
        {"archived", "false"}}},
      {"global list: nothing set", GlobalSessionListOptions{}.ToQuery(), {}},
      {"diff", diff.ToQuery(), {{"workspace", "w"}, {"messageID", "m"}}},
      {"messages", messages.ToQuery(), {{"limit", "20"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A list or map has three states on the wire: null, empty and filled. Reading and writing must not
// merge the first two, since [] and null are different answers to the other side.
TEST(ModelLists, UnsetAndEmptyStayDistinct) {
  List<int64_t> unset;
  EXPECT_TRUE(unset.is_null());
  EXPECT_EQ(Encode(unset).value(), "null");
  EXPECT_EQ(Encode(List<int64_t>::Empty()).value(), "[]");
  // Elements given in braces make the list set, without a separate call to mark it.
  List<int64_t> filled{1, 2};
  EXPECT_FALSE(filled.is_null());
  EXPECT_EQ(Encode(filled).value(), "[1,2]");
  // The distinction also survives reading: [] gives a list that is set, and null gives one that is
  // not.
  auto read_empty = Decode<List<int64_t>>("[]").value();
  EXPECT_FALSE(read_empty.is_null());
  auto read_null = Decode<List<int64_t>>("null").value();
  EXPECT_TRUE(read_null.is_null());
  // Maps follow the same rule, with {} for set but empty and null for a default-constructed map.
  EXPECT_EQ(Encode(Decode<Map<bool>>("{}").value()).value(), "{}");
  EXPECT_EQ(Encode(Map<bool>{}).value(), "null");
}

}  // namespace
}  // namespace halvorn::clients::rererora::model
