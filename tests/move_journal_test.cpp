/*
 * Tests the journal that records each file move of an organization action, so that a move or move
 * back cut short can be settled later. The fixture writes journal rows directly and lays out the
 * source, destination and partial file the way a killed process would. It then calls
 * recover_interrupted_moves and checks the settled state, the disk, and whether the action still
 * lists the file. Other tests show that opening the app runs this recovery, that a database
 * without the journal table still lists and reverts, and how shown_value shortens text.
 */
#include "organize/move_journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "organize/history.h"
#include "organize_test_support.h"
#include "store/schema.h"

namespace corvina {
namespace {

using namespace organize_test;

class MoveJournalTest : public ::testing::Test {
 protected:
  // Records a move from `from` to `to` as an interrupted process would have left it.
  std::int64_t record(const fs::path& from, const fs::path& to, MoveState state,
                      const fs::path& partial, const FileIdentity& identity) {
    // Every helper takes the state lock before touching the database and holds it for the whole
    // call.
    auto guard = app.state->lock();
    EXPECT_TRUE(guard);
    // A bare action row with fixed values, so the planned move has an action id to belong to.
    auto action = guard->db().execute(
        "INSERT INTO organization_actions (action_type, title, remark, created_at) "
        "VALUES ('stash', 'Interrupted', NULL, 1)");
    EXPECT_TRUE(action);
    const std::int64_t action_id = guard->db().last_insert_rowid();
    // Records the planned move with the identity and partial name. For a move back, a second call
    // below moves the same row into the moving-back state.
    auto file_id = record_planned_move(guard->db(), action_id, from.string(), to.string(), identity,
                                       partial.string());
    EXPECT_TRUE(file_id) << file_id.error();
    if (state != MoveState::moving) {
      EXPECT_TRUE(record_planned_move_back(guard->db(), *file_id, identity, partial.string()));
    }
    return action_id;
  }

  // Expects exactly one journal row for the action and returns its state as text.
  std::string state_of(std::int64_t action_id) {
    auto guard = app.state->lock();
    auto rows = load_journal_rows(guard->db(), action_id);
    EXPECT_TRUE(rows && rows->size() == 1);
    return std::string(move_state_text(*(*rows)[0].state));
  }

  // Counts the files the action's history still lists. Zero means recovery dropped the file from
  // the action.
  std::size_t listed_files(std::int64_t action_id) {
    auto guard = app.state->lock();
    auto files = load_action_files(guard->db(), action_id);
    EXPECT_TRUE(files);
    return files ? files->size() : 0;
  }

  Status recover() {
    auto guard = app.state->lock();
    return recover_interrupted_moves(guard->db());
  }

  TempDir dir;
  // Opened when the fixture is built, after dir, which is declared first and is destroyed last.
  Application app = testing::open_test_app(dir);
  fs::path from = dir / "work" / "plan.pdf";
  fs::path to = dir / "stash" / "plan.pdf";
  // The temporary name a copy is written to before its final rename. For a move back, the cases
  // place it in "work" instead.
  fs::path partial = dir / "stash" / ".corvina-partial-0000000000000001";
};

FileIdentity identity_at(const fs::path& path) { return identity_of(entry_at(path)); }

// Every way a killed move or move back can leave the disk, and how the record settles it.
TEST_F(MoveJournalTest, SettlesEveryInterruptedStateFromDiskAndRecord) {
  // One killed state: the contents left at source, destination and partial name, the state
  // recovery should settle on, the contents expected afterwards, and whether the file stays
  // listed.
  struct Case {
    std::string label;
    MoveState state;
    // What the killed process left: contents at the source, destination and partial name
    // (nullopt: nothing there).
    std::optional<std::string> at_from, at_to, at_partial;
    std::string settled;
    std::optional<std::string> from_after, to_after;
    bool listed;
  };
  // Traces: "killed between copy and removal" leaves p at both ends, settles as moved and removes
  // the source. "back: killed during the copy" leaves half a copy in "work", settles back to moved
  // and keeps p at the destination. When another file holds the target, both files are left
  // untouched.
  const std::vector<Case> cases = {
      {"killed before the move", MoveState::moving, "p", std::nullopt, std::nullopt, "not_moved",
       "p", std::nullopt, false},
      {"killed during the copy", MoveState::moving, "p", std::nullopt, "p-half", "not_moved", "p",
       std::nullopt, false},
      {"killed after the rename", MoveState::moving, std::nullopt, "p", std::nullopt, "moved",
       std::nullopt, "p", true},
      {"killed between copy and removal", MoveState::moving, "p", "p", std::nullopt, "moved",
       std::nullopt, "p", true},
      {"destination taken by another file", MoveState::moving, "p", "theirs", std::nullopt,
       "not_moved", "p", "theirs", false},
      {"back: killed during the copy", MoveState::moving_back, std::nullopt, "p", "p-h", "moved",
       std::nullopt, "p", true},
      {"back: killed between copy and removal", MoveState::moving_back, "p", "p", std::nullopt,
       "back", "p", std::nullopt, true},
      {"back: killed after the rename", MoveState::moving_back, "p", std::nullopt, std::nullopt,
       "back", "p", std::nullopt, true},
      {"back: original taken by another file", MoveState::moving_back, "theirs", "p", std::nullopt,
       "moved", "theirs", "p", true},
  };
  // Both folders are emptied and recreated for each case, so no file carries over between cases.
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    fs::remove_all(dir / "work");
    fs::remove_all(dir / "stash");
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "stash");
    // For a move back the roles turn: the file leaves `to` for `from`.
    const bool back = test_case.state == MoveState::moving_back;
    if (test_case.at_from) write_file(from, *test_case.at_from);
    if (test_case.at_to) write_file(to, *test_case.at_to);
    if (test_case.at_partial)
      write_file(back ? dir / "work" / partial.filename() : partial, *test_case.at_partial);
    // The identity is taken from the file at the source. If the source is gone, it comes from
    // where the file arrived; for "killed after the rename" that is the destination.
    const fs::path source = back ? to : from;
    const std::int64_t action =
        record(from, to, test_case.state, back ? dir / "work" / partial.filename() : partial,
               identity_at(exists_at(source) ? source : (back ? from : to)));

