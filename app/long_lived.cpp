#include "app/long_lived.h"

#include <map>
#include <memory>
#include <mutex>

#include "indexing/background_index.h"
#include "search/memory_index.h"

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

// The in-memory index's first build runs in the background; the database answers until it is
// ready, and it follows every change after.
void start_memory_index(Application& app) {
  if (app.memory_index || !app.state) return;
  auto index = std::make_shared<MemoryIndex>(app.data_dir / "corvina.sqlite");
  index->request_build();
  app.memory_index = std::move(index);
}

}  // namespace

void start_long_lived_services(Application& app) {
  start_memory_index(app);
  start_background_index(app);
}

IndexStatus background_index_status(Application& app) {
  std::lock_guard lock(indexers_mutex);
  const auto found = indexers.find(&app);
  if (found == indexers.end() || !found->second) return {};
  return found->second->status();
}

void stop_long_lived_services(Application& app) {
  stop_background_index(app);
  app.memory_index.reset();
}

}  // namespace corvina
