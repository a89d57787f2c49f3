/*
 * Checks that member values come out as the raw text they were sent as, and that the envelopes
 * have an exact member order. The extraction cases run from a table that pairs a message with its
 * expected id, where nullopt means that no top-level id is found.
 */
#include "base/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace base::jsonrpc {
namespace {

TEST(RawMemberTest, KeepsTheIdsTextExactly) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"id":7})", "7"},
      {R"({"id": 1.50 ,"method":"x"})", "1.50"},
      {R"({"id":1e2})", "1e2"},
      {R"({"id":123456789012345678901234567890})",
       "123456789012345678901234567890"},
      {R"({"id":"a \"b\" \u00e9"})", R"("a \"b\" \u00e9")"},
      {R"({"id":null})", "null"},
      {R"({ "params": {"id": 1, "x": "}"}, "id" : [1, {"a": " b "}] })",
       R"([1,{"a":" b "}])"},
      {R"({"id":1,"id":2})", "2"},
      {R"({"i\u0064":"escaped key"})", R"("escaped key")"},
      {R"({"ID":1})", std::nullopt},
      {R"({"method":"x"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"("id")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // RawMember counts on well-formed text, so each case is first shown to parse.
    ASSERT_TRUE(ParseJson(c.text));
    EXPECT_EQ(RawMember(c.text, "id"), c.id);
  }
  EXPECT_EQ(RawMember(R"({"Id":1,"METHOD":2})", "method", true), "2");
  // With case folded, Id and id are the same name, and the later one wins.
  EXPECT_EQ(RawMember(R"({"Id":1,"id":3})", "id", true), "3");
}

TEST(RawMemberTest, DeepNestingNeedsNoRecursion) {
  std::string deep = R"({"params":)" + std::string(100000, '[') +
                     std::string(100000, ']') + R"(,"id":5})";
  // The text goes straight to RawMember without ParseJson, which limits nesting.
  EXPECT_EQ(RawMember(deep, "id"), "5");
}

TEST(EncodeTest, EnvelopesInMemberOrder) {
  EXPECT_EQ(EncodeResult(R"({"status":"ok"})", R"("a")"),
            R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":"a"})");
  EXPECT_EQ(
      EncodeError(ErrorObject(kParseError, "parse error"), kNullId),
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})");
  EXPECT_EQ(ErrorObject(-32000, "bad \"x\"\n", R"({"k":1})"),
            R"({"code":-32000,"message":"bad \"x\"\n","data":{"k":1}})");
  // Empty params drop the member altogether; the call below does the same with the id.
  EXPECT_EQ(EncodeRequest("heartbeat", "", R"("heartbeat-1")"),
            R"({"jsonrpc":"2.0","method":"heartbeat","id":"heartbeat-1"})");
  EXPECT_EQ(EncodeRequest("process_kill", R"({"pid":3})", ""),
            R"({"jsonrpc":"2.0","method":"process_kill","params":{"pid":3}})");
}

}  // namespace
}  // namespace base::jsonrpc
