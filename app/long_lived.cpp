#include "app/long_lived.h"

#include <map>
#include <memory>
#include <mutex>

#include "indexing/background_index.h"

namespace corvina {
namespace {

// The complete index kept up to date in the background, one per open application.
std::mutex indexers_mutex;
std::map<Application*, std::unique_ptr<BackgroundIndexer>> indexers;

void start_background_index(Application& app) {
  std::lock_guard lock(indexers_mutex);
  auto& indexer = indexers[&app];
  if (!indexer) indexer = std::make_unique<BackgroundIndexer>(*app.state);
  indexer->start();
}

void stop_background_index(Application& app) {
  std::unique_ptr<BackgroundIndexer> indexer;
  {
    std::lock_guard lock(indexers_mutex);
    const auto found = indexers.find(&app);
    if (found == indexers.end()) return;
    indexer = std::move(found->second);
    indexers.erase(found);
  }
  indexer->stop();
}

}  // namespace

void start_long_lived_services(Application& app) { start_background_index(app); }

void stop_long_lived_services(Application& app) { stop_background_index(app); }

}  // namespace corvina
