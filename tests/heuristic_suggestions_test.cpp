/*
 * Checks the cleanup heuristics against hand-built file records: the name key that groups
 * revisions, title casing, the shared parent folder, the revision, stale and large suggestion
 * kinds, and the cleanup_suggestions command over a real index. The helper file() fixes every
 * record's indexed time at kNow, so the stale cut-off never depends on the clock. paths_of and
 * ids_of flatten results into string lists so whole orders compare in one assertion. The combined
 * tests expect suggestions_for_candidates to give revision groups first, then stale files, then
 * large files, each only while the limit leaves room.
 */
#include "organize/heuristic_suggestions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "organize_test_support.h"

namespace corvina {
namespace {

using namespace organize_test;

constexpr std::int64_t kNow = 1'700'000'000;
// Stale means modified strictly before this moment, so files at exactly kCutOff stay out.
constexpr std::int64_t kCutOff = kNow - kStaleAgeSeconds;

// The defaults give a small, recently modified file with no creation time, which neither the stale
// nor the large rule picks; name is derived from the path so each case passes one string.
FileRecord file(const std::string& path, std::optional<std::int64_t> modified = kNow,
                std::int64_t size = 10, std::optional<std::int64_t> created = std::nullopt) {
  FileRecord record;
  record.path = path;
  record.name = file_name_bytes(path);
  record.size_bytes = size;
  record.modified_at = modified;
  record.created_at = created;
  record.indexed_at = kNow;
  return record;
}

std::vector<std::string> paths_of(const CleanupSuggestion& suggestion) {
  std::vector<std::string> paths;
  for (const auto& record : suggestion.files) paths.push_back(record.path);
  return paths;
}

std::vector<std::string> ids_of(const std::vector<CleanupSuggestion>& suggestions) {
  std::vector<std::string> ids;
  for (const auto& suggestion : suggestions) ids.push_back(suggestion.id);
  return ids;
}

// The cases show the key is lower-cased, runs of separators (underscore, hyphen, dot, space, dash)
// become one space, the extension and whole-word markers such as final, copy, "v 2" and "(1)"
// drop, at most five words stay, and a name left with nothing, like a bare date or only markers,
// gives an empty key. "v2" joined to its digit is kept, so report v2 and v3 get different keys,
// while "versioned" is not a marker.
TEST(RevisionGroupKey, KeysOfNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bridge_Design_final.dwg", "bridge design"},
      {"bridge design (copy).dwg", "bridge design"},
      {"Bridge-Design-v 2.dwg", "bridge design"},
      {"report v2.docx", "report v2"},
      {"report v3.docx", "report v3"},
      {"report_v_2.docx", "report"},
      {"A1.pdf", "a1"},
      {"a1 (1).pdf", "a1"},
      {"2023-05-01.pdf", ""},
      {"final_FINAL_new_old_rev_latest_version_revision.txt", ""},
      {"versioned copyright.txt", "versioned copyright"},
      {"one two three four five six seven.txt", "one two three four five"},
      {"a..b...c.txt", "a b c"},
      {"archive.tar.gz", "archive tar"},
      {".profile", "profile"},
      {"README", "readme"},
      {"", ""},
      {"ÄRGER—Übersicht ٣.pdf", "ärger übersicht ٣"},
  };
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(revision_group_key(name), key);
  }
}

// Casing uses full Unicode mapping: a leading ß becomes "SS", the digraph ǆ takes its titlecase
// form, later letters keep their case (éTAGE), a leading digit leaves the word unchanged, and
// whitespace runs collapse while edge whitespace goes, so blank input gives "".
TEST(TitleCaseWords, UpperCasesFirstCharacterOfEachWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bridge deck design", "Bridge Deck Design"},
      {"  ärger \t  übersicht\n", "Ärger Übersicht"},
      {"ßtraße x", "SStraße X"},  // full mapping: one character may become two
      {"ǆemal", "Ǆemal"},
      {"éTAGE", "ÉTAGE"},
      {"3d model", "3d Model"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(title_case_words(text), expected);
  }
}

