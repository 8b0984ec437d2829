// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel::base {

// TrimSpace removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII letters only
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Fields(std::string_view s);  // split on runs of ASCII white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// QuoteGo writes s like Go's %q: double quotes with backslash escapes.
std::string QuoteGo(std::string_view s);

}  // namespace zel::base
