// File helpers. Errors read like "open PATH: no such file or directory"; a
// missing file is recognisable with IsNotExist through any wrapping.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::base {

extern const Error ErrNotExist;  // "no such file or directory"

bool IsNotExist(const Error& err);

// ErrnoError builds "op path: strerror" whose identity is ErrNotExist for ENOENT.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

Result<std::string> ReadFile(const std::string& path);
// ReadFileLimited refuses files larger than limit bytes instead of allocating them.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);
// WriteFile writes in place, creating the file with mode (the umask applies on
// creation, as for open(2)); an existing file keeps its mode.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// WriteFileAtomic writes path + ".tmp", syncs it, sets mode exactly and renames
// it over path, so readers see the old or the new content, never a mix. The
// temporary file is removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
bool FileExists(const std::string& path);
// MkdirAll creates path and missing parents with mode.
Error MkdirAll(const std::string& path, mode_t mode);
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);

}  // namespace zel::base