// Only a folder that directly holds every file counts; a subfolder, a second folder or an empty
// list all give nullopt.
TEST(CommonParentFolder, OnlyTheFolderDirectlyHoldingEveryFile) {
  EXPECT_EQ(common_parent_folder({}), std::nullopt);
  EXPECT_EQ(common_parent_folder({file("/p/a.pdf"), file("/p/b.pdf")}), "/p");
  EXPECT_EQ(common_parent_folder({file("/p/a.pdf"), file("/p/sub/b.pdf")}), std::nullopt);
  EXPECT_EQ(common_parent_folder({file("/p/a.pdf"), file("/q/a.pdf")}), std::nullopt);
  EXPECT_EQ(common_parent_folder({file("/p/a.pdf")}), "/p");
}

// Only the three bridge files form a group here: the report names have different keys, the dated
// names have empty keys, and the test expects no group for the a1 pair either. The group lists
// them by modified time newest first (300, 200, 100).
TEST(RevisionGroups, SimilarNamesFormOneGroupNewestFirst) {
  const std::vector<FileRecord> candidates = {
      file("/w/Bridge_Design_final.dwg", 100),
      file("/w/bridge design (copy).dwg", 300),
      file("/w/Bridge-Design-v 2.dwg", 200),
      file("/w/report v2.docx"),
      file("/w/report v3.docx"),
      file("/x/A1.pdf"),
      file("/x/a1 (1).pdf"),
      file("/x/2023-05-01.pdf"),
      file("/x/2023-06-01.pdf"),
  };
  const auto groups = revision_group_suggestions(candidates, 8);
  ASSERT_EQ(groups.size(), 1u);
  const auto& group = groups[0];
  EXPECT_EQ(group.id, "revision-bridge design");
  EXPECT_EQ(group.kind, "Similar files");
  EXPECT_EQ(group.action, "move");
  EXPECT_EQ(group.title, "Review related files for \"Bridge Design\"");
  EXPECT_EQ(group.reason,
            "These names look like revisions, copies, or alternate versions of the same file.");
  // The suggested name is the newest file's name, and the folder is /w because all three sit
  // directly in it.
  EXPECT_EQ(group.suggested_name, "bridge design (copy).dwg");
  EXPECT_EQ(group.suggested_folder, "/w");
  EXPECT_EQ(group.warning, std::nullopt);
  EXPECT_EQ(paths_of(group),
            (std::vector<std::string>{"/w/bridge design (copy).dwg", "/w/Bridge-Design-v 2.dwg",
                                      "/w/Bridge_Design_final.dwg"}));

  // Underscored single-letter markers drop, so these two group; different folders: no folder.
  const auto reports = revision_group_suggestions(
      {file("/a/report_v_2.docx", std::nullopt), file("/b/report_v_3.docx", 5)}, 8);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "revision-report");
  // A missing modified time sorts after the time 5, so it ranks as the oldest; the files lie in /a
  // and /b, so no folder is suggested.
  EXPECT_EQ(paths_of(reports[0]),
            (std::vector<std::string>{"/b/report_v_3.docx", "/a/report_v_2.docx"}));
  EXPECT_EQ(reports[0].suggested_folder, std::nullopt);
}

