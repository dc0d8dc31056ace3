#include "app/long_lived.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/settings.h"
#include "indexing/background_index.h"
#include "indexing/document_fill.h"
#include "indexing/folder_watch.h"
#include "indexing/scan_roots.h"
#include "search/memory_index.h"

namespace corvina {
namespace {

// How much further the deferred services' threads stand back than the window's own: a thread
// inherits the nice value of the thread that creates it, so every thread started from one
// lowered thread stays lowered.
constexpr int kDeferredNiceIncrement = 10;

// The complete index kept up to date in the background, one per open application.
std::mutex indexers_mutex;
std::map<Application*, std::unique_ptr<BackgroundIndexer>> indexers;
// The thread that starts an application's deferred services (guarded by indexers_mutex).
std::map<Application*, std::thread> deferred_starters;
// The watcher of the added folders, one per open application. It begins once the first
// complete index has ended, and writes only while no complete index runs.
std::mutex watchers_mutex;
std::map<Application*, std::unique_ptr<FolderWatcher>> watchers;

// The reader of documents' text, one per open application; it reads while no complete index
// runs, whenever the index changed.
std::mutex fillers_mutex;
std::map<Application*, std::unique_ptr<DocumentFiller>> fillers;

std::optional<FolderWatchStatus> watch_status(Application& app) {
  std::lock_guard lock(watchers_mutex);
  const auto found = watchers.find(&app);
  if (found == watchers.end() || !found->second) return std::nullopt;
  return found->second->status();
}

// Lowers the CPU priority of the calling thread only (Linux keeps a nice value per thread).
void lower_this_thread_priority() {
  const auto thread_id = static_cast<id_t>(gettid());
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, thread_id);
  if (errno != 0) return;
  // Best effort: at worst the services run at the window's priority, as they did before.
  setpriority(PRIO_PROCESS, thread_id, nice_value + kDeferredNiceIncrement);
}

// Runs `work` on a new thread with a lowered priority, and waits for it.
template <typename Work>
void run_lowered(Work&& work) {
  std::thread([&work] {
    lower_this_thread_priority();
    work();
  }).join();
}

void start_folder_watch(Application& app, BackgroundIndexer& indexer) {
  FolderWatchOptions options;
  options.may_apply = [&indexer] {
    return indexer.completed_runs() >= 1 && !indexer.status().running;
  };
  auto started = FolderWatcher::start(*app.state, std::move(options));
  // Without a watcher the complete index still runs at its interval, as it did before.
  if (!started) return;
  std::lock_guard lock(watchers_mutex);
  watchers[&app] = std::move(*started);
}

void stop_folder_watch(Application& app) {
  std::unique_ptr<FolderWatcher> watcher;
  {
    std::lock_guard lock(watchers_mutex);
    const auto found = watchers.find(&app);
    if (found == watchers.end()) return;
    watcher = std::move(found->second);
    watchers.erase(found);
  }
  if (watcher) watcher->stop();
}

void start_document_filler(Application& app, BackgroundIndexer& indexer) {
  const auto program = document_reader_program();
  // Without the reader program (a build that lacks it) names are indexed as before.
  if (!program) return;
  DocumentFillerOptions options;
  options.reader.program = *program;
  options.choice = [&app] { return document_reading_choice(app.data_dir); };
  options.may_run = [&indexer] { return !indexer.status().running; };
  auto filler = std::make_unique<DocumentFiller>(*app.state, std::move(options));
  filler->start();
  std::lock_guard lock(fillers_mutex);
  fillers[&app] = std::move(filler);
}

void stop_document_filler(Application& app) {
  std::unique_ptr<DocumentFiller> filler;
  {
    std::lock_guard lock(fillers_mutex);
    const auto found = fillers.find(&app);
    if (found == fillers.end()) return;
    filler = std::move(found->second);
    fillers.erase(found);
  }
  if (filler) filler->stop();
}

void start_background_index(Application& app) {
  BackgroundIndexer* started = nullptr;
  {
    std::lock_guard lock(indexers_mutex);
    auto& indexer = indexers[&app];
    if (!indexer) {
      BackgroundIndexTiming timing;
      // While the watcher runs the periodic complete run is skipped: watched folders follow
      // their events, and the watcher itself re-checks the folders past its budget and the
      // network roots by their times, which is all a complete run would look at there.
      timing.interval_run_needless = [&app] {
        const auto status = watch_status(app);
        return status && status->watching;
      };
      indexer = std::make_unique<BackgroundIndexer>(*app.state, std::move(timing));
      started = indexer.get();
    }
    indexer->start();
  }
  // The indexer lives until stop_long_lived_services, which ends the watcher first.
  if (started != nullptr) {
    start_folder_watch(app, *started);
    start_document_filler(app, *started);
  }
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
void request_memory_index_build(Application& app) {
  if (app.memory_index) app.memory_index->request_build();
}

void create_memory_index(Application& app) {
  if (app.memory_index || !app.state) return;
  app.memory_index = std::make_shared<MemoryIndex>(app.data_dir / "corvina.sqlite");
}

// Whether the watcher follows exactly the roots the database lists now: a folder added a
// moment ago is not watched until the watcher's next look at the list.
bool follows_every_root(Application& app, const std::vector<std::string>& followed) {
  auto roots = list_scan_roots(*app.state);
  if (!roots) return false;
  std::vector<std::string> listed;
  for (const ScanRoot& root : *roots) listed.push_back(root.path);
  std::sort(listed.begin(), listed.end());
  return listed == followed;  // the watcher's list is sorted
}

}  // namespace

void start_long_lived_services(Application& app) {
  if (!app.memory_index && app.state) {
    create_memory_index(app);
    request_memory_index_build(app);
  }
  start_background_index(app);
}

void prepare_deferred_long_lived_services(Application& app) {
  // `app.memory_index` is set here, before any command reads it, and never again.
  run_lowered([&app] { create_memory_index(app); });
}

void start_deferred_long_lived_services(Application& app) {
  std::lock_guard lock(indexers_mutex);
  auto& starter = deferred_starters[&app];
  if (starter.joinable()) return;
  starter = std::thread([&app] {
    lower_this_thread_priority();
    request_memory_index_build(app);
    start_background_index(app);
  });
}

std::optional<DocumentReadingChoiceValue> document_reading_choice(
    const std::filesystem::path& data_dir) {
  auto settings = read_settings(data_dir);
  // A settings file that cannot be read leaves the defaults: reading on, every folder.
  const DocumentSettings documents = settings ? settings->documents : DocumentSettings{};
  if (!documents.read) return std::nullopt;
  return documents.skipped_folders;
}

std::optional<DocumentFillStatus> document_fill_status(Application& app) {
  std::lock_guard lock(fillers_mutex);
  const auto found = fillers.find(&app);
  if (found == fillers.end() || !found->second) return std::nullopt;
  return found->second->status();
}

IndexStatus background_index_status(Application& app) {
  IndexStatus status;
  {
    std::lock_guard lock(indexers_mutex);
    const auto found = indexers.find(&app);
    if (found == indexers.end() || !found->second) return {};
    status = found->second->status();
  }
  if (const auto watch = watch_status(app)) {
    status.watching = watch->watching;
    status.watched_folders = watch->watched_folders;
    status.scheduled_folders = watch->scheduled_folders;
    status.pending_folders = watch->pending_folders;
    status.network_folders = watch->network_roots;
    status.network_checked_at = watch->network_checked_at;
    status.current = watch->current && !status.running && follows_every_root(app, watch->roots);
  }
  if (const auto documents = document_fill_status(app)) {
    status.documents_enabled = documents->enabled;
    status.reading_documents = documents->reading;
    status.documents_read = documents->read;
    status.documents_waiting = documents->waiting;
    status.documents_unreadable = documents->unreadable;
  }
  return status;
}

std::vector<WatchedRename> watched_renames(Application& app) {
  std::lock_guard lock(watchers_mutex);
  const auto found = watchers.find(&app);
  if (found == watchers.end() || !found->second) return {};
  return found->second->renames_after(0);
}

void stop_long_lived_services(Application& app) {
  std::thread starter;
  {
    std::lock_guard lock(indexers_mutex);
    const auto found = deferred_starters.find(&app);
    if (found != deferred_starters.end()) {
      starter = std::move(found->second);
      deferred_starters.erase(found);
    }
  }
  if (starter.joinable()) starter.join();
  stop_document_filler(app);
  stop_folder_watch(app);
  stop_background_index(app);
  app.memory_index.reset();
}

}  // namespace corvina
