// Every host program (docker, systemctl, schtasks, powershell, modprobe) is
// run through CommandRunner so tests can stand a recording fake in its place.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zel::base {

struct CommandOutput {
  std::string output;  // standard output and error, combined in write order
  Error err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Run starts name with args (no shell). The output is returned in every
  // case, also alongside an error.
  virtual CommandOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) = 0;
};

// ExecRunner starts real processes. The child inherits the environment and
// working directory, reads nothing from standard input, and is killed when
// ctx ends. Errors read "NAME ARGS: CAUSE\nOUTPUT" with join-token arguments
// masked.
class ExecRunner : public CommandRunner {
 public:
  CommandOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) override;
};

// MaskArgs joins args with spaces, hiding the value of ZEL_JOIN_TOKEN=.
std::string MaskArgs(const std::vector<std::string>& args);

}  // namespace zel::base
