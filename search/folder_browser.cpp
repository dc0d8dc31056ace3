#include "search/folder_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>

#include "core/text.h"
#include "query/term_rules.h"
#include "query/walk_rules.h"
#include "store/file_scans.h"
#include "store/scan_root_rows.h"

namespace corvina {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The folder of an indexed path as text, the way a path's parent is taken: none for a path
// without a parent ("" and "/"), the empty text for a bare name.
std::optional<std::string_view> parent_text(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  std::string_view parent = trimmed.substr(0, slash);
  if (parent.empty()) return path.substr(0, 1);  // the file lies in "/"
  return parent;
}

bool is_directory_entry(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat meta {};
  return fstatat(dir_fd, entry.d_name, &meta, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(meta.st_mode);
}

// Counts one indexed file in the child folder of `base` that holds `folder`, if any, and
// answers that child's entry (none when the file counts nowhere).
// Index children counted by path; merged into the ordered map at the end, since most rows
// hit a child that is already known and a hash lookup is far cheaper than an ordered one.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using IndexCounts = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

// The first separator in `text`, or its size. A plain loop: the generic find_first_of calls
// memchr once per character, which dominated the listing of a large index.
std::size_t first_separator(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_separator(text[i])) return i;
  }
  return text.size();
}

// The base folder of one row with what every row under it needs, computed once per base.
struct Base {
  std::string text;  // trailing separators removed
  char separator = '/';
};

std::int64_t* count_indexed_folder(std::string_view folder, const Base& base,
                                   IndexCounts& children, std::string& child_path) {
  folder = trim_trailing_separators(folder);
  const std::string_view base_text = base.text;
  if (folder == base_text || folder.empty()) return nullptr;
  if (folder.size() <= base_text.size() || !folder.starts_with(base_text) ||
      !is_separator(folder[base_text.size()])) {
    return nullptr;
  }
  std::string_view rest = folder.substr(base_text.size());
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return nullptr;
  const std::string_view first = rest.substr(0, first_separator(rest));

  child_path.assign(base_text);
  child_path += base.separator;
  child_path += first;
  const auto found = children.find(std::string_view(child_path));
  if (found != children.end()) {
    ++found->second;
    return &found->second;
  }
  return &children.emplace(child_path, 1).first->second;
}

void set_base(Base& base, std::string_view text) {
  base.text.assign(trim_trailing_separators(text));
  base.separator = base.text.find('\\') != std::string::npos ? '\\' : '/';
}

}  // namespace

Json to_json(const FolderOption& option) {
  Json json = Json::object();
  json["path"] = option.path;
  json["name"] = option.name;
  json["file_count"] = option.file_count;
  return json;
}

void add_disk_child_folders(std::string_view folder, FolderMap& children) {
  const std::string folder_path(folder);
  if (holds_nul(folder_path)) return;
  const int fd = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    if (!is_directory_entry(dirfd(dir), *entry)) continue;
    if (!should_enter_raw_name(raw)) continue;
    const std::string name = utf8_lossy(raw);
    std::string path = folder_path;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    if (children.find(std::string_view(path)) == children.end()) {
      children.emplace(path, FolderOption{path, name, 0});
    }
  }
  closedir(dir);
}

namespace {

// Counts indexed files into the child folders of the parent (or of each row's source root).
// Rows of one folder tend to come together: the last folder's child is reused without a
// lookup. Most rows share their source root, so the base is prepared once per change.
class IndexChildCounter {
 public:
  explicit IndexChildCounter(const std::optional<std::string>& parent) : parent_(parent) {
    if (parent_) {
      set_base(base_, *parent_);
      have_base_ = true;
    }
  }

  // One row; `source_root` is read only without a parent, or for a path without a parent.
  template <class SourceRoot>
  void add(std::string_view path, const SourceRoot& source_root) {
    const auto folder = parent_text(path);
    if (!parent_) use_base(source_root());
    if (!folder) {
      if (parent_) return;  // a path without a parent never lies below the parent
      const std::string root(source_root());
      count_indexed_folder(root, base_, counts_, child_path_);
      have_last_ = false;
      return;
    }
    if (have_last_ && *folder == last_folder_) {
      if (last_child_ != nullptr) ++*last_child_;
      return;
    }
    last_child_ = count_indexed_folder(*folder, base_, counts_, child_path_);
    last_folder_.assign(*folder);
    have_last_ = true;
  }

