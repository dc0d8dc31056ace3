/*
 * Calls the command dispatcher in-process on a test app in a temporary folder and checks the exact
 * text of its answers. The checked cases are unknown names, argument errors that name key and
 * command, long values cut to 199 characters plus an ellipsis, and argument text that must be a
 * JSON object. Extra commands are appended to a copy of command_table() and run through
 * dispatch_with and answer_call_with. They show that a thrown exception becomes a message, and
 * that one thrown while the state lock is held poisons that lock for later commands. They also
 * show that a failure code travels beside an unchanged message.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.h"

namespace corvina {
namespace {

using testing::call;
using testing::TempDir;

TEST(Dispatch, UnknownNamesAreCaseSensitive) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  // Matching is exact, so a different case or a trailing space is not found, and the answer echoes
  // the name as it was given.
  for (const std::string name : {"List_Scan_Roots", "list_scan_roots ", "nope"}) {
    SCOPED_TRACE(name);
    auto answer = call(app, name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Command " + name + " not found");
  }
  EXPECT_TRUE(call(app, "list_scan_roots").ok);
}

TEST(Dispatch, InvalidArgumentsNameKeyAndCommandAndChangeNothing) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  // One root is added first so the final count of 1 shows that none of the failing calls below
  // changed anything.
  ASSERT_TRUE(call(app, "add_scan_root", Json{{"path", dir.path().string()}}.dump()).ok);

  struct Case {
    const char* name;
    std::string command;
    std::string args;
    std::string expected;
  };
  // Each message has the form "invalid args `key` for command `command`: detail", where the detail
  // gives the type seen, quoting a string value back, and the type expected.
  const std::vector<Case> cases = {
      {"missing key", "remove_scan_root", "{}",
       "invalid args `id` for command `remove_scan_root`: command remove_scan_root missing "
       "required key id"},
      {"id as string", "remove_scan_root", R"({"id": "1"})",
       "invalid args `id` for command `remove_scan_root`: invalid type: string \"1\", expected i64"},
      {"null for required", "add_scan_root", R"({"path": null})",
       "invalid args `path` for command `add_scan_root`: invalid type: null, expected a string"},
      {"wrong type", "add_scan_root", R"({"path": ["/x"]})",
       "invalid args `path` for command `add_scan_root`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(app, c.command, c.args);
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_EQ(answer.value, c.expected);
  }
  EXPECT_EQ(call(app, "list_scan_roots").value.size(), 1u);
}

// A value quoted back in a message is cut to 200 characters, however long it was sent.
TEST(Dispatch, LongValuesAreCutInMessages) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  // 1 << 20 is 1,048,576 sevens; the message keeps 199 of them plus one ellipsis character, the
  // 200 characters the comment above counts.
  const std::string huge(1 << 20, '7');
  auto limit = call(app, "cleanup_suggestions", Json{{"limit", huge}}.dump());
  ASSERT_FALSE(limit.ok);
  EXPECT_EQ(limit.value, "invalid args `limit` for command `cleanup_suggestions`: invalid type: "
                         "string \"" + std::string(199, '7') + "…\", expected i64");
  auto unknown = call(app, huge);
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Command " + std::string(199, '7') + "… not found");
}

TEST(Dispatch, ArgumentTextMustBeAnObject) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  // An array, truncated JSON and a bare string all fail before any key is read, so the message
  // names no key between "args" and "for".
  for (const std::string args : {"[1]", "{\"a\":", "\"text\""}) {
    SCOPED_TRACE(args);
    auto answer = call(app, "list_scan_roots", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid args for command `list_scan_roots`"));
  }
}

TEST(Dispatch, FaultInsideTheLockPoisonsItAndTheProcessGoesOn) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  std::vector<Command> table = command_table();
  // This command throws without taking the lock, so the exception becomes a message and later
  // commands still work.
  table.push_back({"fault_outside_lock", [](CommandContext&, const ArgReader&) -> Result<Json> {
    throw std::runtime_error("boom outside");
  }});
  table.push_back({"fault_inside_lock", [](CommandContext& context, const ArgReader&) -> Result<Json> {
    // If lock() itself fails, its error is returned as the answer instead of throwing.
    auto guard = context.state().lock();
    if (!guard) return fail(guard.error());
    throw std::runtime_error("boom inside");
  }});

  // A fault without the lock answers a message and leaves the database usable.
  auto answer = dispatch_with(table, app, "fault_outside_lock", "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Command fault_outside_lock failed unexpectedly: boom outside");
  EXPECT_TRUE(dispatch_with(table, app, "list_scan_roots", "{}"));

  answer = dispatch_with(table, app, "fault_inside_lock", "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Command fault_inside_lock failed unexpectedly: boom inside");
  // Each of these commands gets the poisoned-lock message, so the state stays unusable for the
  // rest of this app's life.
  for (const char* name : {"list_scan_roots", "dashboard_stats", "list_file_extensions"}) {
    SCOPED_TRACE(name);
    answer = dispatch_with(table, app, name, "{}");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  }
}

// A coded failure keeps its code through the dispatcher; a plain one has none; the message is
// the same either way, and `dispatch` answers only the message.
TEST(Dispatch, AFailureCodeTravelsBesideTheUnchangedMessage) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  std::vector<Command> table = command_table();
  // Failure carries a message and a code; this entry returns Coded<Json> while the one above
  // returns Result<Json>, and the table accepts both.
  table.push_back({"coded", [](CommandContext&, const ArgReader&) -> Coded<Json> {
    return fail(Failure("AI request failed with 429 Too Many Requests: busy", "ai_rate_limited"));
  }});
  struct Case {
    const char* name;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"coded", "AI request failed with 429 Too Many Requests: busy", "ai_rate_limited"},
      {"remove_scan_root",
       "invalid args `id` for command `remove_scan_root`: command remove_scan_root missing "
       "required key id",
       ""},
      {"Nope", "Command Nope not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // answer_call_with keeps the Failure, whose code is empty for argument errors and unknown
    // names; dispatch_with then runs the same input to show its plain message matches.
    auto answer = answer_call_with(table, app, c.name, "{}");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.message);
    EXPECT_EQ(answer.error().code, c.code);
    auto plain = dispatch_with(table, app, c.name, "{}");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), c.message);
  }
}

TEST(Dispatch, ResultsKeepDeclaredFieldOrder) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  // The text is compared byte for byte, so fields must come in this declared order, not sorted by
  // name, with null for the indexing time on an empty database.
  auto answer = dispatch(app, "dashboard_stats", "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            R"({"folder_count":0,"file_count":0,"latest_indexed_at":null,"total_size_bytes":0})");
}

}  // namespace
}  // namespace corvina
