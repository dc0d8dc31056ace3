#include "indexing/index_writer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace corvina {

std::string walker_error_text(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

IndexWriter::IndexWriter(Database& db) : db_(db) {
  auto statement = prepare_file_upsert(db_);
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

  Status done = run_file_upsert(*upsert_, path, meta, source_root);
  if (!done) {
    // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction back,
    // taking this scan's earlier rows with it; the next write starts a new transaction.
    if (in_transaction_ && !db_.in_transaction()) {
      in_transaction_ = false;
      lost_ += static_cast<std::uint64_t>(pending_);
      pending_ = 0;
    }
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
  const int pending = pending_;
  pending_ = 0;
  Status committed = db_.commit();
  if (!committed) {
    db_.rollback();
    lost_ += static_cast<std::uint64_t>(pending);
  }
  return committed;
}

std::uint64_t IndexWriter::take_lost_rows() { return std::exchange(lost_, 0); }

}  // namespace corvina
