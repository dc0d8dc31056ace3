#include "app/long_lived.h"

namespace corvina {

void start_long_lived_services(Application&) {}

void stop_long_lived_services(Application&) {}

}  // namespace corvina
