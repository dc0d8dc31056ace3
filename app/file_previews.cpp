/*
 * Answers a file's preview picture by trying three sources in turn: an in-memory map keyed by path
 * and checked against size and modification time, then the shared thumbnail cache, then a reader
 * process that is started on first need and kept for later calls. Most outcomes, failures
 * included, are remembered, so an unchanged file is not tried again. memory_mutex_ guards the map
 * and its insertion order, and reader_mutex_ lets only one picture be made at a time.
 */
#include "app/file_previews.h"

#include <algorithm>

#include "core/document_types.h"
#include "core/text.h"
#include "indexing/thumbnail_cache.h"

namespace corvina {

FilePreviewOptions default_file_preview_options() {
  FilePreviewOptions options;
  options.reader_program = document_reader_program();
  options.cache_dir = thumbnail_cache_dir();
  return options;
}

FilePreviews::FilePreviews(FilePreviewOptions options) : options_(std::move(options)) {}

int FilePreviews::readers_started() {
  std::lock_guard lock(reader_mutex_);
  return reader_ ? reader_->started() : 0;
}

void FilePreviews::remember(const std::string& path, std::int64_t size_bytes, std::int64_t mtime,
                            const FilePicture& picture) {
  std::lock_guard lock(memory_mutex_);
  // insert_or_assign replaces a stale entry for the same path without adding the path to order_
  // again. A path therefore keeps its first place, and eviction follows first insertion, not last
  // use.
  auto [at, added] = memory_.insert_or_assign(path, Remembered{size_bytes, mtime, picture});
  if (added) order_.push_back(path);
  // With remembered at 200, the 201st distinct path evicts the path that was added first.
  while (memory_.size() > options_.remembered && !order_.empty()) {
    memory_.erase(order_.front());
    order_.pop_front();
  }
}

FilePicture FilePreviews::picture(const std::string& path, std::int64_t size_bytes, std::int64_t mtime) {
  {
    std::lock_guard lock(memory_mutex_);
    // A different size or a different mtime misses here. The picture is then worked out again, and
    // the new result overwrites the entry.
    if (auto found = memory_.find(path); found != memory_.end() &&
                                         found->second.size_bytes == size_bytes &&
                                         found->second.mtime == mtime) {
      FilePicture picture = found->second.picture;
      // Only the returned copy says "memory"; the stored entry keeps the source it was made with.
      picture.source = "memory";
      return picture;
    }
  }
  FilePicture picture;
  const auto extension = extension_of_name(file_name_bytes(path));
  // The extension is lowercased before the check, so an upper-case extension is judged like its
  // lower-case form.
  if (!extension || !is_pictured_extension(ascii_lower(*extension))) {
    picture.reason = "no picture is made of files of this type";
    remember(path, size_bytes, mtime, picture);
    return picture;
  }
  const std::string uri = file_uri(path);
  if (options_.cache_dir) {
    // The cache is looked up by the file's URI and mtime; the size plays no part in this lookup.
    if (auto cached = find_cached_thumbnail(*options_.cache_dir, uri, mtime)) {
      picture.data_url = png_data_url(*cached);
      picture.source = "cache";
      remember(path, size_bytes, mtime, picture);
      return picture;
    }
  }
  if (!options_.reader_program) {
    // No fault of the file's: nothing is remembered, a later look may find the reader.
    picture.reason = "the document reader (corvina-extract) is not installed";
    return picture;
  }
  std::expected<ReaderThumbnail, DocumentReadFailure> made;
  {
    // The lock is held across the whole reader call, so pictures to be made wait for each other,
    // while lookups in memory, on the other mutex, go on meanwhile.
    std::lock_guard lock(reader_mutex_);
    if (!reader_) {
      reader_ = std::make_unique<DocumentReader>(DocumentReaderOptions{
          .program = *options_.reader_program, .deadline = options_.deadline, .interactive = true});
    }
    made = reader_->thumbnail(path, static_cast<int>(ThumbnailSize::large), uri, mtime);
  }
  if (!made) {
    picture.reason = made.error().reason;
    // A missing reader is not remembered, as when no reader program was found. Any other read
    // failure is remembered until the file's size or mtime changes.
    if (!made.error().reader_missing) remember(path, size_bytes, mtime, picture);
    return picture;
  }
  // The reader answered but made no picture; its reason is remembered like a failure.
  if (!made->made) {
    picture.reason = made->reason;
    remember(path, size_bytes, mtime, picture);
    return picture;
  }
  picture.data_url = png_data_url(made->png);
  picture.source = "made";
  picture.pages = made->pages;
  picture.title = made->title;
  picture.author = made->author;
  // A cache that cannot be written (a read-only home) costs only the next process a new picture.
  if (options_.cache_dir) (void)store_thumbnail(*options_.cache_dir, ThumbnailSize::large, uri, made->png);
  remember(path, size_bytes, mtime, picture);
  return picture;
}

}  // namespace corvina
