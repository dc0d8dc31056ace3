#pragma once
// The core's side of the reader program (corvina-extract): starts it, hands it one path at a
// time over a Unix socket pair, and waits for its answer no longer than the deadline. A reader
// that misses the deadline is killed; one that crashes, breaks a limit or answers nonsense is
// reaped; either way the file in hand gets the reason and the next file starts a new reader.
// Owns the child process. Not thread-safe: one thread reads through it.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "indexing/thumbnail_cache.h"
#include "store/document_texts.h"

namespace corvina {

struct DocumentReaderOptions {
  std::filesystem::path program;  // corvina-extract
  std::chrono::milliseconds deadline = std::chrono::seconds(5);  // per file, wall clock
  // A reader serves this many files, then a fresh one starts (its CPU-time limit counts the
  // whole life of the process).
  int files_per_process = 200;
  bool allow_probes = false;  // tests only: the reader takes {"probe": ...} requests
  // Someone waits for the answer (the preview): the reader keeps this process's priority
  // instead of the lowest, which under load would make it wait for every other program.
  bool interactive = false;
};

// Why a file was not read. `reader_missing` when the reader itself could not run: no fault of
// the file's, so nothing is remembered about it.
struct DocumentReadFailure {
  std::string reason;
  bool reader_missing = false;
};

// A picture of one file as the reader made it (a PNG carrying the thumbnail cache's chunks),
// or why it made none.
struct ReaderThumbnail {
  bool made = false;
  std::string reason;  // when not made
  std::string png;
  // What a PDF states about itself, read while it was open.
  std::optional<std::int64_t> pages;
  std::optional<std::string> title, author;
};

// corvina-extract beside the running program, or in ../lib/corvina/ from it (the installed
// layout); none when neither is there.
std::optional<std::filesystem::path> document_reader_program();

class DocumentReader {
 public:
  explicit DocumentReader(DocumentReaderOptions options);
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;
  ~DocumentReader();  // kills and reaps the reader

  // The outcome for one file: its text or the reason it could not be read.
  std::expected<DocumentReadOutcome, DocumentReadFailure> read(const std::string& path);
  // A picture of the file at `path`, at most `size` pixels a side, its chunks naming `uri` and
  // `mtime`; the same deadline and restarts as reading.
  std::expected<ReaderThumbnail, DocumentReadFailure> thumbnail(const std::string& path, int size,
                                                                const std::string& uri,
                                                                std::int64_t mtime);
  // One request as the reader takes it and its answer (the tests' probes use it). A text the
  // answer carries after its line goes into `text`; an answer with a text when none is asked
  // for is nonsense.
  std::expected<Json, DocumentReadFailure> ask(const Json& request, std::string* text = nullptr);
  // The reader processes started so far (a restart after a kill or crash counts).
  int started() const { return started_; }

 private:
  Status start();
  // Kills (when `kill_it`) and reaps the reader; answers why it ended, for the file in hand.
  std::string stop(bool kill_it);

  DocumentReaderOptions options_;
  pid_t pid_ = -1;
  int socket_ = -1;
  int served_ = 0;
  int started_ = 0;
  std::string buffer_;
};

}  // namespace corvina
