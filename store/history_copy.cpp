#include "store/history_copy.h"

#include <string_view>
#include <vector>

#include "core/text.h"

namespace corvina {

namespace {

struct CopiedTable {
  const char* table;  // in the index database
  const char* copy;   // in history.sqlite: a name of its own, so triggers can name it bare
  const char* key;
  const char* columns;
  const char* definition;
};

const CopiedTable kTables[] = {
    {"scan_roots", "copy_scan_roots", "id", "id, path, added_at",
     "id INTEGER PRIMARY KEY, path TEXT NOT NULL, added_at INTEGER NOT NULL"},
    {"organization_actions", "copy_organization_actions", "id",
     "id, action_type, title, remark, created_at, reverted_at",
     "id INTEGER PRIMARY KEY, action_type TEXT NOT NULL, title TEXT NOT NULL, remark TEXT, "
     "created_at INTEGER NOT NULL, reverted_at INTEGER"},
    {"organization_action_files", "copy_organization_action_files", "id",
     "id, action_id, original_path, new_path",
     "id INTEGER PRIMARY KEY, action_id INTEGER NOT NULL, original_path TEXT NOT NULL, "
     "new_path TEXT NOT NULL"},
    {"organization_file_journal", "copy_organization_file_journal", "file_id",
     "file_id, state, is_link, size_bytes, modified_ns, partial_path, owner_pid, owner_started",
     "file_id INTEGER PRIMARY KEY, state TEXT NOT NULL, is_link INTEGER NOT NULL, size_bytes "
     "INTEGER NOT NULL, modified_ns INTEGER NOT NULL, partial_path TEXT NOT NULL, owner_pid "
     "INTEGER NOT NULL, owner_started INTEGER NOT NULL"},
};

// "new.a, new.b, …" for a column list.
std::string prefixed(std::string_view columns, std::string_view prefix) {
  std::string out;
  std::size_t start = 0;
  while (start <= columns.size()) {
    std::size_t end = columns.find(',', start);
    if (end == std::string_view::npos) end = columns.size();
    std::string_view name = columns.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + std::string(name);
    start = end + 1;
  }
  return out;
}

Result<std::int64_t> count_rows(Database& db, const std::string& table) {
  auto query = db.prepare("SELECT count(*) FROM " + table);
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  return *row ? query->column_int(0) : 0;
}

// SQLite's own text at the end of a message the store put in a sentence.
std::string raw_detail(const std::string& message) {
  const std::size_t at = message.rfind("Details: ");
  return at == std::string::npos ? message : message.substr(at + 9);
}

std::string damaged_copy(const std::filesystem::path& file, const std::string& detail) {
  return "Corvina's copy of its history (the added folders and the change log), " +
         shown_value(path_text(file)) +
         ", is damaged, so Corvina does not start. Quit Corvina, move history.sqlite out of that "
         "folder (keep it), and start Corvina again: a new copy is made from the index. Your "
         "files and the stash are not touched. Details: " +
         raw_detail(detail);
}

// The copy has every table, holding exactly the index's rows. Both have the same key and columns:
// the two sets of rows are equal when neither holds a row the other lacks.
Result<bool> copy_is_current(Database& db) {
  auto table = db.prepare("SELECT 1 FROM history.sqlite_master WHERE type = 'table' AND name = ?1");
  if (!table) return fail(table.error());
  for (const CopiedTable& t : kTables) {
    table->reset();
    table->bind(1, std::string_view(t.copy));
    auto found = table->step();
    if (!found) return fail(found.error());
    if (!*found) return false;
  }
  for (const CopiedTable& t : kTables) {
    const std::string main_rows = std::string("SELECT ") + t.columns + " FROM main." + t.table;
    const std::string copy_rows = std::string("SELECT ") + t.columns + " FROM history." + t.copy;
    auto differs = db.prepare("SELECT EXISTS (" + main_rows + " EXCEPT " + copy_rows +
                              ") OR EXISTS (" + copy_rows + " EXCEPT " + main_rows + ")");
    if (!differs) return fail(differs.error());
    auto row = differs->step();
    if (!row) return fail(row.error());
    if (!*row || differs->column_int(0) != 0) return false;
  }
  return true;
}

}  // namespace

Result<std::string> attach_history_copy(Database& db, const std::filesystem::path& history_file) {
  {
    auto attach = db.prepare("ATTACH DATABASE ?1 AS history");
    if (!attach) return fail(attach.error());
    attach->bind(1, std::string_view(history_file.native()));
    if (auto attached = attach->run(); !attached) return fail(damaged_copy(history_file, attached.error()));
  }
  {
    auto check = db.prepare("PRAGMA history.quick_check");
    if (!check) return fail(damaged_copy(history_file, check.error()));
    auto row = check->step();
    if (!row) return fail(damaged_copy(history_file, row.error()));
    if (*row && check->column_text(0) != "ok") {
      return fail(damaged_copy(history_file, "quick_check: " + check->column_text(0)));
    }
  }

  // A copy equal to the index is left as it is, and its transaction rolled back, which writes
  // nothing: rewriting it cost every start (a one-shot `corvina call` among them) a
  // super-journal over the two files and seven flushes, and even an empty commit of a
  // transaction over two files writes a super-journal. The comparison is made under the write
  // locks, as the copy would be: a read of both files beside another process's commit of both
  // could wait on each other. A failure to tell is left to the transaction below, which names
  // it as it always has.
  if (Status begun = db.begin(); !begun) return fail(begun.error());
  const auto current = copy_is_current(db);
  db.rollback();
  std::string notice;
  Status prepared = current && *current ? Status{} : with_transaction(db, [&]() -> Status {
    for (const CopiedTable& t : kTables) {
      if (auto made = db.execute(std::string("CREATE TABLE IF NOT EXISTS history.") + t.copy +
                                 " (" + t.definition + ")");
          !made) {
        return fail(damaged_copy(history_file, made.error()));
      }
    }
    // The index's history is empty and the copy's is not: the index was emptied or made
    // anew. Its history comes back; its files are read again from the folders.
    std::int64_t index_rows = 0;
    std::int64_t copy_roots = 0;
    std::int64_t copy_actions = 0;
    for (const CopiedTable& t : kTables) {
      auto in_index = count_rows(db, std::string("main.") + t.table);
      if (!in_index) return fail(in_index.error());
      index_rows += *in_index;
    }
    auto roots = count_rows(db, "history.copy_scan_roots");
    if (!roots) return fail(damaged_copy(history_file, roots.error()));
    copy_roots = *roots;
    auto actions = count_rows(db, "history.copy_organization_actions");
    if (!actions) return fail(damaged_copy(history_file, actions.error()));
    copy_actions = *actions;
    const bool restore = index_rows == 0 && (copy_roots > 0 || copy_actions > 0);
    for (const CopiedTable& t : kTables) {
      const std::string from = restore ? std::string("history.") + t.copy : std::string("main.") + t.table;
      const std::string to = restore ? std::string("main.") + t.table : std::string("history.") + t.copy;
      if (auto cleared = db.execute("DELETE FROM " + to); !cleared) return cleared;
      if (auto copied = db.execute("INSERT INTO " + to + " (" + t.columns + ") SELECT " +
                                   t.columns + " FROM " + from);
          !copied) {
        return copied;
      }
    }
    if (restore) {
      notice = "Corvina's index database was empty; the " + std::to_string(copy_roots) +
               " added folders and the " + std::to_string(copy_actions) +
               " actions of the change log were restored from " +
               shown_value(path_text(history_file)) +
               ". The files are indexed again as the folders are read.";
    }
    return {};
  });
  if (!prepared) return fail(prepared.error());

  // Every later change of the four tables is copied in the same transaction.
  for (const CopiedTable& t : kTables) {
    const std::string base = std::string("corvina_copy_") + t.table;
    const std::string on = std::string(" ON main.") + t.table;
    const std::string upsert = std::string("INSERT OR REPLACE INTO ") + t.copy + " (" + t.columns +
                               ") VALUES (" + prefixed(t.columns, "new.") + ");";
    const std::string remove_old = std::string("DELETE FROM ") + t.copy + " WHERE " + t.key +
                                   " = old." + t.key + ";";
    for (const std::string& sql :
         {"CREATE TEMP TRIGGER IF NOT EXISTS " + base + "_insert AFTER INSERT" + on + " BEGIN " +
              upsert + " END",
          "CREATE TEMP TRIGGER IF NOT EXISTS " + base + "_update AFTER UPDATE" + on + " BEGIN " +
              remove_old + " " + upsert + " END",
          "CREATE TEMP TRIGGER IF NOT EXISTS " + base + "_delete AFTER DELETE" + on + " BEGIN " +
              remove_old + " END"}) {
      if (auto made = db.execute(sql); !made) return fail(made.error());
    }
  }
  return notice;
}

}  // namespace corvina
