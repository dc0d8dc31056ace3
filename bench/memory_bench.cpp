// Latency of the long-lived process's answers, in process through `dispatch`, and the memory
// its in-memory index holds. Used by bench/index_bench.py:
//
//   corvina_bench --data-dir DIR [--runs N] [--parent PATH]
//
// Prints one JSON object: rows, build seconds, row-table and text bytes, resident memory
// before and after the build, and the median milliseconds of each command with the index
// ready (search_files) and of the same commands without it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/long_lived.h"
#include "core/json.h"
#include "search/memory_index.h"

namespace {

using corvina::Application;

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double median_ms(Application& app, const std::string& command, const std::string& args,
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
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  std::string parent;
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--data-dir") data_dir = argv[i + 1];
    if (key == "--runs") runs = std::stoi(argv[i + 1]);
    if (key == "--parent") parent = argv[i + 1];
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "usage: corvina_bench --data-dir DIR [--runs N] [--parent PATH]\n");
    return 2;
  }
  auto opened = corvina::open_application(data_dir);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  Application app = std::move(*opened);
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"search_files", R"({"request": {"keywords": "drainage", "limit": 120}})"},
      {"search_files", R"({"request": {"keywords": "drainage report", "limit": 120}})"},
      {"search_files", R"({"request": {"extensions": ["dwg"], "limit": 120}})"},
      {"list_folder_children", R"({"parentPath": null})"},
      {"list_folder_children", corvina::Json{{"parentPath", parent}}.dump()},
  };
  corvina::Json without = corvina::Json::array();
  for (const auto& [command, args] : calls) without.push_back(median_ms(app, command, args, runs));

  const long rss_before = resident_kb();
  const auto start = std::chrono::steady_clock::now();
  corvina::start_long_lived_services(app);
  while (true) {
    {
      auto guard = app.state->lock();
      auto version = corvina::index_version(guard->db());
      if (version && app.memory_index->ready_for(*version)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = resident_kb();
  corvina::Json with = corvina::Json::array();
  for (const auto& [command, args] : calls) with.push_back(median_ms(app, command, args, runs));

  corvina::Json out;
  out["rows"] = app.memory_index->rows();
  out["build_seconds"] = build_seconds;
  out["row_bytes"] = app.memory_index->row_bytes();
  out["text_bytes"] = app.memory_index->text_bytes();
  out["rss_before_kb"] = rss_before;
  out["rss_after_kb"] = rss_after;
  out["calls"] = corvina::Json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    out["calls"].push_back({{"command", calls[i].first},
                            {"args", calls[i].second},
                            {"database_ms", without[i]},
                            {"memory_ms", with[i]}});
  }
  corvina::stop_long_lived_services(app);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
