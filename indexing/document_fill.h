#pragma once
// Filling the full-text index: the documents whose text is missing or older than the file are
// read through the reader program, the most recently changed first, and their text written in
// small batches, each its own short hold of the database lock (the reading itself holds none).
// A file that fails is stored with its reason and the size and time it had, so it waits again
// only once it changes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "indexing/document_reader.h"
#include "store/app_state.h"
#include "store/document_texts.h"

namespace corvina {

// Which documents are read now: none (the user turned reading off) or those outside the
// skipped folders. Asked before each pass, so a change of settings takes effect at the next.
using DocumentReadingChoice = std::function<std::optional<std::vector<std::string>>()>;

struct DocumentFillSummary {
  std::int64_t read = 0;
  std::int64_t unreadable = 0;
  // The reader program could not run (not installed): the pass ended early with this message.
  std::optional<std::string> reader_missing;
};

// How many files are read between two writes (each write one short transaction), and the bytes
// of text after which a batch is written sooner (a text may be up to 10 MiB).
inline constexpr std::size_t kDocumentWriteBatch = 8;
inline constexpr std::size_t kDocumentWriteBatchBytes = 4u << 20;

// Reads every document waiting (outside `skipped_roots`) until none is left, `should_stop`
// answers true, or the reader cannot run. `after_batch` sees each batch's outcomes counted.
Result<DocumentFillSummary> fill_document_texts(
    AppState& state, DocumentReader& reader, const std::vector<std::string>& skipped_roots,
    const std::function<bool()>& should_stop = {},
    const std::function<void(const DocumentFillSummary&)>& after_batch = {});

// What index_status tells about reading inside documents.
struct DocumentFillStatus {
  bool enabled = true;
  bool reading = false;
  std::int64_t read = 0;
  std::int64_t waiting = 0;
  std::int64_t unreadable = 0;
};

struct DocumentFillerOptions {
  DocumentReaderOptions reader;
  DocumentReadingChoice choice;
  // The filler waits while this answers false (the complete index is writing names).
  std::function<bool()> may_run;
  std::chrono::milliseconds poll = std::chrono::seconds(3);
};

// The long-lived process's filler: one thread that reads whenever the index changed (the
// change log moved) or `wake` is called. Owns the thread and the reader.
class DocumentFiller {
 public:
  DocumentFiller(AppState& state, DocumentFillerOptions options);
  DocumentFiller(const DocumentFiller&) = delete;
  DocumentFiller& operator=(const DocumentFiller&) = delete;
  ~DocumentFiller();  // stops

  void start();
  void stop();  // ends after the file in hand; waits for the thread
  void wake();
  DocumentFillStatus status() const;
  // Waits until a pass has ended with nothing left waiting; false on time-out (tests).
  bool wait_until_idle(std::chrono::milliseconds timeout) const;

 private:
  void loop();
  void refresh_counts(const std::vector<std::string>& skipped, bool enabled);

  AppState& state_;
  DocumentFillerOptions options_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
  bool woken_ = false;     // guarded by mutex_
  bool idle_ = false;      // guarded by mutex_: the last pass left nothing waiting
  DocumentFillStatus status_;  // guarded by mutex_
  std::atomic<bool> stop_requested_{false};
};

}  // namespace corvina
