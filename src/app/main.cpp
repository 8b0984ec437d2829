#include "app/app.h"

namespace zel::app {
int Main(int, char**) { return 2; }
}  // namespace zel::app
