#include "app/long_lived.h"

#include "search/memory_index.h"

namespace corvina {

// The in-memory index is started from the database's version as the shared connection sees
// it; its first build runs in the background, and the database answers until it is ready.
void start_long_lived_services(Application& app) {
  if (app.memory_index || !app.state) return;
  auto index = std::make_shared<MemoryIndex>(app.data_dir / "corvina.sqlite");
  {
    auto guard = app.state->lock();
    if (!guard) return;
    auto version = index_version(guard->db());
    if (!version) return;
    index->request_build(*version);
  }
  app.memory_index = std::move(index);
}

void stop_long_lived_services(Application& app) { app.memory_index.reset(); }

}  // namespace corvina
