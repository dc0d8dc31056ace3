// Latency of the long-lived process's answers, in process through `dispatch`, and the memory
// its in-memory index holds. Used by bench/index_bench.py and bench/memory_index_bench.py:
//
//   corvina_bench --data-dir DIR [--runs N] [--parent PATH]
//   corvina_bench --data-dir DIR --during-index
//   corvina_bench --data-dir DIR --watch [--idle-seconds N] [--backend fanotify|inotify]
//
// The first prints one JSON object: rows, build seconds, packed and text bytes, resident memory
// before and after the build and at its peak, and for each call the median and worst
// milliseconds from the database (no in-memory index) and from memory.
//
// The second starts the long-lived services on a data folder whose complete index has not run
// yet, searches every 100 ms while the background index fills it, and prints how many of those
// searches memory answered and how many the database did, beside the index's own figures.
//
// The third starts only the folder watcher on an indexed data folder and prints, as JSON, the
// kernel interface it used, the folders it watches, the resident memory before it started and
// once it is watching (its own share: nothing else runs) beside what its tables of folders
// hold, and the processor time the process used over N idle seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/long_lived.h"
#include "core/json.h"
#include "indexing/folder_watch.h"
#include "search/memory_index.h"

namespace {

using corvina::Application;
using corvina::Json;

long status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string wanted = key;
  while (std::getline(status, line)) {
    if (line.rfind(wanted, 0) == 0) return std::stol(line.substr(wanted.size()));
  }
  return 0;
}

struct Timing {
  double median_ms = 0;
  double worst_ms = 0;
};

Timing time_call(Application& app, const std::string& command, const std::string& args,
                 int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs + 1; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = corvina::dispatch(app, command, args);
    const auto end = std::chrono::steady_clock::now();
    if (!answer) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(), answer.error().c_str());
      std::exit(1);
    }
    if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

bool memory_current(Application& app) {
  auto guard = app.state->lock();
  return app.memory_index->refresh(guard->db());
}

int during_index(Application& app) {
  const auto start = std::chrono::steady_clock::now();
  corvina::start_long_lived_services(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int searches = 0;
  std::vector<double> times;
  while (true) {
    const auto status = corvina::background_index_status(app);
    if (!status.running && status.finished_at) break;
    const auto before = std::chrono::steady_clock::now();
    auto answer = corvina::dispatch(
        app, "search_files", R"({"request": {"keywords": "drainage report", "limit": 120}})");
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              before)
                        .count());
    if (!answer) {
      std::fprintf(stderr, "search_files failed: %s\n", answer.error().c_str());
      return 1;
    }
    ++searches;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(times.begin(), times.end());
  Json out;
  out["index_seconds"] = seconds;
  out["searches"] = searches;
  out["memory_answers"] = app.memory_index->memory_answers();
  out["database_answers"] = app.memory_index->database_answers();
  out["search_median_ms"] = times.empty() ? 0.0 : times[times.size() / 2];
  out["search_worst_ms"] = times.empty() ? 0.0 : times.back();
  out["rows"] = app.memory_index->rows();
  out["tail_rows"] = app.memory_index->tail_rows();
  out["peak_kb"] = status_kb("VmHWM:");
  corvina::stop_long_lived_services(app);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

// User plus system processor seconds of this process so far.
double cpu_seconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(text[i]);
    }
  }
  // After the name: state is field 0, utime field 11, stime field 12.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

