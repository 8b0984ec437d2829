// The two canonicalisers behind CanonicalJSON; tests compare them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::authority {

// CanonicalJSONTree builds base::json's tree and writes it back sorted. It
// is the reference form, and it gives every refusal its text.
base::Result<std::string> CanonicalJSONTree(std::string_view raw);

// CanonicalJSONFast writes the canonical form of raw into out without a
// general tree. It returns false, leaving out unspecified, for any input it
// does not complete: every input the parser refuses, and numbers outside the
// binary64 range (whose verdict depends on whether a later duplicate key
// drops them). CanonicalJSON then asks CanonicalJSONTree.
bool CanonicalJSONFast(std::string_view raw, std::string& out);

}  // namespace zel::authority
