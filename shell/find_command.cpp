/*
 * Carries out `corvina find`: its options become a SearchRequest, the application is opened, any
 * --in folders are added as scan roots through the dispatcher, and the find journey runs once at
 * least one root exists. The answer is printed either as one JSON list on standard output with
 * messages on standard error, or as text tables whose cells are padded and cut to fixed widths,
 * followed by the scan counts, the interpretation note and any scan warnings. A bad date fails
 * before the application is opened, with the usage status.
 */
#include "shell/find_command.h"

#include <time.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/commands.h"
#include "core/json.h"
#include "core/text.h"
#include "shell/open_application.h"

namespace corvina {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Column widths in characters; `cell` pads or cuts each value to exactly this many.
constexpr std::size_t kNameWidth = 44;
constexpr std::size_t kFolderWidth = 60;

// Words are joined by single spaces; no words give an empty text, so no description is set.
std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

Result<std::int64_t> parse_day(const std::string& text, const char* option) {
  int year = 0, month = 0, day = 0;
  char extra = 0;
  // The trailing %c catches anything after the day: "2024-05-01x" converts four fields and fails,
  // as does any text that yields fewer than three numbers.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &extra) != 3) {
    return fail(fmt::format("{} needs a date as YYYY-MM-DD, not \"{}\"", option, shown_value(text)));
  }
  auto start = local_day_start(year, month, day);
  if (!start) return fail(fmt::format("{}: there is no date {}", option, shown_value(text)));
  return *start;
}

// Text for one table cell: control characters shown as '?', cut to `width` characters.
std::string cell(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t count = 0;
  std::size_t pos = 0;
  const std::string valid = utf8_lossy(text);
  while (pos < valid.size()) {
    const char32_t code_point = next_code_point(valid, pos);
    // The ellipsis takes the last slot only when more text follows: with width 4, "abcdef" gives
    // "abc…", while "abcd" is kept whole because nothing remains after its 'd'.
    if (count + 1 == width && pos < valid.size()) {
      out += "…";
      ++count;
      break;
    }
    // Control characters below U+0020 and DEL become '?', so a name holding a newline or tab stays
    // on its row.
    append_utf8(out, code_point < 0x20 || code_point == 0x7f ? U'?' : code_point);
    ++count;
  }
  while (count++ < width) out += ' ';
  return out;
}

std::string readable_size(std::int64_t bytes) {
  // Below 1024 bytes the exact count is shown; otherwise the value is divided by 1024 until it
  // drops below 1024 or reaches TB, and unit starts at -1 so the first division lands on KB: 1536
  // gives "1.5 KB" and 3145728 gives "3.0 MB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string readable_time(const Json& seconds) {
  // Missing or non-integer times (such as null) and times localtime_r cannot convert print as '-';
  // the format fills the 16-character Modified column exactly.
  if (!seconds.is_number_integer()) return "-";
  const time_t when = seconds.get<std::int64_t>();
  tm local{};
  if (localtime_r(&when, &local) == nullptr) return "-";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

void print_table_rows(const Json& results) {
  for (const Json& file : results) {
    const std::string path = file.value("path", "");
    // The folder column is the path's parent; trim removes the padding `cell` adds, since this is
    // the last column.
    const auto parent = parent_of(std::filesystem::path(path));
    std::cout << cell(file.value("name", ""), kNameWidth) << "  "
              << cell(readable_time(file["modified_at"]), 16) << "  "
              << fmt::format("{:>9}", readable_size(file.value("size_bytes", std::int64_t{0})))
              << "  " << trim(cell(parent ? path_text(*parent) : std::string(), kFolderWidth))
              << "\n";
  }
}

void print_table(const Json& results) {
  std::cout << cell("Name", kNameWidth) << "  " << cell("Modified", 16) << "  "
            << fmt::format("{:>9}", "Size") << "  Folder\n";
  print_table_rows(results);
}

// Documents found by their text: the file's row, then the passage and its page, indented.
void print_inside(const Json& inside) {
  std::cout << cell("Name", kNameWidth) << "  " << cell("Modified", 16) << "  "
            << fmt::format("{:>9}", "Size") << "  Folder\n";
  for (const Json& match : inside) {
    // Each match's file is printed as a one-row table; a match without a file gets empty cells,
    // '-' for the time and 0 B.
    print_table_rows(Json::array({match.value("file", Json::object())}));
    const std::string snippet = match.value("snippet", "");
    if (!snippet.empty()) {
      // The page defaults to 1 when the match gives none, and an empty snippet prints no passage
      // line.
      std::cout << fmt::format("    p. {}: {}\n", match.value("page", std::int64_t{1}), snippet);
    }
  }
}

// Runs one command through the dispatcher; prints the failure and answers none on failure.
std::optional<Json> call_command(Application& app, const char* name, const Json& args) {
  auto answer = dispatch(app, name, dump_json(args));
  if (!answer) {
    std::cerr << "corvina find: " << answer.error() << "\n";
    return std::nullopt;
  }
  return Json::parse(*answer);
}

}  // namespace

