#include "core/commands.h"

namespace corvina {

// Commands of this subsystem are added here as they are built.
void add_search_commands(std::vector<Command>& table) { (void)table; }

}  // namespace corvina
