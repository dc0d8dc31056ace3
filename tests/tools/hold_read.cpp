// Reads an index as another program would (a backup, say): one read of `files` in a
// transaction kept open for a while, so that Corvina's writes wait to commit meanwhile. The
// page journey uses it to see a complete index while it is going on.
//
//   corvina_hold_read DATABASE MILLISECONDS
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "store/database.h"
#include "store/file_scans.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvina_hold_read DATABASE MILLISECONDS\n");
    return 2;
  }
  auto db = corvina::Database::open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "corvina_hold_read: %s\n", db.error().c_str());
    return 1;
  }
  db->set_busy_timeout(10000);
  const std::chrono::milliseconds hold(std::stol(argv[2]));
  auto files = corvina::count_files_holding_read(*db, [&] { std::this_thread::sleep_for(hold); });
  if (!files) {
    std::fprintf(stderr, "corvina_hold_read: %s\n", files.error().c_str());
    return 1;
  }
  return 0;
}