  // `count` files whose parent folder is `folder` (not empty).
  void add_folder(std::string_view folder, std::string_view source_root, std::int64_t count) {
    if (!parent_) use_base(source_root);
    std::int64_t* child = count_indexed_folder(folder, base_, counts_, child_path_);
    if (child != nullptr) *child += count - 1;
    have_last_ = false;
  }

  void merge_into(FolderMap& children) const {
    for (const auto& [path, count] : counts_) {
      const auto found = children.find(std::string_view(path));
      if (found != children.end()) {
        found->second.file_count += count;
      } else {
        children.emplace(path,
                         FolderOption{path, folder_display_name(std::string_view(path)), count});
      }
    }
  }

 private:
  void use_base(std::string_view source) {
    if (have_base_ && source == base_source_) return;
    base_source_.assign(source);
    set_base(base_, source);
    have_base_ = true;
    have_last_ = false;
  }

  const std::optional<std::string>& parent_;
  IndexCounts counts_;
  std::string child_path_;
  std::string last_folder_;
  std::int64_t* last_child_ = nullptr;
  bool have_last_ = false;
  Base base_;
  std::string base_source_;  // the row source `base_` was prepared from
  bool have_base_ = false;
};

Status add_disk_children_of(Database& db, const std::optional<std::string>& parent,
                            FolderMap& children) {
  if (parent) {
    add_disk_child_folders(*parent, children);
    return {};
  }
  auto roots = load_scan_root_paths(db);
  if (!roots) return fail(roots.error());
  for (const std::string& root : *roots) add_disk_child_folders(root, children);
  return {};
}

std::vector<FolderOption> values_of(FolderMap& children) {
  std::vector<FolderOption> answer;
  answer.reserve(children.size());
  for (auto& [path, option] : children) answer.push_back(std::move(option));
  return answer;
}

}  // namespace

Result<std::vector<FolderOption>> folder_children(Database& db,
                                                  const std::optional<std::string>& parent_path) {
  const std::optional<std::string> parent = normalize_optional_folder(parent_path);
  // Under a parent only the paths that begin with it and a separator can count: the store
  // reads them as key ranges of the path index.
  FolderMap children;
  Status disk = add_disk_children_of(db, parent, children);
  if (!disk) return fail(disk.error());
  IndexChildCounter counter(parent);
  Status counted = for_each_path_row(db, parent, [&](const Statement& row) -> Status {
    counter.add(row.column_view(0), [&] { return row.column_view(1); });
    return {};
  });
  if (!counted) return fail(counted.error());
  counter.merge_into(children);
  return values_of(children);
}

Result<std::vector<FolderOption>> folder_children_from(
    Database& db, const std::optional<std::string>& parent_path,
    const std::function<void(const IndexRowVisitor&, const IndexFolderVisitor&)>& for_each_row) {
  const std::optional<std::string> parent = normalize_optional_folder(parent_path);
  FolderMap children;
  Status disk = add_disk_children_of(db, parent, children);
  if (!disk) return fail(disk.error());
  IndexChildCounter counter(parent);
  const std::string slash = parent ? *parent + "/" : std::string();
  const std::string backslash = parent ? *parent + "\\" : std::string();
  for_each_row(
      [&](std::string_view path, std::string_view source_root) {
        if (parent && !path.starts_with(slash) && !path.starts_with(backslash)) return;
        counter.add(path, [&] { return source_root; });
      },
      [&](std::string_view folder, std::string_view source_root, std::int64_t count) {
        // The folder's files lie below the parent only when the folder does (or is it).
        if (parent && folder != *parent && !folder.starts_with(slash) &&
            !folder.starts_with(backslash)) {
          return;
        }
        counter.add_folder(folder, source_root, count);
      });
  counter.merge_into(children);
  return values_of(children);
}

Result<std::vector<FolderOption>> list_folder_children(
    AppState& state, const std::optional<std::string>& parent_path) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  return folder_children(guard->db(), parent_path);
}

}  // namespace corvina
