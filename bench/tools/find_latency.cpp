// `find_files` beside `search_files` on the same index, in process through the dispatcher:
// for each request, the median of both commands read from the database (as `corvina call`
// does) and from the in-memory index (as the window and serve mode do).
//
//   corvina_find_latency DATA_DIR [RUNS] [--memory-only]
//
// Prints one JSON object: per request, the answer `find_files` gave (all, close or none) and
// the median seconds of each command on each path (only the in-memory one with --memory-only,
// for profiling it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "search/memory_index.h"

namespace {

using Clock = std::chrono::steady_clock;

// Requests as the page sends them: one the plain matching answers, typos and filler words the
// forgiving rules answer, a number and a date, and nonsense that nothing answers.
const std::vector<std::string> kRequests = {
    R"({"keywords": "drainage report", "limit": 120})",
    R"({"keywords": "retaining wall", "extensions": ["pdf"], "limit": 120})",
    R"({"keywords": "drainge reprot", "limit": 120})",
    R"({"description": "the memo about the culvert for the council", "limit": 120})",
    R"({"keywords": "project 57 retaning wall calcs from june 2025", "limit": 120})",
    R"({"keywords": "qwxzv flurble", "limit": 120})",
};

double median_seconds(corvina::Application& app, const std::string& command,
                      const std::string& args, int runs, std::string* answer_text) {
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    auto answer = corvina::dispatch(app, command, args);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(), answer.error().c_str());
      std::exit(1);
    }
    if (i > 0) times.push_back(seconds);  // the first call warms the caches
    if (answer_text != nullptr) *answer_text = *answer;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string match_of(const std::string& answer) {
  const auto parsed = corvina::Json::parse(answer);
  return parsed.at("match").get<std::string>();
}

std::string measure(corvina::Application& app, int runs) {
  std::vector<std::string> entries;
  for (const std::string& request : kRequests) {
    const std::string args = fmt::format(R"({{"request": {}}})", request);
    std::string found;
    const double plain = median_seconds(app, "search_files", args, runs, nullptr);
    const double find = median_seconds(app, "find_files", args, runs, &found);
    entries.push_back(fmt::format(
        R"({{"request": {}, "match": "{}", "search_files": {:.6f}, "find_files": {:.6f}}})",
        request, match_of(found), plain, find));
  }
  std::string joined;
  for (const std::string& entry : entries) joined += (joined.empty() ? "" : ", ") + entry;
  return "[" + joined + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvina_find_latency DATA_DIR [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::stoi(argv[2]) : 9;
  const bool memory_only = argc > 3 && std::string(argv[3]) == "--memory-only";
  auto opened = corvina::open_application(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  corvina::Application app = std::move(*opened);
  const std::string database = memory_only ? "null" : measure(app, runs);

  // The in-memory index, built and current before the calls.
  app.memory_index = std::make_shared<corvina::MemoryIndex>(app.data_dir / "corvina.sqlite");
  bool ready = false;
  for (int attempt = 0; attempt < 6000 && !ready; ++attempt) {
    {
      auto guard = app.state->lock();
      ready = app.memory_index->refresh(guard->db());
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) {
    std::fprintf(stderr, "the in-memory index was not ready\n");
    return 1;
  }
  const std::string memory = measure(app, runs);
  std::printf(R"({"database": %s, "memory": %s})" "\n", database.c_str(), memory.c_str());
  return 0;
}