OwnChoices own_choices(const FindOptions& options) {
  return {!options.types.empty(),
          !options.when.empty() || !options.from.empty() || !options.to.empty()};
}

Result<SearchRequest> build_find_request(const FindOptions& options) {
  SearchRequest request;
  const std::string description = join_words(options.words);
  if (!description.empty()) request.description = description;
  if (!options.types.empty()) request.extensions = options.types;
  if (!options.folder.empty()) request.folder_path = options.folder;
  if (!options.when.empty()) request.rough_time = options.when;
  if (!options.from.empty()) {
    auto start = parse_day(options.from, "--from");
    if (!start) return fail(start.error());
    request.date_from = *start;
  }
  if (!options.to.empty()) {
    auto start = parse_day(options.to, "--to");
    if (!start) return fail(start.error());
    // The --to day is inclusive: 86399 seconds after its start is 23:59:59 on a 24-hour day.
    request.date_to = *start + 86399;
  }
  request.limit = options.limit.value_or(kFindDefaultLimit);
  return request;
}

int run_find(const FindOptions& options, const std::string& data_dir_option) {
  auto request = build_find_request(options);
  if (!request) {
    std::cerr << "corvina find: " << request.error() << "\n";
    // A bad date ends here with the usage status, before the application is opened.
    return kExitUsage;
  }
  auto app = open_cli_application(data_dir_option);
  if (!app) {
    std::cerr << "corvina: could not start: " << app.error() << "\n";
    return kExitFailure;
  }
  for (const std::string& folder : options.in_folders) {
    // Folders from --in are added before the roots are listed, so one run can both name a folder
    // and search it; any failing addition stops the search.
    if (!call_command(*app, "add_scan_root", Json{{"path", folder}})) return kExitFailure;
  }
  auto roots = call_command(*app, "list_scan_roots", Json::object());
  if (!roots) return kExitFailure;
  if (roots->empty()) {
    std::cerr << "corvina find: no folders to search yet. Add one with --in DIR, for example:\n"
                 "  corvina find drainage report --in ~/Projects\n";
    return kExitFailure;
  }

  // The last argument allows an AI request unless --no-ai was given.
  auto journey = run_find_journey(*app, *request, own_choices(options), !options.no_ai);
  if (!journey) {
    std::cerr << "corvina find: " << journey.error() << "\n";
    return kExitFailure;
  }
  const std::string note = interpretation_note(journey->interpreted.outcome);
  const Json& summary = journey->summary;
  const Json& results = journey->found["files"];
  const Json inside = journey->found.value("inside", Json::array());
  const std::string said = find_outcome_sentence(journey->found.value("match", "none"),
                                                 results.size(), inside.size());
  const Json& warnings = summary["errors"];
  // Only the JSON list goes to standard output; the sentence, the note and the warnings go to
  // standard error, so the output stays one JSON value.
  if (options.json) {
    // One list, as before: the files found by name, then those found by their text (each
    // marked "inside" and carrying its passage), so a reader of the list needs no new shape.
    Json listed = results;
    for (const Json& match : inside) {
      Json file = match.value("file", Json::object());
      // Only the keys the match carries are copied onto its file.
      for (const char* key : {"snippet", "page", "words"}) {
        if (match.contains(key)) file[key] = match[key];
      }
      file["inside"] = true;
      listed.push_back(std::move(file));
    }
    std::cout << dump_json(listed) << "\n";
    std::cerr << said << "\n";
    if (!note.empty()) std::cerr << note << "\n";
    for (const Json& line : warnings) std::cerr << "warning: " << line.get<std::string>() << "\n";
    return 0;
  }
  // The sentence the page shows beside its results, then the rows in the page's first order.
  // Names first, unless the documents found inside hold more of the words than any name.
  const bool inside_first = journey->found.value("inside_first", false);
  const std::string found_inside = fmt::format("Found inside {} {}:\n", inside.size(),
                                               inside.size() == 1 ? "document" : "documents");
  if (results.empty() && inside.empty()) {
    std::cout << said << "\n";
  } else if (inside_first) {
    std::cout << said << "\n" << found_inside;
    print_inside(inside);
    std::cout << "Found by name:\n";
    print_table(results);
  } else {
    // The sentence's final character is replaced by a colon to introduce the table below it.
    std::cout << said.substr(0, said.size() - 1) << ":\n";
    if (!results.empty()) print_table(results);
    if (!inside.empty()) {
      // The "Found inside" heading separates the two tables only when name results come first;
      // otherwise the colon-ended sentence leads straight into the documents.
      if (!results.empty()) std::cout << found_inside;
      print_inside(inside);
    }
  }
  const auto indexed = summary["scanned_files"].get<std::uint64_t>();
  std::cout << fmt::format("This search indexed {} {} and passed over {}.\n", indexed,
                           indexed == 1 ? "file" : "files",
                           summary["skipped_files"].get<std::uint64_t>());
  if (!note.empty()) std::cout << note << "\n";
  if (!warnings.empty()) {
    std::cout << "Scan warnings:\n";
    for (const Json& line : warnings) std::cout << "  " << line.get<std::string>() << "\n";
  }
  return 0;
}

