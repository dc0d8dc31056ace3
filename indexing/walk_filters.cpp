/*
 * Decides for each file a scan meets whether it stops the scan, is skipped, or is written to the
 * index. CandidateExaminer::examine checks the limits, counts the file, and then applies the
 * filter's tests, cheapest first. Metadata is read only when a time window or the final write
 * needs it. Written rows go through one IndexWriter, whose pending rows finish commits. Rows lost
 * to a rolled-back transaction are taken back out of the summary's count. index_candidate_file
 * runs the same test on one file with an examiner of its own.
 */
#include "indexing/walk_filters.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace corvina {

namespace {

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text is lowered in place without the general lowering. Invalid UTF-8 is first turned into
// text with replacement characters.
void lower_into(std::string_view bytes, std::string& out) {
  if (is_ascii(bytes)) {
    out.assign(bytes);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else if (is_valid_utf8(bytes)) {
    out = to_lower(bytes);
  } else {
    out = to_lower(utf8_lossy(bytes));
  }
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string checked_limit_line() {
  return fmt::format(
      "Stopped after checking {} files. Choose a smaller folder or add more search details.",
      kMaxCheckedFiles);
}

std::string indexed_limit_line() {
  return fmt::format(
      "Stopped after indexing {} matching files. Choose a smaller folder or search with the "
      "current results.",
      kMaxIndexedFiles);
}

std::string not_text_line(std::string_view path_bytes) {
  return fmt::format("Not indexed: {} has a name that is not valid text (UTF-8).",
                     utf8_lossy(path_bytes));
}

bool CandidateExaminer::examine(int dir_fd, const char* name, std::string_view path,
                                std::optional<std::string_view> parent, std::string_view root_text,
                                ScanSummary& summary, std::uint64_t& checked) {
  // The limits are checked before counting. For example, with checked at 35000 the next file adds
  // the limit line and ends the scan without being counted.
  if (checked >= kMaxCheckedFiles) {
    summary.errors.push_back(checked_limit_line());
    return true;
  }
  if (summary.scanned_files >= kMaxIndexedFiles) {
    summary.errors.push_back(indexed_limit_line());
    return true;
  }
  // Counted before any filter, so skipped and rejected files also use up the checked limit.
  ++checked;
  if (!is_valid_utf8(path)) {
    summary.errors.push_back(not_text_line(path));
    return false;
  }

  const auto skip = [&] {
    ++summary.skipped_files;
    return false;
  };
  // The name is taken from the path after its last slash, so name_bytes and path always agree.
  const std::string_view name_bytes = last_component(path);

  if (is_partial_file_name(name_bytes)) return skip();

  if (!filter_.allowed_extensions.empty()) {
    const auto extension = extension_of_name(name_bytes);
    // A file without an extension, or whose extension is not valid UTF-8, is skipped whenever
    // extensions are required.
    if (!extension || !is_valid_utf8(*extension)) return skip();
    const bool allowed =
        extension_matches(*extension, filter_.allowed_extensions);
    if (!allowed) return skip();
  }

  if (filter_.within_folder) {
    // A path without a parent is tested against the root's own text.
    const std::string folder = parent ? utf8_lossy(*parent) : std::string(root_text);
    if (!folder_path_matches(folder, *filter_.within_folder)) return skip();
  }

  std::optional<struct statx> meta;
  if (filter_.window_start || filter_.window_end) {
    auto read = read_file_metadata(dir_fd, name);
    // Unreadable metadata is a skip here, with no error line, since the file cannot be placed in
    // the window.
    if (!read) return skip();
    meta = *read;
    std::optional<std::int64_t> time;
    // The modification time is preferred and the creation time is the fallback. With neither,
    // time_in_window decides for an unknown time.
    if (meta->stx_mask & STATX_MTIME) {
      time = statx_modified_at(*meta);
    } else if (meta->stx_mask & STATX_BTIME) {
      time = statx_created_at(*meta);
    }
    if (!time_in_window(time, TimeWindow{filter_.window_start, filter_.window_end})) {
      return skip();
    }
  }

  if (!filter_.required_terms.empty()) {
    // text_ is reused across files, so lowering a path usually allocates nothing.
    lower_into(path, text_);
    if (!all_terms_found(text_, filter_.required_terms)) return skip();
  }

  // Metadata is read here only when no time window read it already, so each file is read at most
  // once.
  if (!meta) {
    auto read = read_file_metadata(dir_fd, name);
    if (!read) {
      summary.errors.push_back(fmt::format("{}: {}", utf8_lossy(path), read.error()));
      return false;
    }
    meta = *read;
  }
  Status written = writer_.write(path, *meta, root_text);
  if (written) {
    ++summary.scanned_files;
  } else {
    summary.errors.push_back(fmt::format("{}: {}", utf8_lossy(path), written.error()));
    // A failed write may have rolled back rows written earlier, so those are taken out of the
    // count as well.
    count_lost_rows(summary);
  }
  return false;
}

void CandidateExaminer::count_lost_rows(ScanSummary& summary) {
  // Rows that a rolled-back transaction took with it are no longer indexed: they leave the
  // count, and one line says so, so the summary never claims more than the index holds.
  const std::uint64_t lost = writer_.take_lost_rows();
  if (lost == 0) return;
  // The min keeps the count from wrapping: 5 scanned with 7 lost leaves 0.
  summary.scanned_files -= std::min(lost, summary.scanned_files);
  summary.errors.push_back(fmt::format(
      "{} {} indexed earlier in this search could not be saved; search again to index them.",
      lost, lost == 1 ? "file" : "files"));
}

void CandidateExaminer::finish(ScanSummary& summary) {
  Status committed = writer_.finish();
  if (!committed) {
    summary.errors.push_back(fmt::format("Could not save the index: {}", committed.error()));
    count_lost_rows(summary);
  }
}

bool index_candidate_file(Database& db, const ScanFilter& filter,
                          const std::filesystem::path& path, std::string_view root_text,
                          ScanSummary& summary, std::uint64_t& checked) {
  const std::string& bytes = path.native();
  // The file is opened by its full path from the current directory, so the parent is only used for
  // the folder test.
  const auto parent = parent_of(path);
  std::optional<std::string_view> parent_bytes;
  if (parent) parent_bytes = parent->native();
  CandidateExaminer examiner(db, filter);
  const bool stop = examiner.examine(AT_FDCWD, bytes.c_str(), bytes, parent_bytes, root_text,
                                     summary, checked);
  // The examiner here is the call's own, so the row is committed before returning, and a failed
  // commit is reported in the same summary.
  examiner.finish(summary);
  return stop;
}

}  // namespace corvina
