// The version this executable was built as: what -version prints, what the
// package is versioned as and what the agent reports as its own running
// version.
#pragma once

#include <string_view>

namespace zel::base {

std::string_view BuildVersion();

}  // namespace zel::base
