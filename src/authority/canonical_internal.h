// The two canonicalisers behind CanonicalJSON; tests compare them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::authority {

// IsShortInteger reports a literal of up to 15 digits: an exact binary64
// integer whose shortest form is the literal itself (JSON forbids leading
// zeros), so both paths copy it without conversion.
bool IsShortInteger(std::string_view lit);
// ShortenLiteral cuts a number literal to 40 bytes for an error message.
std::string ShortenLiteral(std::string_view s);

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
