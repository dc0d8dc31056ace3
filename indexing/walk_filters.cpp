#include "indexing/walk_filters.h"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "search/search.h"

namespace corvina {

namespace {

constexpr std::array<std::string_view, 9> kNeverEnteredNames = {
    "target",       "appdata",      "windows",
    "library",      "node_modules", "$recycle.bin",
    "program files", "program files (x86)", "system volume information"};

constexpr std::array<std::string_view, 5> kPartialFileEndings = {".tmp", ".temp", ".crdownload",
                                                                 ".part", ".download"};

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lowered name test shared by both forms: `lowered` is already lower case.
bool lowered_name_may_be_entered(std::string_view lowered) {
  if (lowered.empty()) return true;
  if (lowered.front() == '.') return false;
  return std::find(kNeverEnteredNames.begin(), kNeverEnteredNames.end(), lowered) ==
         kNeverEnteredNames.end();
}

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

bool should_enter_name(std::string_view name) {
  if (is_ascii(name)) {
    if (name.empty()) return true;
    if (name.front() == '.') return false;
    return std::none_of(kNeverEnteredNames.begin(), kNeverEnteredNames.end(),
                        [&](std::string_view never) { return ascii_iequals(name, never); });
  }
  return lowered_name_may_be_entered(to_lower(name));
}

bool should_enter_raw_name(std::string_view name_bytes) {
  if (is_ascii(name_bytes)) return should_enter_name(name_bytes);
  return should_enter_name(utf8_lossy(name_bytes));
}

bool should_enter(const std::filesystem::path& entry) {
  return should_enter_raw_name(file_name_bytes(entry));
}

ScanFilter scan_filter_from(const SearchFilters& filters) {
  ScanFilter filter;
  filter.window_start = filters.window.start;
  filter.window_end = filters.window.end;
  filter.required_terms = filters.terms;
  filter.allowed_extensions = filters.extensions;
  filter.within_folder = filters.folder;
  return filter;
}

ScanFilter scan_filter_from_request(const SearchRequest& request) {
  return scan_filter_from(derive_search_filters(request));
}

bool CandidateExaminer::passes_name_test(std::string_view name_bytes) {
  if (!is_valid_utf8(name_bytes)) return true;  // treated as the empty name
  lower_into(name_bytes, lowered_);
  if (lowered_.starts_with("~$")) return false;
  return std::none_of(kPartialFileEndings.begin(), kPartialFileEndings.end(),
                      [&](std::string_view ending) { return lowered_.ends_with(ending); });
}

bool CandidateExaminer::examine(int dir_fd, const char* name, std::string_view path,
                                std::optional<std::string_view> parent, std::string_view root_text,
                                ScanSummary& summary, std::uint64_t& checked) {
  if (checked >= kMaxCheckedFiles) {
    summary.errors.push_back(checked_limit_line());
    return true;
  }
  if (summary.scanned_files >= kMaxIndexedFiles) {
    summary.errors.push_back(indexed_limit_line());
    return true;
  }
  ++checked;
  if (!is_valid_utf8(path)) {
    summary.errors.push_back(not_text_line(path));
    return false;
  }

  const auto skip = [&] {
    ++summary.skipped_files;
    return false;
  };
  const std::string_view name_bytes = last_component(path);

  if (!passes_name_test(name_bytes)) return skip();

  if (!filter_.allowed_extensions.empty()) {
    const auto extension = extension_of_name(name_bytes);
    if (!extension || !is_valid_utf8(*extension)) return skip();
    const bool allowed =
        std::any_of(filter_.allowed_extensions.begin(), filter_.allowed_extensions.end(),
                    [&](const std::string& wanted) { return ascii_iequals(*extension, wanted); });
    if (!allowed) return skip();
  }

  if (filter_.within_folder) {
    const std::string folder = parent ? utf8_lossy(*parent) : std::string(root_text);
    if (!folder_path_matches(folder, *filter_.within_folder)) return skip();
  }

  std::optional<struct statx> meta;
  if (filter_.window_start || filter_.window_end) {
    auto read = read_file_metadata(dir_fd, name);
    if (!read) return skip();
    meta = *read;
    std::optional<std::int64_t> time;
    if (meta->stx_mask & STATX_MTIME) {
      time = statx_modified_at(*meta);
    } else if (meta->stx_mask & STATX_BTIME) {
      time = statx_created_at(*meta);
    }
    if (!time) return skip();
    if (filter_.window_start && *time < *filter_.window_start) return skip();
    if (filter_.window_end && *time > *filter_.window_end) return skip();
  }

  if (!filter_.required_terms.empty()) {
    lower_into(path, text_);
    const bool all_found =
        std::all_of(filter_.required_terms.begin(), filter_.required_terms.end(),
                    [&](const std::string& term) { return text_.find(term) != std::string::npos; });
    if (!all_found) return skip();
  }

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
    count_lost_rows(summary);
  }
  return false;
}

void CandidateExaminer::count_lost_rows(ScanSummary& summary) {
  // Rows that a rolled-back transaction took with it are no longer indexed: they leave the
  // count, and one line says so, so the summary never claims more than the index holds.
  const std::uint64_t lost = writer_.take_lost_rows();
  if (lost == 0) return;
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
  const auto parent = parent_of(path);
  std::optional<std::string_view> parent_bytes;
  if (parent) parent_bytes = parent->native();
  CandidateExaminer examiner(db, filter);
  const bool stop = examiner.examine(AT_FDCWD, bytes.c_str(), bytes, parent_bytes, root_text,
                                     summary, checked);
  examiner.finish(summary);
  return stop;
}

}  // namespace corvina