FindSubcommand add_find_subcommand(CLI::App& app, std::string& data_dir_option) {
  // The options live in a shared_ptr handed back in FindSubcommand, because CLI11 writes parsed
  // values into these fields after this function returns.
  auto options = std::make_shared<FindOptions>();
  CLI::App* find = app.add_subcommand(
      "find",
      "Find files: looks through your folders for files that fit the words, then lists the best "
      "matches");
  find->footer(
      "Examples:\n"
      "  corvina find drainage report --in ~/Projects\n"
      "  corvina find bridge plan --type pdf --type dwg --when \"last week\"\n"
      "  corvina find --folder ~/Projects/Job-42 --from 2024-05-01 --to 2024-05-31 --json");
  find->add_option("WORDS", options->words,
                   "What the file is about, in your own words (e.g. drainage report)");
  find->add_option("--in", options->in_folders,
                   "Add this folder to the folders Corvina looks in (repeatable)")
      ->allow_extra_args(false);
  find->add_option("--type", options->types, "Only this file type, e.g. pdf (repeatable)")
      ->allow_extra_args(false);
  find->add_option("--when", options->when, "today, yesterday, \"last week\" or \"last month\"")
      ->check(CLI::IsMember({"today", "yesterday", "last week", "last month"}));
  find->add_option("--from", options->from, "Changed on or after this day (YYYY-MM-DD)");
  find->add_option("--to", options->to, "Changed on or before this day (YYYY-MM-DD)");
  find->add_option("--folder", options->folder, "Only files inside this folder");
  find->add_option("--limit", options->limit, "Most results to show (default 120, at most 500)");
  find->add_flag("--json", options->json, "Print the results as JSON");
  find->add_flag("--no-ai", options->no_ai,
                 "Read the words with the local rules only; no AI request is made");
  find->add_option("--data-dir", data_dir_option, "Application data folder");
  return {find, options};
}

}  // namespace corvina
