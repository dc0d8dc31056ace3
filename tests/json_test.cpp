/*
 * Tests the JSON layer through its public calls: parse_json with its size and depth limits and its
 * record of repeated object members, dump_json, and the field readers of RecordReader. Each test
 * parses literal text and compares results or error strings exactly, so any change to a message's
 * wording fails here.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace corvina {
namespace {

// Only the inner object repeats a member, and only it reports one, so repeats are tracked per
// object rather than per document.
TEST(Json, ParseRemembersRepeatedMembersPerObject) {
  auto parsed = parse_json(R"({"a": 1, "inner": {"k": 1, "k": 2}, "b": 2})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(duplicate_member(*parsed), std::nullopt);
  EXPECT_EQ(duplicate_member((*parsed)["inner"]), "k");
  EXPECT_EQ((*parsed)["inner"]["k"], 2);  // the last value is kept
  // The bookkeeping never reaches the output.
  EXPECT_EQ(dump_json(*parsed), R"({"a":1,"inner":{"k":2},"b":2})");

  // A repeated member makes RecordReader::open fail, naming the member in backticks.
  auto reader = RecordReader::open((*parsed)["inner"], "Inner");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "duplicate field `k`");
}

TEST(Json, InputCannotForgeTheRepeatedMemberBookkeeping) {
  // A member key of this form neither appears in the output nor sets the repeat record, while a
  // real repeat beside it is still reported.
  const std::string marker = "\\u0000corvina-duplicate-member";
  auto forged = parse_json(R"({")" + marker + R"(": "keywords", "limit": 1})");
  ASSERT_TRUE(forged) << forged.error();
  EXPECT_EQ(duplicate_member(*forged), std::nullopt);
  EXPECT_EQ(dump_json(*forged), R"({"limit":1})");

  auto hidden = parse_json(R"({")" + marker + R"(": {"x": [1]}, "limit": 1, "limit": 2})");
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(duplicate_member(*hidden), "limit");
}

TEST(Json, ParseRefusesDeepNestingAndHugeText) {
  // 200 levels exceeds the limit and 64 levels parses, so exactly 64 is allowed.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto parsed = parse_json(deep);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("nested deeper than 64"), std::string::npos);
  EXPECT_TRUE(parse_json(std::string(64, '[') + std::string(64, ']')));

  // The two quotes put the text two bytes over kMaxJsonBytes.
  const std::string huge = "\"" + std::string(kMaxJsonBytes, 'x') + "\"";
  parsed = parse_json(huge);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("too large"), std::string::npos);

  parsed = parse_json("{\"a\": ");
  ASSERT_FALSE(parsed);
  // Truncated input yields the parser's own wording, not the raw library exception text.
  EXPECT_FALSE(parsed.error().starts_with("[json.exception"));
}

TEST(Json, RecordReaderMessages) {
  // 18446744073709551615 is 2^64−1, above the i64 maximum, so it is an invalid value; 1.5 and even
  // 2.0 are refused as floating point.
  auto value = parse_json(R"({"text": 5, "number": "5", "nothing": null, "big": 18446744073709551615, "real": 1.5, "whole": 2.0})");
  ASSERT_TRUE(value);
  auto reader = RecordReader::open(*value, "Sample");
  ASSERT_TRUE(reader);
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing", reader->text("absent").error(), "missing field `absent`"},
      {"wrong type", reader->text("text").error(), "invalid type: integer `5`, expected a string"},
      {"null required", reader->text("nothing").error(), "invalid type: null, expected a string"},
      {"string for integer", reader->integer("number").error(), "invalid type: string \"5\", expected i64"},
      {"too big", reader->integer("big").error(), "invalid value: integer `18446744073709551615`, expected i64"},
      {"float", reader->integer("real").error(), "invalid type: floating point `1.5`, expected i64"},
      {"whole float", reader->integer("whole").error(), "invalid type: floating point `2.0`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message, c.expected);
  }
  // The optional readers answer an empty optional for null and for absent fields, where the
  // required readers fail.
  EXPECT_EQ(*reader->optional_text("nothing"), std::nullopt);
  EXPECT_EQ(*reader->optional_integer("absent"), std::nullopt);

  auto not_object = RecordReader::open(Json::array(), "SearchRequest");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "invalid type: sequence, expected struct SearchRequest");
}

}  // namespace
}  // namespace corvina
