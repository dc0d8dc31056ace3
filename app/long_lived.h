#pragma once
// Work that only a long-lived process (the window, serve mode) runs beside its commands.
// `corvina call` and `corvina find` never start it. The front door calls `start` once after
// the application is open and `stop` before the application is destroyed; `stop` returns only
// when all of that work has ended, leaving the database consistent.
#include "app/application.h"
#include "indexing/background_index.h"
#include "indexing/document_fill.h"
#include "indexing/folder_watch.h"

namespace corvina {

// Starts the in-memory index, the background (complete) index, and the folder watcher, which
// begins after the first complete run and follows added and removed folders.
void start_long_lived_services(Application& app);
void stop_long_lived_services(Application& app);

// The window's start, in two steps, so that its first paint does not share the processors
// with the build of the in-memory index and the walk of the background index:
//   - `prepare_deferred_long_lived_services` (before the first command can run) creates the
//     in-memory index, whose builder thread runs at a lower CPU priority than the window and
//     builds nothing yet (a search that comes first still asks it for a build);
//   - `start_deferred_long_lived_services` (after the first paint; returns at once) asks for
//     the first build and starts the background index, both at that lower priority, from a
//     thread of their own that `stop_long_lived_services` waits for.
void prepare_deferred_long_lived_services(Application& app);
void start_deferred_long_lived_services(Application& app);

// The folders whose documents are not read, from the saved settings; none when reading inside
// documents is off.
using DocumentReadingChoiceValue = std::vector<std::string>;
std::optional<DocumentReadingChoiceValue> document_reading_choice(
    const std::filesystem::path& data_dir);
// The document filler's status; none in a process without one (`corvina call`).
std::optional<DocumentFillStatus> document_fill_status(Application& app);

// The background index's status, with the folder watcher's counts; a process without one
// (`corvina call`) answers an idle status that has never finished a run and watches nothing.
IndexStatus background_index_status(Application& app);

// The moves the folder watcher saw with both names, oldest first (none without a watcher).
std::vector<WatchedRename> watched_renames(Application& app);

}  // namespace corvina
