#include "indexing/index_writer.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace corvina {

namespace {

std::optional<std::int64_t> timestamp_seconds(const struct statx_timestamp& time) {
  return unix_seconds(time.tv_sec, time.tv_nsec);
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string walker_error_text(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

Result<struct statx> read_file_metadata(int dir_fd, const char* name) {
  struct statx meta {};
  const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  if (statx(dir_fd, name, AT_STATX_SYNC_AS_STAT, mask, &meta) != 0) {
    return fail(std::strerror(errno));
  }
  return meta;
}

std::optional<std::int64_t> statx_modified_at(const struct statx& meta) {
  if ((meta.stx_mask & STATX_MTIME) == 0) return std::nullopt;
  return timestamp_seconds(meta.stx_mtime);
}

std::optional<std::int64_t> statx_created_at(const struct statx& meta) {
  if ((meta.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return timestamp_seconds(meta.stx_btime);
}

IndexWriter::IndexWriter(Database& db) : db_(db) {
  auto statement = db_.prepare(kUpsertFileSql);
  if (statement) {
    upsert_.emplace(std::move(*statement));
  } else {
    prepare_error_ = statement.error();
  }
}

IndexWriter::~IndexWriter() { (void)finish(); }

void IndexWriter::begin_batch() {
  // Without a transaction every write still works, each committing on its own.
  in_transaction_ = db_.begin().has_value();
  pending_ = 0;
}

Status IndexWriter::write(std::string_view path, const struct statx& meta,
                          std::string_view source_root) {
  if (!upsert_) return fail(prepare_error_);
  if (!in_transaction_) begin_batch();

  const std::string_view name_bytes = last_component(path);
  const bool name_is_text = is_valid_utf8(name_bytes);
  const std::string_view name = name_is_text ? name_bytes : std::string_view();
  if (is_valid_utf8(path)) {
    path_text_.assign(path);
  } else {
    path_text_ = utf8_lossy(path);
  }
  tokens_ = to_lower(name);
  tokens_ += ' ';
  tokens_ += to_lower(path_text_);
  name_.assign(name);
  extension_ = stored_extension(name_bytes);

  Statement& upsert = *upsert_;
  upsert.reset();
  upsert.bind(1, std::string_view(path_text_))
      .bind(2, std::string_view(name_))
      .bind(3, std::string_view(extension_))
      .bind(4, static_cast<std::int64_t>(meta.stx_size))
      .bind(5, statx_created_at(meta))
      .bind(6, statx_modified_at(meta))
      .bind(7, now_unix())
      .bind(8, source_root)
      .bind(9, std::string_view(tokens_));
  Status done = upsert.run();
  upsert.reset();
  if (!done) {
    // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction back;
    // the next write then starts a new one.
    if (in_transaction_ && sqlite3_get_autocommit(db_.handle()) != 0) in_transaction_ = false;
    return done;
  }
  if (in_transaction_ && ++pending_ >= kBatchSize) {
    Status committed = finish();
    if (!committed) return committed;
  }
  return {};
}

Status IndexWriter::finish() {
  if (!in_transaction_) return {};
  in_transaction_ = false;
  pending_ = 0;
  Status committed = db_.commit();
  if (!committed) db_.rollback();
  return committed;
}

}  // namespace corvina
