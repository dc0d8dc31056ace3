/*
 * Brings the whole index up to date for `corvina index` through run_full_index on the
 * application's shared state, then, unless --names-only was given, has read_documents fill in the
 * text of new or changed documents. The names pass always runs first, so the document pass sees
 * the files that pass wrote. Each pass draws a progress line on standard error at most every 100
 * ms, only on a terminal, and clears it before its result line. A failure in either pass ends the
 * command with status 1 and a message on standard error.
 */
#include "shell/index_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "core/text.h"
#include "app/long_lived.h"
#include "indexing/document_fill.h"
#include "indexing/full_index.h"
#include "shell/open_application.h"

namespace corvina {
namespace {

constexpr int kExitFailure = 1;
// Progress lines are redrawn at most this often; calls that come sooner are dropped.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr auto kCliLockBudget = std::chrono::milliseconds(400);

// After the names: the text inside the documents that are new or changed, newest first.
int read_documents(Application& app, bool show_progress) {
  // An empty choice means reading is off, which still counts as success (0).
  const auto choice = document_reading_choice(app.data_dir);
  if (!choice) return 0;  // turned off in Settings
  const auto program = document_reader_program();
  // Without the reader program no document can be read, so the command fails before touching the
  // index.
  if (!program) {
    std::cerr << "corvina index: documents were not read: corvina-extract is not installed "
                 "beside corvina\n";
    return kExitFailure;
  }
  DocumentReader reader(DocumentReaderOptions{.program = *program});
  // Counted once, before filling starts, as the "of N" of the progress line. If the lock or the
  // count fails, it stays 0 and the line reads "N of 0".
  std::int64_t waiting = 0;
  if (auto guard = app.state->lock()) {
    if (auto counts = count_document_texts(guard->db(), *choice)) waiting = counts->waiting;
  }
  auto last_shown = std::chrono::steady_clock::now();
  // The shown count is read plus unreadable: 30 read and 2 unreadable of 100 waiting shows "32 of
  // 100".
  auto filled = fill_document_texts(*app.state, reader, *choice, {},
                                    [&](const DocumentFillSummary& so_far) {
    if (!show_progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_shown < kProgressInterval) return;
    last_shown = now;
    // "\r" goes back to the start of the line and "\033[K" clears what is left, so a shorter line
    // leaves no old digits behind.
    std::fprintf(stderr, "\rReading inside documents: %lld of %lld\033[K",
                 static_cast<long long>(so_far.read + so_far.unreadable),
                 static_cast<long long>(waiting));
    std::fflush(stderr);
  });
  // Clears the progress line so the result or error prints on a clean line.
  if (show_progress) std::fputs("\r\033[K", stderr);
  if (!filled) {
    std::cerr << "corvina index: " << filled.error() << "\n";
    return kExitFailure;
  }
  // Filling can return without an error and still report that the reader could not run; that is
  // treated as a failure.
  if (filled->reader_missing) {
    std::cerr << "corvina index: documents were not read: " << *filled->reader_missing << "\n";
    return kExitFailure;
  }
  std::cout << fmt::format("Read inside {} documents; {} could not be read.", filled->read,
                           filled->unreadable)
            << "\n";
  return 0;
}

}  // namespace

// Only registers the options. The flags write into the caller's variables when parsed, and
// run_index is called afterwards.
CLI::App* add_index_subcommand(CLI::App& app, std::string& data_dir_option, bool& names_only) {
  CLI::App* index = app.add_subcommand(
      "index",
      "Index every file in the added folders and read the text inside their documents (only "
      "what changed since the last time)");
  index->add_option("--data-dir", data_dir_option, "Application data folder");
  index->add_flag("--names-only", names_only, "Index names only; read no document's text");
  return index;
}

int run_index(const std::string& data_dir_option, bool names_only) {
  auto app = open_cli_application(data_dir_option);
  if (!app) {
    std::cerr << "corvina index: could not start: " << app.error() << "\n";
    return kExitFailure;
  }

  FullIndexControl control;
  // Commands of a window or server open on the same data wait for this process's
  // transactions; longer ones than in the background still keep them under 100 ms.
  control.lock_budget = kCliLockBudget;
  // No pause between lock holds: the command runs them back to back, each kept short by the budget
  // above.
  control.pause_between_holds = std::chrono::microseconds(0);
  // Progress only when standard error is a terminal, so redirected output gets no control
  // sequences.
  const bool show_progress = isatty(STDERR_FILENO) == 1;
  auto last_shown = std::chrono::steady_clock::now();
  if (show_progress) {
    control.after_folder = [&](const FullIndexSummary& so_far) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_shown < kProgressInterval) return;
      last_shown = now;
      std::fprintf(stderr, "\rIndexing: %llu folders read, %llu unchanged, %llu files written\033[K",
                   static_cast<unsigned long long>(so_far.folders_read),
                   static_cast<unsigned long long>(so_far.folders_unchanged),
                   static_cast<unsigned long long>(so_far.added_files + so_far.updated_files));
      std::fflush(stderr);
    };
  }

  auto summary = run_full_index(*app->state, &control);
  if (show_progress) std::fputs("\r\033[K", stderr);
  if (!summary) {
    std::cerr << "corvina index: " << summary.error() << "\n";
    return kExitFailure;
  }
  // Errors for single folders or files are printed but do not by themselves fail the run; only
  // save failures do.
  for (const std::string& line : summary->errors) std::cerr << line << "\n";
  if (summary->save_failures > 0) {
    // The counts would tell of files that never reached the index: the run failed.
    std::cerr << "corvina index: the index was not saved completely: the problem is in "
                 "Corvina's data folder "
              << shown_value(path_text(app->data_dir))
              << " (see above), not in the folders you added, which were only read.\n";
    return kExitFailure;
  }
  std::cout << full_index_summary_line(*summary) << "\n";
  // With --names-only the exit status is the index's. Otherwise it is decided by the document
  // pass.
  if (names_only) return 0;
  return read_documents(*app, show_progress);
}

}  // namespace corvina
