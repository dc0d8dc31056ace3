#pragma once
// Work that only a long-lived process (the window, serve mode) runs beside its commands.
// `corvina call` and `corvina find` never start it. The front door calls `start` once after
// the application is open and `stop` before the application is destroyed; `stop` returns only
// when all of that work has ended, leaving the database consistent.
#include "app/application.h"
#include "indexing/background_index.h"

namespace corvina {

void start_long_lived_services(Application& app);
void stop_long_lived_services(Application& app);

// The background index's status; a process without one (`corvina call`) answers an idle
// status that has never finished a run.
IndexStatus background_index_status(Application& app);

}  // namespace corvina
