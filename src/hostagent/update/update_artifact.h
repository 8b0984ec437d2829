// Artifacts given as local files (an install profile's image archive or
// executable): copied into a private temporary file and checked against the
// signed size and digest before anything uses them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zel::hostagent {

// downloadFirstArtifact tries each non-blank path up to three times in a row
// and returns the temporary copy of the first that checks out; the caller
// removes it.
base::Result<std::string> downloadFirstArtifact(const base::Context& ctx, const std::vector<std::string>& paths,
                                                std::string_view expectedSHA256, int64_t expectedSize);
// downloadArtifact copies one local archive into a "zel-docker-image-*.tar"
// file in the temporary directory, hashing it in the same pass, and checks
// size and digest. Network references are refused; no copy survives a
// failure.
base::Result<std::string> downloadArtifact(const base::Context& ctx, std::string_view rawPath,
                                           std::string_view expectedSHA256, int64_t expectedSize);

// A killed run leaves its temporary files behind; the next one removes them.
// removeStaleLeftovers deletes the regular files of dir whose name starts
// with prefix and that were last written more than olderThan ago (a younger
// one may belong to a run still going on). Links, directories and other
// names are left alone; it returns how many files it removed.
inline constexpr std::chrono::hours kLeftoverAge{1};
int removeStaleLeftovers(std::string_view dir, std::string_view prefix, std::chrono::seconds olderThan = kLeftoverAge);

}  // namespace zel::hostagent
