// Failure messages quote what they were given only in part: a JSON mistake is named by its
// place and kind, never by the text read there, and an argument's text is cut to about 200
// characters wherever a message names it. An API key never comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "core/json.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;

// Long enough to stand out; a message may add its own sentence around a cut value.
constexpr std::size_t kLongestMessage = 1000;

TEST(BoundedMessages, AJsonMistakeNamesItsPlaceAndKindButNotTheTextRead) {
  const std::string secret = "sk-SECRET-1234567890";
  auto parsed = parse_json(R"({"ai":{"route":"openai","api_key":")" + secret);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
  EXPECT_NE(parsed.error().find("column"), std::string::npos) << parsed.error();
  EXPECT_NE(parsed.error().find("missing closing quote"), std::string::npos) << parsed.error();

  // An unterminated string of 900 kB is not echoed either.
  auto long_one = parse_json("{\"path\": \"" + std::string(900 * 1024, 'a'));
  ASSERT_FALSE(long_one);
  EXPECT_LT(long_one.error().size(), 300u) << long_one.error().substr(0, 300);

  // A literal read wrongly: the kind is named, not the letters.
  auto literal = parse_json(R"({"a": tru-SECRET})");
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().find("SECRET"), std::string::npos) << literal.error();
  EXPECT_EQ(literal.error().find("tru"), std::string::npos) << literal.error();
}

TEST(BoundedMessages, SaveSettingsWithACutOffKeyAnswersWithoutTheKey) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  auto answer = dispatch(app, "save_settings",
                         R"({"ai":{"route":"openai","api_key":"sk-SECRET)");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().find("SECRET"), std::string::npos) << answer.error();
  EXPECT_NE(answer.error().find("save_settings"), std::string::npos) << answer.error();
}

// Every command, every text argument, a megabyte long: whatever fails says so briefly.
TEST(BoundedMessages, NoFailureCarriesALongArgumentWhole) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  const std::string huge = "/" + std::string(1024 * 1024, 'x');
  const Json file = {{"id", 1},        {"path", huge},         {"name", "x"},
                     {"extension", ""}, {"size_bytes", 0},      {"created_at", nullptr},
                     {"modified_at", nullptr}, {"indexed_at", 0}, {"source_root", huge}};
  const Json request = {{"keywords", huge}, {"description", huge}, {"folder_path", huge},
                        {"extension", huge}, {"rough_time", huge}};
  const std::vector<std::pair<std::string, Json>> calls = {
      {"add_scan_root", {{"path", huge}}},
      {"add_scan_root", {{"path", "relative/" + huge}}},
      {"list_folder_children", {{"parentPath", huge}}},
      {"reveal_file", {{"path", huge}}},
      {"open_file", {{"path", huge}}},
      {"scan_for_search", {{"request", request}}},
      {"search_files", {{"request", request}}},
      {"find_files", {{"request", request}}},
      {"remove_scan_root", {{"id", huge}}},
      {"revert_organization_action", {{"id", huge}}},
      {"execute_cleanup_suggestion",
       {{"suggestion",
         {{"id", huge}, {"kind", huge}, {"action", "move"}, {"title", huge}, {"reason", huge},
          {"suggested_name", huge}, {"suggested_folder", huge}, {"warning", nullptr},
          {"files", Json::array({file})}}},
        {"remark", nullptr}}},
      {"execute_cleanup_suggestion",
       {{"suggestion",
         {{"id", "x"}, {"kind", "x"}, {"action", "rename"}, {"title", "t"}, {"reason", "r"},
          {"suggested_name", huge}, {"suggested_folder", nullptr}, {"warning", nullptr},
          {"files", Json::array({file})}}},
        {"remark", nullptr}}},
      {"save_settings", {{"ai", {{"route", huge}}}}},
      {"save_settings", {{"ai", {{"route", "openai"}, {"base_url", huge}, {"api_key", "sk-SECRET"}}}}},
      {"save_settings", {{"ai", huge}}},
      {huge, Json::object()},
  };
  for (const auto& [command, args] : calls) {
    auto answer = dispatch(app, command, args.dump());
    if (answer) continue;
    EXPECT_LT(answer.error().size(), kLongestMessage)
        << command.substr(0, 40) << ": " << answer.error().substr(0, 400);
    EXPECT_EQ(answer.error().find("SECRET"), std::string::npos) << answer.error().substr(0, 400);
  }
}

}  // namespace
}  // namespace corvina
