// Text from a peer goes into error lines that end on a terminal: control
// characters in it are written as escapes.
#pragma once

#include <string>
#include <string_view>

namespace zel::base {

// EscapeControlChars writes C0 controls and DEL as \n, \r, \t or \xNN and
// UTF-8 encoded C1 controls (U+0080-U+009F) as \u00NN, and a backslash as
// "\\" so that an escape in the input cannot pass for one we wrote. All other
// bytes pass unchanged.
std::string EscapeControlChars(std::string_view s);

}  // namespace zel::base
