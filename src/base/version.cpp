#include "base/version.h"

// The build stamps the version on this one source, so that a new version
// recompiles only this file.
#ifndef ZEL_BUILD_VERSION
#error "ZEL_BUILD_VERSION must be defined by the build"
#endif

namespace zel::base {

std::string_view BuildVersion() { return ZEL_BUILD_VERSION; }

}  // namespace zel::base
