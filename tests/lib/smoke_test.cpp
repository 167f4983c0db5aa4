/*
 * Checks that parse_json_strict accepts nested valid JSON, but refuses a key repeated within one
 * object and any text after the value.
 */
#include <gtest/gtest.h>

#include "lib/json.hpp"

namespace brisvane {
namespace {

TEST(StrictJson, RefusesDuplicateKeysAndTrailingGarbage) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":[1,2,{"c":null}]})").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"a":1} x)").has_value());
}

}  // namespace
}  // namespace brisvane
