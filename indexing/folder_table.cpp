/*
 * Keeps a folder table's arena, slots, path index and parent links consistent with each other.
 * `add` reuses the last freed slot or appends one, copies the path into the arena, indexes it,
 * adopts the parentless folders waiting under that path, and links itself under its parent or
 * waits as parentless. Erasing unlinks, chains freed slots through `next_sibling` and counts dead
 * arena bytes, which `compact_if_mostly_dead` reclaims. `set_state` keeps the watched and
 * scheduled counts.
 */
#include "indexing/folder_table.h"

#include <algorithm>

namespace corvina {
namespace {

// For example "/a/b" gives "/a", "/a" gives "/", while "/" and "a" give an empty view, meaning no
// parent.
std::string_view parent_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.size() > 1 ? path.substr(0, 1) : std::string_view();
  return path.substr(0, slash);
}

}  // namespace

FolderTable::FolderTable() : index_(PathOf{this}) {}

std::uint32_t FolderTable::add(std::string_view path, State state) {
  std::uint32_t id = free_;
  if (id != kNone) {
    free_ = slots_[id].next_sibling;
  } else {
    id = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[id];
  slot = Slot{};
  slot.path_at = static_cast<std::uint32_t>(arena_.size());
  slot.path_length = static_cast<std::uint32_t>(path.size());
  slot.state = State::free;
  arena_.append(path);
  // The slot is free at this point, so only the new state is counted, never a stale one.
  set_state(id, state);
  // The path must already be in the arena, because the index reads each key back through `PathOf`.
  index_.insert(id);

  // Folders that were added before this one, right below it, are now its children.
  auto orphan = parentless_.lower_bound({std::string(path), 0});
  while (orphan != parentless_.end() && orphan->first == path) {
    link(orphan->second, id);
    orphan = parentless_.erase(orphan);
  }
  const std::string_view above = parent_path(path);
  const std::uint32_t parent = above.empty() ? kNone : find(above);
  if (parent != kNone) {
    link(id, parent);
  } else {
    parentless_.emplace(std::string(above), id);  // "" for a folder at the top
  }
  return id;
}

void FolderTable::set_state(std::uint32_t id, State state) {
  State& now = slots_[id].state;
  if (now == State::watched) --watched_;
  if (now == State::scheduled) --scheduled_;
  now = state;
  if (now == State::watched) ++watched_;
  if (now == State::scheduled) ++scheduled_;
}

void FolderTable::link(std::uint32_t id, std::uint32_t parent) {
  slots_[id].parent = parent;
  slots_[id].next_sibling = slots_[parent].first_child;
  slots_[parent].first_child = id;
}

void FolderTable::unlink(std::uint32_t id) {
  const std::uint32_t parent = slots_[id].parent;
  if (parent == kNone) {
    // A parentless folder is keyed by the path of its missing parent, so the erase must rebuild
    // that same key.
    parentless_.erase({std::string(parent_path(path(id))), id});
    return;
  }
  std::uint32_t* at = &slots_[parent].first_child;
  while (*at != kNone && *at != id) at = &slots_[*at].next_sibling;
  if (*at == id) *at = slots_[id].next_sibling;
  slots_[id].parent = kNone;
  slots_[id].next_sibling = kNone;
}

std::vector<std::uint32_t> FolderTable::subtree(std::uint32_t id) const {
  std::vector<std::uint32_t> found{id};
  // `found` grows while it is read, which gives breadth-first order, with parents before their
  // children.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::uint32_t child = slots_[found[i]].first_child; child != kNone;
         child = slots_[child].next_sibling) {
      found.push_back(child);
    }
  }
  return found;
}

void FolderTable::erase_subtree(std::uint32_t id) {
  const std::vector<std::uint32_t> below = subtree(id);
  unlink(id);
  // Children are erased with their parent, so only the top is unlinked from a list it shares.
  for (const std::uint32_t folder : below) erase_one(folder);
  compact_if_mostly_dead();
}

void FolderTable::erase(std::uint32_t id) {
  unlink(id);
  for (std::uint32_t child = slots_[id].first_child; child != kNone;) {
    const std::uint32_t next = slots_[child].next_sibling;
    slots_[child].parent = kNone;
    slots_[child].next_sibling = kNone;
    // The orphans are keyed by this folder's path, so adding that path again adopts them.
    parentless_.emplace(std::string(path(id)), child);
    child = next;
  }
  erase_one(id);
  compact_if_mostly_dead();
}

void FolderTable::erase_one(std::uint32_t id) {
  index_.erase(id);
  set_state(id, State::free);
  Slot& slot = slots_[id];
  dead_bytes_ += slot.path_length;
  slot.parent = slot.first_child = kNone;
  // Freed slots form a stack through `next_sibling`, and `add` takes the most recent one first.
  slot.next_sibling = free_;
  free_ = id;
}

void FolderTable::compact_if_mostly_dead() {
  // Compacts only when at least 1 MiB is dead and that is half the arena or more: 1.5 MiB dead of
  // 2 MiB compacts, 1.5 MiB of 4 MiB does not.
  if (dead_bytes_ < (1u << 20) || dead_bytes_ * 2 < arena_.size()) return;
  std::string fresh;
  fresh.reserve(arena_.size() - dead_bytes_);
  for (Slot& slot : slots_) {
    // A free slot's stale `path_at` is never read, because `add` resets it before reuse.
    if (slot.state == State::free) continue;
    const std::uint32_t at = static_cast<std::uint32_t>(fresh.size());
    fresh.append(arena_, slot.path_at, slot.path_length);
    slot.path_at = at;
  }
  arena_ = std::move(fresh);
  dead_bytes_ = 0;
}

std::size_t FolderTable::memory_bytes() const {
  return arena_.capacity() + slots_.capacity() * sizeof(Slot) + index_.memory_bytes() +
         parentless_.size() * 96;  // a map node with its key's heap copy, about
}

}  // namespace corvina
