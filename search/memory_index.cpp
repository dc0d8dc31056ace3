#include "search/memory_index.h"

#include <limits>
#include <unordered_map>

#include "core/text.h"
#include "search/folder_browser.h"
#include "search/ranking.h"
#include "search/search.h"
#include "store/file_scans.h"

namespace corvina {

namespace {

constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
// Rows read per statement while building: a reader between chunks lets writers commit.
constexpr std::int64_t kBuildChunk = 20000;

std::optional<std::int64_t> time_or_none(std::int64_t value) {
  if (value == kNoTime) return std::nullopt;
  return value;
}

}  // namespace

// One row: its times and where its texts lie in the buffer (extension, path, tokens, in
// that order, back to back) and which source root it carries. 56 bytes a row on top of the
// texts.
struct MemoryRow {
  std::int64_t id;
  std::int64_t modified;  // kNoTime when absent
  std::int64_t created;   // kNoTime when absent
  std::int64_t indexed;
  std::uint64_t offset;
  std::uint32_t path_size;
  std::uint32_t tokens_size;
  std::uint32_t root;  // position in the snapshot's roots
  std::uint16_t extension_size;
};

struct MemoryIndex::Snapshot {
  IndexVersion version;
  std::vector<MemoryRow> rows;
  std::string texts;
  std::vector<std::string> roots;  // the distinct source roots
};

namespace {

struct SnapshotRow {
  const MemoryRow& row;
  std::string_view texts;
  Database& db;
  std::int64_t id() const { return row.id; }
  std::optional<std::int64_t> modified() const { return time_or_none(row.modified); }
  std::optional<std::int64_t> created() const { return time_or_none(row.created); }
  std::int64_t indexed() const { return row.indexed; }
  std::string_view extension() const { return texts.substr(row.offset, row.extension_size); }
  std::string_view path() const {
    return texts.substr(row.offset + row.extension_size, row.path_size);
  }
  std::string_view tokens() const {
    return texts.substr(row.offset + row.extension_size + row.path_size, row.tokens_size);
  }
  Status lowered_name_and_path(std::string& name, std::string& path) const {
    return read_lowered_name_and_path(db, row.id, name, path);
  }
};

}  // namespace

Result<IndexVersion> index_version(Database& db) {
  auto others = data_version(db);
  if (!others) return fail(others.error());
  IndexVersion version;
  version.data_version = *others;
  version.own_changes = db.total_changes();
  return version;
}

MemoryIndex::MemoryIndex(std::filesystem::path database_path)
    : database_path_(std::move(database_path)), builder_([this] { run(); }) {}

MemoryIndex::~MemoryIndex() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  builder_.join();
}

void MemoryIndex::request_build(const IndexVersion& version) {
  {
    std::lock_guard lock(mutex_);
    if (wanted_ == version) return;
    wanted_ = version;
  }
  wake_.notify_all();
}

bool MemoryIndex::ready_for(const IndexVersion& version) const {
  std::lock_guard lock(mutex_);
  return snapshot_ && snapshot_->version == version;
}

std::size_t MemoryIndex::rows() const {
  std::lock_guard lock(mutex_);
  return snapshot_ ? snapshot_->rows.size() : 0;
}

std::size_t MemoryIndex::row_bytes() const {
  std::lock_guard lock(mutex_);
  return snapshot_ ? snapshot_->rows.capacity() * sizeof(MemoryRow) : 0;
}

std::size_t MemoryIndex::text_bytes() const {
  std::lock_guard lock(mutex_);
  return snapshot_ ? snapshot_->texts.capacity() : 0;
}

void MemoryIndex::run() {
  std::optional<Database> db;
  std::optional<IndexVersion> built;
  while (true) {
    IndexVersion version;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || (wanted_ && wanted_ != built); });
      if (stopping_) return;
      version = *wanted_;
    }
    if (!db) {
      auto opened = Database::open(database_path_);
      if (!opened) return;  // the database answers every search instead
      db = std::move(*opened);
    }
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->version = version;
    std::unordered_map<std::string, std::uint32_t> root_positions;
    bool complete = true;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (wanted_ != version) {  // a newer state is wanted: start over
          complete = false;
          break;
        }
      }
      // Rows that do not fit the packed row stop the build: the database answers instead.
      auto read = for_each_row_after(*db, after, kBuildChunk, [&](const Statement& rows) -> Status {
        MemoryRow row{};
        row.id = rows.column_int(kSearchRowId);
        row.modified = rows.column_optional_int(kSearchRowModified).value_or(kNoTime);
        row.created = rows.column_optional_int(kSearchRowCreated).value_or(kNoTime);
        row.indexed = rows.column_int(kSearchRowIndexed);
        const std::string_view extension = rows.column_view(kSearchRowExtension);
        const std::string_view path = rows.column_view(kSearchRowPath);
        const std::string_view tokens = rows.column_view(kSearchRowTokens);
        if (extension.size() > std::numeric_limits<std::uint16_t>::max() ||
            path.size() > std::numeric_limits<std::uint32_t>::max() ||
            tokens.size() > std::numeric_limits<std::uint32_t>::max()) {
          return fail("row too large for the in-memory index");
        }
        row.offset = snapshot->texts.size();
        row.extension_size = static_cast<std::uint16_t>(extension.size());
        row.path_size = static_cast<std::uint32_t>(path.size());
        snapshot->texts.append(extension);
        snapshot->texts.append(path);
        snapshot->texts.append(tokens);
        row.tokens_size = static_cast<std::uint32_t>(tokens.size());
        const std::string root(rows.column_view(kSearchRowSourceRoot));
        const auto known = root_positions.find(root);
        if (known != root_positions.end()) {
          row.root = known->second;
        } else {
          row.root = static_cast<std::uint32_t>(snapshot->roots.size());
          root_positions.emplace(root, row.root);
          snapshot->roots.push_back(root);
        }
        snapshot->rows.push_back(row);
        after = row.id;
        return {};
      });
      if (!read) {
        complete = false;
        break;
      }
      if (*read < kBuildChunk) break;
    }
    if (!complete) {
      // Failed or overtaken: a failed build is not retried until the version moves again.
      std::lock_guard lock(mutex_);
      if (wanted_ == version) built = version;
      continue;
    }
    snapshot->rows.shrink_to_fit();
    snapshot->texts.shrink_to_fit();
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
    built = version;
  }
}

