// Linked into the release executable when libstdc++ is linked statically.
// libstdc++'s default terminate handler prints the demangled type of an
// uncaught exception and brings its whole demangler (about 47 KB) into the
// executable for that. Nothing in the agent lets an exception escape main
// (an allocation failure ends the command with its error line), so a plain
// line does; defining the handler here keeps libstdc++'s out of the link.
#include <unistd.h>

#include <cstdlib>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static const char kLine[] = "zel-host-agent: terminate called\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  std::abort();
}

}  // namespace __gnu_cxx