int watch_figures(Application& app, int idle_seconds, corvina::WatchBackend backend) {
  const long rss_before = status_kb("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  corvina::FolderWatchOptions options;
  options.backend = backend;
  auto started = corvina::FolderWatcher::start(*app.state, std::move(options));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& watcher = *started;
  // Ready once the watches are placed and the root's catch-up is written (past the budget
  // the index is never "current": some folders wait for their schedule).
  for (;;) {
    const auto status = watcher->status();
    if (status.watching && status.batches >= 1 && status.pending_folders == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double ready_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_watching = status_kb("VmRSS:");
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double idle_cpu = cpu_seconds() - cpu_before;
  const auto status = watcher->status();
  Json out;
  out["backend"] = corvina::backend_name(status.backend);
  out["table_bytes"] = status.table_bytes;
  out["watched_folders"] = status.watched_folders;
  out["scheduled_folders"] = status.scheduled_folders;
  out["ready_seconds"] = ready_seconds;
  out["rss_before_kb"] = rss_before;
  out["rss_watching_kb"] = rss_watching;
  out["idle_seconds"] = idle_seconds;
  out["idle_cpu_seconds"] = idle_cpu;
  out["overflows"] = status.overflows;
  watcher->stop();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int main(int argc, char** argv) {
  std::string data_dir;
  std::string parent;
  int runs = 9;
  bool while_indexing = false;
  bool watch = false;
  int idle_seconds = 20;
  corvina::WatchBackend backend = corvina::WatchBackend::automatic;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--during-index" || key == "--watch") {
      (key == "--watch" ? watch : while_indexing) = true;
      continue;
    }
    if (i + 1 < argc && key == "--idle-seconds") {
      idle_seconds = std::stoi(argv[++i]);
      continue;
    }
    if (i + 1 < argc && key == "--backend") {
      const std::string name = argv[++i];
      backend = name == "fanotify"  ? corvina::WatchBackend::fanotify
                : name == "inotify" ? corvina::WatchBackend::inotify
                                    : corvina::WatchBackend::automatic;
      continue;
    }
    if (i + 1 >= argc) break;
    if (key == "--data-dir") data_dir = argv[++i];
    else if (key == "--runs") runs = std::stoi(argv[++i]);
    else if (key == "--parent") parent = argv[++i];
  }
  if (data_dir.empty()) {
    std::fprintf(stderr,
                 "usage: corvina_bench --data-dir DIR [--runs N] [--parent PATH] "
                 "[--during-index]\n");
    return 2;
  }
  auto opened = corvina::open_application(data_dir);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  Application app = std::move(*opened);
  if (while_indexing) return during_index(app);
  if (watch) return watch_figures(app, idle_seconds, backend);

  auto request = [](const std::string& fields) { return "{\"request\": " + fields + "}"; };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"search_files", request(R"({"keywords": "drainage", "limit": 120})")},
      {"search_files", request(R"({"keywords": "drainage report", "limit": 120})")},
      {"search_files", request(R"({"extensions": ["dwg"], "limit": 120})")},
      {"search_files", request(R"({"keywords": "report", "extensions": ["pdf"]})")},
      {"search_files", request(R"({"keywords": "calc", "rough_time": "last month"})")},
      {"search_files", request(R"({"keywords": "qwxzv"})")},
      {"find_files", request(R"({"keywords": "drainage report", "limit": 120})")},
      {"find_files", request(R"({"keywords": "retaning wall"})")},
      {"find_files", request(R"({"description": "the memo about the culvert for the council"})")},
      {"find_files", request(R"({"keywords": "project 57 drawings"})")},
      {"find_files", request(R"({"keywords": "qwxzv flurble"})")},
      {"list_folder_children", R"({"parentPath": null})"},
      {"list_folder_children", Json{{"parentPath", parent}}.dump()},
  };
  std::vector<Timing> without;
  for (const auto& [command, args] : calls) without.push_back(time_call(app, command, args, runs));

  const long rss_before = status_kb("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  corvina::start_long_lived_services(app);
  while (!memory_current(app)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = status_kb("VmRSS:");
  const long peak = status_kb("VmHWM:");
  // The background index's first run (a re-index of the unchanged tree) holds the database
  // lock in pieces: the calls are timed once it is over, as a settled process answers them.
  for (int waited = 0; waited < 6000; ++waited) {
    const auto status = corvina::background_index_status(app);
    if (!status.running && status.finished_at) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  memory_current(app);
  std::vector<Timing> with;
  for (const auto& [command, args] : calls) with.push_back(time_call(app, command, args, runs));

  Json out;
  out["rows"] = app.memory_index->rows();
  out["tail_rows"] = app.memory_index->tail_rows();
  out["build_seconds"] = build_seconds;
  out["row_bytes"] = app.memory_index->row_bytes();
  out["text_bytes"] = app.memory_index->text_bytes();
  out["rss_before_kb"] = rss_before;
  out["rss_after_kb"] = rss_after;
  out["peak_kb"] = peak;
  out["calls"] = Json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    out["calls"].push_back({{"command", calls[i].first},
                            {"args", calls[i].second},
                            {"database_ms", without[i].median_ms},
                            {"database_worst_ms", without[i].worst_ms},
                            {"memory_ms", with[i].median_ms},
                            {"memory_worst_ms", with[i].worst_ms}});
  }
  corvina::stop_long_lived_services(app);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
