#include "app/lib.h"

namespace app {
void run() {}
} // namespace app
