/*
 * Checks the option builders and header helpers on in-memory requests and responses, so nothing is
 * sent. Builder results go through handleOptions and are read back as request headers, which tests
 * the accepted values and the applying step together. Response checks run the other way, from a
 * hand-filled HTTP answer through handleGetOptions into local variables.
 */
#include "cloudsdk/services/stovik/api/options.h"

#include <gtest/gtest.h>

namespace cloudsdk::services::stovik::api {
namespace {

// The header an option sets, or "" when the builder made no option.
std::string HeaderOf(const Option& o, const std::string& name) {
  // A refused value gives an empty function. An option that set an empty header would also read
  // back as "", so callers cannot tell the two apart.
  if (!o) return "";
  StovikRequest req;
  EXPECT_TRUE(handleOptions(req, {o}));
  return req.Header(name);
}

TEST(StovikOptions, BuildersKeepOnlyAcceptedValues) {
  // Both limits are inclusive: 819200 and 838860800 pass, while one less or one more yields no
  // option.
  EXPECT_EQ(HeaderOf(TrafficLimit(819199), "x-nimbra-traffic-limit"), "");
  EXPECT_EQ(HeaderOf(TrafficLimit(819200), "x-nimbra-traffic-limit"), "819200");
  EXPECT_EQ(HeaderOf(TrafficLimit(838860800), "x-nimbra-traffic-limit"),
            "838860800");
  EXPECT_EQ(HeaderOf(TrafficLimit(838860801), "x-nimbra-traffic-limit"), "");
  EXPECT_EQ(
      HeaderOf(IfModifiedSince("2024-01-02T03:04:05Z"), "If-Modified-Since"),
      "");
  EXPECT_EQ(HeaderOf(IfModifiedSince("Tue, 02 Jan 2024 03:04:05 GMT"),
                     "If-Modified-Since"),
            "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(HeaderOf(StorageClass("standard"), "x-nimbra-storage-class"), "");
  EXPECT_EQ(HeaderOf(StorageClass("STANDARD_IA"), "x-nimbra-storage-class"),
            "STANDARD_IA");
  EXPECT_EQ(HeaderOf(CannedAcl("authenticated-read"), "x-nimbra-acl"), "");
  // A space is escaped to a plus. In the next check, one tag without an equals sign drops the
  // whole text, not just that tag.
  EXPECT_EQ(HeaderOf(TaggingStr("a b=1&c=2"), "x-nimbra-tagging"), "a+b=1&c=2");
  EXPECT_EQ(HeaderOf(TaggingStr("a=1&b"), "x-nimbra-tagging"), "");
  EXPECT_EQ(HeaderOf(ObjectExpires(0), "x-nimbra-object-expires"), "");
}

TEST(StovikOptions, LaterOptionWinsAndOneAclMethodOnly) {
  StovikRequest req;
  ASSERT_TRUE(handleOptions(
      req,
      {setHeader("X-A", "1"), {}, setHeader("X-A", "2"), setParam("p", "v")}));
  EXPECT_EQ(req.Header("X-A"), "2");
  EXPECT_EQ(req.Param("p"), "v");

  StovikRequest acl;
  ASSERT_TRUE(handleOptions(acl, {CannedAcl("private")}));
  // A canned ACL and a grant header count as two ACL methods, so the pair fails although the
  // canned ACL alone has just passed.
  auto two = handleOptions(
      acl, {CannedAcl("private"), setHeader("x-nimbra-grant-read", "id=1")});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "STOVIK only support one acl setting method at the same time");
}

TEST(StovikHeaders, OptionalHeadersAndUserMetadata) {
  StovikRequest req;
  // Lower-case false and an empty value leave a header out, but False with a capital is kept as
  // ordinary text.
  setOptionalNullHeaders(req, {{"Cache-Control", "False"},
                               {"Content-Disposition", "false"},
                               {"content-type", "text/plain"},
                               {"Expires", ""}});
  EXPECT_EQ(req.Header("Cache-Control"), "False");
  EXPECT_TRUE(req.Header("Content-Disposition").empty());
  EXPECT_TRUE(req.Header("content-type").empty());
  EXPECT_TRUE(req.Header("Expires").empty());

  StovikRequest meta;
  meta.SetHeader("x-nimbra-meta-explicit", "header wins");
  // An entry's size is name plus value: 3 + 32765 = 32768 just fits. The other entries do not
  // count towards it, or this call would fail.
  ASSERT_TRUE(setUserMetadata(meta, {{"Owner", "me"},
                                     {"explicit", "pair"},
                                     {"", "skipped"},
                                     {"big", std::string(32768 - 3, 'v')}}));
  EXPECT_EQ(meta.Header("x-nimbra-meta-owner"), "me");
  EXPECT_EQ(meta.Header("x-nimbra-meta-explicit"), "header wins");
  auto too_big = setUserMetadata(meta, {{"big", std::string(32768 - 2, 'v')}});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "MetadataTooLarge");
}

TEST(StovikHeaders, TaggingLimits) {
  std::string text;
  // These 15 pairs take 258 + 14 * 259 = 3884 bytes, and the last pair adds 3 + 113 to reach 4000.
  // Its value stays far below 256 bytes, so one more v can fail only on total length.
  for (int i = 0; i < 15; ++i)
    text += (i ? "&k=" : "k=") + std::string(256, 'v');
  text += "&k=" + std::string(4000 - text.size() - 3, 'v');
  ASSERT_EQ(text.size(), 4000u);
  EXPECT_TRUE(validObjectTagging(text).first);
  EXPECT_FALSE(validObjectTagging(text + "v").first);
  EXPECT_FALSE(validObjectTagging("k=" + std::string(257, 'v')).first);
  EXPECT_FALSE(validObjectTagging(std::string(129, 'k') + "=v").first);
  EXPECT_FALSE(validObjectTagging("a=1=2").first);
  EXPECT_EQ(validObjectTagging("a b=c/d").second, "a+b=c%2Fd");
}

TEST(StovikHeaders, ReadingResponseHeaders) {
  StovikResponse resp;
  auto answer = std::make_shared<http::HTTPResponse>();
  answer->StatusCode = 200;
  answer->Header = {
      {"X-Nimbra-Flag", "yes"},      {"X-Nimbra-On", "True"},
      {"X-Nimbra-List", "a,b"},      {"X-Nimbra-Count", "12"},
      {"X-Nimbra-Bad-Count", "12x"}, {"X-Nimbra-Meta-Owner-Name", "me"},
      {"Etag", "\"3f2a\""}};
  resp.SetHttpResponse(http::Response(answer, {}));
  bool flag = false, on = false;
  std::vector<std::string> list = {"first"};
  // bad starts at 7 to show that a value such as 12x leaves its target untouched without failing
  // the call.
  int64_t count = 0, bad = 7;
  std::map<std::string, std::string> meta;
  ASSERT_TRUE(handleGetOptions(
      resp,
      {getHeader("x-nimbra-flag", &flag), getHeader("x-nimbra-on", &on),
       getHeader("x-nimbra-list", &list), getHeader("x-nimbra-count", &count),
       getHeader("x-nimbra-bad-count", &bad),
       getHeader("x-nimbra-meta-", &meta)}));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(on);
  EXPECT_EQ(list, (std::vector<std::string>{"first", "a", "b"}));
  EXPECT_EQ(count, 12);
  EXPECT_EQ(bad, 7);
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"Owner-Name", "me"}}));
  EXPECT_EQ(ETagOf(resp), "3f2a");
  // The first letter of each dash-separated part is raised and the rest is kept, so ETAG does not
  // turn into Etag.
  EXPECT_EQ(toHttpHeaderKey("x-nimbra-meta-"), "X-Nimbra-Meta-");
  EXPECT_EQ(toHttpHeaderKey("ETAG"), "ETAG");
}

}  // namespace
}  // namespace cloudsdk::services::stovik::api
