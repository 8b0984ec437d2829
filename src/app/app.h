// The command-line front end: start-up, the command table, option parsing.
#pragma once

#include <string>
#include <vector>

namespace zel::app {

// Main runs the whole program and returns the process exit code.
int Main(int argc, char** argv);

}  // namespace zel::app
