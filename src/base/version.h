// The version this executable was built as: what -version prints, what the
// package is versioned as, and so the version the agent is running.
#pragma once

#include <string_view>

namespace zel::base {

std::string_view BuildVersion();

}  // namespace zel::base
