#pragma once
// The pictures of the preview beside the results, for a long-lived process: looked up in the
// shared thumbnail cache, else made by the sandboxed reader and stored there, and remembered in
// memory by (path, size, modification time), so a second look at a file is answered at once.
// Owns its own reader process (started on the first picture to make), apart from the one that
// reads documents in the background, so a preview never waits behind a long batch of reading.
// Thread-safe: commands run on several workers.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "indexing/document_reader.h"

namespace corvina {

struct FilePicture {
  std::optional<std::string> data_url;  // "data:image/png;base64,…"; none when not pictured
  std::string reason;                   // why there is none
  // Where it came from: "memory", "cache" (a file manager's or an earlier one), "made".
  std::string source;
  // What a PDF states, when the reader just opened it.
  std::optional<std::int64_t> pages;
  std::optional<std::string> title, author;
};

struct FilePreviewOptions {
  std::optional<std::filesystem::path> reader_program;  // none: nothing new is pictured
  std::optional<std::filesystem::path> cache_dir;       // none: no shared cache
  std::chrono::milliseconds deadline = std::chrono::seconds(5);
  std::size_t remembered = 200;  // pictures kept in memory (about 50 kB each)
};

// The options of this process: the installed reader and the user's cache folder.
FilePreviewOptions default_file_preview_options();

class FilePreviews {
 public:
  explicit FilePreviews(FilePreviewOptions options);
  FilePreviews(const FilePreviews&) = delete;
  FilePreviews& operator=(const FilePreviews&) = delete;

  // The picture of the file at `path` as it is now (`size_bytes`, `mtime`).
  FilePicture picture(const std::string& path, std::int64_t size_bytes, std::int64_t mtime);
  // How many reader processes were started (tests).
  int readers_started();

 private:
  struct Remembered {
    std::int64_t size_bytes = 0;
    std::int64_t mtime = 0;
    FilePicture picture;
  };
  void remember(const std::string& path, std::int64_t size_bytes, std::int64_t mtime,
                const FilePicture& picture);

  FilePreviewOptions options_;
  std::mutex memory_mutex_;  // guards memory_ and order_ only, never held while a picture is made
  std::map<std::string, Remembered> memory_;
  std::deque<std::string> order_;  // oldest first
  std::mutex reader_mutex_;  // one picture made at a time
  std::unique_ptr<DocumentReader> reader_;
};

}  // namespace corvina
