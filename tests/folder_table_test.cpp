#include "indexing/folder_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace corvina {
namespace {

using State = FolderTable::State;

// The paths of `ids`, sorted.
std::vector<std::string> paths_of(const FolderTable& table, const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> paths;
  for (const std::uint32_t id : ids) paths.emplace_back(table.path(id));
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> held(const FolderTable& table) {
  std::vector<std::uint32_t> ids;
  table.for_each([&](std::uint32_t id) { ids.push_back(id); });
  return paths_of(table, ids);
}

TEST(FolderTable, SubtreesFollowTheParentsHeldWhateverTheOrderOfAdding) {
  FolderTable table;
  // A folder added before the one above it (a root inside another, added first) is adopted
  // when its parent comes; a sibling whose name only starts alike is not below it.
  for (const char* path : {"/o/a/b", "/o", "/o/a", "/o/a/b/c", "/o/ab", "/o/a b", "/x"}) {
    table.add(path, State::watched);
  }
  const struct {
    const char* top;
    std::vector<std::string> below;  // the top included
  } cases[] = {
      {"/o/a", {"/o/a", "/o/a/b", "/o/a/b/c"}},
      {"/o/a/b/c", {"/o/a/b/c"}},
      {"/o", {"/o", "/o/a", "/o/a b", "/o/a/b", "/o/a/b/c", "/o/ab"}},
      {"/x", {"/x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_of(table, table.subtree(table.find(c.top))), c.below) << c.top;
  }
  EXPECT_EQ(table.count(State::watched), 7u);

  table.erase_subtree(table.find("/o/a"));
  EXPECT_EQ(held(table), (std::vector<std::string>{"/o", "/o/a b", "/o/ab", "/x"}));
  EXPECT_EQ(table.find("/o/a/b"), FolderTable::kNone);
  // Erasing one folder alone leaves its children, which its successor at that path adopts.
  table.add("/o/ab/c", State::scheduled);
  table.erase(table.find("/o/ab"));
  EXPECT_EQ(held(table), (std::vector<std::string>{"/o", "/o/a b", "/o/ab/c", "/x"}));
  table.add("/o/ab", State::watched);
  EXPECT_EQ(paths_of(table, table.subtree(table.find("/o"))),
            (std::vector<std::string>{"/o", "/o/a b", "/o/ab", "/o/ab/c"}));
  EXPECT_EQ(table.count(State::watched), 4u);
  EXPECT_EQ(table.count(State::scheduled), 1u);
}

// Many folders added and erased in turns: numbers are given again, the arena is rewritten
// once erased paths fill most of it, and every folder held is still found by its path, with
// its own state; none erased is.
TEST(FolderTable, ChurnKeepsEveryPathFoundAndNoErasedOne) {
  FolderTable table;
  std::map<std::string, State> expected;
  std::vector<std::string> erased;
  const std::string base = "/office/Projects/a rather long folder name to fill the arena/";
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 20000; ++i) {
      const std::string path = base + std::to_string(round) + "/" + std::to_string(i);
      const State state = i % 3 == 0 ? State::scheduled : State::watched;
      table.add(path, state);
      expected[path] = state;
    }
    // Erase most of what was there, one at a time or by subtrees.
    for (auto it = expected.begin(); it != expected.end();) {
      if (std::hash<std::string>{}(it->first) % 4 != 0) {
        table.erase(table.find(it->first));
        if (erased.size() < 1000) erased.push_back(it->first);
        it = expected.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t watched = 0;
  for (const auto& [path, state] : expected) {
    const std::uint32_t id = table.find(path);
    ASSERT_NE(id, FolderTable::kNone) << path;
    EXPECT_EQ(table.path(id), path);
    EXPECT_EQ(table.state(id), state) << path;
    watched += state == State::watched;
  }
  EXPECT_EQ(table.count(State::watched), watched);
  EXPECT_EQ(table.count(State::scheduled), expected.size() - watched);
  for (const std::string& path : erased) EXPECT_EQ(table.find(path), FolderTable::kNone) << path;
  EXPECT_EQ(held(table).size(), expected.size());
  // Far less than the 120,000 paths ever added would take.
  EXPECT_LT(table.memory_bytes(), 120000u * base.size());
}

// The index shifts the entries after a removed one back: keys that collide on one place stay
// found whichever of them goes first.
TEST(FolderTable, IdIndexFindsCollidingKeysAfterRemovals) {
  std::vector<std::uint64_t> keys;
  struct KeyOf {
    const std::vector<std::uint64_t>* keys;
    std::uint64_t operator()(std::uint32_t id) const { return (*keys)[id]; }
  };
  IdIndex<std::uint64_t, KeyOf> index(KeyOf{&keys});
  // Consecutive keys and keys a power of two apart (the same place once masked, unmixed).
  for (std::uint64_t i = 0; i < 3000; ++i) keys.push_back(i % 2 == 0 ? i : i << 32);
  for (std::uint32_t id = 0; id < keys.size(); ++id) index.insert(id);
  for (std::uint32_t id = 0; id < keys.size(); id += 3) index.erase(id);
  constexpr std::uint32_t kNone = IdIndex<std::uint64_t, KeyOf>::kNone;
  for (std::uint32_t id = 0; id < keys.size(); ++id) {
    EXPECT_EQ(index.find(keys[id]), id % 3 == 0 ? kNone : id) << "key " << keys[id];
  }
  EXPECT_EQ(index.size(), 2000u);
}

}  // namespace
}  // namespace corvina
