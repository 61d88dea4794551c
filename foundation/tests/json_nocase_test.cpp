/*
 * Tests the case-insensitive JSON helpers. parse fills a Json::Value and reports failure through
 * its result and an optional error text. findMember, getString and setMember read or replace
 * members with ASCII case ignored. A parsed object keeps one member per name, whatever its case.
 */
#include "foundation/json/json_nocase.h"

#include <gtest/gtest.h>
#include <json/json.h>

namespace {

TEST(JsonNoCase, LookupIgnoresAsciiCase) {
  Json::Value v;
  ASSERT_TRUE(zuvu::json::parse(R"({"sapCode":"KQRT","nested":{"Inner":[{"A":1}]}})", v));
  EXPECT_EQ(zuvu::json::getString(v, "sapcode"), "KQRT");
  EXPECT_EQ(zuvu::json::getString(v, "SAPCODE"), "KQRT");
  EXPECT_EQ(zuvu::json::getString(v, "missing", "dflt"), "dflt");
  // The outer lookup finds "nested" from "NESTED" and the inner one finds "Inner" from "inner", so
  // case is ignored at each level.
  const Json::Value* inner = zuvu::json::findMember(*zuvu::json::findMember(v, "NESTED"), "inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ((*inner)[0]["A"].asInt(), 1);
  // A value that is not an object has no members, so findMember gives null.
  EXPECT_EQ(zuvu::json::findMember(Json::Value("text"), "x"), nullptr);
}

TEST(JsonNoCase, MembersDifferingOnlyInCaseAreOne) {
  Json::Value v;
  ASSERT_TRUE(zuvu::json::parse(R"({"Key":"first","KEY":"second","sub":[{"a":1,"A":2}]})", v));
  EXPECT_EQ(v.size(), 2u);
  // "Key" sorts after "KEY", so its value is the one kept.
  EXPECT_EQ(zuvu::json::getString(v, "key"), "first");
  // Names are merged inside arrays too: {"a":1,"A":2} keeps one member.
  EXPECT_EQ(v["sub"][0].size(), 1u);
  // This replaces the existing member under another spelling, so the count stays at 2.
  zuvu::json::setMember(v, "kEy", "third");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(zuvu::json::getString(v, "Key"), "third");
}

TEST(JsonNoCase, InvalidTextFailsWithReason) {
  Json::Value v;
  std::string errors;
  EXPECT_FALSE(zuvu::json::parse("{\"a\":", v, &errors));
  EXPECT_FALSE(errors.empty());
}

TEST(JsonNoCase, NestingPastTheReadersLimitFailsWithoutThrowing) {
  // The reader throws for these instead of failing; it must not escape to the caller.
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    SCOPED_TRACE(open);
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += open;
    Json::Value v;
    std::string errors;
    EXPECT_FALSE(zuvu::json::parse(deep, v, &errors));
    EXPECT_FALSE(errors.empty());
  }
  // Nesting within the limit still reads.
  Json::Value v;
  // Five hundred levels is within the limit, while five thousand in the loop above is past it.
  EXPECT_TRUE(zuvu::json::parse(std::string(500, '[') + std::string(500, ']'), v));
}

}  // namespace
