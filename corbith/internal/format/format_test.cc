/*
 * Checks the plain text and JSON forms by comparing whole output strings, including nesting, key
 * order, escapes and indentation.
 */
#include "corbith/internal/format/format.h"

#include <gtest/gtest.h>

namespace corbith::internal::format {
namespace {

TEST(FormatTest, ListAndValueForms) {
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(List({"false", "x y"}), "[false x y]");

  EXPECT_EQ(Value(base::Json()), "<nil>");
  EXPECT_EQ(Value(base::Json::object()), "map[]");
  // The keys are given out of order to show the sorting; "fallback" is a prefix of
  // "fallbackReason" and so comes first.
  base::Json data = {{"fallbackReason", "disk_full"},
                     {"fallback", true},
                     {"n", 3},
                     {"list", {1.5, "a", nullptr}}};
  EXPECT_EQ(Value(data),
            "map[fallback:true fallbackReason:disk_full list:[1.5 a <nil>] "
            "n:3]");
  // These four values sit on both sides of the exponent limits: 5 and -4 still print in fixed
  // form, 6 and -5 do not.
  EXPECT_EQ(Value(1e6), "1e+06");
  EXPECT_EQ(Value(123456.0), "123456");
  EXPECT_EQ(Value(0.0001), "0.0001");
  EXPECT_EQ(Value(0.00001), "1e-05");
}

TEST(FormatTest, JsonWritersEscapeMarkupAndKeepTheirOrder) {
  base::Json sorted = {{"z", "<a href=\"x\">&</a>"}, {"B", 1}, {"a", true}};
  EXPECT_EQ(
      Json(sorted),
      R"({"B":1,"a":true,"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})");

  base::OrderedJson ordered;
  ordered["z"] = 1;
  // These three bytes are U+2028 in UTF-8, which is written as an escape although "é" below is
  // kept.
  ordered["a"] = "\xE2\x80\xA8<";
  EXPECT_EQ(Json(ordered), R"({"z":1,"a":"\u2028\u003c"})");
  EXPECT_EQ(Json(ordered, 2), "{\n  \"z\": 1,\n  \"a\": \"\\u2028\\u003c\"\n}");
  EXPECT_EQ(JsonString("a&b\n"), R"("a\u0026b\n")");
  // Non-ASCII text is written as it is.
  EXPECT_EQ(JsonString("é"), "\"é\"");
}

}  // namespace
}  // namespace corbith::internal::format
