// Command latency beside the complete index: `search_files` through the dispatcher while a
// first full run fills a fresh index (started again on a cleared index until enough calls
// are made), and the same calls on the complete index with nothing else running.
//
//   corvina_index_latency DATA_DIR ROOT [CALLS]
//
// Prints one JSON object: seconds per call (median, worst) for both, and the runs made.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "indexing/full_index.h"
#include "indexing/scan_roots.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSearch = R"({"request": {"keywords": "drainage report", "limit": 120}})";

double seconds_of(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

bool timed_search(corvina::Application& app, std::vector<double>& latencies) {
  const auto start = Clock::now();
  auto answer = corvina::dispatch(app, "search_files", kSearch);
  latencies.push_back(seconds_of(Clock::now() - start));
  if (!answer) std::fprintf(stderr, "search_files failed: %s\n", answer.error().c_str());
  return answer.has_value();
}

std::string figures(std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return "null";
  return fmt::format(R"({{"calls": {}, "median": {:.6f}, "worst": {:.6f}}})", latencies.size(),
                     latencies[latencies.size() / 2], latencies.back());
}

void clear_index(corvina::Application& app) {
  auto guard = app.state->lock();
  (void)guard->db().execute("DELETE FROM files; DELETE FROM index_folders;");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: corvina_index_latency DATA_DIR ROOT [CALLS]\n");
    return 2;
  }
  const int calls = argc > 3 ? std::stoi(argv[3]) : 100;
  auto app = corvina::open_application(argv[1]);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  if (auto added = corvina::add_scan_root(*app->state, argv[2]); !added) {
    std::fprintf(stderr, "%s\n", added.error().c_str());
    return 1;
  }

  std::vector<double> during;
  int runs = 0;
  while (static_cast<int>(during.size()) < calls) {
    clear_index(*app);
    std::atomic<bool> running{true};
    std::thread indexing([&] {
      auto summary = corvina::run_full_index(*app->state);
      if (!summary) std::fprintf(stderr, "index failed: %s\n", summary.error().c_str());
      running = false;
    });
    ++runs;
    // Calls spread over the run, each measured only while the run is still going.
    while (running && static_cast<int>(during.size()) < calls) {
      std::vector<double> one;
      if (!timed_search(*app, one)) return 1;
      if (running) during.push_back(one.front());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    indexing.join();
  }

  // The complete index, nothing else running.
  if (auto summary = corvina::run_full_index(*app->state); !summary) return 1;
  std::vector<double> idle;
  for (int i = 0; i < calls; ++i) {
    if (!timed_search(*app, idle)) return 1;
  }
  std::printf("{\"during\": %s, \"idle\": %s, \"runs\": %d}\n", figures(during).c_str(),
              figures(idle).c_str(), runs);
  return 0;
}
