#include "base/output.h"

#include "base/files.h"

namespace zel::base {
namespace {

// Constant-initialised and trivially destructible: no start-up or exit work.
constinit FdOutput gStdout(1, "standard output");
constinit FdOutput gStderr(2, "standard error");

}  // namespace

Error FdOutput::Write(std::string_view data) {
  Error err = WriteAll(fd_, data, name_);
  if (!err.ok()) failed_.store(true, std::memory_order_relaxed);
  return err;
}

FdOutput& Stdout() { return gStdout; }
FdOutput& Stderr() { return gStderr; }

}  // namespace zel::base