    // Recovery must succeed for every case.
    ASSERT_TRUE(recover());
    EXPECT_EQ(state_of(action), test_case.settled);
    EXPECT_EQ(exists_at(from) ? std::optional(read_file(from)) : std::nullopt,
              test_case.from_after);
    EXPECT_EQ(exists_at(to) ? std::optional(read_file(to)) : std::nullopt, test_case.to_after);
    // No partial file may remain in either folder after recovery.
    EXPECT_FALSE(exists_at(partial));
    EXPECT_FALSE(exists_at(dir / "work" / partial.filename()));
    // The file stays listed only when it ended moved or back; not_moved drops it from the action.
    EXPECT_EQ(listed_files(action), test_case.listed ? 1u : 0u);
  }
}

// A move killed mid-copy is settled when the app opens again, with no explicit recover call.
TEST_F(MoveJournalTest, StartUpSettlesWhatAKilledProcessLeft) {
  write_file(from, "plan");
  write_file(partial, "pl");
  const std::int64_t action = record(from, to, MoveState::moving, partial, identity_at(from));
  // Releases the first app's state before a second app opens the same folder.
  app.state.reset();

  Application reopened = testing::open_test_app(dir);
  EXPECT_FALSE(exists_at(partial));
  EXPECT_EQ(read_file(from), "plan");
  auto guard = reopened.state->lock();
  auto rows = load_journal_rows(guard->db(), action);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].state, MoveState::not_moved);
}

// A database written by an earlier build (no journal) opens, lists its history unchanged and
// reverts, resuming past a file that is already back.
TEST(EarlierBuildDatabase, OpensListsAndRevertsWithoutAJournal) {
  // Builds the database in its own scope, so the handle is closed before the app opens it.
  TempDir dir;
  {
    fs::create_directories(dir / "data");
    auto db = Database::open(dir / "data" / "corvina.sqlite");
    ASSERT_TRUE(db);
    // The schema as it was, without the journal.
    std::string old_schema = kSchemaBatch;
    // Keeps every statement before the journal table's CREATE, giving the schema without the
    // journal.
    old_schema = old_schema.substr(
        0, old_schema.find("CREATE TABLE IF NOT EXISTS organization_file_journal"));
    ASSERT_TRUE(db->execute(old_schema));
    // Action 1 moved two files from "work" into "work/Moved".
    ASSERT_TRUE(db->execute(fmt::format(
        "INSERT INTO organization_actions (action_type, title, remark, created_at) VALUES "
        "('move', 'Old', NULL, 5);"
        "INSERT INTO organization_action_files (action_id, original_path, new_path) VALUES "
        "(1, '{0}/a.txt', '{0}/Moved/a.txt'), (1, '{0}/b.txt', '{0}/Moved/b.txt');",
        (dir / "work").string())));
  }
  // a.txt is still moved, while b.txt is already back at its original place.
  write_file(dir / "work" / "Moved" / "a.txt", "a");
  write_file(dir / "work" / "b.txt", "b");  // an earlier revert put this one back, then stopped

  Application app = testing::open_test_app(dir);
  auto listed = call_json(app, "list_organization_actions", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)[0]["files"].size(), 2u);
  // The revert must move a.txt back and pass over b.txt, which is already back, without failing.
  auto reverted = call_json(app, "revert_organization_action", Json{{"id", 1}});
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_EQ(read_file(dir / "work" / "a.txt"), "a");
  EXPECT_EQ(read_file(dir / "work" / "b.txt"), "b");
  // The action is marked reverted even though one file needed no move.
  EXPECT_FALSE((*reverted)[0]["reverted_at"].is_null());
}

TEST(ShownValue, CutsLongValuesToTwoHundredCharacters) {
  EXPECT_EQ(shown_value("short"), "short");
  EXPECT_EQ(shown_value(std::string(200, 'a')), std::string(200, 'a'));
  // A 1 MiB value becomes 199 characters plus an ellipsis, 200 in all. A value of exactly 200 is
  // left whole.
  EXPECT_EQ(shown_value(std::string(1 << 20, 'a')), std::string(199, 'a') + "…");
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  std::string cut;
  for (int i = 0; i < 199; ++i) cut += "é";
  // Each "é" is two bytes, so 300 of them are 600 bytes, yet the cut still yields 199 of them plus
  // the ellipsis.
  EXPECT_EQ(shown_value(accents), cut + "…");  // characters, not bytes
  // The lone byte that is not valid UTF-8 comes back as the UTF-8 replacement character.
  EXPECT_EQ(shown_value("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace corvina