std::shared_ptr<const MemoryIndex::Snapshot> MemoryIndex::current(Database& db) {
  auto version = index_version(db);
  if (!version) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (snapshot_ && snapshot_->version == *version) return snapshot_;
  }
  request_build(*version);
  return nullptr;
}

std::optional<Result<std::vector<FileRecord>>> MemoryIndex::search(Database& db,
                                                                   const SearchRequest& request,
                                                                   std::int64_t now) {
  auto snapshot = current(db);
  if (!snapshot) return std::nullopt;

  const SearchFilters filters = derive_search_filters_at(request, now);
  const std::int64_t limit = clamp_search_limit(request.limit);
  const std::int64_t bonus = kept_row_bonus(filters);
  TopRows top(static_cast<std::size_t>(limit));
  const std::string_view texts = snapshot->texts;
  for (const MemoryRow& row : snapshot->rows) {
    Status ranked = rank_row(filters, bonus, SnapshotRow{row, texts, db}, top);
    if (!ranked) return Result<std::vector<FileRecord>>(fail(ranked.error()));
  }
  if (top.kept() == 0) {
    return load_recent_files_with_filters(db, limit, filters.folder, filters.extensions,
                                          filters.window);
  }
  return read_ranked_rows(db, std::move(top));
}

std::optional<Result<FindAnswer>> MemoryIndex::find(Database& db, const SearchRequest& request,
                                                     std::int64_t now) {
  auto snapshot = current(db);
  if (!snapshot) return std::nullopt;
  const std::string_view texts = snapshot->texts;
  // Every row of the snapshot ranked by `rank`, the best `limit` read in full.
  auto pass = [&](std::size_t limit, bool& any_kept,
                  const auto& rank) -> Result<std::vector<FileRecord>> {
    TopRows top(limit);
    for (const MemoryRow& row : snapshot->rows) {
      Status ranked = rank(SnapshotRow{row, texts, db}, top);
      if (!ranked) return fail(ranked.error());
    }
    any_kept = top.kept() > 0;
    return read_ranked_rows(db, std::move(top));
  };
  return find_by_passes(
      db, request, now,
      [&](const SearchFilters& filters, std::size_t limit, bool& any_kept) {
        const std::int64_t bonus = kept_row_bonus(filters);
        return pass(limit, any_kept, [&](const SnapshotRow& row, TopRows& top) {
          return rank_row(filters, bonus, row, top);
        });
      },
      [&](const ForgivingQuery& query, std::size_t limit, bool& any_kept) {
        return pass(limit, any_kept, [&](const SnapshotRow& row, TopRows& top) {
          return rank_forgiving_row(query, row, top);
        });
      });
}

std::optional<Result<std::vector<FolderOption>>> MemoryIndex::folder_children(
    Database& db, const std::optional<std::string>& parent_path) {
  auto snapshot = current(db);
  if (!snapshot) return std::nullopt;
  return folder_children_from(db, parent_path, [&](const IndexRowVisitor& visit) {
    const std::string_view texts = snapshot->texts;
    for (const MemoryRow& row : snapshot->rows) {
      visit(texts.substr(row.offset + row.extension_size, row.path_size),
            snapshot->roots[row.root]);
    }
  });
}

Result<std::vector<FolderOption>> list_folder_children_with(
    AppState& state, MemoryIndex* index, const std::optional<std::string>& parent_path) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  if (index != nullptr) {
    auto answer = index->folder_children(guard->db(), parent_path);
    if (answer) return std::move(*answer);
  }
  return folder_children(guard->db(), parent_path);
}

Result<std::vector<FileRecord>> search_files_with(AppState& state, MemoryIndex* index,
                                                  const SearchRequest& request) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  const std::int64_t now = now_unix();
  if (index != nullptr) {
    auto answer = index->search(guard->db(), request, now);
    if (answer) return std::move(*answer);
  }
  return search_index(guard->db(), request, now);
}

}  // namespace corvina
