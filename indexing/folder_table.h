#pragma once
// The folders a watcher follows, held compactly because an office holds 100,000 of them: each
// path once, in one arena of bytes; a slot of fixed size per folder, linked to its parent and
// children so that a subtree is found without a look at every folder; and a hash index of
// slot numbers (4 bytes a place, never more than half full) that finds a folder by its path.
// A folder's number stays its own until it is erased, and may then be given to another.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvina {

// An open-addressing set of numbers found by a key that each number answers through `KeyOf`,
// so the key is not stored a second time. Linear probing; a removal shifts the entries after
// it back instead of leaving a marker, so a lookup never walks over dead places.
template <typename Key, typename KeyOf>
class IdIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  explicit IdIndex(KeyOf key_of) : key_of_(std::move(key_of)) {}

  std::uint32_t find(const Key& key) const {
    if (places_.empty()) return kNone;
    for (std::size_t at = home(key);; at = next(at)) {
      const std::uint32_t id = places_[at];
      if (id == kNone) return kNone;
      if (key_of_(id) == key) return id;
    }
  }

  // `id`'s key must not be in the index already.
  void insert(std::uint32_t id) {
    if ((count_ + 1) * 2 > places_.size()) grow();
    place(id);
    ++count_;
  }

  void erase(std::uint32_t id) {
    if (places_.empty()) return;
    std::size_t at = home(key_of_(id));
    while (places_[at] != id) {
      if (places_[at] == kNone) return;
      at = next(at);
    }
    // Each later entry of the run moves back into the hole unless its home lies after it.
    for (std::size_t later = next(at);; later = next(later)) {
      const std::uint32_t moved = places_[later];
      if (moved == kNone) break;
      const std::size_t its_home = home(key_of_(moved));
      const bool stays = at <= later ? (at < its_home && its_home <= later)
                                     : (at < its_home || its_home <= later);
      if (stays) continue;
      places_[at] = moved;
      at = later;
    }
    places_[at] = kNone;
    --count_;
  }

  std::size_t size() const { return count_; }
  std::size_t memory_bytes() const { return places_.capacity() * sizeof(std::uint32_t); }

 private:
  std::size_t home(const Key& key) const {
    // Multiplied, so that keys that are small consecutive numbers spread over the places.
    const std::uint64_t mixed = static_cast<std::uint64_t>(std::hash<Key>{}(key)) *
                                0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed >> 32) & (places_.size() - 1);
  }
  std::size_t next(std::size_t at) const { return (at + 1) & (places_.size() - 1); }
  void place(std::uint32_t id) {
    std::size_t at = home(key_of_(id));
    while (places_[at] != kNone) at = next(at);
    places_[at] = id;
  }
  void grow() {
    std::vector<std::uint32_t> old = std::move(places_);
    places_.assign(old.empty() ? 64 : old.size() * 2, kNone);
    for (const std::uint32_t id : old) {
      if (id != kNone) place(id);
    }
  }

  KeyOf key_of_;
  std::vector<std::uint32_t> places_;
  std::size_t count_ = 0;
};

class FolderTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Watched: the kernel reports its changes. Scheduled: past the budget, checked by its times.
  enum class State : std::uint8_t { watched, scheduled, free };

  FolderTable();
  FolderTable(const FolderTable&) = delete;
  FolderTable& operator=(const FolderTable&) = delete;

  std::uint32_t find(std::string_view path) const { return index_.find(path); }
  bool contains(std::string_view path) const { return find(path) != kNone; }
  // Adds `path`, which must not be held yet, under its parent when the table holds it; the
  // folders held without a parent that sit right below it become its children.
  std::uint32_t add(std::string_view path, State state);
  // `id` and every folder below it, parents before their children.
  std::vector<std::uint32_t> subtree(std::uint32_t id) const;
  // Erases `id` and every folder below it.
  void erase_subtree(std::uint32_t id);
  // Erases `id` alone; the folders right below it stay, without a parent.
  void erase(std::uint32_t id);

  std::string_view path(std::uint32_t id) const {
    return std::string_view(arena_).substr(slots_[id].path_at, slots_[id].path_length);
  }
  State state(std::uint32_t id) const { return slots_[id].state; }
  void set_state(std::uint32_t id, State state);
  std::size_t count(State state) const {
    return state == State::watched ? watched_ : state == State::scheduled ? scheduled_ : 0;
  }
  // Every folder held, in no particular order.
  template <typename F>
  void for_each(F&& visit) const {
    for (std::uint32_t id = 0; id < slots_.size(); ++id) {
      if (slots_[id].state != State::free) visit(id);
    }
  }
  // One past the highest number a folder may have now.
  std::uint32_t end_id() const { return static_cast<std::uint32_t>(slots_.size()); }
  std::size_t memory_bytes() const;

 private:
  struct Slot {
    std::uint32_t path_at = 0;
    std::uint32_t path_length = 0;
    std::uint32_t parent = kNone;
    std::uint32_t first_child = kNone;
    std::uint32_t next_sibling = kNone;  // the next free slot while free
    State state = State::free;
  };
  struct PathOf {
    const FolderTable* table;
    std::string_view operator()(std::uint32_t id) const { return table->path(id); }
  };
  void link(std::uint32_t id, std::uint32_t parent);
  void unlink(std::uint32_t id);
  void erase_one(std::uint32_t id);
  // Writes the live paths into a fresh arena once the erased ones hold most of it.
  void compact_if_mostly_dead();

  std::string arena_;
  std::size_t dead_bytes_ = 0;
  std::vector<Slot> slots_;
  std::uint32_t free_ = kNone;
  // Folders held without a parent, by the path of the parent they lack: the roots, and a
  // folder added before the one above it (a root inside another, added first). Few.
  std::set<std::pair<std::string, std::uint32_t>> parentless_;
  std::size_t watched_ = 0, scheduled_ = 0;
  IdIndex<std::string_view, PathOf> index_;
};

}  // namespace corvina