// Each group lists at most six files, so groups are ranked by that listed count and ties go by
// key.
TEST(RevisionGroups, LargestGroupsFirstInKeyOrderAndCutToLimit) {
  std::vector<FileRecord> candidates;
  // "delta plan": 9 files, the six newest are listed; "alpha plan": 6; "gamma plan": 3;
  // "beta plan": 9 files as well, so it comes before "delta plan" by key order.
  for (int i = 0; i < 9; ++i)
    candidates.push_back(file(fmt::format("/d/delta plan {}.pdf", i), 100 + i));
  for (int i = 0; i < 6; ++i)
    candidates.push_back(file(fmt::format("/a/alpha plan {}.pdf", i), 100 + i));
  for (int i = 0; i < 3; ++i)
    candidates.push_back(file(fmt::format("/g/gamma plan {}.pdf", i), 100 + i));
  for (int i = 0; i < 9; ++i)
    candidates.push_back(file(fmt::format("/b/beta plan {}.pdf", i), 100));

  // Alpha, beta and delta all list six files and tie, so key order decides; gamma with three comes
  // last.
  const auto all = revision_group_suggestions(candidates, 30);
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"revision-alpha plan", "revision-beta plan",
                                                   "revision-delta plan", "revision-gamma plan"}));
  const auto& delta = all[2];
  ASSERT_EQ(delta.files.size(), 6u);
  // Delta's modified times run 100 to 108, so the six newest are files 8 down to 3.
  EXPECT_EQ(delta.files.front().path, "/d/delta plan 8.pdf");
  EXPECT_EQ(delta.files.back().path, "/d/delta plan 3.pdf");
  // Equal times keep candidate order.
  EXPECT_EQ(all[1].files.front().path, "/b/beta plan 0.pdf");
  // All beta files share time 100, so the first six in candidate order, 0 to 5, are listed.
  EXPECT_EQ(all[1].files.back().path, "/b/beta plan 5.pdf");

  // With limit 2 only the two first groups remain, and no stale or large suggestion follows
  // even though the index holds both kinds.
  candidates.push_back(file("/old/ancient.txt", 1));
  candidates.push_back(file("/big/huge.iso", kNow, kLargeFileBytes));
  // The limit counts whole suggestions across all kinds, and revision groups take it first.
  EXPECT_EQ(ids_of(suggestions_for_candidates(candidates, 2, kNow)),
            (std::vector<std::string>{"revision-alpha plan", "revision-beta plan"}));
  // ancient.txt, modified at 1, makes the stale suggestion and huge.iso, at exactly the threshold,
  // the large one; both names are singletons, so they add no revision group.
  EXPECT_EQ(
      ids_of(suggestions_for_candidates(candidates, 6, kNow)),
      (std::vector<std::string>{"revision-alpha plan", "revision-beta plan", "revision-delta plan",
                                "revision-gamma plan", "stale-files", "large-files"}));
  // One slot short drops the large suggestion, which comes last.
  EXPECT_EQ(
      ids_of(suggestions_for_candidates(candidates, 5, kNow)),
      (std::vector<std::string>{"revision-alpha plan", "revision-beta plan", "revision-delta plan",
                                "revision-gamma plan", "stale-files"}));
}

// Modified time decides whenever present, even against an old creation time; creation time is used
// only when modified time is absent, and a file with neither is still taken as stale.
TEST(StaleFiles, CutOffAndOrder) {
  const std::vector<FileRecord> candidates = {
      file("/p/recent-modified-old-created.txt", kCutOff + 1, 1, 5),  // not stale: modified wins
      file("/p/at-cut-off.txt", kCutOff),                             // not stale: not smaller
      file("/p/just-before.txt", kCutOff - 1),
      file("/q/created-only.txt", std::nullopt, 1, kCutOff - 10),
      file("/r/no-times.txt", std::nullopt),
      file("/p/created-recently.txt", std::nullopt, 1, kCutOff + 10),  // not stale
  };
  const auto stale = stale_file_suggestions(candidates, kNow);
  ASSERT_EQ(stale.size(), 1u);
  const auto& suggestion = stale[0];
  EXPECT_EQ(suggestion.id, "stale-files");
  EXPECT_EQ(suggestion.kind, "Stale files");
  EXPECT_EQ(suggestion.action, "stash");
  EXPECT_EQ(suggestion.title, "Review older files");
  EXPECT_EQ(
      suggestion.warning,
      "Corvina will move these files to a recoverable stash folder, not permanently delete them.");
  // No modified_at counts as 0 for the order; equal values keep candidate order.
  EXPECT_EQ(
      paths_of(suggestion),
      (std::vector<std::string>{"/q/created-only.txt", "/r/no-times.txt", "/p/just-before.txt"}));
  // The folder of the first listed file, although the others lie elsewhere.
  EXPECT_EQ(suggestion.suggested_folder, "/q");

  std::vector<FileRecord> many;
  for (int i = 0; i < 12; ++i) many.push_back(file(fmt::format("/s/{}.txt", i), 100 - i));
  const auto listed = stale_file_suggestions(many, kNow);
  ASSERT_EQ(listed.size(), 1u);
  // Twelve stale files with times 100 down to 89 yield one suggestion listing eight, oldest first,
  // so 11.txt at 89 leads.
  ASSERT_EQ(listed[0].files.size(), 8u);
  EXPECT_EQ(listed[0].files.front().path, "/s/11.txt");

  // No stale file means no suggestion at all, not one with an empty list.
  EXPECT_TRUE(stale_file_suggestions({file("/p/new.txt", kNow)}, kNow).empty());
}

// The size threshold is inclusive, so exact.bin counts and just-under.bin does not; files are
// listed largest first.
TEST(LargeFiles, ThresholdOrderAndFolder) {
  const std::vector<FileRecord> candidates = {
      file("/v/just-under.bin", kNow, kLargeFileBytes - 1),
      file("/v/exact.bin", kNow, kLargeFileBytes),
      file("/v/bigger.bin", kNow, kLargeFileBytes * 3),
  };
  const auto large = large_file_suggestions(candidates);
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].id, "large-files");
  EXPECT_EQ(large[0].kind, "Large files");
  EXPECT_EQ(large[0].action, "move");
  EXPECT_EQ(large[0].title, "Review large files");
  EXPECT_EQ(paths_of(large[0]), (std::vector<std::string>{"/v/bigger.bin", "/v/exact.bin"}));
  EXPECT_EQ(large[0].suggested_folder, "/v");

  std::vector<FileRecord> spread;
  for (int i = 0; i < 8; ++i)
    spread.push_back(file(fmt::format("/f{}/x.bin", i), kNow, kLargeFileBytes + (i % 2)));
  const auto listed = large_file_suggestions(spread);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(paths_of(listed[0]), (std::vector<std::string>{"/f1/x.bin", "/f3/x.bin", "/f5/x.bin",
                                                           "/f7/x.bin", "/f0/x.bin", "/f2/x.bin"}));
  // Every file lies in its own folder, so none is suggested.
  EXPECT_EQ(listed[0].suggested_folder, std::nullopt);

  // With no file at or above the threshold the result is empty.
  EXPECT_TRUE(large_file_suggestions({candidates[0]}).empty());
}

// The cases show how the command reads limit: absent or null gives 8, zero and negatives clamp to
// 1, 12 stays, and 100 is capped at 30 although the index holds 32 groups.
TEST(CleanupSuggestionsCommand, LimitRulesOverTheIndex) {
  TempDir dir;
  Application app = testing::open_test_app(dir);
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard);
    // 32 revision groups of two recent files each.
    for (int group = 0; group < 32; ++group) {
      for (int copy = 0; copy < 2; ++copy) {
        // The "(1)" and "(2)" markers drop, so each pair shares the key "groupNN plan"; the zero
        // padding makes key order follow the group number.
        const std::string name = fmt::format("group{:02} plan ({}).pdf", group, copy + 1);
        // Rows go straight into the files table; modified_at is now and size is 1, so no file
        // qualifies as stale or large and only revision groups appear.
        auto insert = guard->db().prepare(
            "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
            "indexed_at, source_root, search_tokens) VALUES (?1, ?2, 'pdf', 1, NULL, ?3, ?3, '/w', "
            "'')");
        ASSERT_TRUE(insert);
        insert->bind(1, std::string_view("/w/" + name))
            .bind(2, std::string_view(name))
            .bind(3, now_unix());
        ASSERT_TRUE(insert->run());
      }
    }
  }
  const std::vector<std::pair<Json, std::size_t>> cases = {
      {Json::object(), 8},      {Json{{"limit", nullptr}}, 8}, {Json{{"limit", 0}}, 1},
      {Json{{"limit", -4}}, 1}, {Json{{"limit", 12}}, 12},     {Json{{"limit", 100}}, 30},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(dump_json(args));
    auto answer = call_json(app, "cleanup_suggestions", args);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_array());
    EXPECT_EQ(answer->size(), expected);
  }
  auto first = call_json(app, "cleanup_suggestions", Json{{"limit", 1}});
  ASSERT_TRUE(first);
  // All groups tie at two files, so key order puts group00 first, and both of its files lie
  // directly in /w.
  EXPECT_EQ((*first)[0]["id"], "revision-group00 plan");
  EXPECT_EQ((*first)[0]["suggested_folder"], "/w");
  EXPECT_EQ((*first)[0]["files"].size(), 2u);

  auto wrong = call_json(app, "cleanup_suggestions", Json{{"limit", "many"}});
  // A limit that is not a number is an error, not a default.
  EXPECT_FALSE(wrong);
}

// An empty index answers an empty array, not an error.
TEST(CleanupSuggestionsCommand, EmptyIndexAnswersEmptyList) {
  TempDir dir;
  Application app = testing::open_test_app(dir);
  auto answer = call_json(app, "cleanup_suggestions", Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json::array());
}

}  // namespace
}  // namespace corvina
